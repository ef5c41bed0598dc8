#include "dmx/artnet_replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>

#include "dmx/artnet.h"
#include "dmx/rdm.h"

// Real sockets on the loopback network, on a port of our own. A fake route lookup plays
// the part of the routing table: 127.0.0.1 is "our interface" (directed broadcast
// 127.255.255.255), 127.0.0.2 a node out on the network and 127.0.0.3 a program on this
// machine. Nothing is sent to 255.255.255.255.
namespace beatforge {
namespace {

constexpr Ipv4 OURS = 0x7F000001;
constexpr Ipv4 NODE = 0x7F000002;
constexpr Ipv4 LOCAL_PROGRAM = 0x7F000003;
constexpr Ipv4 OUR_BROADCAST = 0x7FFFFFFF;
constexpr double WAIT = 5.0;  // generous: every datagram below is expected to arrive

std::vector<std::uint8_t> artnet(std::uint16_t opcode, std::size_t size = ARTPOLL_REPLY_MIN_SIZE) {
  std::vector<std::uint8_t> p(size, 0);
  std::copy(ARTNET_HEADER.begin(), ARTNET_HEADER.end(), p.begin());
  p[8] = opcode & 0xFF;
  p[9] = opcode >> 8;
  return p;
}

UdpSocket bound_at(Ipv4 address, std::uint16_t port, bool reuse = false) {
  auto s = UdpSocket::open({.reuse_address = reuse, .bind = Endpoint{address, port}});
  if (!s) throw std::runtime_error("cannot bind the test socket");
  return std::move(*s);
}

struct Received {
  std::uint16_t opcode = 0;
  Endpoint from;
};

std::optional<Received> next(DatagramSocket& s, double timeout = WAIT) {
  std::array<std::uint8_t, 1024> buffer{};
  Datagram dg;
  if (s.receive(buffer, timeout, dg) != ReceiveStatus::ok) return std::nullopt;
  const auto opcode = artnet_opcode(std::span<const std::uint8_t>(buffer.data(), dg.size));
  return Received{opcode.value_or(0), dg.from};
}

std::uint16_t opcode_of(const std::optional<Received>& r) { return r ? r->opcode : 0; }

struct HubRig {
  std::uint16_t port = [] {
    auto probe = bound_at(IPV4_ANY, 0);
    return probe.local_endpoint()->port;
  }();
  ArtNetReplyHub hub{{port, [](Ipv4 to) -> std::optional<LocalRoute> {
                        if (to == LOCAL_PROGRAM) return LocalRoute{LOCAL_PROGRAM, IPV4_ANY, true};
                        return LocalRoute{OURS, OUR_BROADCAST, false};
                      }}};
  UdpSocket node = bound_at(NODE, port, true);  // beside the visualiser below
  const std::vector<std::uint8_t> poll = artnet(ARTNET_OPCODE_POLL, ARTPOLL_SIZE);

  // Sends a poll to the node through `exchange`; the node sees where it came from.
  Endpoint poll_node(DatagramSocket& exchange) {
    EXPECT_TRUE(exchange.send_to(poll, Endpoint{NODE, port}));
    const auto heard = next(node);
    EXPECT_EQ(opcode_of(heard), ARTNET_OPCODE_POLL);
    return heard ? heard->from : Endpoint{};
  }
  void node_sends(std::uint16_t opcode, Endpoint to) { node.send_to(artnet(opcode), to); }
};

TEST(ArtNetReplyHub, every_exchange_gets_a_copy_of_the_replies_with_its_opcodes) {
  HubRig rig;
  auto probe = rig.hub.open({ARTNET_OPCODE_POLL_REPLY});
  auto health = rig.hub.open({ARTNET_OPCODE_POLL_REPLY});
  auto walk = rig.hub.open({OP_TOD_DATA, OP_ARTRDM});

  // Polls leave from the interface's own address and the Art-Net port, where nodes answer.
  const Endpoint from = rig.poll_node(*probe);
  EXPECT_EQ(from, (Endpoint{OURS, rig.port}));
  EXPECT_EQ(rig.poll_node(*walk), from);  // one socket for both

  rig.node_sends(ARTNET_OPCODE_DMX, from);  // another controller's output: nobody's reply
  rig.node_sends(ARTNET_OPCODE_POLL_REPLY, from);
  rig.node_sends(OP_ARTRDM, from);
  rig.node_sends(OP_TOD_DATA, from);
  rig.node_sends(ARTNET_OPCODE_POLL_REPLY, from);

  for (auto* poller : {probe.get(), health.get()}) {
    const auto first = next(*poller);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->opcode, ARTNET_OPCODE_POLL_REPLY);
    EXPECT_EQ(first->from, (Endpoint{NODE, rig.port}));
    EXPECT_EQ(opcode_of(next(*poller)), ARTNET_OPCODE_POLL_REPLY);  // not the RDM in between
  }
  EXPECT_EQ(opcode_of(next(*walk)), OP_ARTRDM);
  EXPECT_EQ(opcode_of(next(*walk)), OP_TOD_DATA);
  rig.node_sends(OP_TOD_DATA, from);
  EXPECT_EQ(opcode_of(next(*walk)), OP_TOD_DATA);  // not the second poll reply
}

TEST(ArtNetReplyHub, replies_by_directed_broadcast_are_heard) {
  HubRig rig;
  auto probe = rig.hub.open({ARTNET_OPCODE_POLL_REPLY});
  rig.poll_node(*probe);
  rig.node.close();
  auto broadcaster = UdpSocket::open({.broadcast = true, .reuse_address = true, .bind = Endpoint{NODE, rig.port}});
  ASSERT_TRUE(broadcaster);
  broadcaster->send_to(artnet(ARTNET_OPCODE_POLL_REPLY), Endpoint{OUR_BROADCAST, rig.port});
  const auto reply = next(*probe);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, ARTNET_OPCODE_POLL_REPLY);
  EXPECT_EQ(reply->from.address, NODE);
}

TEST(ArtNetReplyHub, a_program_on_the_wildcard_port_keeps_all_traffic_sent_to_it_while_exchanges_run) {
  HubRig rig;
  UdpSocket visualiser = bound_at(IPV4_ANY, rig.port, true);
  auto walk = rig.hub.open({OP_TOD_DATA, OP_ARTRDM});
  auto probe = rig.hub.open({ARTNET_OPCODE_POLL_REPLY});
  rig.poll_node(*walk);

  // Our output to the visualiser, and a poll to it: all of it reaches it.
  auto output = bound_at(IPV4_ANY, 0);
  constexpr int FRAMES = 40;
  for (int i = 0; i < FRAMES; ++i) output.send_to(artnet(ARTNET_OPCODE_DMX, ARTDMX_SIZE), {LOCAL_PROGRAM, rig.port});
  ASSERT_TRUE(probe->send_to(rig.poll, Endpoint{LOCAL_PROGRAM, rig.port}));
  for (int i = 0; i < FRAMES; ++i) ASSERT_EQ(opcode_of(next(visualiser)), ARTNET_OPCODE_DMX) << "frame " << i;
  const auto poll = next(visualiser);
  ASSERT_EQ(opcode_of(poll), ARTNET_OPCODE_POLL);

  // A program on this machine was polled from an ephemeral port and answers there.
  EXPECT_NE(poll->from.port, rig.port);
  visualiser.send_to(artnet(ARTNET_OPCODE_POLL_REPLY), poll->from);
  EXPECT_EQ(opcode_of(next(*probe)), ARTNET_OPCODE_POLL_REPLY);

  for (const Endpoint& e : rig.hub.bound_endpoints()) {
    EXPECT_NE(e, (Endpoint{IPV4_ANY, rig.port}));
    EXPECT_NE(e, (Endpoint{LOCAL_PROGRAM, rig.port}));
  }
}

TEST(ArtNetReplyHub, sockets_close_when_the_last_exchange_using_them_ends) {
  HubRig rig;
  auto first = rig.hub.open({ARTNET_OPCODE_POLL_REPLY});
  auto second = rig.hub.open({OP_TOD_DATA});
  rig.poll_node(*first);
  rig.poll_node(*second);
  std::vector<Endpoint> bound = rig.hub.bound_endpoints();
  std::sort(bound.begin(), bound.end(), [](auto& a, auto& b) { return a.address < b.address; });
  EXPECT_EQ(bound, (std::vector<Endpoint>{{OURS, rig.port}, {OUR_BROADCAST, rig.port}, {IPV4_BROADCAST, rig.port}}));

  first.reset();
  EXPECT_EQ(rig.hub.bound_endpoints().size(), 3u);
  second.reset();
  EXPECT_TRUE(rig.hub.bound_endpoints().empty());
  // Closed, not only forgotten: the address binds again without address reuse.
  EXPECT_TRUE(UdpSocket::open({.bind = Endpoint{OURS, rig.port}}));
}

TEST(ArtNetReplyHub, a_port_held_without_address_reuse_means_replies_to_an_ephemeral_port) {
  HubRig rig;
  UdpSocket holder = bound_at(OURS, rig.port);
  auto probe = rig.hub.open({ARTNET_OPCODE_POLL_REPLY});
  const Endpoint from = rig.poll_node(*probe);
  EXPECT_NE(from.port, rig.port);
  rig.node_sends(ARTNET_OPCODE_POLL_REPLY, Endpoint{OURS, from.port});
  EXPECT_EQ(opcode_of(next(*probe)), ARTNET_OPCODE_POLL_REPLY);
}

TEST(ArtNetReplyHub, an_exchange_outliving_its_hub_reads_an_error_not_a_hang) {
  auto rig = std::make_unique<HubRig>();
  auto probe = rig->hub.open({ARTNET_OPCODE_POLL_REPLY});
  rig->poll_node(*probe);
  rig.reset();
  std::array<std::uint8_t, 16> buffer{};
  Datagram dg;
  EXPECT_EQ(probe->receive(buffer, 3600.0, dg), ReceiveStatus::error);
}

TEST(LookupRoute, loopback_is_this_machine_and_has_no_broadcast_to_bind) {
  const auto route = lookup_route(LOCAL_PROGRAM);
  ASSERT_TRUE(route);
  EXPECT_TRUE(route->this_machine);
  EXPECT_EQ(route->broadcast, IPV4_ANY);
}

}  // namespace
}  // namespace beatforge
