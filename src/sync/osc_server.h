#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sync/osc_protocol.h"
#include "sync/server_socket.h"

namespace beatforge {

struct OscCounters {
  std::uint64_t packets = 0;
  std::uint64_t unknown = 0;  // messages to addresses that are not ours
  std::uint64_t ignored = 0;  // ours, with arguments of the wrong type, or not OSC at all
  std::string last_address;
};

// The OSC remote: a tablet sends UDP datagrams; each of our messages becomes a command on the
// server's own thread. Unknown addresses are counted, not logged.
class OscServer {
 public:
  struct Options {
    std::string bind_address = "127.0.0.1";  // 0.0.0.0 when the LAN may send
    int port = 8000;                         // 0: any free port (tests)
  };
  using CommandHandler = std::function<void(const OscCommand&)>;

  OscServer(Options options, CommandHandler handler);
  ~OscServer();
  OscServer(const OscServer&) = delete;
  OscServer& operator=(const OscServer&) = delete;

  // Binds and starts serving; false with `error` when the address cannot be bound.
  bool start(std::string& error);
  void stop();

  int port() const { return socket_.port(); }
  OscCounters counters() const;

 private:
  void run();
  void handle(const std::uint8_t* data, std::size_t size);

  Options options_;
  CommandHandler handler_;
  mutable std::mutex mutex_;  // counters_
  OscCounters counters_;
  ServerSocket socket_;  // last: its thread stops before the rest goes
};

}  // namespace beatforge
