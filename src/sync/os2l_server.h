#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/os2l_protocol.h"
#include "sync/server_socket.h"

namespace beatforge {

struct Os2lClientInfo {
  std::string address;  // "ip:port"
  double connected_at = 0.0;  // wall clock
  std::uint64_t messages = 0;
};

// The OS2L server: DJ software connects over TCP and streams beats, buttons and commands;
// feedback goes back to every client. One thread polls the listening socket and the clients.
class Os2lServer {
 public:
  struct Options {
    std::string bind_address = "127.0.0.1";  // 0.0.0.0 when the LAN may connect
    int port = 9996;                         // 0: any free port (tests)
    std::size_t max_clients = 16;
    std::size_t flood_limit = 1000;  // messages in one second before a client is closed
  };
  struct Handlers {
    // Each message, with the monotonic time its bytes arrived; on the server's thread.
    std::function<void(const Os2lMessage&, double received)> message;
    std::function<void(const std::string&)> log;
    // A client connected (after it is counted): the show's states are due to everyone again.
    std::function<void()> connected;
  };

  Os2lServer(Options options, Handlers handlers);
  ~Os2lServer();
  Os2lServer(const Os2lServer&) = delete;
  Os2lServer& operator=(const Os2lServer&) = delete;

  // Binds and starts serving; false with `error` when the address cannot be bound.
  bool start(std::string& error);
  // Closes every connection and the listening socket, and joins the thread.
  void stop();

  int port() const { return socket_.port(); }
  std::vector<Os2lClientInfo> clients() const;
  std::uint64_t messages() const { return messages_.load(); }
  // Sends `text` to every client without waiting: a client that cannot take it now misses it.
  void send_all(const std::string& text);

 private:
  struct Client {
    int fd = -1;
    Os2lClientInfo info;
    Os2lStream stream;
    bool junk_logged = false;
    double window_start = 0.0;
    std::size_t window_count = 0;
  };
  void run();
  void accept_client();
  // Reads what a client sent; false when it is to be closed.
  bool read_client(Client& client);
  void log(const std::string& line) const;

  Options options_;
  Handlers handlers_;
  std::atomic<std::uint64_t> messages_{0};
  mutable std::mutex mutex_;  // clients_: the thread changes it, others read and send
  std::vector<Client> clients_;
  ServerSocket socket_;  // last: its thread stops before the rest goes
};

}  // namespace beatforge
