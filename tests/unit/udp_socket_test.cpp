/*
 * Exercises IPv4 text conversion and UdpSocket on the real network stack, with loopback as the
 * usual address. Sockets bind to port 0 so that the system picks a free port, and local_endpoint()
 * is read back to learn where to send or which address to collide with. The result of open() is
 * checked before it is dereferenced.
 */
#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <vector>

namespace beatforge {
namespace {

// An Ipv4 holds the first octet in its top byte: 0x7F, 0, 0, 1 is 127.0.0.1.
constexpr Ipv4 LOOPBACK = 0x7F000001;

TEST(Ipv4Text, parses_dotted_quads_only) {
  // The last entry has 16 characters, one more than the longest dotted quad, 255.255.255.255.
  const std::vector<std::pair<std::string, std::optional<Ipv4>>> cases = {
      {"10.0.0.1", 0x0A000001},         {"255.255.255.255", 0xFFFFFFFF}, {"0.0.0.0", 0},
      {"192.168.1.50", 0xC0A80132},     {"", std::nullopt},             {"10.0.0", std::nullopt},
      {"10.0.0.256", std::nullopt},     {"node.local", std::nullopt},   {" 10.0.0.1", std::nullopt},
      {"10.0.0.1.2", std::nullopt},     {"1234567890123456", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_ipv4(text), expected) << text;
  EXPECT_EQ(format_ipv4(0xC0A80132), "192.168.1.50");
  EXPECT_EQ(format_ipv4(0), "0.0.0.0");
}

TEST(UdpSocket, sends_and_receives_on_loopback_with_the_source_endpoint) {
  auto receiver = UdpSocket::open({.bind = Endpoint{LOOPBACK, 0}});
  auto sender = UdpSocket::open({.bind = Endpoint{LOOPBACK, 0}});
  ASSERT_TRUE(receiver && sender);
  const Endpoint to = *receiver->local_endpoint();
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};
  ASSERT_TRUE(sender->send_to(payload, to));

  std::vector<std::uint8_t> buffer(3);  // shorter than the datagram: it is cut
  Datagram dg;
  ASSERT_EQ(receiver->receive(buffer, 5.0, dg), ReceiveStatus::ok);
  // The size is that of the bytes stored, 3, not the 5 that were sent.
  EXPECT_EQ(dg.size, 3u);
  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(dg.from, *sender->local_endpoint());
}

TEST(UdpSocket, receive_times_out_and_a_closed_socket_fails_safely) {
  auto sock = UdpSocket::open({.bind = Endpoint{LOOPBACK, 0}});
  ASSERT_TRUE(sock);
  std::vector<std::uint8_t> buffer(16);
  Datagram dg;
  EXPECT_EQ(sock->receive(buffer, 0.01, dg), ReceiveStatus::timeout);
  sock->close();
  // The same call that timed out above now gives error, so a receive loop can tell a closed socket
  // from a quiet one.
  EXPECT_EQ(sock->receive(buffer, 0.01, dg), ReceiveStatus::error);
  EXPECT_FALSE(sock->send_to(buffer, Endpoint{LOOPBACK, 9}));
}

TEST(UdpSocket, open_reports_the_system_error) {
  auto holder = UdpSocket::open({.bind = Endpoint{LOOPBACK, 0}});
  ASSERT_TRUE(holder);
  std::string error;
  // holder has to stay open up to here: it occupies the port that the second bind asks for.
  auto second = UdpSocket::open({.bind = *holder->local_endpoint()}, &error);
  EXPECT_FALSE(second);
  EXPECT_EQ(error, "Address already in use");
}

TEST(UdpSocket, moved_socket_keeps_one_owner) {
  auto a = UdpSocket::open({});
  ASSERT_TRUE(a);
  const int fd = a->fd();
  UdpSocket b = std::move(*a);
  EXPECT_EQ(b.fd(), fd);
  // The descriptor leaves the source, which holds -1 afterwards, so two objects never own one
  // descriptor.
  EXPECT_EQ(a->fd(), -1);
}

TEST(UdpSocket, sets_multicast_options_and_joins_a_group) {
  // Delivery needs a multicast route, which only the namespace tests against OLA set up.
  auto sock = UdpSocket::open({.reuse_address = true, .multicast_ttl = 20, .multicast_loop = true,
                               .bind = Endpoint{IPV4_ANY, 0}});
  ASSERT_TRUE(sock);
  std::string error;
  const bool joined = sock->join_multicast(0xEFFF0001, LOOPBACK, &error);
  EXPECT_TRUE(joined) << error;
}

}  // namespace
}  // namespace beatforge
