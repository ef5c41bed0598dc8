#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "sync/sync_settings.h"

// Round-trip edits of the `sync` section of config.yaml.
namespace beatforge::sync_io {

// The file's settings, as sync_settings_from reads them.
SyncSettings read_sync(const std::filesystem::path& path);

// What is wrong with a change as the dashboard sends it (keys of sync_settings_json, any
// subset): the first problem, or none.
std::optional<std::string> change_problem(const Json& change);

// Writes the keys `change` holds, in one write; call change_problem first.
void write_sync(const std::filesystem::path& path, const Json& change);

}  // namespace beatforge::sync_io
