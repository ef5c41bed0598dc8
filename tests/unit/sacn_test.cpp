/*
 * Checks the bytes, destinations and sequence numbers of the E1.31 packets that SACNSender
 * produces from the channels held in a UniverseManager. Rig joins a started sender to a recording
 * sink, a fixed CID and a list of log lines; a test fills universes, calls a send method, then
 * takes the recorded packets. Expected headers are built by hand in e131_header rather than by the
 * sender, so a layout change shows up as a byte difference. Universes are numbered from 0 in the
 * API and from 1 on the wire, so universe 0 is expected as 1.
 */
#include "dmx/sacn.h"

#include <gtest/gtest.h>

#include "support/packet_recorder.h"

namespace beatforge {
namespace {

using test::PacketLog;

// The high half of byte 6 is 4 and the top two bits of byte 8 are binary 10, so this fixed value
// keeps the version 4 form.
const Cid TEST_CID = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x46, 0x17,
                      0x98, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

// The log callback holds this, so a Rig must stay where it was built; a copy's sender would still
// write to the first Rig's lines. The sender is declared last and so is released before the lines
// it logs to.
struct Rig {
  std::shared_ptr<UniverseManager> universes = std::make_shared<UniverseManager>();
  std::shared_ptr<PacketLog> log = std::make_shared<PacketLog>();
  std::vector<std::string> lines;
  std::shared_ptr<SACNSender> sender;

  explicit Rig(const std::string& name = "Beatforge") {
    SACNSenderOptions options;
    options.open_sink = test::recording_factory(log);
    options.make_cid = [] { return TEST_CID; };
    options.log = [this](const std::string& line) { lines.push_back(line); };
    sender = std::make_shared<SACNSender>(universes, name, options);
    EXPECT_TRUE(sender->start());
  }
};

// The 126 bytes before the slots, written out from the E1.31 layout.
std::vector<std::uint8_t> e131_header(const std::string& name, std::uint8_t seq, std::uint16_t universe) {
  // The low 12 bits of each 0x72-led pair are a length from that pair to the packet end: 0x26E is
  // 622, or 638 less the 16 bytes before it. The later pairs give 0x258 = 600 from offset 38 and
  // 0x20B = 523 from offset 115.
  std::vector<std::uint8_t> h = {0x00, 0x10, 0x00, 0x00, 'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0,
                                 0x72, 0x6E, 0x00, 0x00, 0x00, 0x04};
  h.insert(h.end(), TEST_CID.begin(), TEST_CID.end());
  h.insert(h.end(), {0x72, 0x58, 0x00, 0x00, 0x00, 0x02});
  std::vector<std::uint8_t> name_field(64, 0);
  // The copy has no bounds check, so a name passed here must fit the 64-byte field.
  std::copy(name.begin(), name.end(), name_field.begin());
  h.insert(h.end(), name_field.begin(), name_field.end());
  // The universe goes high byte first: 63999 becomes 0xF9, 0xFF. Near the end, 0x02, 0x01 is 513,
  // the start code plus 512 slots, and the last zero is the start code itself.
  h.insert(h.end(), {100, 0x00, 0x00, seq, 0x00, static_cast<std::uint8_t>(universe >> 8),
                     static_cast<std::uint8_t>(universe & 0xFF), 0x72, 0x0B, 0x02, 0xA1, 0x00, 0x00, 0x00, 0x01,
                     0x02, 0x01, 0x00});
  return h;
}

// Needs a packet of at least 126 bytes; the slots begin right after this range.
std::vector<std::uint8_t> header_of(const test::SentPacket& p) { return {p.bytes.begin(), p.bytes.begin() + 126}; }

TEST(SacnSender, data_packet_is_638_bytes_with_the_three_flag_and_length_fields) {
  Rig rig;
  // Neighbouring slots get different values, so a shift by one slot would fail the comparison;
  // slots 256 and 512 wrap to 0.
  for (int slot = 1; slot <= 512; ++slot) rig.universes->set_channel(0, slot, 1, slot % 256);
  rig.sender->send_all();
  const auto sent = rig.log->take();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::uint8_t> expected = e131_header("Beatforge", 0, 1);
  ASSERT_EQ(expected.size(), 126u);
  for (int slot = 1; slot <= 512; ++slot) expected.push_back(static_cast<std::uint8_t>(slot % 256));
  EXPECT_EQ(sent[0].bytes, expected);
  EXPECT_EQ(sent[0].ip, "239.255.0.1");
  EXPECT_EQ(sent[0].port, 5568);
}

TEST(SacnSender, multicast_group_follows_the_wire_universe) {
  // The last two octets are the high and low bytes of the index plus one: 511 becomes 512, or
  // 0x0200, giving 2.0.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "239.255.0.1"}, {1, "239.255.0.2"}, {254, "239.255.0.255"},
      {255, "239.255.1.0"}, {511, "239.255.2.0"}, {63998, "239.255.249.255"},
  };
  for (const auto& [universe, group] : cases) EXPECT_EQ(format_ipv4(sacn_multicast_group(universe)), group) << universe;
}

TEST(SacnSender, source_name_is_cut_to_63_bytes_on_a_code_point_and_zero_padded) {
  const std::string seventy(70, 'x');
  const auto cut = e131_source_name(seventy);
  EXPECT_EQ(std::string(cut.begin(), cut.begin() + 63), std::string(63, 'x'));
  EXPECT_EQ(cut[63], 0);

  std::string accented(62, 'a');
  accented += "\xC3\xA9";  // a two-byte letter across the 63-byte limit is left out whole
  const auto cut2 = e131_source_name(accented);
  // Reading up to the first zero also proves that no half of the split letter remains at index 62.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cut2.data())), std::string(62, 'a'));

  Rig rig("Club");
  rig.universes->ensure_universe(0);
  rig.sender->send_all();
  EXPECT_EQ(header_of(rig.log->take().at(0)), e131_header("Club", 0, 1));
}

TEST(SacnSender, packets_of_one_universe_differ_only_in_sequence_and_data_and_cid_stays) {
  Rig rig;
  rig.universes->ensure_universe(7);
  rig.sender->send_universe(7);
  rig.universes->set_channel(7, 1, 1, 200);
  rig.sender->send_universe(7);
  const auto sent = rig.log->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(header_of(sent[0]), e131_header("Beatforge", 0, 8));
  EXPECT_EQ(header_of(sent[1]), e131_header("Beatforge", 1, 8));
  // Offset 126 is slot 1, directly after the start code.
  EXPECT_EQ(sent[1].bytes[126], 200);
  EXPECT_EQ(rig.sender->cid(), TEST_CID);
}

TEST(SacnSender, each_sender_draws_a_new_version_4_cid) {
  // Built without Rig, which would give both senders the same CID. Neither is started, so the CID
  // must exist from construction.
  auto universes = std::make_shared<UniverseManager>();
  SACNSender a(universes), b(universes);
  EXPECT_NE(a.cid(), b.cid());
  EXPECT_EQ(a.cid()[6] >> 4, 4);
  EXPECT_EQ(a.cid()[8] & 0xC0, 0x80);
}

TEST(SacnSender, unicast_target_replaces_the_group_of_that_universe_only) {
  Rig rig;
  rig.universes->ensure_universe(0);
  rig.universes->ensure_universe(1);
  rig.sender->set_unicast(0, "10.0.0.20");
  rig.sender->send_all();
  const auto sent = rig.log->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ip, "10.0.0.20");
  EXPECT_EQ(sent[0].port, 5568);
  // Byte 114 is the low byte of the wire universe, which stays 1 although the address changed.
  EXPECT_EQ(sent[0].bytes[114], 1);
  EXPECT_EQ(sent[1].ip, "239.255.0.2");
}

TEST(SacnSender, sequence_wraps_per_universe_and_blackout_sends_two_consecutive_packets) {
  Rig rig;
  rig.universes->set_channel(0, 1, 1, 255);
  rig.universes->set_channel(1, 1, 1, 255);
  // These sends use sequences 0 to 254, so the blackout pair for universe 0 must carry 255 and
  // then 0, while universe 1 still starts at 0.
  for (int i = 0; i < 255; ++i) rig.sender->send_universe(0);
  rig.log->take();
  rig.sender->send_blackout_all();
  const auto sent = rig.log->take();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(header_of(sent[0]), e131_header("Beatforge", 255, 1));
  EXPECT_EQ(header_of(sent[1]), e131_header("Beatforge", 0, 1));
  EXPECT_EQ(header_of(sent[2]), e131_header("Beatforge", 0, 2));
  EXPECT_EQ(header_of(sent[3]), e131_header("Beatforge", 1, 2));
  for (const auto& p : sent) {
    EXPECT_TRUE(std::all_of(p.bytes.begin() + 126, p.bytes.end(), [](auto b) { return b == 0; }));
  }
}

TEST(SacnSender, universes_outside_the_e131_range_are_skipped_with_one_log_line_each) {
  Rig rig;
  // On the wire these would be 0, 63999 and 64000, and only the middle one is in range. Two rounds
  // give two packets but still one log line for each skipped universe.
  for (int u : {-1, 63998, 63999}) rig.universes->ensure_universe(u);
  rig.sender->send_all();
  rig.sender->send_all();
  const auto sent = rig.log->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(header_of(sent[0]), e131_header("Beatforge", 0, 63999));
  EXPECT_EQ(rig.lines, (std::vector<std::string>{
                           "[sACN] Universe -1 is outside the E1.31 range (configured 0-63998); not sent.",
                           "[sACN] Universe 63999 is outside the E1.31 range (configured 0-63998); not sent.",
                       }));
}

TEST(SacnSender, stopped_or_unstarted_sender_drops_sends_and_start_failure_is_reported) {
  Rig rig;
  rig.universes->ensure_universe(0);
  rig.sender->stop();
  EXPECT_EQ(rig.log->sinks_open, 0);
  rig.sender->send_all();
  rig.sender->send_blackout_all();
  rig.sender->send_universe(0);
  EXPECT_EQ(rig.log->size(), 0u);

  std::vector<std::string> lines;
  SACNSenderOptions options;
  options.open_sink = test::failing_factory("Too many open files");
  options.log = [&](const std::string& line) { lines.push_back(line); };
  SACNSender failing(rig.universes, "Beatforge", options);
  failing.send_all();  // before start: nothing, no error
  EXPECT_FALSE(failing.start());
  // Comparing the whole list also shows that the send before start logged nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{"[sACN] Failed to create socket: Too many open files"}));
}

TEST(SacnSender, default_socket_opens_on_this_machine) {
  SACNSender sender(std::make_shared<UniverseManager>());
  EXPECT_TRUE(sender.start());
  sender.stop();
}

}  // namespace
}  // namespace beatforge
