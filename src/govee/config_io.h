#pragma once

#include <filesystem>
#include <functional>

#include "core/json.h"

// Round-trip edits of the `govee` section of config.yaml.
namespace beatforge::govee_io {

// {"enabled": truth value (default false), "devices": plain device maps (default empty)}.
Json read_govee(const std::filesystem::path& path);

void write_enabled(const std::filesystem::path& path, bool enabled);

// Replaces govee.devices with maps in the key order sku, name (default the SKU), role and
// ble_id (each only when non-empty). A device without `sku` fails (std::invalid_argument)
// before anything is written.
void write_devices(const std::filesystem::path& path, const Json& devices);

// One locked read-modify-write of govee.devices: `edit` gets the list as it stands in the
// file (empty when absent) and changes it; the result is written as write_devices writes it
// unless `edit` throws. No other writer gets between the read and the write. Returns the
// list written. With `enable`, govee.enabled is set true in the same write.
Json edit_devices(const std::filesystem::path& path, const std::function<void(Json& devices)>& edit,
                  bool enable = false);

}  // namespace beatforge::govee_io
