/*
 * Reads and edits the MIDI settings in the configuration file, filling in defaults for whatever is
 * unset.
 */
#include "midi/config_io.h"

#include "config/config_file.h"
#include "config/yaml_edit.h"
#include "core/coerce.h"

namespace beatforge::midi_io {

Json read_midi(const std::filesystem::path& path) {
  const Json data = load_config_document(path).data();
  // A missing section, or one that is not a mapping, reads as empty, so the defaults below apply.
  const Json section = data.contains("midi") && data["midi"].is_object() ? data["midi"] : Json::object();
  auto text_or_auto = [&](const char* key) {
    // A missing key and an explicit null both arrive here as null, so both become "auto".
    const Json value = section.value(key, Json());
    return value.is_null() ? Json("auto") : value;
  };
  const Json enabled = section.value("enabled", Json());
  return Json{{"enabled", enabled.is_null() ? false : flag_value(enabled)},
              {"input_port", text_or_auto("input_port")},
              {"output_port", text_or_auto("output_port")}};
}

void write_midi(const std::filesystem::path& path, bool enabled, const std::string& input_port,
                const std::string& output_port) {
  edit_config_file(path, [&](YamlDocument& doc) {
    doc.set({"midi", "enabled"}, enabled);
    doc.set({"midi", "input_port"}, input_port.empty() ? "auto" : input_port);
    doc.set({"midi", "output_port"}, output_port.empty() ? "auto" : output_port);
  });
}

}  // namespace beatforge::midi_io
