#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/paths.h"

namespace beatforge::web {

inline constexpr double HEALTH_PROBE_TIMEOUT = 1.5;
inline constexpr double TERMINATE_WAIT = 2.0;
inline constexpr double TERMINATE_POLL = 0.1;
inline constexpr double AFTER_KILL_PAUSE = 0.2;

struct PortChoice {
  int port = 0;
  bool fell_back = false;
  std::optional<int> reclaimed_pid;
};

// Whether the listener on host:port proves to be this program running as process `pid`:
// GET /api/health answers 200 with a JSON object whose "app" is "beatforge" and whose "pid"
// is `pid`. Another instance (another user or HOME) on a recycled pid's port proves nothing.
using OwnershipProbe = std::function<bool(const std::string& host, int port, int pid)>;
bool proves_ownership(const std::string& host, int port, int pid);

// Signal 0: alive when it may be delivered.
bool process_alive(int pid);
// SIGTERM, up to 2 s for it to go, then SIGKILL; true when the process is gone.
bool terminate_process(int pid);

// The decimal value of a run-time file, or none when missing, unreadable, not a whole
// number or 0.
std::optional<int> read_runtime_value(const std::filesystem::path& file);

// Terminates an earlier instance recorded in dir's server.pid/server.port, but only after
// it proved over HTTP to be this program with that pid; always removes the files. Returns its pid.
std::optional<int> reclaim_zombie(const std::string& host, const std::filesystem::path& dir = user_dir(),
                                  const OwnershipProbe& probe = proves_ownership);

// Free when a bind succeeds on the host (and on 127.0.0.1 for the wildcard or empty host):
// with address reuse on Linux (a port in TIME_WAIT is free), without it elsewhere.
bool is_port_free(const std::string& host, int port);
// A port the system hands out for host (bound with address reuse, then released).
int find_free_port(const std::string& host);

// Reclaims an earlier instance, then takes the preferred port when free, else a free one.
PortChoice acquire_port(const std::string& host, int preferred, const std::filesystem::path& dir = user_dir(),
                        const OwnershipProbe& probe = proves_ownership);

// server.pid and server.port in dir. The orderly shutdown removes them (the process ends
// through _Exit, so no exit hook would run); after a crash the next start finds them stale.
void write_runtime_files(int pid, int port, const std::filesystem::path& dir = user_dir());
void clean_runtime_files(const std::filesystem::path& dir = user_dir());
std::optional<int> read_running_port(const std::filesystem::path& dir = user_dir());

}  // namespace beatforge::web
