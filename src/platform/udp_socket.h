#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace beatforge {

// An IPv4 address in host byte order (10.0.0.1 is 0x0A000001).
using Ipv4 = std::uint32_t;

inline constexpr Ipv4 IPV4_ANY = 0;
inline constexpr Ipv4 IPV4_BROADCAST = 0xFFFFFFFFu;

// Dotted-quad text only: no host names, no short forms.
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string format_ipv4(Ipv4 address);

struct Endpoint {
  Ipv4 address = IPV4_ANY;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// Where a protocol sender puts its datagrams. The real one is a UdpSocket; protocol
// tests record the exact bytes instead.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // True when the system accepted the datagram. Never throws.
  virtual bool send_to(std::span<const std::uint8_t> data, const Endpoint& to) = 0;
};

enum class ReceiveStatus { ok, timeout, error };

struct Datagram {
  std::size_t size = 0;  // bytes written into the caller's buffer
  Endpoint from;
};

// A sink that also receives: request/reply exchanges (ArtPoll, RDM) run over this.
class DatagramSocket : public PacketSink {
 public:
  // Waits at most timeout_seconds for one datagram; a longer one is cut to the buffer.
  virtual ReceiveStatus receive(std::span<std::uint8_t> buffer, double timeout_seconds, Datagram& out) = 0;
};

// Options applied when a UdpSocket is opened. Unset fields leave the system default.
struct UdpOptions {
  bool broadcast = false;
  bool reuse_address = false;
  std::optional<int> multicast_ttl{};
  std::optional<bool> multicast_loop{};
  std::optional<Endpoint> bind{};  // no bind: the system picks a port at the first send
};

// A thin RAII IPv4 UDP socket. Move-only; the descriptor closes with the object.
class UdpSocket final : public DatagramSocket {
 public:
  // Opens and configures a socket. On failure returns nullopt and puts the system's
  // error text into *error (when given).
  static std::optional<UdpSocket> open(const UdpOptions& options, std::string* error = nullptr);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() override;

  bool send_to(std::span<const std::uint8_t> data, const Endpoint& to) override;
  ReceiveStatus receive(std::span<std::uint8_t> buffer, double timeout_seconds, Datagram& out) override;

  // Joins a multicast group on the interface with the given address (any: system choice).
  bool join_multicast(Ipv4 group, Ipv4 interface_address = IPV4_ANY, std::string* error = nullptr);
  std::optional<Endpoint> local_endpoint() const;

  void close();
  int fd() const { return fd_; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace beatforge
