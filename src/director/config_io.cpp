/*
 * Reads and edits the director section of the config file. read_director fills gaps with defaults
 * and writes nothing back; write_director checks the backend name, then sets its three values in
 * one edit.
 */
#include "director/config_io.h"

#include <stdexcept>

#include "config/config.h"
#include "config/config_file.h"
#include "config/yaml_edit.h"
#include "core/coerce.h"

namespace beatforge::director_io {

Json read_director(const std::filesystem::path& path) {
  const Json data = load_config_document(path).data();
  // A missing section, or one that is not a mapping, reads as empty, so every field gets its
  // default.
  const Json section = data.contains("director") && data["director"].is_object() ? data["director"] : Json::object();
  auto or_default = [&](const char* key, const char* fallback) {
    const Json value = section.value(key, Json());
    // A key left blank in the YAML is null and treated like an absent one.
    return value.is_null() ? Json(fallback) : value;
  };
  const Json enabled = section.value("enabled", Json());
  return Json{{"enabled", enabled.is_null() ? true : flag_value(enabled)},
              {"backend", or_default("backend", "claude")},
              {"model", or_default("model", DEFAULT_DIRECTOR_MODEL)},
              {"api_key_env", or_default("api_key_env", DEFAULT_API_KEY_ENV)}};
}

void write_director(const std::filesystem::path& path, bool enabled, const std::string& backend,
                    const std::string& model) {
  bool known = false;
  std::string accepted;
  for (const char* b : DIRECTOR_BACKENDS) {
    // The loop runs on after a match because it also builds the quoted list for the error message.
    known = known || backend == b;
    accepted += (accepted.empty() ? "'" : ", '") + std::string(b) + "'";
  }
  if (!known) throw std::invalid_argument("backend must be one of [" + accepted + "]");
  edit_config_file(path, [&](YamlDocument& doc) {
    doc.set({"director", "enabled"}, enabled);
    doc.set({"director", "backend"}, backend);
    doc.set({"director", "model"}, model);
  });
}

}  // namespace beatforge::director_io
