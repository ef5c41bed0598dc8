// RDM over a real UDP wire, with the replies olad never sends: a fixture whose answers come
// after a foreign UID's, a reply of the wrong class and one whose length lies, an ACK_TIMER,
// a silent fixture, and the walk's deadline. The node is the fake of the unit tests behind
// a real socket on 127.0.0.2:6454; run inside a private network namespace (ctest does it),
// so port 6454 is ours and nothing leaves the machine.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "dmx/artnet_replies.h"
#include "dmx/rdm.h"
#include "support/fake_artnet_nodes.h"

namespace beatforge {
namespace {

using test::Bytes;
using test::FakeFixture;
using test::FakeNodes;

constexpr const char* NODE_IP = "127.0.0.2";

// Answers what arrives on NODE_IP:6454 the way the fake node would, to the sender's port
// (a node on this machine is polled from an ephemeral port).
class RealWireNode {
 public:
  explicit RealWireNode(std::vector<FakeFixture> fixtures) {
    wire_->nodes = {{NODE_IP, std::move(fixtures)}};
    auto sock = UdpSocket::open({.bind = Endpoint{*parse_ipv4(NODE_IP), ARTNET_PORT}});
    if (!sock) throw std::runtime_error("cannot bind 127.0.0.2:6454 (run inside a network namespace)");
    socket_ = std::make_unique<UdpSocket>(std::move(*sock));
    thread_ = std::thread([this] { serve(); });
  }
  ~RealWireNode() {
    stop_ = true;
    thread_.join();
  }
  std::shared_ptr<FakeNodes::Wire> wire() { return wire_; }  // set tamper before the walk
  int questions() const { return questions_; }  // ArtRdm received

 private:
  void serve() {
    FakeNodes node(wire_);
    std::array<std::uint8_t, 1024> buffer{};
    while (!stop_) {
      Datagram dg;
      if (socket_->receive(buffer, 0.05, dg) != ReceiveStatus::ok) continue;
      const std::span<const std::uint8_t> data(buffer.data(), dg.size);
      if (artnet_opcode(data) == OP_ARTRDM) ++questions_;
      node.send_to(std::span<const std::uint8_t>(buffer.data(), dg.size), Endpoint{*parse_ipv4(NODE_IP), ARTNET_PORT});
      for (auto& [reply, from] : wire_->incoming) socket_->send_to(reply, dg.from);
      wire_->incoming.clear();
    }
  }

  std::shared_ptr<FakeNodes::Wire> wire_ = std::make_shared<FakeNodes::Wire>();
  std::unique_ptr<UdpSocket> socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

FakeFixture fixture(std::uint32_t device) {
  FakeFixture f = test::fixture_with_uid(RdmUid(0x7A70, device));
  f.personalities = {{'W', 'i', 'd', 'e'}, {'S', 'p', 'o', 't'}};
  return f;
}

DiscoverOptions quick_walk() {
  DiscoverOptions o;
  o.configured_nodes = {NODE_IP};
  o.flush_wait = 0.2;
  o.tod_timeout = 0.3;
  o.per_pid_timeout = 0.3;
  return o;
}

TEST(RdmRealWire, only_the_true_answers_count_and_fixtures_that_do_not_answer_are_still_listed) {
  FakeFixture plain = fixture(1);
  FakeFixture tampered = fixture(2);
  FakeFixture timer = fixture(3);
  timer.response_types = {{PID_DEVICE_MODEL_DESCRIPTION, RESPONSE_TYPE_ACK_TIMER}};
  FakeFixture silent = fixture(4);
  silent.silent = true;
  RealWireNode node({plain, tampered, timer, silent});
  // Before each of fixture 2's answers: the same answer from another UID, with a SET's class,
  // and with a parameter length longer than the message.
  node.wire()->tamper = [](const RdmPacket&, RdmPacket reply) {
    std::vector<Bytes> out;
    if (reply.source_uid == RdmUid(0x7A70, 2)) {
      RdmPacket foreign = reply;
      foreign.source_uid = RdmUid(0x0001, 1);
      foreign.parameter_data.assign(reply.parameter_data.size(), 'F');
      RdmPacket wrong_class = reply;
      wrong_class.command_class = CC_SET_COMMAND_RESPONSE;
      wrong_class.parameter_data.assign(reply.parameter_data.size(), 'W');
      Bytes lying = encode_rdm(reply);
      lying.resize(lying.size() - 2);  // a new checksum below: only the length is wrong
      lying[23] = static_cast<std::uint8_t>(lying[23] + 2);
      lying = test::with_checksum(lying);
      out = {encode_rdm(foreign), encode_rdm(wrong_class), lying};
    }
    out.push_back(encode_rdm(reply));
    return out;
  };

  const auto found = discover_fixtures(quick_walk());
  struct Row {
    std::string uid, manufacturer, model;
    int footprint;
    std::vector<std::string> personalities;
  };
  const std::vector<Row> expected = {
      {"7A70:00000001", "Acme", "Spot 230", 12, {"Wide", "Spot"}},
      {"7A70:00000002", "Acme", "Spot 230", 12, {"Wide", "Spot"}},
      {"7A70:00000003", "Acme", "", 12, {"Wide", "Spot"}},  // ACK_TIMER: no model, no wait
      {"7A70:00000004", "", "", 0, {}},                     // silent: listed, nothing known
  };
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(found[i].uid, expected[i].uid);
    EXPECT_EQ(found[i].manufacturer, expected[i].manufacturer) << expected[i].uid;
    EXPECT_EQ(found[i].model, expected[i].model) << expected[i].uid;
    EXPECT_EQ(found[i].dmx_footprint, expected[i].footprint) << expected[i].uid;
    EXPECT_EQ(found[i].personality_descriptions, expected[i].personalities) << expected[i].uid;
    EXPECT_EQ(found[i].source_node_ip, NODE_IP);
  }
}

TEST(RdmRealWire, at_the_deadline_the_questions_stop_and_every_uid_is_listed) {
  std::vector<FakeFixture> fixtures;
  for (std::uint32_t i = 1; i <= 30; ++i) {
    FakeFixture f = fixture(i);
    f.silent = true;  // each question waits its whole time-out
    fixtures.push_back(f);
  }
  RealWireNode node(fixtures);
  DiscoverOptions o = quick_walk();
  o.deadline = 1.5;  // 0.5 s for the table, then about three questions; 30 x 3 would take 27 s
  std::vector<DiscoveryProgress> progress;
  o.progress = [&](const DiscoveryProgress& p) { progress.push_back(p); };
  const auto found = discover_fixtures(o);
  ASSERT_EQ(found.size(), 30u);
  EXPECT_EQ(found.front().uid, "7A70:00000001");
  EXPECT_EQ(found.back().uid, "7A70:0000001E");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().uids_total, 30);
  EXPECT_LT(node.questions(), 30 * 3);
}

TEST(RdmRealWire, a_set_counts_only_when_the_fixture_acknowledges_it) {
  FakeFixture refuses = fixture(2);
  refuses.acks_set = false;
  FakeFixture silent = fixture(3);
  silent.silent = true;
  RealWireNode node({fixture(1), refuses, silent});
  SetAddressOptions o;
  o.node_ip = NODE_IP;
  o.start_address = 100;
  o.timeout = 0.3;
  const std::vector<std::pair<std::uint32_t, bool>> cases = {{1, true}, {2, false}, {3, false}};
  for (const auto& [device, acknowledged] : cases) {
    o.dest_uid = RdmUid(0x7A70, device);
    EXPECT_EQ(set_dmx_start_address(o), acknowledged) << device;
  }
  EXPECT_TRUE(artnet_reply_hub().bound_endpoints().empty());  // nothing held once the exchanges end
}

}  // namespace
}  // namespace beatforge
