#pragma once

#include "core/json.h"

namespace beatforge {

class ShowState;
class BeatforgeConfig;
class Subsystems;

// Re-reads config.yaml and rebuilds the rig and role engine live: fixtures that kept their
// name, universe and address keep their pan/tilt positions and targets; every universe the
// old or new rig uses is blacked out once so dropped channels do not keep their last values.
// A file with validation errors changes nothing. Lifts a start-up output pause once the file
// is valid. Reloads run one at a time, each reading the file inside that turn, so the rig
// ends on the newest file. Never throws: {"ok", "live", "errors", "unpaused"}.
Json _reload_fixtures(ShowState& state, BeatforgeConfig& config, Subsystems& subsystems);

}  // namespace beatforge
