/*
 * Checks Art-Net output at three levels: the bytes of packets, the sender that routes and numbers
 * them, and the ArtPoll exchanges that find nodes and tell whether they respond. Sender tests go
 * through Rig, whose recording sinks write to a shared PacketLog that the test empties with take()
 * and compares with bytes built by hand. Health tests replace the clock and the probe. Their
 * monitor runs on its own thread, so they wait for recorded probes instead of assuming timing.
 * Discovery and probe tests queue replies in a scripted socket before the call, then look at what
 * was sent and what was left unread.
 */
#include "dmx/artnet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "support/packet_recorder.h"

namespace beatforge {
namespace {

using test::PacketLog;
using test::ScriptedSocket;

// Eight bytes including the terminating zero, so the opcode starts at offset 8. Spelled out here,
// so that a wrong constant in the codec cannot make both sides of a comparison agree.
const std::vector<std::uint8_t> ID = {'A', 'r', 't', '-', 'N', 'e', 't', 0x00};

// Gives the 18 bytes in front of the channel data. The opcode 0x5000 goes low byte first, but the
// protocol version 14 and the data length 0x0200 (512) go high byte first. The sequence lands at
// offset 12, the low part of the universe at 14 and the high part at 15; the tests below index
// these directly.
std::vector<std::uint8_t> artdmx_header(std::uint8_t seq, std::uint8_t subuni, std::uint8_t net) {
  std::vector<std::uint8_t> h = ID;
  h.insert(h.end(), {0x00, 0x50, 0x00, 0x0E, seq, 0x00, subuni, net, 0x02, 0x00});
  return h;
}

// The packet must hold at least 18 bytes, since the range is not checked.
std::vector<std::uint8_t> header_of(const test::SentPacket& p) { return {p.bytes.begin(), p.bytes.begin() + 18}; }

// A valid-looking ArtPollReply of the given length.
std::vector<std::uint8_t> poll_reply(std::size_t length = 239) {
  // The length must be at least 8, because the ID is copied without a bounds check. Below 10 there
  // is no room for both opcode bytes, so they are left out.
  std::vector<std::uint8_t> r(length, 0);
  std::copy(ID.begin(), ID.end(), r.begin());
  if (length > 9) {
    r[8] = 0x00;
    r[9] = 0x21;
  }
  return r;
}

// Each rig has its own universes, log and sender, so sequence counters start afresh in each test.
struct Rig {
  std::shared_ptr<UniverseManager> universes = std::make_shared<UniverseManager>();
  std::shared_ptr<PacketLog> log = std::make_shared<PacketLog>();
  std::vector<std::string> lines;
  std::shared_ptr<ArtNetSender> sender;

  explicit Rig(bool started = true) {
    ArtNetSenderOptions options;
    options.open_sink = test::recording_factory(log);
    // Captures this, so a rig must not be copied or moved: the sender would go on writing to the
    // first rig's lines. The rig drops its sender before lines is destroyed, as members go in
    // reverse order of declaration.
    options.log = [this](const std::string& line) { lines.push_back(line); };
    sender = std::make_shared<ArtNetSender>(universes, std::move(options));
    if (started) {
      EXPECT_TRUE(sender->start());
    }
  }
};

TEST(ArtNetCodec, artdmx_is_530_bytes_with_port_address_little_endian_and_full_length) {
  DmxFrame frame{};
  // The product is cut to a byte, so slot 37 holds 259 - 256 = 3. As 7 is odd, the values repeat
  // only after 256 slots, and data shifted by a few slots would not match.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  ArtDmxPacket p{};
  build_artdmx(p, 291, 0x42, frame);
  // Universe 291 is 0x123: the low byte 0x23 comes first, then 0x01.
  std::vector<std::uint8_t> expected = artdmx_header(0x42, 0x23, 0x01);
  expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.end()), expected);
  EXPECT_EQ(p.size(), 530u);

  build_artdmx(p, 0x7FFF, 0, frame);  // highest port-address: Net 0x7F, SubUni 0xFF
  EXPECT_EQ(p[14], 0xFF);
  EXPECT_EQ(p[15], 0x7F);
}

TEST(ArtNetCodec, artpoll_is_14_bytes_with_no_flags) {
  std::vector<std::uint8_t> expected = ID;
  expected.insert(expected.end(), {0x00, 0x20, 0x00, 0x0E, 0x00, 0x00});
  const ArtPollPacket p = build_artpoll();
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.end()), expected);
}

TEST(ArtNetCodec, only_full_length_artpoll_replies_count_as_replies) {
  const ArtPollPacket poll = build_artpoll();
  std::vector<std::uint8_t> wrong_id = poll_reply();
  // Only the case of one letter differs, so the length and opcode still fit and the rejection must
  // come from comparing the ID.
  wrong_id[0] = 'a';
  ArtDmxPacket dmx{};
  build_artdmx(dmx, 0, 0, DmxFrame{});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool reply;
  };
  // 207 and 206 bytes pin both sides of the length limit. The 10-byte case has the right ID and
  // opcode, so its length alone rules it out. The ArtDmx case is long enough and has the right ID,
  // so its opcode alone does. The 5-byte and empty cases end before the opcode and must be refused
  // without reading it.
  const std::vector<Case> cases = {
      {"full reply", poll_reply(239), true},
      {"shortest accepted reply", poll_reply(207), true},
      {"short reply", poll_reply(206), false},
      {"header only", poll_reply(10), false},
      {"cut inside the header", {ID.begin(), ID.begin() + 5}, false},
      {"empty", {}, false},
      {"our own ArtPoll echoed back", {poll.begin(), poll.end()}, false},
      {"another controller's ArtDmx", {dmx.begin(), dmx.end()}, false},
      {"wrong packet ID", wrong_id, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_artpoll_reply(c.bytes), c.reply) << c.what;
}

// The same universe is sent four times while the routing information changes: no address known, a
// mapped node, an explicit address over the mapping, and an empty address that falls back to the
// mapping.
TEST(ArtNetSender, routes_to_explicit_ip_then_node_mapping_then_broadcast) {
  Rig rig;
  rig.universes->ensure_universe(0);
  rig.sender->send_universe(0);
  rig.universes->add_universe(0, "192.168.1.50");
  rig.sender->send_universe(0);
  rig.sender->send_universe(0, "10.1.2.3");
  rig.sender->send_universe(0, "");  // empty text means "no explicit IP"
  const auto sent = rig.log->take();
  ASSERT_EQ(sent.size(), 4u);
  const std::vector<std::string> ips = {sent[0].ip, sent[1].ip, sent[2].ip, sent[3].ip};
  EXPECT_EQ(ips, (std::vector<std::string>{"255.255.255.255", "192.168.1.50", "10.1.2.3", "192.168.1.50"}));
  for (const auto& p : sent) EXPECT_EQ(p.port, 6454);
}

TEST(ArtNetSender, sequence_starts_at_zero_wraps_after_255_and_counts_per_universe) {
  Rig rig;
  // Universe 5 was not registered first and is sent all the same. Sends 0 to 255 use each byte
  // value once, and one more shows the wrap.
  for (int i = 0; i < 257; ++i) rig.sender->send_universe(5);
  rig.sender->send_universe(6);
  const auto sent = rig.log->take();
  ASSERT_EQ(sent.size(), 258u);
  EXPECT_EQ(sent[0].bytes[12], 0);
  EXPECT_EQ(sent[1].bytes[12], 1);
  EXPECT_EQ(sent[255].bytes[12], 255);
  EXPECT_EQ(sent[256].bytes[12], 0);  // the 257th packet: 0 is sent, not skipped
  EXPECT_EQ(sent[257].bytes[12], 0);  // universe 6 has its own counter
  EXPECT_EQ(sent[257].bytes[14], 6);
}

TEST(ArtNetSender, send_all_sends_each_universe_once_in_ascending_order_with_its_frame) {
  Rig rig;
  // Universe 3 is written before universe 1, so ascending output cannot come from insertion order.
  // Channel 512 is the last byte of the packet, at offset 18 + 511 = 529.
  rig.universes->set_channel(3, 1, 1, 30);
  rig.universes->set_channel(1, 512, 1, 10);
  rig.sender->send_all();
  const auto sent = rig.log->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(header_of(sent[0]), artdmx_header(0, 1, 0));
  EXPECT_EQ(sent[0].bytes[18 + 511], 10);
  EXPECT_EQ(header_of(sent[1]), artdmx_header(0, 3, 0));
  EXPECT_EQ(sent[1].bytes[18], 30);
}

TEST(ArtNetSender, blackout_all_sends_every_universe_twice_with_consecutive_sequences_and_zero_data) {
  Rig rig;
  rig.universes->set_channel(0, 1, 1, 255);
  rig.universes->set_channel(1, 5, 1, 255);
  // Uses up sequence 0 in both universes, so the blackout packets must carry 1 and 2. The take()
  // that follows removes these two packets from the log.
  rig.sender->send_all();
  rig.log->take();
  rig.sender->send_blackout_all();
  const auto sent = rig.log->take();
  ASSERT_EQ(sent.size(), 4u);
  const std::vector<std::pair<int, int>> order = {{0, 1}, {0, 2}, {1, 1}, {1, 2}};  // (universe, sequence)
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(header_of(sent[i]), artdmx_header(static_cast<std::uint8_t>(order[i].second),
                                                static_cast<std::uint8_t>(order[i].first), 0));
    EXPECT_TRUE(std::all_of(sent[i].bytes.begin() + 18, sent[i].bytes.end(), [](auto b) { return b == 0; }));
  }
  // The blackout clears the stored channels too, not just the packets, so a later send_all would
  // not bring the old level back.
  EXPECT_EQ(rig.universes->get_channel(0, 1, 1), 0);
}

TEST(ArtNetSender, blackout_of_one_universe_goes_twice_to_the_given_ip) {
  Rig rig;
  rig.universes->set_channel(2, 1, 1, 99);
  rig.universes->set_channel(4, 1, 1, 99);
  rig.sender->send_blackout(2, "10.0.0.9");
  const auto sent = rig.log->take();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& p : sent) {
    EXPECT_EQ(p.ip, "10.0.0.9");
    EXPECT_EQ(p.bytes[14], 2);
    EXPECT_EQ(p.bytes[18], 0);
  }
  // A blackout of universe 2 leaves the levels of other universes alone.
  EXPECT_EQ(rig.universes->get_channel(4, 1, 1), 99);
}

TEST(ArtNetSender, sends_before_start_and_after_stop_are_dropped_without_advancing_the_sequence) {
  Rig rig(false);
  rig.universes->ensure_universe(0);
  rig.sender->send_all();
  rig.sender->send_universe(0);
  rig.sender->send_blackout_all();
  EXPECT_EQ(rig.log->size(), 0u);
  ASSERT_TRUE(rig.sender->start());
  rig.sender->send_universe(0);
  rig.sender->stop();
  EXPECT_EQ(rig.log->sinks_open, 0);  // the socket is closed at stop
  rig.sender->send_all();
  rig.sender->send_blackout(0);
  EXPECT_FALSE(rig.sender->start());  // a stopped sender stays stopped
  const auto sent = rig.log->take();
  ASSERT_EQ(sent.size(), 1u);
  // Had any dropped send counted, this one packet would carry a higher number than 0.
  EXPECT_EQ(sent[0].bytes[12], 0);
}

TEST(ArtNetSender, stop_racing_sends_from_another_thread_never_touches_a_closed_socket) {
  // Where the stop falls among the sends depends on thread timing, so several rounds give
  // different overlaps a chance.
  for (int round = 0; round < 20; ++round) {
    Rig rig;
    for (int u = 0; u < 4; ++u) rig.universes->ensure_universe(u);
    // Holds the main thread back until the engine thread is running. Otherwise stop could finish
    // before the first send, and there would be no race to test.
    std::atomic<bool> go{false};
    std::thread engine([&] {
      go = true;
      for (int i = 0; i < 200; ++i) rig.sender->send_all();
    });
    while (!go) std::this_thread::yield();
    rig.sender->send_blackout_all();
    rig.sender->stop();
    // Read after stop returns but before the join, while the engine may still be calling send_all.
    // Any packet that got through after the stop would make the size differ below. The join must
    // come before the rig leaves scope, as the thread uses it by reference.
    const std::size_t at_stop = rig.log->size();
    engine.join();
    EXPECT_EQ(rig.log->size(), at_stop) << "a send reached the socket after stop";
    EXPECT_EQ(rig.log->sinks_open, 0);
  }
}

TEST(ArtNetSender, send_errors_are_swallowed) {
  Rig rig;
  rig.log->fail_sends = true;
  rig.universes->ensure_universe(0);
  EXPECT_NO_THROW(rig.sender->send_all());
  EXPECT_NO_THROW(rig.sender->send_blackout_all());
  // An address that cannot be parsed counts as one more send failure: no exception and, as checked
  // below, no log line.
  rig.universes->add_universe(1, "not-an-ip");
  EXPECT_NO_THROW(rig.sender->send_all());
  EXPECT_TRUE(rig.lines.empty());
}

TEST(ArtNetSender, universes_outside_the_port_address_range_are_skipped_with_one_log_line_each) {
  Rig rig;
  // The last valid number and the first invalid one at each end of the range.
  for (int u : {-1, 0, 32767, 32768}) rig.universes->ensure_universe(u);
  rig.sender->send_all();
  rig.sender->send_all();
  const auto sent = rig.log->take();
  ASSERT_EQ(sent.size(), 4u);  // 0 and 32767, twice
  EXPECT_EQ(header_of(sent[1]), artdmx_header(0, 0xFF, 0x7F));
  // Two passes over the universes, yet one line for each bad one: at the rate of DMX output a
  // repeated message would flood the log.
  EXPECT_EQ(rig.lines, (std::vector<std::string>{
                           "[ArtNet] Universe -1 is outside the Art-Net port-address range 0-32767; not sent.",
                           "[ArtNet] Universe 32768 is outside the Art-Net port-address range 0-32767; not sent.",
                       }));
}

TEST(ArtNetSender, start_failure_prints_the_system_error_and_returns_false) {
  std::vector<std::string> lines;
  ArtNetSenderOptions options;
  // The failure text must reach the log line unchanged, and sending after the failed start must do
  // no harm.
  options.open_sink = test::failing_factory("Address family not supported by protocol");
  options.log = [&](const std::string& line) { lines.push_back(line); };
  ArtNetSender sender(std::make_shared<UniverseManager>(), options);
  EXPECT_FALSE(sender.start());
  EXPECT_EQ(lines, (std::vector<std::string>{"[ArtNet] Failed to create socket: Address family not supported by protocol"}));
  EXPECT_NO_THROW(sender.send_all());
}

TEST(ArtNetSender, default_socket_opens_on_this_machine) {
  ArtNetSender sender(std::make_shared<UniverseManager>());
  EXPECT_TRUE(sender.start());
  sender.stop();
}

// ---- health ----

// The fake clock and probe live in shared state: the monitor thread may outlive the test's
// sender by one probe, and must never reach a destroyed object.
struct ProbeState {
  std::atomic<double> now{100.0};
  // Guards probes and answering, which the test and the monitor thread both use. The clock is
  // atomic instead, so the test can move it without the lock.
  std::mutex mutex;
  std::vector<std::vector<std::string>> probes;  // the IP list of every probe
  std::set<std::string> answering;
};

// The sender is not started in these tests: registering nodes is enough to set the monitor going,
// with no output socket needed.
struct HealthRig {
  std::shared_ptr<ProbeState> state = std::make_shared<ProbeState>();
  std::shared_ptr<ArtNetSender> sender;

  explicit HealthRig(double interval = HEALTH_PROBE_INTERVAL) {
    ArtNetSenderOptions options;
    options.open_sink = test::recording_factory(std::make_shared<PacketLog>());
    options.clock = [s = state] { return s->now.load(); };
    options.health_probe_interval = interval;
    // Runs on the monitor's thread. The call is recorded before its result is returned, so a test
    // that sees a probe in the list cannot yet assume that the sender has taken in its outcome.
    options.probe = [s = state](const std::vector<std::string>& ips, double window) {
      EXPECT_EQ(window, 1.0);
      std::lock_guard<std::mutex> lock(s->mutex);
      s->probes.push_back(ips);
      std::vector<NodeReachability> out;
      for (const auto& ip : ips) out.push_back({ip, s->answering.count(ip) > 0});
      return out;
    };
    sender = std::make_shared<ArtNetSender>(std::make_shared<UniverseManager>(), options);
  }
  // Call this before registering nodes if the first probe matters, because that probe starts at
  // once.
  void answer(std::set<std::string> ips) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->answering = std::move(ips);
  }
  // Waits until the probes seen so far satisfy pred.
  bool wait_probes(const std::function<bool(const std::vector<std::vector<std::string>>&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (pred(state->probes)) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  bool wait_probe_count(std::size_t n) {
    return wait_probes([n](const auto& probes) { return probes.size() >= n; });
  }
  std::size_t probe_count() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->probes.size();
  }
};

TEST(ArtNetHealth, snapshot_without_configured_nodes) {
  HealthRig rig;
  EXPECT_EQ(rig.sender->get_status_snapshot(), Json::parse(R"({"configured": false, "nodes": []})"));
  // An entry without an address is dropped, so a list holding nothing else still counts as not
  // configured.
  rig.sender->set_configured_nodes({{"", "no ip"}});
  EXPECT_EQ(rig.sender->status_snapshot(), Json::parse(R"({"configured": false, "nodes": []})"));
}

TEST(ArtNetHealth, registered_nodes_respond_for_twenty_seconds_then_only_answering_ones_stay_responding) {
  HealthRig rig(0.001);
  rig.answer({"10.0.0.1"});
  // The middle entry has no address and disappears; the last has no name and is shown under its
  // address.
  rig.sender->set_configured_nodes({{"10.0.0.1", "Left truss"}, {"", "nameless"}, {"10.0.0.2", ""}});
  const Json registered = rig.sender->get_status_snapshot();
  EXPECT_EQ(registered, Json::parse(R"({"configured": true, "nodes": [
      {"ip": "10.0.0.1", "name": "Left truss", "responding": true, "last_ack_age_ms": 0},
      {"ip": "10.0.0.2", "name": "10.0.0.2", "responding": true, "last_ack_age_ms": 0}]})"));
  ASSERT_TRUE(rig.wait_probes([](const auto& probes) {
    return !probes.empty() && probes[0] == std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
  }));

  // 119.9999 - 100 is 19.9999 s, just inside the limit, and the age is cut to 19999 ms, not
  // rounded to 20000. Node 1 has not answered any probe, so its age runs from registration.
  rig.state->now = 119.9999;  // registration stamp still counts for 20 s
  const Json young = rig.sender->get_status_snapshot();
  EXPECT_TRUE(young["nodes"][1]["responding"]);
  EXPECT_EQ(young["nodes"][1]["last_ack_age_ms"], 19999);

  rig.state->now = 130.0;
  // Waiting for one more probe would not do, since a probe is recorded before its result is used.
  // Once the second is recorded, the first, which began after the clock moved, is over.
  ASSERT_TRUE(rig.wait_probe_count(rig.probe_count() + 2));  // a probe has run entirely at t = 130
  const Json later = rig.sender->get_status_snapshot();
  EXPECT_TRUE(later["nodes"][0]["responding"]);
  EXPECT_EQ(later["nodes"][0]["last_ack_age_ms"], 0);
  EXPECT_FALSE(later["nodes"][1]["responding"]);
  // 130 - 100 = 30 s since registration, past the 20 s limit.
  EXPECT_EQ(later["nodes"][1]["last_ack_age_ms"], 30000);
  rig.sender->stop();
}

TEST(ArtNetHealth, monitor_probes_at_once_and_again_after_each_interval_until_stopped) {
  HealthRig rig(0.01);
  rig.sender->set_configured_nodes({{"10.0.0.1", ""}});
  rig.sender->set_configured_nodes({{"10.0.0.1", ""}, {"10.0.0.3", "new"}});
  // Nodes registered again are probed on the next pass, by the same monitor.
  ASSERT_TRUE(rig.wait_probes([](const auto& probes) {
    // The first probe may see either list, as it races with the second registration. So only the
    // latest probe is compared, and the count of three shows that probing repeats.
    return probes.size() >= 3 && probes.back() == std::vector<std::string>{"10.0.0.1", "10.0.0.3"};
  }));
  rig.sender->stop();
  rig.sender.reset();  // the monitor owns what it uses and ends on its own
}

// ---- ArtPoll exchanges ----

struct PollRig {
  std::shared_ptr<ScriptedSocket::State> state = std::make_shared<ScriptedSocket::State>();
  ReplySocketFactory factory() {
    return [s = state]() -> std::unique_ptr<DatagramSocket> {
      ++s->opened;
      return std::make_unique<ScriptedSocket>(s);
    };
  }
  void reply(const std::string& ip, std::vector<std::uint8_t> bytes = poll_reply()) {
    state->incoming.push_back({std::move(bytes), ip});
  }
};

TEST(ArtPoll, discover_broadcasts_one_poll_and_lists_unique_repliers_sorted) {
  PollRig rig;
  const ArtPollPacket poll = build_artpoll();
  rig.reply("10.0.0.1", {poll.begin(), poll.end()});  // our own broadcast, heard on 6454
  rig.reply("10.0.0.30");
  rig.reply("10.0.0.4");
  rig.reply("10.0.0.30");
  rig.reply("10.0.0.99", poll_reply(100));  // too short to be a reply
  const auto found = discover_nodes(0.1, rig.factory());
  EXPECT_EQ(found, (std::vector<std::string>{"10.0.0.30", "10.0.0.4"}));
  ASSERT_EQ(rig.state->sent.size(), 1u);
  EXPECT_EQ(rig.state->sent[0].ip, "255.255.255.255");
  EXPECT_EQ(rig.state->sent[0].port, 6454);
  EXPECT_EQ(rig.state->sent[0].bytes, std::vector<std::uint8_t>(poll.begin(), poll.end()));
}

TEST(ArtPoll, discover_gives_nothing_without_a_socket_or_when_the_poll_cannot_be_sent) {
  EXPECT_TRUE(discover_nodes(0.1, [] { return std::unique_ptr<DatagramSocket>(); }).empty());
  PollRig rig;
  rig.state->fail_sends = true;
  // A reply is waiting, but without a poll sent it must not turn into a result.
  rig.reply("10.0.0.4");
  EXPECT_TRUE(discover_nodes(0.1, rig.factory()).empty());
}

TEST(ArtPoll, discover_stops_listening_at_a_receive_error) {
  PollRig rig;
  rig.reply("10.0.0.4");
  // The true marks a receive error. The reply queued behind it must not be reached, though time
  // remains in the window.
  rig.state->incoming.push_back({{}, "", true});
  rig.reply("10.0.0.5");
  EXPECT_EQ(discover_nodes(0.2, rig.factory()), (std::vector<std::string>{"10.0.0.4"}));
}

TEST(ArtPoll, probe_polls_each_node_and_counts_only_replies_from_probed_addresses) {
  PollRig rig;
  rig.reply("10.0.0.7");  // answers, but was not asked
  rig.reply("10.0.0.2");
  // The repeated address gives one poll and one result, at its first position. The malformed one
  // is not polled but stays in the result as unreachable, so the caller gets an answer for it.
  const auto result = probe_nodes({"10.0.0.2", "10.0.0.3", "10.0.0.2", "bad ip"}, 0.1, rig.factory());
  EXPECT_EQ(result, (std::vector<NodeReachability>{{"10.0.0.2", true}, {"10.0.0.3", false}, {"bad ip", false}}));
  std::vector<std::string> polled;
  for (const auto& p : rig.state->sent) polled.push_back(p.ip + ":" + std::to_string(p.port));
  // The order in which nodes are polled is not part of what is promised here.
  std::sort(polled.begin(), polled.end());
  EXPECT_EQ(polled, (std::vector<std::string>{"10.0.0.2:6454", "10.0.0.3:6454"}));
}

TEST(ArtPoll, probe_ends_as_soon_as_every_node_answered) {
  PollRig rig;
  rig.reply("10.0.0.2");
  rig.reply("10.0.0.3");
  rig.reply("10.0.0.2");  // never read: the exchange is over
  // With a window of 30 s, stopping early is what keeps this test short. Results follow the order
  // asked for, not the order of the replies.
  const auto result = probe_nodes({"10.0.0.3", "10.0.0.2"}, 30.0, rig.factory());
  EXPECT_EQ(result, (std::vector<NodeReachability>{{"10.0.0.3", true}, {"10.0.0.2", true}}));
  // Three replies were queued and two were enough, so one is left.
  EXPECT_EQ(rig.state->incoming.size(), 1u);
}

TEST(ArtPoll, probe_of_nothing_touches_no_socket_and_a_missing_socket_means_unreachable) {
  PollRig rig;
  EXPECT_TRUE(probe_nodes({}, 0.8, rig.factory()).empty());
  EXPECT_EQ(rig.state->opened, 0);
  // The address still gets an entry, marked unreachable, instead of an empty list.
  const auto result = probe_nodes({"10.0.0.2"}, 0.1, [] { return std::unique_ptr<DatagramSocket>(); });
  EXPECT_EQ(result, (std::vector<NodeReachability>{{"10.0.0.2", false}}));
}

}  // namespace
}  // namespace beatforge
