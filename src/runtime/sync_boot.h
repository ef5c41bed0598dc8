#pragma once

#include <memory>

#include "core/json.h"
#include "sync/sync_settings.h"

namespace beatforge {

class ShowState;
class BeatforgeConfig;
class Subsystems;
class SyncSystem;

// The sync part built from its settings and started (its log lines say where it listens).
std::shared_ptr<SyncSystem> start_sync_system(std::shared_ptr<ShowState> state, const SyncSettings& settings);

// The boot step's work: the sync part from the configuration's sync and show sections into
// the holder. Runs one at a time with the reload.
void start_sync(std::shared_ptr<ShowState> state, const BeatforgeConfig& config, Subsystems& subsystems);

// Re-reads config.yaml and restarts the sync part with its settings: the old one stops (its
// port closes) before the new one starts. With --no-sync nothing starts and the answer says
// so. Never throws: {"ok", "live", optional "error"}.
Json _reload_sync(std::shared_ptr<ShowState> state, BeatforgeConfig& config, Subsystems& subsystems, bool no_sync);

}  // namespace beatforge
