/*
 * Converts the sync settings between JSON and SyncSettings, and reads the show's output delay.
 * Reading starts from the struct's defaults and passes each one as the fallback, so one bad value
 * does not disturb its neighbours.
 */
#include "sync/sync_settings.h"

#include <algorithm>
#include <cmath>

#include "core/coerce.h"
#include "midi/mapping.h"

namespace beatforge {
namespace {

// Gives null for a missing key or a parent that is not an object, so lookups can be chained
// without checking each level.
Json member(const Json& object, const char* key) { return object.is_object() ? object.value(key, Json()) : Json(); }

bool flag_or(const Json& value, bool fallback) { return value.is_null() ? fallback : flag_value(value); }

int port_or(const Json& value, int fallback) {
  const auto port = whole_number(value);
  // 0 falls back too, although the servers accept it as any free port.
  return port && *port >= 1 && *port <= 65535 ? static_cast<int>(*port) : fallback;
}

}  // namespace

SyncSettings sync_settings_from(const Json& sync_section) {
  SyncSettings s;
  const std::string source = trimmed_text(sync_section, "beat_source");
  if (source == "auto" || source == "audio" || source == "os2l" || source == "onsets") s.beat_source = source;

  const Json os2l = member(sync_section, "os2l");
  s.os2l_enabled = flag_or(member(os2l, "enabled"), s.os2l_enabled);
  s.os2l_port = port_or(member(os2l, "port"), s.os2l_port);
  s.os2l_listen_lan = flag_or(member(os2l, "listen_lan"), s.os2l_listen_lan);
  const Json commands = member(os2l, "commands");
  if (commands.is_object()) {
    for (const auto& [key, value] : commands.items()) {
      const auto id = whole_number(Json(key));
      const MidiAction* action = value.is_string() ? find_action(value.get<std::string>()) : nullptr;
      // Only continuous actions are kept, because SyncSystem passes them to set_fader_action with
      // a level. An entry with a bad id or action is skipped alone, and if two keys give the same
      // id the later one read wins.
      if (id && action != nullptr && action->kind == "continuous") s.os2l_commands[*id] = std::string(action->id);
    }
  }

  const Json osc = member(sync_section, "osc");
  s.osc_enabled = flag_or(member(osc, "enabled"), s.osc_enabled);
  s.osc_port = port_or(member(osc, "port"), s.osc_port);
  s.osc_listen_lan = flag_or(member(osc, "listen_lan"), s.osc_listen_lan);
  return s;
}

double output_delay_from(const Json& show_section) {
  const Json value = member(show_section, "output_delay_ms");
  if (!value.is_number()) return 0.0;
  const double ms = value.get<double>();
  // -250 becomes -100 and 1500 becomes 1000. Infinity and NaN give 0; clamp alone would let NaN
  // through.
  return std::isfinite(ms) ? std::clamp(ms, OUTPUT_DELAY_MIN_MS, OUTPUT_DELAY_MAX_MS) : 0.0;
}

Json sync_settings_json(const SyncSettings& s) {
  Json commands = Json::object();
  // JSON object keys are strings, so the numeric ids are written as text.
  for (const auto& [id, action] : s.os2l_commands) commands[std::to_string(id)] = action;
  return Json{{"beat_source", s.beat_source},
              {"os2l", Json{{"enabled", s.os2l_enabled},
                            {"port", s.os2l_port},
                            {"listen_lan", s.os2l_listen_lan},
                            {"commands", std::move(commands)}}},
              {"osc", Json{{"enabled", s.osc_enabled}, {"port", s.osc_port}, {"listen_lan", s.osc_listen_lan}}}};
}

}  // namespace beatforge
