#pragma once

// The private JACK server of tests/rigs/jack_server.sh, started and stopped from C++ tests.

#include <filesystem>
#include <string>

#include "core/text.h"
#include "support/shell.h"

namespace beatforge::test {

// Starts a server whose files live in `dir`; answers its name, or empty with `error` set.
inline std::string start_jack_rig(const std::string& rigs_dir, const std::filesystem::path& dir, std::string& error) {
  const CommandResult started = run("bash " + rigs_dir + "/jack_server.sh start " + dir.string());
  if (started.status != 0) {
    error = started.out;
    return {};
  }
  return std::string(trim_space(started.out));
}

inline void stop_jack_rig(const std::string& rigs_dir, const std::filesystem::path& dir) {
  run("bash " + rigs_dir + "/jack_server.sh stop " + dir.string());
}

}  // namespace beatforge::test
