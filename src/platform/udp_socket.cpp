/*
 * Wraps one IPv4 UDP descriptor for sending, timed receiving and multicast membership. Addresses
 * and ports are in host byte order at the interface and are converted where a system structure is
 * filled or read. open applies the options and returns an object that owns the descriptor; a move
 * hands that ownership on. Failures come back as false, nullopt or a status, and open and
 * join_multicast can add the errno text.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <utility>

namespace beatforge {
namespace {

sockaddr_in to_sockaddr(const Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  sa.sin_addr.s_addr = htonl(e.address);
  return sa;
}

bool set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Reads errno, so call it straight after the failing system call, before anything else can
// overwrite the value.
void put_error(std::string* error) {
  if (error != nullptr) *error = std::strerror(errno);
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  // inet_pton accepts exactly four decimal parts; it needs a terminated string.
  if (text.empty() || text.size() > 15) return std::nullopt;
  char buf[16] = {};
  std::memcpy(buf, text.data(), text.size());
  in_addr addr{};
  if (::inet_pton(AF_INET, buf, &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

std::string format_ipv4(Ipv4 address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<UdpSocket> UdpSocket::open(const UdpOptions& options, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    put_error(error);
    return std::nullopt;
  }
  UdpSocket sock(fd);
  bool ok = true;
  // Each step runs only while the earlier ones succeeded, so errno still belongs to the first
  // failure. SO_REUSEADDR has to be set before bind to have an effect on it.
  if (ok && options.broadcast) ok = set_int_option(fd, SOL_SOCKET, SO_BROADCAST, 1);
  if (ok && options.reuse_address) ok = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (ok && options.multicast_ttl) ok = set_int_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, *options.multicast_ttl);
  if (ok && options.multicast_loop) ok = set_int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, *options.multicast_loop ? 1 : 0);
  if (ok && options.bind) {
    const sockaddr_in sa = to_sockaddr(*options.bind);
    ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  if (!ok) {
    // Take the text before sock is destroyed, since closing may change errno.
    put_error(error);
    return std::nullopt;  // `sock` closes the descriptor
  }
  return sock;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UdpSocket::send_to(std::span<const std::uint8_t> data, const Endpoint& to) {
  if (fd_ < 0) return false;
  const sockaddr_in sa = to_sockaddr(to);
  // MSG_NOSIGNAL: a send must never raise a signal in the tick loop.
  const ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa),
                             sizeof sa);
  return n == static_cast<ssize_t>(data.size());
}

ReceiveStatus UdpSocket::receive(std::span<std::uint8_t> buffer, double timeout_seconds, Datagram& out) {
  if (fd_ < 0) return ReceiveStatus::error;
  // The negated test also turns NaN into 0, which makes poll return at once.
  if (!(timeout_seconds > 0.0)) timeout_seconds = 0.0;
  pollfd p{fd_, POLLIN, 0};
  // Rounding up keeps a short wait from becoming a busy loop: 0.0004 s gives 1 ms, not 0. The cap
  // of 3600 s gives 3,600,000 ms, which fits an int even when the caller passes infinity.
  const int timeout_ms = static_cast<int>(std::ceil(std::min(timeout_seconds, 3600.0) * 1000.0));
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return ReceiveStatus::timeout;
  if (r < 0 || ((p.revents & POLLIN) == 0 && (p.revents & (POLLERR | POLLNVAL)) != 0)) return ReceiveStatus::error;
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  // The datagram may be gone again since poll, and MSG_DONTWAIT keeps the read from blocking then.
  const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &from_len);
  if (n < 0) {
    // Another reader took the datagram, or an ICMP error was queued: nothing to report yet.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
      return ReceiveStatus::timeout;
    }
    return ReceiveStatus::error;
  }
  // out is written only on ok; a size of 0 is a valid empty datagram.
  out.size = static_cast<std::size_t>(n);
  out.from = Endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
  return ReceiveStatus::ok;
}

bool UdpSocket::join_multicast(Ipv4 group, Ipv4 interface_address, std::string* error) {
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(group);
  mreq.imr_interface.s_addr = htonl(interface_address);
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    put_error(error);
    return false;
  }
  return true;
}

// After a bind to port 0 this gives the port the system chose.
std::optional<Endpoint> UdpSocket::local_endpoint() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  return Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

}  // namespace beatforge
