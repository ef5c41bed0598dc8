#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace beatforge {

// The bound socket of a remote-control server (OS2L over TCP, OSC over UDP), the thread that
// serves it, and the pipe that wakes that thread to stop.
class ServerSocket {
 public:
  ServerSocket() = default;
  ~ServerSocket() { stop(); }
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Binds a SOCK_STREAM (then listening) or SOCK_DGRAM socket to address:port (0: any free
  // port); "" when bound, else the reason, led by `protocol` ("OS2L: cannot listen on ...").
  std::string open(int type, const std::string& protocol, const std::string& address, int port);
  // Runs `serve` on a thread of that name until it returns; it returns once wake_fd() is readable.
  void serve(const char* thread_name, std::function<void()> serve);
  // Wakes and joins the thread and closes both sockets; a second stop (a reload and the
  // shutdown at once) waits for the first.
  void stop();

  int fd() const { return fd_; }
  int wake_fd() const { return wake_[0]; }
  int port() const { return port_.load(); }

 private:
  void close_all();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> port_{0};
  std::mutex stop_mutex_;
  std::thread thread_;
};

}  // namespace beatforge
