#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"

// Round-trip edits of the `midi` section of config.yaml.
namespace beatforge::midi_io {

// {"enabled": truth value (default false), "input_port", "output_port"} (default "auto").
Json read_midi(const std::filesystem::path& path);

// Sets all three keys in one write; an empty port name is written as "auto".
void write_midi(const std::filesystem::path& path, bool enabled, const std::string& input_port,
                const std::string& output_port);

}  // namespace beatforge::midi_io
