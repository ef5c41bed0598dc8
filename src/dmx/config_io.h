#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"

// Round-trip edits of the `dmx` section of config.yaml.
namespace beatforge::dmx_io {

// {"enabled", "protocol", "nodes"}: enabled is "auto" when the file holds "auto" in any
// letter case or nothing, else the truth value; protocol default "artnet"; nodes the
// plain node maps (absent, null or not a list: empty).
Json read_dmx(const std::filesystem::path& path);

void write_enabled(const std::filesystem::path& path, bool enabled);
void write_protocol(const std::filesystem::path& path, const std::string& protocol);

// Replaces dmx.nodes with maps of exactly `ip` and `universe` (whole number, default 0).
// A node without `ip` or with a universe that is not a whole number fails
// (std::invalid_argument) before anything is written.
void write_nodes(const std::filesystem::path& path, const Json& nodes);

}  // namespace beatforge::dmx_io
