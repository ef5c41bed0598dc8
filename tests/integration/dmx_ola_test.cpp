// The Art-Net and sACN senders against a real node: olad (package `ola`) in its own network
// namespace, joined to ours by a veth pair (tests/rigs/ola_node.sh). The test process moves
// itself into the controller namespace, so every broadcast and multicast stays on the pair.
// Needs root (namespaces) and the packages ola, tshark, iproute2 and curl.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "dmx/artnet.h"
#include "dmx/sacn.h"
#include "platform/clock.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#ifndef BEATFORGE_RIGS_DIR
#error "BEATFORGE_RIGS_DIR must name tests/rigs"
#endif

namespace beatforge {
namespace {

constexpr const char* NODE_IP = "10.250.0.2";

struct CommandResult {
  int status = -1;
  std::string out;
};

CommandResult run(const std::string& command) {
  CommandResult r;
  // Errors land in the output unless the command sends them elsewhere itself.
  FILE* pipe = ::popen(("{ " + command + "; } 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(pipe);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool have(const std::string& program) { return run("command -v " + program).status == 0; }

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                const std::function<void()>& between = {}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (between) between();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

// One olad node on a private veth pair; the test thread runs in the controller namespace
// from SetUp to TearDown.
class OlaNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests create network namespaces: run them as root";
    for (const auto& [program, package] : std::vector<std::pair<std::string, std::string>>{
             {"olad", "ola"}, {"tshark", "tshark"}, {"ip", "iproute2"}, {"curl", "curl"}, {"setpriv", "util-linux"}}) {
      ASSERT_TRUE(have(program)) << "'" << program << "' is missing: install the Debian package '" << package
                                 << "' (scripts/setup)";
    }
    name_ = std::to_string(::getpid() % 1000000);
    const CommandResult started = run(rig("start") + " " + name_);
    ASSERT_EQ(started.status, 0) << started.out << "\nolad log:\n" << test::read_file(dir_.path() / "olad.log");
    rig_up_ = true;
    ctl_ = "bfc-" + name_;
    node_ = "bfn-" + name_;

    home_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ctl_fd = ::open(("/run/netns/" + ctl_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ctl_fd, 0);
    ASSERT_EQ(::setns(ctl_fd, CLONE_NEWNET), 0);
    ::close(ctl_fd);
  }

  void TearDown() override {
    if (home_ns_ >= 0) {
      ::setns(home_ns_, CLONE_NEWNET);
      ::close(home_ns_);
    }
    if (rig_up_) run(rig("stop"));
  }

  std::string rig(const std::string& command) const {
    return std::string("bash ") + BEATFORGE_RIGS_DIR + "/ola_node.sh " + command + " " + dir_.path().string();
  }

  // What olad holds for one of its universes; empty when it could not be read.
  std::vector<int> ola_dmx(int ola_universe) const {
    const CommandResult r = run("ip netns exec " + node_ + " curl -sf -m 2 'http://127.0.0.1:9090/get_dmx?u=" +
                                std::to_string(ola_universe) + "'");
    if (r.status != 0) return {};
    const Json j = Json::parse(r.out, nullptr, false);
    if (!j.is_object() || !j.contains("dmx") || !j["dmx"].is_array()) return {};
    return j["dmx"].get<std::vector<int>>();
  }

  // Keeps sending (as the tick loop would) until olad shows the frame.
  bool arrives(int ola_universe, const std::vector<int>& expected, const std::function<void()>& send) const {
    return wait_until([&] { return ola_dmx(ola_universe) == expected; }, std::chrono::seconds(10), [&] {
      for (int i = 0; i < 3; ++i) send();
    });
  }

  test::TempDir dir_;
  std::string name_, ctl_, node_;
  bool rig_up_ = false;
  int home_ns_ = -1;
};

std::vector<int> pattern(int seed) {
  std::vector<int> v(512);
  for (int i = 0; i < 512; ++i) v[static_cast<std::size_t>(i)] = (i * 13 + seed) % 256;
  return v;
}

void write_frame(UniverseManager& universes, int universe, const std::vector<int>& values) {
  for (int slot = 1; slot <= 512; ++slot) universes.set_channel(universe, slot, 1, values[slot - 1]);
}

TEST_F(OlaNode, artdmx_broadcast_then_unicast_arrives_with_the_values_sent) {
  auto universes = std::make_shared<UniverseManager>();
  ArtNetSender sender(universes);
  ASSERT_TRUE(sender.start());

  const auto broadcast_values = pattern(1);
  write_frame(*universes, 0, broadcast_values);  // no node mapping: 255.255.255.255
  EXPECT_TRUE(arrives(0, broadcast_values, [&] { sender.send_all(); })) << "broadcast ArtDmx never reached olad";

  universes->add_universe(0, NODE_IP);
  const auto unicast_values = pattern(2);
  write_frame(*universes, 0, unicast_values);
  EXPECT_TRUE(arrives(0, unicast_values, [&] { sender.send_all(); })) << "unicast ArtDmx never reached olad";

  sender.send_blackout_all();
  EXPECT_TRUE(arrives(0, std::vector<int>(512, 0), [&] { sender.send_all(); }));
  sender.stop();
}

TEST_F(OlaNode, sacn_multicast_then_unicast_arrives_on_e131_universe_one) {
  // Multicast leaves by the default route, which here is the veth pair.
  auto universes = std::make_shared<UniverseManager>();
  SACNSender sender(universes);
  ASSERT_TRUE(sender.start());

  const auto multicast_values = pattern(3);
  write_frame(*universes, 0, multicast_values);  // configured universe 0 = E1.31 universe 1
  EXPECT_TRUE(arrives(1, multicast_values, [&] { sender.send_all(); })) << "multicast E1.31 never reached olad";

  sender.set_unicast(0, NODE_IP);
  const auto unicast_values = pattern(4);
  write_frame(*universes, 0, unicast_values);
  EXPECT_TRUE(arrives(1, unicast_values, [&] { sender.send_all(); })) << "unicast E1.31 never reached olad";
  sender.stop();
}

TEST_F(OlaNode, discover_finds_the_node_and_probe_reports_it_answering) {
  // Our broadcast poll comes back to our own port 6454; it must not count as a node.
  EXPECT_EQ(discover_nodes(), (std::vector<std::string>{NODE_IP}));
  const auto probed = probe_nodes({NODE_IP, "10.250.0.77"});
  EXPECT_EQ(probed, (std::vector<NodeReachability>{{NODE_IP, true}, {"10.250.0.77", false}}));
}

TEST_F(OlaNode, health_turns_to_not_responding_after_olad_stops) {
  ArtNetSenderOptions options;
  options.health_probe_interval = 0.2;
  options.health_dead_seconds = 1.5;
  ArtNetSender sender(std::make_shared<UniverseManager>(), options);
  ASSERT_TRUE(sender.start());
  const double registered = mono_now();
  sender.set_configured_nodes({{NODE_IP, "OLA"}});

  // A reply has been stamped when the last reply is younger than the registration.
  auto node = [&] { return sender.get_status_snapshot()["nodes"][0]; };
  ASSERT_TRUE(wait_until(
      [&] {
        const Json n = node();
        const double since_registration_ms = (mono_now() - registered) * 1000.0;
        return n["responding"] == true && since_registration_ms - n["last_ack_age_ms"].get<double>() > 300.0;
      },
      std::chrono::seconds(10)))
      << "the monitor never heard olad: " << dump_json(sender.get_status_snapshot());

  ASSERT_EQ(run(rig("stop-olad")).status, 0);
  EXPECT_TRUE(wait_until([&] { return node()["responding"] == false; }, std::chrono::seconds(15)))
      << dump_json(sender.get_status_snapshot());
  EXPECT_EQ(node()["name"], "OLA");
  EXPECT_GE(node()["last_ack_age_ms"].get<long long>(), 1500);
  sender.stop();
}

TEST_F(OlaNode, tshark_dissects_every_packet_without_a_malformed_field) {
  // Not in the rig's folder: that one belongs to olad, and dumpcap drops root's file powers.
  test::TempDir capture_dir;
  const std::string pcap = (capture_dir.path() / "capture.pcap").string();
  // -P -l: a summary line per packet on stdout, flushed at once, tells when all were seen.
  test::ChildProcess capture({"/usr/sbin/ip", "netns", "exec", node_, "/usr/bin/tshark", "-i", node_, "-f", "udp",
                              "-w", pcap, "-P", "-l"});
  auto count = [&](const std::string& needle) {
    const std::string out = capture.out();
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  // "Capturing on" comes before the capture really runs: wait until a marker datagram shows.
  auto marker_socket = UdpSocket::open({});
  ASSERT_TRUE(marker_socket);
  const std::vector<std::uint8_t> marker = {'b', 'f'};
  ASSERT_TRUE(wait_until([&] { return count("Len=2\n") > 0; }, std::chrono::seconds(20),
                         [&] { marker_socket->send_to(marker, Endpoint{*parse_ipv4(NODE_IP), 9}); }))
      << capture.err();

  auto universes = std::make_shared<UniverseManager>();
  ArtNetSender artnet(universes);
  SACNSender sacn(universes);
  ASSERT_TRUE(artnet.start());
  ASSERT_TRUE(sacn.start());
  for (int u : {0, 255, 291}) write_frame(*universes, u, pattern(u));
  artnet.send_all();                    // broadcast
  universes->add_universe(291, NODE_IP);
  artnet.send_all();                    // 291 unicast
  sacn.send_all();                      // multicast
  sacn.set_unicast(0, NODE_IP);
  sacn.send_blackout_all();             // unicast for 0
  discover_nodes(0.3);
  probe_nodes({NODE_IP}, 0.5);
  artnet.stop();
  sacn.stop();

  // Wait until the capture has seen everything: 6 ArtDmx, 9 E1.31 (plain UDP to tshark's
  // live view) and the replies to both polls.
  ASSERT_TRUE(wait_until([&] { return count("(0x5000)") >= 6 && count("Len=638\n") >= 9 && count("(0x2100)") >= 2; },
                         std::chrono::seconds(10)))
      << capture.out();
  capture.signal(SIGINT);
  ASSERT_TRUE(capture.wait(std::chrono::seconds(10)).has_value());

  const std::string read = "tshark -r " + pcap + " --enable-heuristic acn -o acn.dmx_enable:TRUE ";
  const CommandResult malformed = run(read + "-Y _ws.malformed 2>/dev/null");
  EXPECT_EQ(malformed.out, "") << "malformed packets:\n" << malformed.out;

  const CommandResult artdmx = run(read + "-Y 'artnet.header.opcode == 0x5000' -T fields -e ip.dst "
                                          "-e artnet.output.universe -e artnet.output.length -e frame.len 2>/dev/null");
  EXPECT_EQ(artdmx.out,
            "255.255.255.255\t0\t512\t572\n"
            "255.255.255.255\t255\t512\t572\n"
            "255.255.255.255\t291\t512\t572\n"
            "255.255.255.255\t0\t512\t572\n"
            "255.255.255.255\t255\t512\t572\n"
            "10.250.0.2\t291\t512\t572\n");

  const CommandResult e131 = run(read + "-Y acn.dmx.universe -T fields -e ip.dst -e acn.dmx.universe "
                                        "-e acn.dmx.source_name -e acn.dmx.seq_number -e frame.len 2>/dev/null");
  EXPECT_EQ(e131.out,
            "239.255.0.1\t1\tBeatforge\t0\t680\n"
            "239.255.1.0\t256\tBeatforge\t0\t680\n"
            "239.255.1.36\t292\tBeatforge\t0\t680\n"
            "10.250.0.2\t1\tBeatforge\t1\t680\n"
            "10.250.0.2\t1\tBeatforge\t2\t680\n"
            "239.255.1.0\t256\tBeatforge\t1\t680\n"
            "239.255.1.0\t256\tBeatforge\t2\t680\n"
            "239.255.1.36\t292\tBeatforge\t1\t680\n"
            "239.255.1.36\t292\tBeatforge\t2\t680\n");

  const CommandResult polls = run(read + "-Y 'artnet.header.opcode == 0x2000 || artnet.header.opcode == 0x2100' "
                                         "-T fields -e ip.src -e udp.srcport -e ip.dst -e artnet.header.opcode "
                                         "2>/dev/null");
  // Our polls leave from the Art-Net port, so the node's reply reaches us.
  EXPECT_NE(polls.out.find("10.250.0.1\t6454\t255.255.255.255\t0x2000"), std::string::npos) << polls.out;
  EXPECT_NE(polls.out.find("10.250.0.1\t6454\t10.250.0.2\t0x2000"), std::string::npos) << polls.out;
  EXPECT_NE(polls.out.find("10.250.0.2\t6454\t"), std::string::npos) << polls.out;
}

}  // namespace
}  // namespace beatforge
