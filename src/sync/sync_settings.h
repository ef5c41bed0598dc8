#pragma once

#include <map>
#include <string>

#include "core/json.h"

namespace beatforge {

// The sync section of config.yaml, read permissively: a value of the wrong type or out of
// range falls back to its default.
struct SyncSettings {
  // auto: OS2L, else taps, while their beats are fresh, else the tracker's grid while it
  // leads, else the bass onsets; os2l: OS2L, else the onsets; audio: the grid, else the
  // onsets; onsets: the analysis's bass onsets alone
  std::string beat_source = "auto";
  bool os2l_enabled = true;
  int os2l_port = 9996;
  bool os2l_listen_lan = false;
  std::map<long long, std::string> os2l_commands;  // OS2L command id -> fader action
  bool osc_enabled = false;
  int osc_port = 8000;
  bool osc_listen_lan = false;
};

SyncSettings sync_settings_from(const Json& sync_section);

// {"beat_source", "os2l": {"enabled", "port", "listen_lan", "commands": {"<id>": action}},
//  "osc": {"enabled", "port", "listen_lan"}}
Json sync_settings_json(const SyncSettings& settings);

// The show's output delay, show.output_delay_ms: from -100 (an advance, served by a locked beat
// clock) to 1000 ms; 0 when missing or not a number, clamped into that range.
inline constexpr double OUTPUT_DELAY_MIN_MS = -100.0;
inline constexpr double OUTPUT_DELAY_MAX_MS = 1000.0;
double output_delay_from(const Json& show_section);

}  // namespace beatforge
