/*
 * Serves OS2L clients over TCP from one thread. run polls a wake descriptor, the listening socket
 * and the clients; accept_client adds a connection, and read_client passes its bytes through
 * Os2lStream and decode_os2l to the message handler. While run is going, only its thread adds or
 * removes clients, but clients and send_all may be called from others, so mutex_ guards the list
 * and the info in it.
 */
#include "sync/os2l_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/clock.h"

namespace beatforge {
namespace {

std::string peer_of(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(address.sin_port));
}

}  // namespace

Os2lServer::Os2lServer(Options options, Handlers handlers) : options_(std::move(options)), handlers_(std::move(handlers)) {}

Os2lServer::~Os2lServer() { stop(); }

void Os2lServer::log(const std::string& line) const {
  if (handlers_.log) handlers_.log(line);
}

bool Os2lServer::start(std::string& error) {
  error = socket_.open(SOCK_STREAM, "OS2L", options_.bind_address, options_.port);
  if (!error.empty()) return false;
  socket_.serve("beatforge-os2l", [this] { run(); });
  return true;
}

void Os2lServer::stop() {
  // run reads from client descriptors without the lock, so the socket is stopped before they are
  // closed. A second call, such as the destructor's, finds the list empty.
  socket_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  for (Client& client : clients_) ::close(client.fd);
  clients_.clear();
}

void Os2lServer::run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    // Slot 0 is the wake descriptor, slot 1 the listener, and clients follow from 2. The list is
    // rebuilt each round, so a client accepted now is first polled in the next.
    fds.push_back(pollfd{socket_.wake_fd(), POLLIN, 0});
    fds.push_back(pollfd{socket_.fd(), POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Client& client : clients_) fds.push_back(pollfd{client.fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      log(fmt::format("OS2L: the server stopped ({})", std::strerror(errno)));
      return;
    }
    if (fds[0].revents != 0) return;
    // Accepting comes before any client is closed below, so a reused descriptor number cannot
    // match a stale entry in fds.
    if (fds[1].revents & POLLIN) accept_client();
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Only this thread removes clients, so the one at this fd is still there.
      std::unique_lock<std::mutex> lock(mutex_);
      auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.fd == fds[i].fd; });
      if (it == clients_.end()) continue;
      lock.unlock();
      // The lock is released for this call because read_client takes mutex_ itself, and so does
      // send_all if the message handler calls it.
      if (read_client(*it)) continue;
      lock.lock();
      const std::string address = it->info.address;
      ::close(it->fd);
      clients_.erase(it);
      lock.unlock();
      log("OS2L: " + address + " disconnected");
    }
  }
}

void Os2lServer::accept_client() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int fd = ::accept4(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // feedback leaves at once
  const std::string peer = peer_of(address);
  Client client;
  client.fd = fd;
  client.info.address = peer;
  client.info.connected_at = wall_now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clients_.size() >= options_.max_clients) {
      ::close(fd);
      // The log handler runs with mutex_ held here, so it must not call clients or send_all.
      log(fmt::format("OS2L: {} refused: {} clients are connected already", peer, clients_.size()));
      return;
    }
    clients_.push_back(std::move(client));
  }
  log("OS2L: " + peer + " connected");
  if (handlers_.connected) handlers_.connected();
}

bool Os2lServer::read_client(Client& client) {
  char buffer[4096];
  const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
  if (got == 0) return false;
  // Having nothing to read just now, or being interrupted by a signal, keeps the client; another
  // error drops it.
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  // One time for all objects of this read, taken before parsing so that parsing does not make a
  // beat look later.
  const double received = mono_now();
  const std::vector<Json> objects = client.stream.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
  if (client.stream.skipped_any() && !client.junk_logged) {
    client.junk_logged = true;
    log("OS2L: " + client.info.address + " sent data that is not OS2L; skipping it");
  }
  for (const Json& object : objects) {
    // A window opens with the first message at least a second after the last one began. With a
    // flood_limit of 200, the 201st message in a window closes the connection, after the 200
    // before it were handled. Objects that decode_os2l rejects count too.
    if (received - client.window_start >= 1.0) {
      client.window_start = received;
      client.window_count = 0;
    }
    if (++client.window_count > options_.flood_limit) {
      log(fmt::format("OS2L: {} sent more than {} messages in a second; closing it", client.info.address,
                      options_.flood_limit));
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++client.info.messages;
    }
    messages_.fetch_add(1);
    if (const auto message = decode_os2l(object); message && handlers_.message) handlers_.message(*message, received);
  }
  return true;
}

std::vector<Os2lClientInfo> Os2lServer::clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Os2lClientInfo> out;
  for (const Client& client : clients_) out.push_back(client.info);
  return out;
}

void Os2lServer::send_all(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Client& client : clients_) {
    // A client with a full buffer must not hold up the others, and a closed one must not raise
    // SIGPIPE. run finds lost connections itself, so the result is not needed here.
    [[maybe_unused]] const auto sent = ::send(client.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

}  // namespace beatforge
