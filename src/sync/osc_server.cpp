/*
 * Receives OSC datagrams on one thread and passes the commands in them to the handler. start binds
 * the socket and launches run, which sleeps in poll until a datagram or the wake pipe has
 * something; handle decodes, counts and then calls the handler. The counters are shared with
 * callers on other threads, under the mutex.
 */
#include "sync/osc_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace beatforge {

OscServer::OscServer(Options options, CommandHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

OscServer::~OscServer() { stop(); }

bool OscServer::start(std::string& error) {
  error = socket_.open(SOCK_DGRAM, "OSC", options_.bind_address, options_.port);
  if (!error.empty()) return false;
  socket_.serve("beatforge-osc", [this] { run(); });
  return true;
}

void OscServer::stop() { socket_.stop(); }

OscCounters OscServer::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

void OscServer::run() {
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{socket_.wake_fd(), POLLIN, 0}, pollfd{socket_.fd(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop is not held up by datagrams still waiting.
    if (fds[0].revents != 0) return;
    // Everything waiting, then back to poll.
    for (;;) {
      const ssize_t got = ::recv(socket_.fd(), buffer.data(), buffer.size(), 0);
      // The socket is non-blocking: an empty queue ends this loop with an error return instead of
      // a wait.
      if (got < 0) break;
      handle(buffer.data(), static_cast<std::size_t>(got));
    }
  }
}

void OscServer::handle(const std::uint8_t* data, std::size_t size) {
  const auto messages = decode_osc_packet(data, size);
  std::vector<OscCommand> commands;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.packets;
    if (messages.empty()) ++counters_.ignored;
    for (const OscMessage& message : messages) {
      OscCommand command = osc_command(message);
      if (command.kind == OscCommand::Kind::unknown) {
        ++counters_.unknown;
        continue;
      }
      counters_.last_address = message.address;
      if (command.kind == OscCommand::Kind::ignored) {
        ++counters_.ignored;
        continue;
      }
      commands.push_back(std::move(command));
    }
  }
  // Called after the lock is released: a tap takes SyncSystem's mutex, and SyncSystem calls
  // counters() while holding that mutex, so holding both here could deadlock.
  for (const OscCommand& command : commands) {
    if (handler_) handler_(command);
  }
}

}  // namespace beatforge
