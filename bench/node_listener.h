#pragma once

// The Art-Net node's end for the audio benches: binds NODE_IP:6454 (a loopback address of the
// bench's private namespace) and keeps, for every ArtDmx of universe 0, when it arrived on the
// monotonic clock and its first four slots.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace beatforge::bench {

struct NodeFrame {
  std::chrono::steady_clock::time_point at;
  std::array<std::uint8_t, 4> slots;
};

class NodeListener {
 public:
  // False from ok() when the address cannot be bound.
  explicit NodeListener(const char* node_ip) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(6454);
    ::inet_pton(AF_INET, node_ip, &addr.sin_addr);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok_) thread_ = std::thread([this] { receive(); });
  }
  ~NodeListener() {
    stop();
    ::close(fd_);
  }
  NodeListener(const NodeListener&) = delete;
  NodeListener& operator=(const NodeListener&) = delete;

  bool ok() const { return ok_; }
  void stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<NodeFrame> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  void receive() {
    std::uint8_t buf[1024];
    while (running_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      const auto now = std::chrono::steady_clock::now();
      // ArtDmx: "Art-Net\0", opcode 0x5000 little-endian, universe 0 at 14-15, data from byte 18.
      if (n < 22 || std::memcmp(buf, "Art-Net", 8) != 0 || buf[8] != 0x00 || buf[9] != 0x50 || buf[14] != 0 ||
          buf[15] != 0) {
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back({now, {buf[18], buf[19], buf[20], buf[21]}});
    }
  }

  int fd_;
  bool ok_ = false;
  std::atomic<bool> running_{true};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<NodeFrame> frames_;
};

}  // namespace beatforge::bench
