/*
 * Runs a program as a child with its output sent to files in a temporary directory, so a test can
 * read what has been printed so far at any time without draining a pipe. The constructor builds
 * environment, arguments and descriptors and spawns; the waiting methods then poll with short
 * sleeps until a deadline. The exit status is stored once the child is reaped, and the later calls
 * and the destructor depend on it. The destructor kills the child's process group before deleting
 * the directory.
 */
#include "support/child_process.h"

#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace beatforge::test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                           std::optional<std::string> argv0, bool with_stdin) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bf-child-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied after the inherited variables, so the caller's values win.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Saved before argv0 may replace the first argument. posix_spawn does not search PATH, so this
  // has to be a path to the program.
  const std::string program = argv.at(0);
  if (argv0) argv[0] = *argv0;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out_path = (dir_ / "stdout").string();
  const std::string err_path = (dir_ / "stderr").string();
  int stdin_pipe[2] = {-1, -1};
  if (with_stdin) {
    // Close-on-exec keeps the pipe's original descriptors out of the child; only the copy on
    // descriptor 0 survives. If the child held the write end too, it would never see end of input
    // after close_stdin.
    if (pipe2(stdin_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, stdin_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  // The child starts with default signal handling and nothing blocked, whatever the test runner has.
  posix_spawnattr_t attr;
  beatforge::init_child_spawn_attributes(attr);
  // Its own process group, so the whole tree (a shell's children too) is killed at the end
  // and no orphan keeps inherited descriptors open.
  short flags = 0;
  // The flags are read first so that those set by init_child_spawn_attributes are kept.
  posix_spawnattr_getflags(&attr, &flags);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  posix_spawnattr_setpgroup(&attr, 0);

  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (with_stdin) {
    ::close(stdin_pipe[0]);
    stdin_fd_ = stdin_pipe[1];
  }
  // The destructor does not run when a constructor throws, so the pipe's write end is closed here.
  if (rc != 0) {
    close_stdin();
    throw std::runtime_error("posix_spawn failed for " + program);
  }
}

ChildProcess::~ChildProcess() {
  close_stdin();
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    // A child already reaped by wait must not be waited for again; otherwise this collects it so
    // no zombie is left.
    if (!status_) {
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A reaped child cannot be collected twice, so later calls return the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Tested after the poll, so a zero timeout still checks the child once, which running() relies
    // on.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::write_line(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t done = 0;
  // A pipe may accept only part of the data, so the rest is retried from done; an interrupted
  // write is simply repeated.
  while (stdin_fd_ >= 0 && done < data.size()) {
    const ssize_t n = ::write(stdin_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return stdin_fd_ >= 0;
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string ChildProcess::out() const { return read_file(dir_ / "stdout"); }
std::string ChildProcess::err() const { return read_file(dir_ / "stderr"); }

bool ChildProcess::wait_for_output(const std::function<bool(const std::string&)>& pred,
                                   std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The predicate gets the whole output each time, not just the new part, and runs at least once
    // even with a zero timeout.
    if (pred(out())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace beatforge::test
