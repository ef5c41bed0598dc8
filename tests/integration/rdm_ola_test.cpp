// The RDM walk and re-patch against a real Art-Net node: olad with its dummy RDM responders
// (tests/rigs/ola_node.sh rdm), from the controller namespace.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "dmx/rdm.h"
#include "support/ola_node.h"

namespace beatforge {
namespace {

using namespace std::chrono_literals;

class OlaRdm : public test::OlaNode {
 protected:
  std::string rig_mode() const override { return "rdm"; }

  std::vector<DiscoveredFixture> walk() const {
    DiscoverOptions o;
    o.configured_nodes = {test::NODE_IP};
    return discover_fixtures(o);
  }
  // What olad's own RDM tool reads back from a responder.
  std::string ola_rdm_get(const std::string& uid, const std::string& pid) const {
    return test::run("ip netns exec " + node_ + " ola_rdm_get -u 0 --uid " + uid + " " + pid).out;
  }
};

class OlaRdmMany : public OlaRdm {
 protected:
  std::string rig_mode() const override { return "rdm-many"; }
};

TEST_F(OlaRdm, the_walk_reports_each_dummy_responder_with_what_it_answers) {
  struct Row {
    std::string uid, model;
    int footprint, start, personality, count;
    std::vector<std::string> personalities;
  };
  // Footprint-0 responders report 0xFFFF as their address: unknown (0). Those that NACK the
  // personality descriptions get numbered ones.
  const std::vector<Row> expected = {
      {"7A70:FFFFFF00", "Dummy Model", 5, 1, 2, 4, {"Personality 1", "Personality 2", "Personality 3", "Personality 4"}},
      {"7A70:FFFFFF01", "OLA Dimmer", 0, 0, 1, 1, {"Personality 1"}},
      {"7A70:FFFFFF02", "OLA Moving Light", 17, 1, 1, 4, {"Full", "Basic", "No Channels", "Quirks Mode"}},
      {"7A70:FFFFFF03", "OLA E1.37-1 Dimmer", 12, 1, 1, 1, {"6-Channel 16-bit"}},
      {"7A70:FFFFFF04", "OLA Sensor Device", 0, 0, 1, 1, {"Personality 1"}},
      {"7A70:FFFFFF05", "OLA Network Device", 0, 0, 1, 1, {"Personality 1"}},
  };
  const auto found = walk();
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& f = found[i];
    const auto& e = expected[i];
    EXPECT_EQ(f.uid, e.uid);
    EXPECT_EQ(f.manufacturer, "Open Lighting Project") << e.uid;
    EXPECT_EQ(f.model, e.model) << e.uid;
    EXPECT_EQ(f.dmx_footprint, e.footprint) << e.uid;
    EXPECT_EQ(f.dmx_start_address, e.start) << e.uid;
    EXPECT_EQ(f.current_personality, e.personality) << e.uid;
    EXPECT_EQ(f.personality_count, e.count) << e.uid;
    EXPECT_EQ(f.personality_descriptions, e.personalities) << e.uid;
    EXPECT_EQ(f.source_node_ip, test::NODE_IP);
    EXPECT_EQ(f.universe, 0);
  }
}

TEST_F(OlaRdm, a_repatch_moves_the_fixture_and_one_that_refuses_says_so) {
  SetAddressOptions o;
  o.node_ip = test::NODE_IP;
  o.dest_uid = RdmUid::parse("7A70:FFFFFF00");
  o.start_address = 100;
  EXPECT_TRUE(set_dmx_start_address(o));
  EXPECT_NE(ola_rdm_get("7a70:ffffff00", "dmx_start_address").find("100"), std::string::npos)
      << ola_rdm_get("7a70:ffffff00", "dmx_start_address");
  o.dest_uid = RdmUid::parse("7A70:FFFFFF04");  // NACKs the SET
  EXPECT_FALSE(set_dmx_start_address(o));
}

TEST_F(OlaRdm, every_rdm_packet_of_a_walk_has_a_good_checksum_on_the_wire) {
  test::TempDir capture_dir;  // not the rig's folder: that one belongs to olad
  const std::string pcap = (capture_dir.path() / "walk.pcap").string();
  {
    const auto capture = start_capture(pcap);
    ASSERT_EQ(walk().size(), 6u);
    // 30 questions (3 each, plus one per personality) and olad's 30 replies, ACK or NACK.
    ASSERT_TRUE(test::wait_until([&] { return count_in(capture->out(), "(0x8300)") >= 60; }, 10s)) << capture->out();
    capture->signal(SIGINT);
    ASSERT_TRUE(capture->wait(10s).has_value());
  }
  const auto read = test::run("tshark -r " + pcap + " -Y rdm -T fields -e rdm.checksum.status -e _ws.malformed 2>/dev/null");
  ASSERT_EQ(read.status, 0);
  std::istringstream lines(read.out);
  std::string line;
  int packets = 0;
  while (std::getline(lines, line)) {
    ++packets;
    EXPECT_EQ(line, "1\t") << "packet " << packets;  // 1: good, and no malformed field
  }
  // Six fixtures, each at least DEVICE_INFO, two labels and one description: asked and answered.
  EXPECT_GE(packets, 6 * 4 * 2);
}

// What a visualiser on this machine hears on 0.0.0.0:6454 (with address reuse, as such
// programs open it): ArtDmx per universe and ArtPoll.
class Visualiser {
 public:
  Visualiser() {
    auto sock = UdpSocket::open({.reuse_address = true, .bind = Endpoint{IPV4_ANY, ARTNET_PORT}});
    if (!sock) throw std::runtime_error("cannot bind the visualiser on 6454");
    socket_ = std::make_unique<UdpSocket>(std::move(*sock));
    reader_ = std::thread([this] {
      std::array<std::uint8_t, 1024> buffer{};
      while (!stop_) {
        Datagram dg;
        if (socket_->receive(buffer, 0.1, dg) != ReceiveStatus::ok) continue;
        const auto opcode = artnet_opcode(std::span<const std::uint8_t>(buffer.data(), dg.size));
        std::lock_guard<std::mutex> lock(mutex_);
        if (opcode == ARTNET_OPCODE_DMX && dg.size >= 16) ++frames_[buffer[14] | (buffer[15] << 8)];
        if (opcode == ARTNET_OPCODE_POLL) ++polls_;
      }
    });
  }
  ~Visualiser() {
    stop_ = true;
    reader_.join();
  }
  int frames(int universe) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = frames_.find(universe);
    return it == frames_.end() ? 0 : it->second;
  }
  int polls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_;
  }

 private:
  std::unique_ptr<UdpSocket> socket_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<int, int> frames_;
  int polls_ = 0;
  std::thread reader_;
};

TEST_F(OlaRdm, walk_health_polls_and_a_visualiser_on_this_machine_each_get_all_that_is_theirs) {
  Visualiser visualiser;  // first: it holds 6454 on the wildcard before we run anything
  auto universes = std::make_shared<UniverseManager>();
  universes->add_universe(1, "127.0.0.1");  // the visualiser
  universes->ensure_universe(2);            // broadcast
  std::atomic<int> probes_done{0};
  ArtNetSenderOptions options;
  options.health_probe_interval = 0.2;  // polls all through the walk
  options.log = [](const std::string&) {};
  options.probe = [&](const std::vector<std::string>& ips, double window) {
    auto result = probe_nodes(ips, window);
    ++probes_done;
    return result;
  };
  ArtNetSender sender(universes, options);
  ASSERT_TRUE(sender.start());
  sender.set_configured_nodes({{test::NODE_IP, "olad"}, {"127.0.0.1", "visualiser"}});

  // The show keeps running through the walk, as on the first run.
  std::atomic<bool> showing{true};
  std::atomic<int> frames_sent{0};
  std::thread show([&] {
    while (showing) {
      sender.send_universe(1);
      sender.send_universe(2);
      ++frames_sent;
      std::this_thread::sleep_for(10ms);  // pacing only
    }
  });
  std::vector<DiscoveredFixture> found;
  std::vector<std::string> nodes;
  {
    std::lock_guard<std::mutex> turn(rdm_exchange_mutex());  // as the routes hold it
    found = walk();
    nodes = discover_nodes();  // a broadcast poll too, while the monitor polls
  }
  showing = false;
  show.join();
  sender.stop();

  ASSERT_EQ(found.size(), 6u);
  for (const auto& f : found) EXPECT_EQ(f.manufacturer, "Open Lighting Project") << f.uid;
  EXPECT_EQ(nodes, std::vector<std::string>{test::NODE_IP});
  EXPECT_TRUE(sender.get_status_snapshot()["nodes"][0]["responding"]) << sender.get_status_snapshot().dump();
  ASSERT_GE(probes_done.load(), 2);
  // Every frame and every poll (one per probe, plus the broadcast one) reached it.
  EXPECT_TRUE(test::wait_until(
      [&] {
        return visualiser.frames(1) == frames_sent && visualiser.frames(2) == frames_sent &&
               visualiser.polls() >= probes_done + 1;
      },
      10s))
      << "sent " << frames_sent << " frames per universe and ran " << probes_done << " probes; the visualiser got "
      << visualiser.frames(1) << " + " << visualiser.frames(2) << " frames and " << visualiser.polls() << " polls";
}

TEST_F(OlaRdmMany, a_table_of_211_responders_in_two_blocks_lists_each_once_in_order) {
  DiscoverOptions o;
  o.configured_nodes = {test::NODE_IP};
  o.per_pid_timeout = 0.4;
  const auto found = discover_fixtures(o);
  ASSERT_EQ(found.size(), 211u);
  std::set<std::string> uids;
  for (const auto& f : found) uids.insert(f.uid);
  EXPECT_EQ(uids.size(), 211u);
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; }));
}

}  // namespace
}  // namespace beatforge
