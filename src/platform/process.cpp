/*
 * Starts child processes with posix_spawnp and follows them until they are reaped. ChildProcess
 * owns a pid and the read end of the child's output pipe; run_process drives one to its end under
 * a deadline, while launch_detached leaves the reaping to a thread. Both ways of starting take
 * their signal settings from init_child_spawn_attributes. Once `reaped_` is set the pid is neither
 * waited for nor signalled again, since the system may give it to another process.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/threads.h"

extern char** environ;

namespace beatforge {
namespace {

// Upper bound for one poll, so that a silent pipe does not delay the check of keep_going or the
// deadline for longer.
constexpr int POLL_STEP_MS = 50;

// The result points into the strings of `argv`, which must stay alive and unchanged until the
// spawn call returns. The closing null marks the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawns argv with stdin and stderr on /dev/null and stdout on a fresh close-on-exec pipe.
// Returns the pid and our read end, or -1 with `error` set.
int spawn_with_stdout_pipe(const std::vector<std::string>& argv, int& read_fd, std::string& error) {
  if (argv.empty()) {
    error = "empty command";
    return -1;
  }
  int fds[2];
  // Setting close-on-exec as the pipe is created leaves no gap in which another thread's child
  // could inherit it.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate on standard output does not carry close-on-exec, so it survives into the program
  // while the original is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors other code opened without close-on-exec (lock files, sockets) stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  init_child_spawn_attributes(attr);

  pid_t pid = -1;
  auto args = c_argv(argv);
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copy of the write end has to go, or the read end would not report end of output when the
  // child finishes.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawnp returns the error number instead of setting errno.
    error = std::strerror(rc);
    return -1;
  }
  read_fd = fds[0];
  return pid;
}

}  // namespace

void init_child_spawn_attributes(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set above are ignored. launch_detached adds its
  // own flag to them, so it must read them first.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

bool find_executable(const std::string& name) {
  if (name.empty()) return false;
  // A name with a slash is taken as a path and not searched for.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // `<=` admits an empty last entry: for "/bin:" the second round starts at 5, the length, and
  // yields an empty directory, which means the current one.
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st{};
    // Directories can pass the X_OK test too, so only regular files count.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, std::string& error) {
  int fd = -1;
  const int pid = spawn_with_stdout_pipe(argv, fd, error);
  if (pid < 0) return nullptr;
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fd));
}

// Can block for the two seconds of grace and then for the wait after SIGKILL.
ChildProcess::~ChildProcess() {
  terminate(2.0);
  if (out_fd_ >= 0) close(out_fd_);
}

// Checks every 10 ms without blocking in waitpid; a time-out of 0 means a single check. ECHILD
// means there is no such child left to wait for: that counts as exited, but `status_` stays empty
// and exit_code() has nothing to return.
bool ChildProcess::wait_exit(double timeout_seconds) {
  if (reaped_) return true;
  const double deadline = mono_now() + timeout_seconds;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      if (r == pid_) status_ = status;
      return true;
    }
    if (mono_now() >= deadline) return false;
    usleep(10 * 1000);
  }
}

std::optional<int> ChildProcess::exit_code() const {
  // A child ended by a signal has a status but no exit code.
  if (status_ && WIFEXITED(*status_)) return WEXITSTATUS(*status_);
  return std::nullopt;
}

bool ChildProcess::alive() { return !wait_exit(0.0); }

std::size_t ChildProcess::read_full(char* buffer, std::size_t size, const std::function<bool()>& keep_going) {
  std::size_t got = 0;
  while (got < size && keep_going()) {
    pollfd p{out_fd_, POLLIN, 0};
    const int pr = poll(&p, 1, POLL_STEP_MS);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Nothing arrived in this step; go round to ask keep_going again.
    if (pr == 0) continue;
    const ssize_t n = read(out_fd_, buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;  // the child closed its end
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// With a grace of 0 the child gets one immediate check after SIGTERM and then SIGKILL.
void ChildProcess::terminate(double grace_seconds) {
  if (reaped_) return;
  if (!wait_exit(0.0)) {
    kill(pid_, SIGTERM);
    if (!wait_exit(grace_seconds)) {
      kill(pid_, SIGKILL);
      wait_exit(5.0);
    }
  }
}

bool launch_detached(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty()) {
    error = "nothing to start";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  init_child_spawn_attributes(attr);
  short flags = 0;
  posix_spawnattr_getflags(&attr, &flags);
  // Its own session: a stop signal for our process group does not close the user's browser.
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSID));
  auto args = c_argv(argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = std::strerror(rc);
    return false;
  }
  // The thread waits for the child so that it does not remain a zombie. "/usr/bin/xdg-open" gives
  // the name "reap-xdg-open"; cutting the program name to 10 characters keeps the whole within the
  // 15 that Linux allows. Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps
  // the full name.
  start_daemon_thread("reap-" + argv[0].substr(argv[0].rfind('/') + 1).substr(0, 10), [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return true;
}

// One deadline covers both reading the output and waiting for the exit. After a time-out, `out`
// keeps what had been read.
ProcessOutput run_process(const std::vector<std::string>& argv, double timeout_seconds) {
  ProcessOutput result;
  std::string error;
  auto child = ChildProcess::spawn(argv, error);
  if (!child) {
    result.error = error;
    return result;
  }
  result.started = true;
  const double deadline = mono_now() + timeout_seconds;
  char chunk[4096];
  for (;;) {
    const double left = deadline - mono_now();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd p{child->stdout_fd(), POLLIN, 0};
    // The extra millisecond keeps a small remainder from becoming a zero wait: 0.0004 s left polls
    // for 1 ms, 0.2 s for the full 50.
    const int pr = poll(&p, 1, std::min(POLL_STEP_MS, static_cast<int>(left * 1000) + 1));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    const ssize_t n = read(child->stdout_fd(), chunk, sizeof(chunk));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    result.out.append(chunk, static_cast<std::size_t>(n));
  }
  if (result.timed_out) {
    child->terminate(0.0);
    return result;
  }
  // Output ended: the child exits at once in the normal case; bound the wait anyway.
  const double remaining = std::max(0.0, deadline - mono_now());
  // A child may close its output and keep running; that ends as a time-out as well.
  if (!child->wait_exit(remaining)) {
    result.timed_out = true;
    child->terminate(0.0);
    return result;
  }
  result.exit_status = child->exit_code().value_or(-1);
  return result;
}

}  // namespace beatforge
