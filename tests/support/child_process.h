#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace beatforge::test {

// A child process with its stdout and stderr captured to files, for tests of the real binary.
class ChildProcess {
 public:
  // argv[0] is the program to run; `env` entries are added to (or replace) the environment.
  // With `with_stdin` the child reads what write_line sends; else its stdin is /dev/null.
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
               std::optional<std::string> argv0 = std::nullopt, bool with_stdin = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // Waits for exit; returns the exit status (128 + signal when killed), nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();

  // Sends a line to the child's stdin (with_stdin); false once it can no longer be written.
  bool write_line(const std::string& line);
  void close_stdin();

  std::string out() const;
  std::string err() const;

  // Polls until the predicate holds on stdout or the deadline passes.
  bool wait_for_output(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  std::filesystem::path dir_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace beatforge::test
