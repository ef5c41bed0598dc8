#pragma once

// Shell commands and readiness polling for tests that drive real peers.

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace beatforge::test {

struct CommandResult {
  int status = -1;
  std::string out;
};

inline CommandResult run(const std::string& command) {
  CommandResult r;
  // Errors land in the output unless the command sends them elsewhere itself.
  FILE* pipe = ::popen(("{ " + command + "; } 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(pipe);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool have(const std::string& program) { return run("command -v " + program).status == 0; }

// Polls `pred` until it holds or the time-out passes (a readiness wait, never a timing check);
// `between` runs between tries.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       const std::function<void()>& between = {}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (between) between();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

}  // namespace beatforge::test
