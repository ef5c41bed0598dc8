#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"

// Round-trip edits of the `director` section of config.yaml.
namespace beatforge::director_io {

// The backends the director can run.
inline constexpr const char* DIRECTOR_BACKENDS[] = {"claude"};

// {"enabled" (default true), "backend" (default "claude"), "model", "api_key_env"}.
Json read_director(const std::filesystem::path& path);

// Sets enabled, backend and model; api_key_env and api_key are never touched. A backend
// other than "claude" is refused (std::invalid_argument "backend must be one of
// ['claude']") before the file is touched.
void write_director(const std::filesystem::path& path, bool enabled, const std::string& backend,
                    const std::string& model);

}  // namespace beatforge::director_io
