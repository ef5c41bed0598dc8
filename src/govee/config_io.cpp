/*
 * Reads and rewrites the govee section of the config file as JSON values. Both device writers pass
 * their list through clean_devices, so whatever they store has the same shape and a bad entry
 * throws before the document is changed. Changes are made inside the edit_config_file callback.
 */
#include "govee/config_io.h"

#include <stdexcept>

#include <fmt/format.h>

#include "config/config_file.h"
#include "config/yaml_edit.h"
#include "core/coerce.h"

namespace beatforge::govee_io {

Json read_govee(const std::filesystem::path& path) {
  const Json data = load_config_document(path).data();
  // A missing section, or one that is not a map, reads as empty, so the defaults below apply.
  const Json section = data.contains("govee") && data["govee"].is_object() ? data["govee"] : Json::object();
  const Json enabled = section.value("enabled", Json());
  const Json devices = section.value("devices", Json());
  return Json{{"enabled", enabled.is_null() ? false : flag_value(enabled)},
              {"devices", devices.is_array() ? devices : Json::array()}};
}

void write_enabled(const std::filesystem::path& path, bool enabled) {
  edit_config_file(path, [&](YamlDocument& doc) { doc.set({"govee", "enabled"}, enabled); });
}

namespace {

// The entries as stored: sku, name (default the SKU), role and ble_id when non-empty.
Json clean_devices(const Json& devices) {
  // Throws for a non-list instead of treating it as empty, which would wipe the stored devices.
  if (!devices.is_array()) throw std::invalid_argument("devices must be a list");
  Json clean = Json::array();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Json& device = devices[i];
    // An empty or null sku counts as missing. The message counts from 1, so the entry at index 0
    // is reported as #1.
    if (!device.is_object() || !truthy(device.value("sku", Json()))) {
      throw std::invalid_argument(fmt::format("Govee device #{} missing 'sku' field", i + 1));
    }
    Json entry = Json::object();
    entry["sku"] = device["sku"];
    const Json name = device.value("name", Json());
    entry["name"] = truthy(name) ? name : device["sku"];
    for (const char* key : {"role", "ble_id"}) {
      // Other keys of the incoming device are dropped, because entry is built from nothing.
      const Json value = device.value(key, Json());
      if (truthy(value)) entry[key] = value;
    }
    clean.push_back(std::move(entry));
  }
  return clean;
}

}  // namespace

void write_devices(const std::filesystem::path& path, const Json& devices) {
  // Cleaned before the file edit begins, so invalid input never gets as far as opening it for
  // change.
  const Json clean = clean_devices(devices);
  edit_config_file(path, [&](YamlDocument& doc) { doc.set({"govee", "devices"}, clean); });
}

Json edit_devices(const std::filesystem::path& path, const std::function<void(Json& devices)>& edit, bool enable) {
  Json written;
  edit_config_file(path, [&](YamlDocument& doc) {
    // Read from the document being edited, not from an earlier read_govee, so edit starts from the
    // current list.
    const Json data = doc.data();
    const Json section = data.contains("govee") && data["govee"].is_object() ? data["govee"] : Json::object();
    const Json current = section.value("devices", Json());
    Json devices = current.is_array() ? current : Json::array();
    edit(devices);
    // Runs after edit and before both set calls: if the edited list is invalid, neither devices
    // nor enabled is touched.
    written = clean_devices(devices);
    doc.set({"govee", "devices"}, written);
    if (enable) doc.set({"govee", "enabled"}, true);
  });
  return written;
}

}  // namespace beatforge::govee_io
