#pragma once

#include <spawn.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace beatforge {

// Initialises spawn attributes so the child starts with default handling of SIGINT, SIGTERM
// and SIGPIPE and nothing blocked, whatever this process has (it blocks SIGINT/SIGTERM for
// its sigwait thread and ignores SIGPIPE). Destroy with posix_spawnattr_destroy.
void init_child_spawn_attributes(posix_spawnattr_t& attr);

// Whether an executable of this name is on the search path.
bool find_executable(const std::string& name);

// The outcome of running a command to completion.
struct ProcessOutput {
  bool started = false;     // false: the program could not be started (see `error`)
  bool timed_out = false;   // killed after the time-out
  int exit_status = -1;     // exit code, or -1 when it did not exit normally
  std::string out;          // standard output
  std::string error;        // why it could not be started
  bool ok() const { return started && !timed_out && exit_status == 0; }
};

// Runs argv[0] (looked up on the search path) with standard input from /dev/null,
// standard error discarded and standard output collected; kills and reaps it when it
// outlives the time-out.
ProcessOutput run_process(const std::vector<std::string>& argv, double timeout_seconds);

// Starts argv[0] (looked up on the search path) on its own, in a session of its own, with
// standard input and output on /dev/null, and reaps it whenever it ends; for programs that may
// outlive us, like the desktop's URL opener and the browser it starts. False with `error` set
// when it cannot be started.
bool launch_detached(const std::vector<std::string>& argv, std::string& error);

// A child process whose standard output is a pipe to us. Descriptors are close-on-exec, so
// no other child inherits the pipe; the child is always reaped.
class ChildProcess {
 public:
  // Starts the child; nullptr with `error` set when it cannot be started.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, std::string& error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  int stdout_fd() const { return out_fd_; }
  // True while the child has not exited (reaps it when it has).
  bool alive();
  // Reads exactly `size` bytes unless the pipe ends, an error occurs or `keep_going`
  // turns false; waits in bounded steps so a stop is noticed. Returns the bytes read.
  std::size_t read_full(char* buffer, std::size_t size, const std::function<bool()>& keep_going);
  // SIGTERM, wait up to `grace_seconds`, then SIGKILL; always reaps.
  void terminate(double grace_seconds);
  // Waits up to the time-out for the child to exit and reaps it; true when it has exited.
  bool wait_exit(double timeout_seconds);
  // The exit code once reaped after a normal exit.
  std::optional<int> exit_code() const;

 private:
  ChildProcess(int pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}

  int pid_;
  int out_fd_;
  bool reaped_ = false;
  std::optional<int> status_;
};

}  // namespace beatforge
