// RDM messages and the Art-Net RDM packets as exact bytes, and the walk and the re-patch
// against an injected socket that plays Art-Net nodes with RDM fixtures behind them.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <map>

#include "dmx/rdm.h"
#include "support/fake_artnet_nodes.h"

namespace beatforge {
namespace {

using test::FakeFixture;
using test::FakeNodes;
using test::fixture_with_uid;
using test::tod_data;
using test::with_checksum;

using Bytes = std::vector<std::uint8_t>;

// Also the UID a default FakeFixture answers with, so requests addressed to it reach that fixture.
const RdmUid FIXTURE{0x02A0, 0x00001234};

// Turns a thrown exception into its message so that tables can compare texts. A call that does not
// throw yields a text of its own, so a missing error fails the comparison instead of passing
// unnoticed.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The message decoding gives for a packet whose checksum no longer fits its bytes.
std::string checksum_message(const Bytes& b) {
  // The third byte is the message length, counted from the start code and without the checksum.
  // The checksum is the 16-bit sum of those bytes and follows them with the high byte first. In
  // the error text, "expected" is the computed sum and "got" the one carried in the packet.
  const std::size_t length = b[2];
  unsigned sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum += b[i];
  char text[80];
  std::snprintf(text, sizeof text, "checksum mismatch: expected 0x%x, got 0x%x", sum & 0xFFFF, (b[length] << 8) | b[length + 1]);
  return text;
}

// ---- messages ----

TEST(Rdm, get_device_info_encodes_to_exact_bytes) {
  // Source UID, port and command class are left at their defaults, so the expected bytes pin those
  // defaults too. The length byte is 24 for a message without data; the two checksum bytes make
  // 26.
  RdmPacket p;
  p.dest_uid = FIXTURE;
  p.transaction_number = 1;
  p.pid = PID_DEVICE_INFO;
  const Bytes expected = with_checksum({0xCC, 0x01, 24,                        // codes, length
                                        0x02, 0xA0, 0x00, 0x00, 0x12, 0x34,    // destination
                                        0x7F, 0xF0, 0x42, 0x46, 0x00, 0x01,    // our own UID
                                        1, 1, 0, 0x00, 0x00,                   // tn, port, count, sub-device
                                        0x20, 0x00, 0x60, 0});                 // GET, DEVICE_INFO, PDL
  EXPECT_EQ(encode_rdm(p), expected);
  EXPECT_EQ(expected.size(), 26u);
}

TEST(Rdm, parameter_data_of_231_bytes_fills_the_message_and_232_is_refused) {
  RdmPacket p;
  // The length field is a single byte and the header takes 24 of its 255, which leaves 231 for
  // data. With the checksum the packet has 257 bytes. One more data byte would not fit the field,
  // so encoding refuses it.
  p.parameter_data.assign(231, 0xAB);
  const Bytes wire = encode_rdm(p);
  EXPECT_EQ(wire[2], 255);
  EXPECT_EQ(wire.size(), 257u);
  EXPECT_EQ(decode_rdm(wire).parameter_data, p.parameter_data);
  p.parameter_data.push_back(0);
  EXPECT_EQ(error_of([&] { encode_rdm(p); }), "parameter_data too long: 232 bytes (max 231)");
}

TEST(Rdm, decoding_reports_the_first_check_that_fails) {
  RdmPacket p;
  p.dest_uid = FIXTURE;
  p.parameter_data = {1, 2};
  const Bytes good = encode_rdm(p);  // 28 bytes, message length 26
  // Changes one byte of a good packet. Without a new checksum the later checks are masked by the
  // mismatch, so the case for the parameter length asks for the checksum to be recomputed and gets
  // past that check.
  auto patched = [&](std::size_t at, std::uint8_t v, bool fix_checksum) {
    Bytes b = good;
    b[at] = v;
    if (fix_checksum) {
      b.resize(b.size() - 2);
      b = with_checksum(b);
    }
    return b;
  };
  // Listed in the order the decoder checks. A length of 23 is below the 24 header bytes, and a
  // length of 40 needs 42 bytes with its checksum while 28 are there. The byte at 10 lies in the
  // source UID, which no earlier check looks at.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes(good.begin(), good.begin() + 25), "RDM packet too short: 25 bytes (min 26)"},
      {patched(0, 0xCD, false), "bad start code: 0xcd (expected 0xcc)"},
      {patched(1, 0x02, false), "bad sub-start code: 0x2 (expected 0x1)"},
      {patched(2, 23, false), "message length too small: 23"},
      {patched(2, 40, false), "truncated packet: have 28 bytes, need 42"},
      {patched(10, 0x00, false), checksum_message(patched(10, 0x00, false))},
      // A PDL larger than the message would read past the checksum.
      {patched(23, 200, true), "parameter data length 200 does not match message length 26"},
  };
  for (const auto& [bytes, message] : cases) EXPECT_EQ(error_of([&] { decode_rdm(bytes); }), message);
}

TEST(Rdm, any_flipped_byte_fails_to_decode) {
  RdmPacket p;
  p.dest_uid = FIXTURE;
  p.pid = PID_MANUFACTURER_LABEL;
  p.parameter_data = {'A', 'b'};
  const Bytes good = encode_rdm(p);
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    // Flipping this bit moves the byte by exactly 16, so the sum cannot come out the same. In the
    // length byte 26 becomes 10, which is refused as too small before the checksum is computed.
    bad[i] ^= 0x10;
    EXPECT_THROW(decode_rdm(bad), RdmError) << "byte " << i;
  }
}

// Port and response type share one byte of the header; the command class decides which of the two
// it means.
TEST(Rdm, responses_carry_their_response_type_and_requests_their_port) {
  RdmPacket request;
  request.dest_uid = FIXTURE;
  request.port_id = 7;
  const auto decoded_request = decode_rdm(encode_rdm(request));
  EXPECT_EQ(decoded_request.port_id, 7);
  EXPECT_FALSE(decoded_request.response_type);

  RdmPacket response = request;
  response.command_class = CC_GET_COMMAND_RESPONSE;
  response.response_type = RESPONSE_TYPE_NACK_REASON;
  const auto decoded = decode_rdm(encode_rdm(response));
  EXPECT_EQ(decoded.response_type, RESPONSE_TYPE_NACK_REASON);
  // The response was built with port 7, but its byte went to the response type. Decoding therefore
  // leaves the port at its default of 1.
  EXPECT_EQ(decoded.port_id, 1);
}

// Labels come as Latin-1 and leave as UTF-8, so the single byte 0xE9 becomes C3 A9. Whatever
// follows the first zero is dropped, even if it is printable.
TEST(Rdm, labels_are_latin1_up_to_the_first_zero_without_trailing_blanks) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{'S', 'p', 'o', 't', ' ', '2', '3', '0', 0, 0, 'x'}, "Spot 230"},
      {{'C', 'a', 'f', 0xE9}, "Caf\xC3\xA9"},
      {{'W', 'a', 's', 'h', ' ', ' '}, "Wash"},
      {{}, ""},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(parse_ascii_label(bytes), text);
}

TEST(Rdm, uid_text_form_and_its_errors) {
  EXPECT_EQ(RdmUid::parse("02a0:00001234"), FIXTURE);
  EXPECT_EQ(RdmUid::parse(" 02A0:00001234 ").text(), "02A0:00001234");
  EXPECT_EQ(RdmUid(0x7A70, 0xFFFFFF00).text(), "7A70:FFFFFF00");
  EXPECT_EQ(RdmUid::from_bytes(FIXTURE.bytes()), FIXTURE);
  // A wrong shape and an out-of-range number give different errors: "10000:1" reads as hexadecimal
  // and fails on its range. The constructor takes a type wider than 32 bits, so a device id of
  // 0x100000000 is refused rather than cut to 0.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { RdmUid::parse("02A0-00001234"); }, "UID string must be 'MMMM:DDDDDDDD', got '02A0-00001234'"},
      {[] { RdmUid::parse("02A0:0000:1234"); }, "UID string must be 'MMMM:DDDDDDDD', got '02A0:0000:1234'"},
      {[] { RdmUid::parse("zz:1"); }, "UID string must be 'MMMM:DDDDDDDD', got 'zz:1'"},
      {[] { RdmUid::parse("10000:1"); }, "manufacturer_id out of range: 0x10000"},
      {[] { RdmUid(1, 0x100000000LL); }, "device_id out of range: 0x100000000"},
      {[] { RdmUid::from_bytes(Bytes(5, 0)); }, "UID requires exactly 6 bytes, got 5"},
  };
  for (const auto& [fn, message] : cases) EXPECT_EQ(error_of(fn), message);
}

TEST(Rdm, parameter_records_and_their_errors) {
  // Nineteen bytes with multi-byte numbers high byte first. The address 0x01, 0x2C at offset 14 is
  // 256 + 44 = 300, and the footprint before it is 17.
  const Bytes info = {0x01, 0x00, 0x12, 0x34, 0x01, 0x01, 0, 0, 0, 7, 0x00, 17, 2, 4, 0x01, 0x2C, 0, 0, 3};
  const auto d = parse_device_info(info);
  EXPECT_EQ(d.rdm_protocol_version, 0x0100);
  EXPECT_EQ(d.device_model_id, 0x1234);
  EXPECT_EQ(d.software_version_id, 7u);
  EXPECT_EQ(d.dmx_footprint, 17);
  EXPECT_EQ(d.current_personality, 2);
  EXPECT_EQ(d.personality_count, 4);
  EXPECT_EQ(d.dmx_start_address, 300);
  EXPECT_EQ(d.sensor_count, 3);
  // Footprint-0 responders report 0xFFFF: no address.
  Bytes none = info;
  // Only the address bytes change, so the 0 expected below comes from the special value and not
  // from a record that failed to parse.
  none[14] = none[15] = 0xFF;
  EXPECT_EQ(parse_device_info(none).dmx_start_address, 0);
  EXPECT_EQ(parse_dmx_start_address(Bytes{0xFF, 0xFF}), 0);
  EXPECT_EQ(parse_dmx_start_address(Bytes{0x02, 0x00}), 512);
  EXPECT_EQ(encode_dmx_start_address(512), (std::array<std::uint8_t, 2>{0x02, 0x00}));
  // One byte of personality, two of footprint (0x0011 = 17), then the label, which ends at the
  // zero byte.
  const auto description = parse_dmx_personality_description(Bytes{2, 0x00, 0x11, 'M', 'o', 'd', 'e', ' ', 'B', 0});
  EXPECT_EQ(description.personality, 2);
  EXPECT_EQ(description.dmx_footprint, 17);
  EXPECT_EQ(description.description, "Mode B");
  EXPECT_EQ(parse_dmx_personality(Bytes{2, 4}).personality_count, 4);

  // The range cases sit just outside the limits on both sides: 0 and 513 for an address, 0 and 256
  // for a personality. Short responses are refused before a field is read past their end.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { parse_device_info(Bytes(18, 0)); }, "DEVICE_INFO response too short: 18 bytes"},
      {[] { parse_dmx_start_address(Bytes(1, 0)); }, "DMX_START_ADDRESS response too short: 1 bytes"},
      {[] { encode_dmx_start_address(0); }, "DMX start address out of range: 0"},
      {[] { encode_dmx_start_address(513); }, "DMX start address out of range: 513"},
      {[] { parse_dmx_personality(Bytes(1, 0)); }, "DMX_PERSONALITY response too short: 1 bytes"},
      {[] { parse_dmx_personality_description(Bytes(2, 0)); }, "DMX_PERSONALITY_DESCRIPTION response too short: 2 bytes"},
      {[] { encode_dmx_personality_request(0); }, "personality out of range: 0"},
      {[] { encode_dmx_personality_request(256); }, "personality out of range: 256"},
  };
  for (const auto& [fn, message] : cases) EXPECT_EQ(error_of(fn), message);
}

// ---- Art-Net packets ----

const Bytes ARTNET_ID = {'A', 'r', 't', '-', 'N', 'e', 't', 0};

// Prepends the eight-byte packet ID. The opcode that follows has its low byte first, so 0x00, 0x82
// means 0x8200, whereas the protocol version after it, 0 and 14, has its high byte first.
Bytes art(std::initializer_list<std::uint8_t> opcode_and_rest) {
  Bytes b = ARTNET_ID;
  b.insert(b.end(), opcode_and_rest);
  return b;
}

TEST(ArtNetRdm, tod_control_and_tod_request_are_exact) {
  EXPECT_EQ(encode_art_tod_control(3, 0x21),
            art({0x00, 0x82, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, ATC_FLUSH, 0x21}));
  Bytes request = art({0x00, 0x80, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 2, 0x05, 0x11});
  // The request has a fixed size: 24 bytes of header and 32 address slots, with the unused ones
  // zero. The count byte, 2 here, says how many are filled. The same 32 is the upper limit in the
  // errors below.
  request.resize(56, 0);
  EXPECT_EQ(encode_art_tod_request(0, {0x05, 0x11}), request);

  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { encode_art_tod_control(128, 0); }, "net out of range: 128"},
      {[] { encode_art_tod_control(0, 256); }, "address out of range: 256"},
      {[] { encode_art_tod_control(0, 0, 0x02); }, "invalid ArtTodControl command: 0x2"},
      {[] { encode_art_tod_request(0, {}); }, "address count out of range: 0 (1-32)"},
      {[] { encode_art_tod_request(0, std::vector<int>(33, 0)); }, "address count out of range: 33 (1-32)"},
      {[] { encode_art_tod_request(0, {300}); }, "address out of range: 300"},
  };
  for (const auto& [fn, message] : cases) EXPECT_EQ(error_of(fn), message);
}

TEST(ArtNetRdm, tod_data_decodes_and_reports_what_is_wrong) {
  // The total of 211 is far more than the two UIDs in this packet, since it counts the whole table
  // and not one block. Decoding reports it as given and does not hold it against the block.
  const auto tod = decode_art_tod_data(tod_data({FIXTURE, RdmUid(0x7A70, 1)}, TOD_FULL, 211, 1));
  EXPECT_EQ(tod.uid_total, 211);
  EXPECT_EQ(tod.block_count, 1);
  EXPECT_EQ(tod.uids, (std::vector<RdmUid>{FIXTURE, RdmUid(0x7A70, 1)}));
  EXPECT_EQ(tod.command_response, TOD_FULL);

  Bytes cut = tod_data({FIXTURE});
  // The header takes 28 bytes and one UID six, so 34 are needed and 33 remain.
  cut.pop_back();
  Bytes other = tod_data({});
  // The high byte of the opcode, which turns the packet into the 0x8200 of a table control.
  other[9] = 0x82;
  Bytes not_artnet = tod_data({});
  not_artnet[0] = 'X';
  Bytes header_cut = tod_data({});
  header_cut.resize(27);
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes(25, 0), "ArtTodData too short: 25 bytes"},
      {not_artnet, "not an Art-Net packet"},
      {other, "opcode 0x8200 is not ArtTodData"},
      {header_cut, "ArtTodData header truncated: 27 bytes"},
      {cut, "ArtTodData truncated: have 33 bytes, need 34"},
  };
  for (const auto& [bytes, message] : cases) EXPECT_EQ(error_of([&] { decode_art_tod_data(bytes); }), message);
}

TEST(ArtNetRdm, art_rdm_carries_the_message_without_its_start_code) {
  RdmPacket p;
  p.dest_uid = FIXTURE;
  p.transaction_number = 9;
  p.pid = PID_DEVICE_INFO;
  const Bytes rdm = encode_rdm(p);
  const Bytes wire = encode_art_rdm(rdm, 0, 0);
  // The 26-byte message loses its start code and travels as 25 bytes behind a 24-byte header.
  // Decoding puts the start code back before it checks the message.
  ASSERT_EQ(wire.size(), 24u + 25u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 24), art({0x00, 0x83, 0, 14, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0}));
  EXPECT_EQ(Bytes(wire.begin() + 24, wire.end()), Bytes(rdm.begin() + 1, rdm.end()));
  EXPECT_EQ(decode_art_rdm(wire)->transaction_number, 9);
  EXPECT_EQ(error_of([&] { encode_art_rdm(Bytes(rdm.begin() + 1, rdm.end()), 0, 0); }),
            "rdm_packet_bytes must start with SC_RDM (0xCC)");
  Bytes broken = wire;
  broken.back() ^= 1;
  // A damaged message and a packet with another opcode both give an empty result here instead of
  // an exception, so a receive loop can pass over foreign traffic.
  EXPECT_FALSE(decode_art_rdm(broken));
  EXPECT_FALSE(decode_art_rdm(tod_data({FIXTURE})));
}

// ---- the walk, against nodes played by the socket ----

struct Walk {
  // Held by shared pointer because every socket opened through the options works on the same wire.
  // What was sent and the time reached can still be read after the walk has let go of its socket.
  std::shared_ptr<FakeNodes::Wire> wire = std::make_shared<FakeNodes::Wire>();
  std::vector<DiscoveryProgress> progress;

  DiscoverOptions options(std::vector<std::string> nodes = {}) {
    DiscoverOptions o;
    o.configured_nodes = std::move(nodes);
    o.open = [w = wire] { return std::make_unique<FakeNodes>(w); };
    // Time is the wire's own counter, so timeouts and deadlines are tested without really waiting.
    o.clock = [w = wire] { return w->now; };
    // Captures this object, so the Walk has to outlive the options and stay where it is while they
    // are in use.
    o.progress = [this](const DiscoveryProgress& p) { progress.push_back(p); };
    return o;
  }
  // The PIDs of the RDM questions in the order sent. Table control and table request packets do
  // not decode as ArtRdm and drop out here.
  std::vector<std::uint16_t> pids_asked() const {
    std::vector<std::uint16_t> out;
    for (const auto& [bytes, to] : wire->sent)
      if (auto q = decode_art_rdm(bytes)) out.push_back(q->pid);
    return out;
  }
};

TEST(RdmDiscovery, without_nodes_flush_and_table_request_are_broadcast_and_any_node_answers) {
  Walk walk;
  walk.wire->nodes = {{"10.0.0.7", {FakeFixture{}}}};
  const auto found = discover_fixtures(walk.options());
  // Fatal, because the lines below index the first two packets. The flush must precede the table
  // request.
  ASSERT_GE(walk.wire->sent.size(), 2u);
  EXPECT_EQ(walk.wire->sent[0].first, encode_art_tod_control(0, 0, ATC_FLUSH));
  EXPECT_EQ(walk.wire->sent[1].first, encode_art_tod_request(0, {0}));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(walk.wire->sent[i].second, (Endpoint{IPV4_BROADCAST, ARTNET_PORT}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source_node_ip, "10.0.0.7");
}

TEST(RdmDiscovery, reports_identity_footprint_address_and_personalities_of_each_fixture) {
  Walk walk;
  FakeFixture spot;
  spot.footprint = 17;
  spot.start = 100;
  spot.personality = 2;
  // Two descriptions make two personalities, hence the two description questions expected below.
  // The trailing 0xE9 checks that labels found by the walk are converted to UTF-8 as well.
  spot.personalities = {{'B', 'a', 's', 'i', 'c'}, {'E', 'x', 't', 'e', 'n', 'd', 'e', 'd', 0xE9}};
  walk.wire->nodes = {{"10.0.0.7", {spot}}};
  const auto found = discover_fixtures(walk.options({"10.0.0.7"}));
  DiscoveredFixture expected;
  expected.uid = "02A0:00001234";
  expected.manufacturer = "Acme";
  expected.model = "Spot 230";
  expected.dmx_footprint = 17;
  expected.dmx_start_address = 100;
  expected.current_personality = 2;
  expected.personality_count = 2;
  expected.device_model_id = 0x1234;
  expected.personality_descriptions = {"Basic", "Extended\xC3\xA9"};
  expected.source_node_ip = "10.0.0.7";
  EXPECT_EQ(found, std::vector<DiscoveredFixture>{expected});
  // The device information comes first, and its personality count decides how many description
  // questions close the list.
  EXPECT_EQ(walk.pids_asked(), (std::vector<std::uint16_t>{PID_DEVICE_INFO, PID_MANUFACTURER_LABEL, PID_DEVICE_MODEL_DESCRIPTION,
                                                           PID_DMX_PERSONALITY_DESCRIPTION, PID_DMX_PERSONALITY_DESCRIPTION}));
  // One running transaction counter, from 1.
  std::vector<int> transactions;
  // Only RDM messages take a number. The table packets sent before them do not, which is why the
  // first question carries 1.
  for (const auto& [bytes, to] : walk.wire->sent)
    if (auto q = decode_art_rdm(bytes)) transactions.push_back(q->transaction_number);
  EXPECT_EQ(transactions, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(walk.progress.back().phase, "done");
  EXPECT_EQ(walk.progress.back().uids_total, 1);
  EXPECT_EQ(walk.progress.back().uids_done, 1);
}

TEST(RdmDiscovery, tables_in_blocks_are_joined_each_uid_once_and_a_nak_adds_nothing) {
  Walk walk;
  std::vector<FakeFixture> many;
  for (int i = 0; i < 5; ++i) many.push_back(fixture_with_uid(RdmUid(0x7A70, 0xFFFFFF00 + i)));
  // With blocks of four, the six entries split into four and two, so the repeated UID arrives in
  // the second block and has to be recognised across blocks.
  many.push_back(many[1]);  // listed again in the second block
  // The second node has a fixture but answers with a NAK, so that fixture must not show up in the
  // result.
  walk.wire->nodes = {{"10.0.0.8", many, 4}, {"10.0.0.9", {FakeFixture{}}, 200, TOD_NAK}};
  const auto found = discover_fixtures(walk.options());
  std::vector<std::string> uids;
  for (const auto& f : found) uids.push_back(f.uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"7A70:FFFFFF00", "7A70:FFFFFF01", "7A70:FFFFFF02", "7A70:FFFFFF03",
                                            "7A70:FFFFFF04"}));
}

TEST(RdmDiscovery, a_fixture_that_never_describes_its_personalities_gets_numbered_ones) {
  Walk walk;
  FakeFixture f;
  f.personalities = {{'x'}, {'y'}, {'z'}};
  // The count of three still comes from the device information, so the list keeps its length and
  // the missing names are filled in as numbers from 1.
  f.describes_personalities = false;
  walk.wire->nodes = {{"10.0.0.7", {f}}};
  const auto found = discover_fixtures(walk.options());
  EXPECT_EQ(found.at(0).personality_descriptions, (std::vector<std::string>{"Personality 1", "Personality 2", "Personality 3"}));
}

TEST(RdmDiscovery, a_nack_or_ack_timer_is_no_answer_without_waiting_for_the_timeout) {
  Walk walk;
  FakeFixture f;
  f.response_types = {{PID_MANUFACTURER_LABEL, RESPONSE_TYPE_NACK_REASON}, {PID_DEVICE_MODEL_DESCRIPTION, RESPONSE_TYPE_ACK_TIMER}};
  walk.wire->nodes = {{"10.0.0.7", {f}}};
  auto options = walk.options();
  options.per_pid_timeout = 100.0;  // a wait would show on the clock
  const auto found = discover_fixtures(options);
  EXPECT_EQ(found.at(0).manufacturer, "");
  EXPECT_EQ(found.at(0).model, "");
  // The refused labels cost only their own fields; the fixture is still listed with what the
  // device information gave.
  EXPECT_EQ(found.at(0).dmx_footprint, 12);
  // A single run into the 100-second timeout would put the clock far past this limit.
  EXPECT_LT(walk.wire->now, 10.0);
}

TEST(RdmDiscovery, rdm_reply_from_other_uid_or_of_another_class_is_ignored) {
  Walk walk;
  walk.wire->nodes = {{"10.0.0.7", {FakeFixture{}}}};
  // Before each real answer: the same transaction and PID from another fixture, then a
  // GET reply to what was a GET with the class of a SET reply. Neither may be taken.
  walk.wire->tamper = [](const RdmPacket&, RdmPacket reply) {
    // The returned datagrams are delivered in this order, with the real reply last. A walk that
    // took the first one with a matching transaction number would report "Foe" as the
    // manufacturer.
    RdmPacket foreign = reply;
    foreign.source_uid = RdmUid(0x0001, 0x00000001);
    foreign.parameter_data = {'F', 'o', 'e'};
    RdmPacket wrong_class = reply;
    wrong_class.command_class = CC_SET_COMMAND_RESPONSE;
    wrong_class.parameter_data = {'W', 'r', 'o', 'n', 'g'};
    return std::vector<Bytes>{encode_rdm(foreign), encode_rdm(wrong_class), encode_rdm(reply)};
  };
  const auto found = discover_fixtures(walk.options());
  EXPECT_EQ(found.at(0).manufacturer, "Acme");
  EXPECT_EQ(found.at(0).model, "Spot 230");
}

TEST(RdmDiscovery, a_reply_whose_parameter_length_disagrees_with_its_message_is_ignored) {
  Walk walk;
  walk.wire->nodes = {{"10.0.0.7", {FakeFixture{}}}};
  walk.wire->tamper = [](const RdmPacket& q, RdmPacket reply) {
    Bytes bytes = encode_rdm(reply);
    if (q.pid == PID_MANUFACTURER_LABEL) {  // PDL claims more than the message holds
      // Offset 23 is the last header byte, the parameter data length. The checksum is recomputed
      // below, so that the length is the one thing wrong with the reply.
      bytes[23] = 200;
      bytes.resize(bytes.size() - 2);
      bytes = with_checksum(bytes);
    }
    return std::vector<Bytes>{bytes};
  };
  const auto found = discover_fixtures(walk.options());
  // The bad reply counts as no answer to this one question, and the walk goes on to the next.
  EXPECT_EQ(found.at(0).manufacturer, "");
  EXPECT_EQ(found.at(0).model, "Spot 230");
}

TEST(RdmDiscovery, fixtures_without_a_footprint_have_no_start_address) {
  Walk walk;
  FakeFixture f;
  f.footprint = 0;
  f.start = 0xFFFF;
  walk.wire->nodes = {{"10.0.0.7", {f}}};
  EXPECT_EQ(discover_fixtures(walk.options()).at(0).dmx_start_address, 0);
}

TEST(RdmDiscovery, past_the_deadline_questions_stop_but_every_uid_is_listed) {
  Walk walk;
  std::vector<FakeFixture> silent;
  for (int i = 0; i < 40; ++i) {
    FakeFixture f = fixture_with_uid(RdmUid(0x7A70, i));
    // The table still lists these fixtures, but their questions go unanswered and run into the
    // timeout. At 3 x 0.4 = 1.2 s for each, the 17 s left after the two table phases are enough
    // for about 14 of the 40.
    f.silent = true;
    silent.push_back(f);
  }
  walk.wire->nodes = {{"10.0.0.7", silent}};
  auto options = walk.options();
  options.deadline = 20.0;  // 1.5 + 1.5 + 40 x 3 x 0.4 would be 51 s
  const auto found = discover_fixtures(options);
  EXPECT_EQ(found.size(), 40u);
  // The deadline may be overrun slightly, as by a question already under way; one second is
  // allowed for that.
  EXPECT_LT(walk.wire->now, 20.0 + 1.0);
  EXPECT_LT(walk.pids_asked().size(), 40u * 3u);
}

TEST(RdmDiscovery, no_socket_is_the_only_failure) {
  DiscoverOptions options;
  // An opener reports failure by returning null, which the walk turns into an exception. Silent
  // nodes and bad replies in the tests above merely leave gaps in the result.
  options.open = [] { return std::unique_ptr<DatagramSocket>(); };
  EXPECT_THROW(discover_fixtures(options), RdmSocketError);
}

TEST(RdmRepatch, set_start_address_is_acknowledged_only_by_a_set_reply) {
  auto wire = std::make_shared<FakeNodes::Wire>();
  FakeFixture f;
  wire->nodes = {{"10.0.0.7", {f}}};
  SetAddressOptions o;
  o.node_ip = "10.0.0.7";
  o.dest_uid = FIXTURE;
  o.start_address = 300;
  // Counted on the wire's clock set below, so the calls that get no valid reply do not slow the
  // test down.
  o.timeout = 0.05;
  o.open = [wire] { return std::make_unique<FakeNodes>(wire); };
  o.clock = [wire] { return wire->now; };
  EXPECT_TRUE(set_dmx_start_address(o));
  const auto q = decode_art_rdm(wire->sent.at(0).first);
  EXPECT_EQ(q->command_class, CC_SET_COMMAND);
  EXPECT_EQ(q->pid, PID_DMX_START_ADDRESS);
  EXPECT_EQ(q->transaction_number, 1);
  // 300 is 0x012C, sent with the high byte first.
  EXPECT_EQ(q->parameter_data, (Bytes{0x01, 0x2C}));
  // Sent straight to the node's address, unlike the table request of a walk without configured
  // nodes, which is broadcast.
  EXPECT_EQ(wire->sent.at(0).second, (Endpoint{*parse_ipv4("10.0.0.7"), ARTNET_PORT}));

  // Without an acknowledgement the call reports false and does not throw.
  wire->nodes[0].fixtures[0].acks_set = false;
  EXPECT_FALSE(set_dmx_start_address(o));
  wire->nodes[0].fixtures[0].acks_set = true;
  // The reply is right in everything but its class, which is that of an answer to a GET. It must
  // not pass for a confirmation that the address was set.
  wire->tamper = [](const RdmPacket&, RdmPacket reply) {
    reply.command_class = CC_GET_COMMAND_RESPONSE;
    return std::vector<Bytes>{encode_rdm(reply)};
  };
  EXPECT_FALSE(set_dmx_start_address(o));
  o.start_address = 513;
  // An address outside 1 to 512 is a caller's mistake and throws, which keeps it apart from the
  // false of a fixture that did not confirm.
  EXPECT_THROW(set_dmx_start_address(o), RdmError);
}

}  // namespace
}  // namespace beatforge
