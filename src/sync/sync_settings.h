#pragma once

#include <map>
#include <string>

#include "core/json.h"

namespace beatforge {

// The sync section of config.yaml, read permissively: a value of the wrong type or out of
// range falls back to its default.
struct SyncSettings {
  // auto: OS2L, else taps, while their beats are fresh, else audio; os2l: OS2L, else audio; audio
  std::string beat_source = "auto";
  bool os2l_enabled = true;
  int os2l_port = 9996;
  bool os2l_listen_lan = false;
  std::map<long long, std::string> os2l_commands;  // OS2L command id -> fader action
};

SyncSettings sync_settings_from(const Json& sync_section);

// {"beat_source", "os2l": {"enabled", "port", "listen_lan", "commands": {"<id>": action}}}
Json sync_settings_json(const SyncSettings& settings);

}  // namespace beatforge
