/*
 * Owns a bound IPv4 socket, its serving thread and a wake pipe. The order is open, then serve,
 * then stop; stop must come from another thread, since it joins the serving one.
 */
#include "sync/server_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace beatforge {

std::string ServerSocket::open(int type, const std::string& protocol, const std::string& address, int port) {
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) {
    return fmt::format("{}: {} is not an IPv4 address", protocol, address);
  }
  fd_ = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  const bool stream = type == SOCK_STREAM;
  if (fd_ < 0 || (stream && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || (stream && ::listen(fd_, 8) != 0) ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // The text is built before close_all, whose close calls could overwrite errno.
    const std::string error = fmt::format("{}: cannot listen on {}:{} ({})", protocol, address, port, std::strerror(errno));
    close_all();
    return error;
  }
  // With port 0 the system picks the port, so the real one is read back for port().
  socklen_t length = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_.store(ntohs(bound.sin_port));
  return {};
}

void ServerSocket::serve(const char* thread_name, std::function<void()> serve) {
  thread_ = std::thread([thread_name, serve = std::move(serve)] {
    pthread_setname_np(pthread_self(), thread_name);
    serve();
  });
}

void ServerSocket::stop() {
  std::lock_guard<std::mutex> one_at_a_time(stop_mutex_);
  if (thread_.joinable()) {
    const char byte = 0;
    // The pipe becomes readable, which ends the serving thread's poll.
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  // Closed only after the join, so the thread does not poll a descriptor that is already closed or
  // reused.
  close_all();
}

void ServerSocket::close_all() {
  for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace beatforge
