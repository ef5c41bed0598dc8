// The Art-Net and sACN senders against a real olad node on a private veth pair.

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
#include "support/ola_node.h"

namespace beatforge {
namespace {

using test::OlaNode;
using test::NODE_IP;
using test::run;
using test::wait_until;
using test::CommandResult;

// A full frame in which neighbouring slots differ, so shifted data shows up. With seed 1, slot 1
// is 1, slot 2 is 14 and slot 21 is 261 % 256 = 5. Another small seed changes every slot, so a
// frame left from an earlier step cannot pass for the new one.
std::vector<int> pattern(int seed) {
  std::vector<int> v(512);
  for (int i = 0; i < 512; ++i) v[static_cast<std::size_t>(i)] = (i * 13 + seed) % 256;
  return v;
}

// Slots count from 1 and the vector from 0, and `values` must hold at least 512 entries. This only
// fills the shared UniverseManager; nothing goes out until a sender's send_all.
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

  // Mapping the universe to a node switches send_all from broadcast to unicast, so this must come
  // after the broadcast check.
  universes->add_universe(0, NODE_IP);
  const auto unicast_values = pattern(2);
  write_frame(*universes, 0, unicast_values);
  EXPECT_TRUE(arrives(0, unicast_values, [&] { sender.send_all(); })) << "unicast ArtDmx never reached olad";

  sender.send_blackout_all();
  // The callback repeats send_all, not the blackout, so ordinary sends after a blackout are
  // expected to carry zeros.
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

  // The key is the configured universe 0, not the E1.31 universe 1 that olad sees. Unlike Art-Net,
  // the address is set on the sender, not in the UniverseManager.
  sender.set_unicast(0, NODE_IP);
  const auto unicast_values = pattern(4);
  write_frame(*universes, 0, unicast_values);
  EXPECT_TRUE(arrives(1, unicast_values, [&] { sender.send_all(); })) << "unicast E1.31 never reached olad";
  sender.stop();
}

// The comparisons are exact: an extra or repeated address in the discovery result fails, and the
// probe must report the silent address as well, in the order asked.
TEST_F(OlaNode, discover_finds_the_node_and_probe_reports_it_answering) {
  // Our broadcast poll comes back to our own port 6454; it must not count as a node.
  EXPECT_EQ(discover_nodes(), (std::vector<std::string>{NODE_IP}));
  const auto probed = probe_nodes({NODE_IP, "10.250.0.77"});
  EXPECT_EQ(probed, (std::vector<NodeReachability>{{NODE_IP, true}, {"10.250.0.77", false}}));
}

TEST_F(OlaNode, health_turns_to_not_responding_after_olad_stops) {
  ArtNetSenderOptions options;
  options.health_probe_interval = 0.2;
  // At one probe every 0.2 s, about seven go unanswered before the node counts as dead.
  options.health_dead_seconds = 1.5;
  ArtNetSender sender(std::make_shared<UniverseManager>(), options);
  ASSERT_TRUE(sender.start());
  // Taken before the node is registered, so the time since registration is never measured too
  // short.
  const double registered = mono_now();
  sender.set_configured_nodes({{NODE_IP, "OLA"}});

  // A reply has been stamped when the last reply is younger than the registration.
  auto node = [&] { return sender.get_status_snapshot()["nodes"][0]; };
  ASSERT_TRUE(wait_until(
      [&] {
        const Json n = node();
        const double since_registration_ms = (mono_now() - registered) * 1000.0;
        // The difference is how long after registration the last reply came: 1000 ms since
        // registration and an age of 200 ms put it at 800 ms. An age merely counted from
        // registration would give about 0, which the 300 ms margin rejects. The age is read only
        // once the node is responding.
        return n["responding"] == true && since_registration_ms - n["last_ack_age_ms"].get<double>() > 300.0;
      },
      std::chrono::seconds(10)))
      << "the monitor never heard olad: " << dump_json(sender.get_status_snapshot());

  // Stopped only after a reply was seen, so the wait below observes a real change from responding
  // to not responding.
  ASSERT_EQ(run(rig("stop-olad")).status, 0);
  EXPECT_TRUE(wait_until([&] { return node()["responding"] == false; }, std::chrono::seconds(15)))
      << dump_json(sender.get_status_snapshot());
  EXPECT_EQ(node()["name"], "OLA");
  EXPECT_GE(node()["last_ack_age_ms"].get<long long>(), 1500);
  sender.stop();
}

// Sends a fixed series of packets while tshark captures, then reads the file back and compares
// every data packet in order. Adding, removing or reordering a send changes the expected lists and
// the counts waited for.
TEST_F(OlaNode, tshark_dissects_every_packet_without_a_malformed_field) {
  // Not in the rig's folder: that one belongs to olad, and dumpcap drops root's file powers.
  test::TempDir capture_dir;
  const std::string pcap = (capture_dir.path() / "capture.pcap").string();
  auto capture = start_capture(pcap);
  auto count = [&](const std::string& needle) { return count_in(capture->out(), needle); };

  auto universes = std::make_shared<UniverseManager>();
  ArtNetSender artnet(universes);
  SACNSender sacn(universes);
  ASSERT_TRUE(artnet.start());
  ASSERT_TRUE(sacn.start());
  // 255 is the last number that fits in the low byte. 291 is 0x0123, so swapped bytes would read
  // as 0x2301, or 8961.
  for (int u : {0, 255, 291}) write_frame(*universes, u, pattern(u));
  artnet.send_all();                    // broadcast
  universes->add_universe(291, NODE_IP);
  artnet.send_all();                    // 291 unicast
  sacn.send_all();                      // multicast
  sacn.set_unicast(0, NODE_IP);
  // Puts two packets per universe on the wire, which with the three from send_all makes nine.
  sacn.send_blackout_all();             // unicast for 0
  discover_nodes(0.3);
  probe_nodes({NODE_IP}, 0.5);
  artnet.stop();
  sacn.stop();

  // Wait until the capture has seen everything: 6 ArtDmx, 9 E1.31 (plain UDP to tshark's
  // live view) and the replies to both polls.
  ASSERT_TRUE(wait_until([&] { return count("(0x5000)") >= 6 && count("Len=638\n") >= 9 && count("(0x2100)") >= 2; },
                         std::chrono::seconds(10)))
      << capture->out();
  // tshark must end and close its file before the reads below, or the last packets could be
  // missing.
  capture->signal(SIGINT);
  ASSERT_TRUE(capture->wait(std::chrono::seconds(10)).has_value());

  // E1.31 has to be recognised by its content, hence the heuristic; the second option turns on
  // dissection of the DMX data.
  const std::string read = "tshark -r " + pcap + " --enable-heuristic acn -o acn.dmx_enable:TRUE ";
  const CommandResult malformed = run(read + "-Y _ws.malformed 2>/dev/null");
  EXPECT_EQ(malformed.out, "") << "malformed packets:\n" << malformed.out;

  const CommandResult artdmx = run(read + "-Y 'artnet.header.opcode == 0x5000' -T fields -e ip.dst "
                                          "-e artnet.output.universe -e artnet.output.length -e frame.len 2>/dev/null");
  // The first three come from the broadcast pass; in the second only 291 has a node. The frame
  // length is 512 slots + 18 header bytes + 42 for Ethernet, IP and UDP = 572.
  EXPECT_EQ(artdmx.out,
            "255.255.255.255\t0\t512\t572\n"
            "255.255.255.255\t255\t512\t572\n"
            "255.255.255.255\t291\t512\t572\n"
            "255.255.255.255\t0\t512\t572\n"
            "255.255.255.255\t255\t512\t572\n"
            "10.250.0.2\t291\t512\t572\n");

  const CommandResult e131 = run(read + "-Y acn.dmx.universe -T fields -e ip.dst -e acn.dmx.universe "
                                        "-e acn.dmx.source_name -e acn.dmx.seq_number -e frame.len 2>/dev/null");
  // The multicast group carries the wire universe in its last two bytes: 292 is 1 * 256 + 36, so
  // 239.255.1.36. Sequence numbers run per universe, and universe 1 goes on from 0 to 1 when it
  // changes from multicast to unicast.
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
  // The unicast poll comes from probe_nodes, the broadcast one above from discover_nodes.
  EXPECT_NE(polls.out.find("10.250.0.1\t6454\t10.250.0.2\t0x2000"), std::string::npos) << polls.out;
  // Only the reply's source address and port are checked; its destination is left open.
  EXPECT_NE(polls.out.find("10.250.0.2\t6454\t"), std::string::npos) << polls.out;
}

}  // namespace
}  // namespace beatforge
