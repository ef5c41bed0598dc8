// Every RDM packet we put on the wire, and a fixture's replies to them, read by Wireshark's
// Art-Net and RDM dissectors (text2pcap, tshark): each RDM checksum good, nothing malformed.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "dmx/rdm.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(RdmWire, tshark_reads_every_packet_with_a_good_checksum_and_nothing_malformed) {
  const RdmUid fixture(0x7A70, 0xFFFFFF02);
  // These two carry no RDM message, so they go first and are checked apart from the rest, as rows
  // 0 and 1.
  std::vector<Bytes> packets = {encode_art_tod_control(0, 0), encode_art_tod_request(0, {0})};
  std::uint8_t transaction = 0;
  // Each call appends two packets, the question and then its reply, so the five calls below bring
  // the list to 2 + 5 * 2 = 12.
  auto question = [&](std::uint8_t cc, std::uint16_t pid, Bytes data) {
    RdmPacket q;
    q.dest_uid = fixture;
    q.transaction_number = ++transaction;
    q.command_class = cc;
    q.pid = pid;
    q.parameter_data = std::move(data);
    packets.push_back(encode_art_rdm(encode_rdm(q), 0, 0));
    RdmPacket reply = q;
    reply.dest_uid = SOURCE_UID;
    reply.source_uid = fixture;
    // In RDM a response class is its command class plus one: GET 0x20 is answered by 0x21, SET
    // 0x30 by 0x31.
    reply.command_class = static_cast<std::uint8_t>(cc + 1);
    reply.response_type = RESPONSE_TYPE_ACK;
    // The reply began as a copy of the question, so the question's data must go; a PID without a
    // line below is answered with no data.
    reply.parameter_data.clear();
    if (pid == PID_DEVICE_INFO) reply.parameter_data = {1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 17, 1, 4, 0, 1, 0, 0, 0};
    if (pid == PID_MANUFACTURER_LABEL) reply.parameter_data = {'O', 'L', 'A'};
    if (pid == PID_DMX_PERSONALITY_DESCRIPTION) reply.parameter_data = {1, 0, 17, 'M', 'o', 'd', 'e'};
    packets.push_back(encode_art_rdm(encode_rdm(reply), 0, 0));
  };
  question(CC_GET_COMMAND, PID_DEVICE_INFO, {});
  question(CC_GET_COMMAND, PID_MANUFACTURER_LABEL, {});
  question(CC_GET_COMMAND, PID_DEVICE_MODEL_DESCRIPTION, {});
  question(CC_GET_COMMAND, PID_DMX_PERSONALITY_DESCRIPTION, {encode_dmx_personality_request(1)});
  const auto address = encode_dmx_start_address(100);
  question(CC_SET_COMMAND, PID_DMX_START_ADDRESS, {address.begin(), address.end()});

  test::TempDir dir;
  const std::string hex = (dir.path() / "packets.hex").string(), pcap = (dir.path() / "packets.pcap").string();
  {
    // The inner scope closes the stream, so the whole dump is on disk before text2pcap opens it.
    std::ofstream out(hex);
    char line[8];
    for (const auto& p : packets) {
      // Offset zero tells text2pcap that a new packet starts, so each packet takes one line.
      out << "0000";
      for (auto b : p) {
        std::snprintf(line, sizeof line, " %02x", b);
        out << line;
      }
      out << "\n";
    }
  }
  // The raw payloads get dummy IPv4 and UDP headers; destination port 6454 is what makes tshark
  // read them as Art-Net.
  test::ChildProcess convert({"/usr/bin/text2pcap", "-q", "-u", "50000,6454", "-4", "10.250.0.1,10.250.0.2", hex, pcap});
  ASSERT_EQ(convert.wait(30s), 0) << convert.err();
  test::ChildProcess read({"/usr/bin/tshark", "-r", pcap, "-T", "fields", "-E", "separator=,", "-e", "artnet.header.opcode",
                           "-e", "rdm.checksum.status", "-e", "_ws.malformed"});
  ASSERT_EQ(read.wait(60s), 0) << read.err();

  std::istringstream lines(read.out());
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  // Stops here on a mismatch, since the checks below index rows by packet.
  ASSERT_EQ(rows.size(), packets.size()) << read.out();
  // An absent field prints as nothing between its commas: no checksum status here, and an empty
  // last column means not malformed.
  EXPECT_EQ(rows[0], "0x8200,,");
  EXPECT_EQ(rows[1], "0x8000,,");
  for (std::size_t i = 2; i < rows.size(); ++i) EXPECT_EQ(rows[i], "0x8300,1,") << "packet " << i;  // 1: good
}

}  // namespace
}  // namespace beatforge
