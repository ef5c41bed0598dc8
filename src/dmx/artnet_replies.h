#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/udp_socket.h"

namespace beatforge {

// How this machine reaches an address.
struct LocalRoute {
  Ipv4 local = IPV4_ANY;      // the interface address datagrams leave from
  Ipv4 broadcast = IPV4_ANY;  // that interface's directed broadcast; any when it has none
  bool this_machine = false;  // the address is one of our own (or loopback)
};

using RouteLookup = std::function<std::optional<LocalRoute>(Ipv4 to)>;

// Asks the kernel's routing table (a connected UDP socket, nothing sent). nullopt when
// there is no route.
std::optional<LocalRoute> lookup_route(Ipv4 to);

struct ReplyHubOptions {
  std::uint16_t port = 6454;
  RouteLookup route;  // default: lookup_route
};

// Shares the sockets that hear Art-Net replies among every exchange running at once: the
// health monitor's polls, discovery, RDM walks and SETs. Nodes answer to port 6454 of the
// controller, by unicast or by broadcast; on Linux a unicast datagram reaches only one of
// several sockets bound to the same address and port, so two exchanges with their own
// sockets would steal each other's replies. One receive thread reads the shared sockets
// and hands each exchange a copy of every datagram with the opcodes it asked for.
//
// The sockets are bound to the sending interface's own address, its directed broadcast
// and 255.255.255.255, never to the wildcard: a more specific bind takes unicast for that
// address only, so another program on this machine listening on 0.0.0.0:6454 (a
// visualiser) still gets the ArtDmx and ArtPoll meant for it. An exchange with a node on
// this machine, or one whose port 6454 cannot be bound, uses an ephemeral port and hears
// the replies sent back to it. The sockets stay open only while an exchange uses them.
class ArtNetReplyHub {
 public:
  using Options = ReplyHubOptions;
  explicit ArtNetReplyHub(Options options = {});
  ~ArtNetReplyHub();
  ArtNetReplyHub(const ArtNetReplyHub&) = delete;
  ArtNetReplyHub& operator=(const ArtNetReplyHub&) = delete;

  // A socket for one exchange. Its receive() yields the Art-Net datagrams with the given
  // opcodes that reach the shared sockets after it opened; its send_to() binds what the
  // destination's replies need first. Never null.
  std::unique_ptr<DatagramSocket> open(std::vector<std::uint16_t> opcodes);

  // Addresses bound right now, for tests and diagnostics.
  std::vector<Endpoint> bound_endpoints() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The process-wide hub on port 6454.
ArtNetReplyHub& artnet_reply_hub();

}  // namespace beatforge
