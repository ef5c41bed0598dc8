#pragma once

#include <filesystem>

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

}  // namespace beatforge::govee_io
