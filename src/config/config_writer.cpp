/*
 * Writes single values into the YAML configuration by handing a key path to edit_config_file,
 * whose lock spans the load, the change and the write.
 */
#include "config/config_writer.h"

#include "config/config_file.h"
#include "config/yaml_edit.h"

namespace beatforge {

void update_config_value(const std::filesystem::path& path, const std::string& section, const std::string& key,
                         const Json& value) {
  edit_config_file(path, [&](YamlDocument& doc) { doc.set({section, key}, value); });
}

void update_config_top_level(const std::filesystem::path& path, const std::string& key, const Json& value) {
  edit_config_file(path, [&](YamlDocument& doc) { doc.set({key}, value); });
}

}  // namespace beatforge
