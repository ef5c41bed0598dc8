#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"

namespace beatforge {

// Sets section.key in config.yaml, creating the section when it is missing or null.
// Comments, quoting and layout of everything else stay as they were. Atomic write.
void update_config_value(const std::filesystem::path& path, const std::string& section, const std::string& key,
                         const Json& value);

// Sets a top-level key, keeping its place when it exists; a new key goes to the end.
void update_config_top_level(const std::filesystem::path& path, const std::string& key, const Json& value);

}  // namespace beatforge
