/*
 * Reads, checks and edits the beat sync settings in the config file. A change arrives as JSON:
 * change_problem walks it key by key and returns the first problem as text, and write_sync stores
 * the keys it holds. write_sync checks nothing itself, so it relies on change_problem having
 * passed the change.
 */
#include "sync/config_io.h"

#include <cmath>

#include <fmt/format.h>

#include "config/config_file.h"
#include "config/yaml_edit.h"
#include "core/coerce.h"
#include "midi/mapping.h"

namespace beatforge::sync_io {
namespace {

// A missing section, or one that is not a map, reads as an empty object, so read_sync hands on an
// object either way.
Json section_of(const Json& data, const char* name) {
  return data.contains(name) && data[name].is_object() ? data[name] : Json::object();
}

std::optional<std::string> port_problem(const Json& value, const char* what) {
  // Text is refused before whole_number sees it: the command ids below are text that whole_number
  // judges, and a quoted port must not pass the same way.
  const auto port = value.is_number() ? whole_number(value) : std::nullopt;
  if (!port || *port < 1 || *port > 65535) return fmt::format("{} port must be a whole number from 1 to 65535", what);
  return std::nullopt;
}

// The problem with one protocol's part ({"enabled", "port", "listen_lan"}).
std::optional<std::string> listener_problem(const Json& part, const char* what) {
  if (!part.is_object()) return fmt::format("{} must be a map", what);
  for (const auto& [key, value] : part.items()) {
    if (key == "enabled" || key == "listen_lan") {
      if (!value.is_boolean()) return fmt::format("{} {} must be true or false", what, key);
    } else if (key == "port") {
      if (auto problem = port_problem(value, what)) return problem;
    } else if (key != "commands") {
      // "commands" gets past this check for both protocols; change_problem then checks it for OS2L
      // and refuses it for OSC.
      return fmt::format("Unknown {} setting: '{}'", what, key);
    }
  }
  return std::nullopt;
}

}  // namespace

SyncSettings read_sync(const std::filesystem::path& path) {
  const Json data = load_config_document(path).data();
  return sync_settings_from(section_of(data, "sync"));
}

std::optional<std::string> change_problem(const Json& change) {
  if (!change.is_object()) return "The body must be a JSON object";
  for (const auto& [key, value] : change.items()) {
    if (key == "beat_source") {
      if (value != "auto" && value != "audio" && value != "os2l" && value != "onsets") {
        return "beat_source must be auto, audio, os2l or onsets";
      }
    } else if (key == "os2l") {
      if (auto problem = listener_problem(value, "OS2L")) return problem;
      if (value.contains("commands")) {
        const Json& commands = value["commands"];
        if (!commands.is_object()) return "OS2L commands must be a map of command ids to faders";
        for (const auto& [id, action] : commands.items()) {
          if (!whole_number(Json(id))) return fmt::format("OS2L command id '{}' is not a whole number", id);
          // An action that is not text leaves a null here, so it fails the same test as an unknown
          // action; the message then shows its raw JSON.
          const MidiAction* a = action.is_string() ? find_action(action.get<std::string>()) : nullptr;
          if (a == nullptr || a->kind != "continuous") {
            return fmt::format("OS2L command {}: '{}' is not a fader", id, action.is_string() ? action.get<std::string>() : action.dump());
          }
        }
      }
    } else if (key == "osc") {
      if (auto problem = listener_problem(value, "OSC")) return problem;
      if (value.contains("commands")) return "Unknown OSC setting: 'commands'";
    } else if (key == "output_delay_ms") {
      if (!value.is_number() || value.get<double>() < OUTPUT_DELAY_MIN_MS || value.get<double>() > OUTPUT_DELAY_MAX_MS) {
        return "output_delay_ms must be a number of milliseconds from -100 to 1000";
      }
    } else {
      return fmt::format("Unknown sync setting: '{}'", key);
    }
  }
  return std::nullopt;
}

void write_sync(const std::filesystem::path& path, const Json& change) {
  edit_config_file(path, [&](YamlDocument& doc) {
    if (change.contains("beat_source")) doc.set({"sync", "beat_source"}, change["beat_source"]);
    for (const char* protocol : {"os2l", "osc"}) {
      if (!change.contains(protocol)) continue;
      // Keys are set one by one, so a change that holds only the port does not touch enabled or
      // listen_lan.
      for (const auto& [key, value] : change[protocol].items()) doc.set({"sync", protocol, key}, value);
    }
    // The delay is kept under show, not sync, so it is not in the section read_sync passes on.
    if (change.contains("output_delay_ms")) doc.set({"show", "output_delay_ms"}, change["output_delay_ms"]);
  });
}

}  // namespace beatforge::sync_io
