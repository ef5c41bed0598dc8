/*
 * Decides which port the server listens on and keeps the record that lets the next start find a
 * leftover instance. acquire_port first lets reclaim_zombie read the pid and port files, probe the
 * recorded process over HTTP and end it, then tests the preferred port with a real bind and falls
 * back to a port picked by the system. The two files in the run-time folder are the state shared
 * between runs, so they are written with write_runtime_files once the port is known.
 */
#include "web/port_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/json.h"
#include "web/http_client.h"

namespace beatforge::web {
namespace fs = std::filesystem;
namespace {

constexpr const char* PID_FILE = "server.pid";
constexpr const char* PORT_FILE = "server.port";

// The wildcard is an address to bind, not one to connect to, so the probe goes to loopback
// instead.
std::string probe_host(const std::string& host) {
  return host.empty() || host == "0.0.0.0" ? std::string("127.0.0.1") : host;
}

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Binds a TCP socket to host:port; the socket is closed again either way.
bool try_bind(const std::string& host, int port, bool reuse, int* bound_port = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (reuse) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port must be 0 to 65535, since the cast would silently wrap a larger value.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes only a numeric IPv4 address; a host name gives false here, just like a refused
  // bind.
  bool ok = ::inet_pton(AF_INET, host.empty() ? "0.0.0.0" : host.c_str(), &addr.sin_addr) == 1 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  // With port 0 the kernel picks the number, and getsockname is the way to learn it.
  if (ok && bound_port != nullptr) {
    socklen_t len = sizeof(addr);
    ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    *bound_port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool proves_ownership(const std::string& host, int port, int pid) {
  const auto answer = http_get(probe_host(host), port, "/api/health", HEALTH_PROBE_TIMEOUT);
  if (!answer || answer->status != 200) return false;
  const Json body = Json::parse(answer->body, nullptr, false);
  // value() throws on anything but an object, so is_object must come first. A missing key yields
  // null, which equals neither the name nor the pid.
  return body.is_object() && body.value("app", Json()) == "beatforge" && body.value("pid", Json()) == pid;
}

// kill treats 0 and negative pids as process groups, hence the check before it.
bool process_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

bool terminate_process(int pid) {
  if (::kill(pid, SIGTERM) != 0) return !process_alive(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(TERMINATE_WAIT);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_alive(pid)) return true;
    sleep_seconds(TERMINATE_POLL);
  }
  ::kill(pid, SIGKILL);
  // SIGKILL takes effect asynchronously, so the final check waits a moment.
  sleep_seconds(AFTER_KILL_PAUSE);
  return !process_alive(pid);
}

std::optional<int> read_runtime_value(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  // For " 8080\n" first is 1 and the last kept index is 4, giving the 4 characters "8080".
  s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
  // Nine digits at most (999999999) fit an int, so stoi cannot overflow; a sign counts as a
  // non-digit.
  if (s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int value = std::stoi(s);
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<int> reclaim_zombie(const std::string& host, const fs::path& dir, const OwnershipProbe& probe) {
  const auto pid = read_runtime_value(dir / PID_FILE);
  const auto port = read_runtime_value(dir / PORT_FILE);
  // The cheap checks short-circuit before the probe, which may wait on the network.
  if (!pid || !port || !process_alive(*pid) || *port > 65535 || !probe(host, *port, *pid)) {
    clean_runtime_files(dir);
    return std::nullopt;
  }
  terminate_process(*pid);
  clean_runtime_files(dir);
  return pid;
}

bool is_port_free(const std::string& host, int port) {
  std::vector<std::string> targets{host};
  if (host.empty() || host == "0.0.0.0") targets.emplace_back("127.0.0.1");
#if defined(__linux__)
  // Linux refuses a bind without address reuse while the last run's connections sit in
  // TIME_WAIT, so every restart would fall back; with reuse a live listener still refuses.
  constexpr bool reuse = true;
#else
  constexpr bool reuse = false;
#endif
  for (const auto& target : targets) {
    if (!try_bind(target, port, reuse)) return false;
  }
  return true;
}

int find_free_port(const std::string& host) {
  int port = 0;
  try_bind(host, 0, true, &port);
  return port;
}

PortChoice acquire_port(const std::string& host, int preferred, const fs::path& dir, const OwnershipProbe& probe) {
  PortChoice choice;
  choice.reclaimed_pid = reclaim_zombie(host, dir, probe);
  // Tested only after the reclaim, because the earlier instance may itself have held the preferred
  // port.
  if (is_port_free(host, preferred)) {
    choice.port = preferred;
  } else {
    choice.port = find_free_port(host);
    choice.fell_back = true;
  }
  return choice;
}

void write_runtime_files(int pid, int port, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  {
    std::ofstream(dir / PID_FILE, std::ios::trunc) << pid;
    std::ofstream(dir / PORT_FILE, std::ios::trunc) << port;
  }
}

void clean_runtime_files(const fs::path& dir) {
  // The error_code overloads keep a missing file from throwing.
  std::error_code ec;
  fs::remove(dir / PID_FILE, ec);
  fs::remove(dir / PORT_FILE, ec);
}

std::optional<int> read_running_port(const fs::path& dir) { return read_runtime_value(dir / PORT_FILE); }

}  // namespace beatforge::web
