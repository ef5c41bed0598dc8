#pragma once

#include "core/json.h"
#include "runtime/dmx_boot.h"

namespace beatforge {

class ShowState;
class BeatforgeConfig;
class Subsystems;

// Re-reads config.yaml and switches DMX output live: the running senders are blacked out
// and stopped, then, when dmx.enabled wants output (and the program was not started with
// --no-dmx), the configured protocol's senders start afresh on the node universes and black
// the rig out. Reloads run one at a time. Never throws: {"ok", "live", optional "error"}.
Json _reload_dmx(ShowState& state, BeatforgeConfig& config, Subsystems& subsystems, bool no_dmx,
                 const DmxBootHooks& hooks);

}  // namespace beatforge
