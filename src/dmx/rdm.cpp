/*
 * Finds RDM fixtures behind Art-Net nodes and sets their DMX start address. The codec half turns
 * RDM messages and Art-Net packets into bytes and back, throwing RdmError on values or lengths
 * that do not fit. The exchange half runs on RdmSession, which owns one socket and numbers the
 * questions. A discovery flushes the nodes' tables, waits, requests them, gathers UIDs per
 * answering node and then questions each fixture in turn; a SET is a single question. An RDM
 * message travels inside an ArtRdm packet without its start code, which the decoder puts back
 * before checking the sum.
 */
#include "dmx/rdm.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "dmx/artnet_replies.h"
#include "platform/clock.h"

namespace beatforge {

namespace {

std::string hex(std::uint64_t value) { return fmt::format("0x{:x}", value); }

// RDM and most Art-Net fields are sent high byte first: 0x12, 0x34 reads as 0x1234. There is no
// bounds check, so the caller must have made sure that d[at + 1] exists.
std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

// The bytes are widened before the shift because a byte of 0x80 or more, promoted to int and
// shifted by 24, would land in the sign bit. As with be16, the caller checks the length first.
std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
  return (static_cast<std::uint32_t>(d[at]) << 24) | (static_cast<std::uint32_t>(d[at + 1]) << 16) |
         (static_cast<std::uint32_t>(d[at + 2]) << 8) | d[at + 3];
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Decides how byte 16 of a message is read and written: a response type for these three classes, a
// port number for the others.
bool is_response_class(std::uint8_t cc) {
  return cc == CC_DISCOVERY_COMMAND_RESPONSE || cc == CC_GET_COMMAND_RESPONSE || cc == CC_SET_COMMAND_RESPONSE;
}

// Takes 1 to 8 hex digits and nothing else. Comparing `end` with the end of the part rejects
// trailing junk, so "0x12" fails: from_chars knows no prefix, reads the 0 and stops at the x.
// `whole` is there only for the error text.
std::uint64_t parse_hex_part(std::string_view part, std::string_view whole) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
  if (part.empty() || part.size() > 8 || error != std::errc() || end != part.data() + part.size())
    throw RdmError(fmt::format("UID string must be 'MMMM:DDDDDDDD', got '{}'", whole));
  return value;
}

// The Art-Net header every packet we send starts with: ID, opcode (low byte first), version.
std::vector<std::uint8_t> artnet_header(std::uint16_t opcode, std::size_t size) {
  // Zero filling matters: the encoders set just the fields that differ from 0 and leave filler and
  // spare bytes alone. The size must be at least 12, as bytes 0 to 11 are written here. Unlike the
  // other 16-bit fields the opcode goes low byte first, so 0x2100 becomes 00 21.
  std::vector<std::uint8_t> out(size, 0);
  std::copy(ARTNET_HEADER.begin(), ARTNET_HEADER.end(), out.begin());
  out[8] = static_cast<std::uint8_t>(opcode & 0xFF);
  out[9] = static_cast<std::uint8_t>(opcode >> 8);
  out[10] = static_cast<std::uint8_t>(ARTNET_PROTOCOL_VERSION >> 8);
  out[11] = static_cast<std::uint8_t>(ARTNET_PROTOCOL_VERSION & 0xFF);
  return out;
}

// Together the two form the 15-bit port-address: net is its top 7 bits, address the low byte with
// Sub-Net in the high nibble and Universe in the low one. Address 0x12 is Sub-Net 1, Universe 2.
void check_net_address(int net, int address) {
  if (net < 0 || net > 127) throw RdmError(fmt::format("net out of range: {}", net));
  if (address < 0 || address > 255) throw RdmError(fmt::format("address out of range: {}", address));
}

}  // namespace

// ---- UID ----

RdmUid::RdmUid(std::int64_t manufacturer_id, std::int64_t device_id) {
  // The parameters are wider than the fields so that a value out of range is seen and refused
  // here, rather than cut down silently by the casts below. A negative number is printed with its
  // sign in front of the hex digits.
  if (manufacturer_id < 0 || manufacturer_id > 0xFFFF)
    throw RdmError("manufacturer_id out of range: " +
                   (manufacturer_id < 0 ? fmt::format("-0x{:x}", -manufacturer_id) : hex(manufacturer_id)));
  if (device_id < 0 || device_id > 0xFFFFFFFFLL)
    throw RdmError("device_id out of range: " + (device_id < 0 ? fmt::format("-0x{:x}", -device_id) : hex(device_id)));
  manufacturer_ = static_cast<std::uint16_t>(manufacturer_id);
  device_ = static_cast<std::uint32_t>(device_id);
}

// Wire order is two bytes of manufacturer, then four of device, both high byte first; bytes() is
// the inverse.
RdmUid RdmUid::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 6) throw RdmError(fmt::format("UID requires exactly 6 bytes, got {}", bytes.size()));
  return RdmUid(be16(bytes, 0), be32(bytes, 2));
}

// Accepts surrounding white space, either letter case and missing leading zeros: " 4d50:1 " is the
// same UID as "4D50:00000001", the form text() gives back. Exactly one colon is required.
RdmUid RdmUid::parse(std::string_view text) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos || trimmed.find(':', colon + 1) != std::string_view::npos)
    throw RdmError(fmt::format("UID string must be 'MMMM:DDDDDDDD', got '{}'", text));
  // Both halves may have up to 8 digits here; the constructor applies the 16-bit limit to the
  // first. "12345:1" therefore parses but fails as manufacturer_id out of range.
  const auto m = parse_hex_part(trimmed.substr(0, colon), text);
  const auto d = parse_hex_part(trimmed.substr(colon + 1), text);
  return RdmUid(static_cast<std::int64_t>(m), static_cast<std::int64_t>(d));
}

std::array<std::uint8_t, 6> RdmUid::bytes() const {
  return {static_cast<std::uint8_t>(manufacturer_ >> 8), static_cast<std::uint8_t>(manufacturer_ & 0xFF),
          static_cast<std::uint8_t>(device_ >> 24),       static_cast<std::uint8_t>((device_ >> 16) & 0xFF),
          static_cast<std::uint8_t>((device_ >> 8) & 0xFF), static_cast<std::uint8_t>(device_ & 0xFF)};
}

std::string RdmUid::text() const { return fmt::format("{:04X}:{:08X}", manufacturer_, device_); }

// ---- messages ----

std::vector<std::uint8_t> encode_rdm(const RdmPacket& p) {
  // The message length is a single byte that counts header and data: 24 + 231 = 255 is the most it
  // can hold. Checking first keeps the casts of both length bytes below from wrapping.
  if (p.parameter_data.size() > RDM_MAX_PDL)
    throw RdmError(fmt::format("parameter_data too long: {} bytes (max 231)", p.parameter_data.size()));
  std::vector<std::uint8_t> out;
  out.reserve(RDM_HEADER_SIZE + p.parameter_data.size() + 2);
  out.push_back(SC_RDM);
  out.push_back(SC_SUB_MESSAGE);
  out.push_back(static_cast<std::uint8_t>(RDM_HEADER_SIZE + p.parameter_data.size()));
  const auto dest = p.dest_uid.bytes(), source = p.source_uid.bytes();
  out.insert(out.end(), dest.begin(), dest.end());
  out.insert(out.end(), source.begin(), source.end());
  out.push_back(p.transaction_number);
  // Byte 16 has two meanings. A response type is written only when one is set and the class is a
  // response; otherwise the port number goes out, even if a response type was filled in.
  out.push_back(p.response_type && is_response_class(p.command_class) ? *p.response_type : p.port_id);
  out.push_back(p.message_count);
  put16(out, p.sub_device);
  out.push_back(p.command_class);
  put16(out, p.pid);
  out.push_back(static_cast<std::uint8_t>(p.parameter_data.size()));
  out.insert(out.end(), p.parameter_data.begin(), p.parameter_data.end());
  // The checksum covers everything from the start code to the last data byte and is not part of
  // the length byte. With at most 255 bytes of 255 the sum is 65025, so it fits 16 bits.
  unsigned sum = 0;
  for (std::uint8_t b : out) sum += b;
  put16(out, static_cast<std::uint16_t>(sum & 0xFFFF));
  return out;
}

// The inverse of encode_rdm. The checks run in an order that makes each read valid: the fixed size
// first, then the length byte, then the sum, then the data length. Any failure throws RdmError.
// Bytes after the checksum are ignored, so a padded datagram still decodes.
RdmPacket decode_rdm(std::span<const std::uint8_t> d) {
  if (d.size() < 26) throw RdmError(fmt::format("RDM packet too short: {} bytes (min 26)", d.size()));
  if (d[0] != SC_RDM) throw RdmError(fmt::format("bad start code: {} (expected {})", hex(d[0]), hex(SC_RDM)));
  if (d[1] != SC_SUB_MESSAGE)
    throw RdmError(fmt::format("bad sub-start code: {} (expected {})", hex(d[1]), hex(SC_SUB_MESSAGE)));
  const std::size_t length = d[2];
  if (length < RDM_HEADER_SIZE) throw RdmError(fmt::format("message length too small: {}", length));
  // The two extra bytes are the checksum, which sits right behind the counted part: a length of 24
  // needs 26 bytes, with the sum at 24 and 25.
  if (d.size() < length + 2) throw RdmError(fmt::format("truncated packet: have {} bytes, need {}", d.size(), length + 2));
  unsigned sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum += d[i];
  const std::uint16_t computed = static_cast<std::uint16_t>(sum & 0xFFFF), received = be16(d, length);
  if (computed != received)
    throw RdmError(fmt::format("checksum mismatch: expected {}, got {}", hex(computed), hex(received)));
  // The PDL must fill the message exactly: a larger one would read past the checksum.
  const std::size_t pdl = d[23];
  if (pdl != length - RDM_HEADER_SIZE)
    throw RdmError(fmt::format("parameter data length {} does not match message length {}", pdl, length));

  RdmPacket p;
  p.dest_uid = RdmUid::from_bytes(d.subspan(3, 6));
  p.source_uid = RdmUid::from_bytes(d.subspan(9, 6));
  p.transaction_number = d[15];
  p.message_count = d[17];
  p.sub_device = be16(d, 18);
  p.command_class = d[20];
  p.pid = be16(d, 21);
  p.parameter_data.assign(d.begin() + RDM_HEADER_SIZE, d.begin() + static_cast<std::ptrdiff_t>(length));
  // In a response byte 16 is the response type, so no port number was sent and port_id gets the
  // fixed value 1. In a command the same byte is the port.
  if (is_response_class(p.command_class)) {
    p.response_type = d[16];
    p.port_id = 1;
  } else {
    p.port_id = d[16];
  }
  return p;
}

// Needs the 19 bytes it reads; extra ones are ignored. Nothing is returned on failure, so a caller
// never sees a half-filled record.
DeviceInfo parse_device_info(std::span<const std::uint8_t> pd) {
  if (pd.size() < 19) throw RdmError(fmt::format("DEVICE_INFO response too short: {} bytes", pd.size()));
  DeviceInfo info;
  info.rdm_protocol_version = be16(pd, 0);
  info.device_model_id = be16(pd, 2);
  info.product_category = be16(pd, 4);
  info.software_version_id = be32(pd, 6);
  info.dmx_footprint = be16(pd, 10);
  info.current_personality = pd[12];
  info.personality_count = pd[13];
  const int address = be16(pd, 14);
  // Anything outside the universe becomes 0, meaning no usable start address. A fixture that
  // reports 0xFFFF, for instance, ends up with 0 and not 65535.
  info.dmx_start_address = address >= 1 && address <= DMX_UNIVERSE_SIZE ? address : 0;
  info.sub_device_count = be16(pd, 16);
  info.sensor_count = pd[18];
  return info;
}

// Gives UTF-8 text. It stops at the first zero byte, since labels may be padded with them, and
// then strips white space from the end. An empty or all-zero label gives an empty string.
std::string parse_ascii_label(std::span<const std::uint8_t> pd) {
  std::string out;
  for (std::uint8_t b : pd) {
    if (b == 0) break;
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {  // Latin-1: the byte is the code point
      // Every code point from 0x80 to 0xFF takes two UTF-8 bytes: the top two bits go into the
      // first, the low six into the second. 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

int parse_dmx_start_address(std::span<const std::uint8_t> pd) {
  if (pd.size() < 2) throw RdmError(fmt::format("DMX_START_ADDRESS response too short: {} bytes", pd.size()));
  const int address = be16(pd, 0);
  return address >= 1 && address <= DMX_UNIVERSE_SIZE ? address : 0;
}

// Stricter than the parser: 0 stands for "none" when reading but cannot be sent. The result goes
// high byte first, so 300 becomes 0x01 0x2C.
std::array<std::uint8_t, 2> encode_dmx_start_address(int address) {
  if (address < 1 || address > DMX_UNIVERSE_SIZE) throw RdmError(fmt::format("DMX start address out of range: {}", address));
  return {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF)};
}

PersonalityInfo parse_dmx_personality(std::span<const std::uint8_t> pd) {
  if (pd.size() < 2) throw RdmError(fmt::format("DMX_PERSONALITY response too short: {} bytes", pd.size()));
  return {pd[0], pd[1]};
}

// Byte 0 is the personality, bytes 1 and 2 a 16-bit number and the rest the label. Exactly 3 bytes
// are valid and give an empty description.
PersonalityDescription parse_dmx_personality_description(std::span<const std::uint8_t> pd) {
  if (pd.size() < 3) throw RdmError(fmt::format("DMX_PERSONALITY_DESCRIPTION response too short: {} bytes", pd.size()));
  return {pd[0], be16(pd, 1), parse_ascii_label(pd.subspan(3))};
}

// Personalities count from 1, so 0 is refused as well as anything that would not fit the one
// request byte.
std::uint8_t encode_dmx_personality_request(int personality) {
  if (personality < 1 || personality > 255) throw RdmError(fmt::format("personality out of range: {}", personality));
  return static_cast<std::uint8_t>(personality);
}

// ---- Art-Net packets ----

std::vector<std::uint8_t> encode_art_tod_control(int net, int address, std::uint8_t command) {
  check_net_address(net, address);
  if (command != ATC_NONE && command != ATC_FLUSH) throw RdmError("invalid ArtTodControl command: " + hex(command));
  auto out = artnet_header(OP_TOD_CONTROL, 24);
  out[21] = static_cast<std::uint8_t>(net);
  out[22] = command;
  out[23] = static_cast<std::uint8_t>(address);
  return out;
}

// The packet has a fixed size: 24 bytes in front and 32 address slots make 56. Byte 23 tells how
// many slots count, so the unused ones can stay 0 although 0 is also a valid address.
std::vector<std::uint8_t> encode_art_tod_request(int net, const std::vector<int>& addresses) {
  if (addresses.empty() || addresses.size() > 32)
    throw RdmError(fmt::format("address count out of range: {} (1-32)", addresses.size()));
  if (net < 0 || net > 127) throw RdmError(fmt::format("net out of range: {}", net));
  auto out = artnet_header(OP_TOD_REQUEST, 56);
  out[21] = static_cast<std::uint8_t>(net);
  out[22] = 0x00;  // TodFull
  out[23] = static_cast<std::uint8_t>(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (addresses[i] < 0 || addresses[i] > 255) throw RdmError(fmt::format("address out of range: {}", addresses[i]));
    out[24 + i] = static_cast<std::uint8_t>(addresses[i]);
  }
  return out;
}

ArtTodData decode_art_tod_data(std::span<const std::uint8_t> d) {
  // The size is tested twice on purpose: a datagram of 26 or 27 bytes gets its opcode checked
  // first, so a foreign packet is reported as such and not as a truncated table.
  if (d.size() < 26) throw RdmError(fmt::format("ArtTodData too short: {} bytes", d.size()));
  const auto opcode = artnet_opcode(d);
  if (!opcode) throw RdmError("not an Art-Net packet");
  if (*opcode != OP_TOD_DATA) throw RdmError(fmt::format("opcode {} is not ArtTodData", hex(*opcode)));
  if (d.size() < 28) throw RdmError(fmt::format("ArtTodData header truncated: {} bytes", d.size()));
  ArtTodData tod;
  tod.net = d[21];
  tod.command_response = d[22];
  tod.address = d[23];
  tod.uid_total = be16(d, 24);
  tod.block_count = d[26];
  // The UIDs follow the 28-byte header at 6 bytes each, so 3 of them need 46 bytes. The count
  // covers this packet alone; uid_total is passed on without being compared with it.
  const std::size_t count = d[27], need = 28 + 6 * count;
  if (d.size() < need) throw RdmError(fmt::format("ArtTodData truncated: have {} bytes, need {}", d.size(), need));
  for (std::size_t i = 0; i < count; ++i) tod.uids.push_back(RdmUid::from_bytes(d.subspan(28 + 6 * i, 6)));
  return tod;
}

// Leaves out the start code, because ArtRdm carries the message from the sub-start code on.
// Requiring SC_RDM at the front makes sure the byte dropped is that one; the rest of the message
// is not checked.
std::vector<std::uint8_t> encode_art_rdm(std::span<const std::uint8_t> rdm, int net, int address) {
  if (rdm.empty() || rdm[0] != SC_RDM) throw RdmError("rdm_packet_bytes must start with SC_RDM (0xCC)");
  check_net_address(net, address);
  auto out = artnet_header(OP_ARTRDM, 24);
  out[12] = 0x01;  // RdmVer
  out[21] = static_cast<std::uint8_t>(net);
  out[22] = 0x00;  // process
  out[23] = static_cast<std::uint8_t>(address);
  out.insert(out.end(), rdm.begin() + 1, rdm.end());
  return out;
}

// Returns nullopt instead of throwing, as a shared port brings in other packets and damaged
// replies that a waiting exchange just skips.
std::optional<RdmPacket> decode_art_rdm(std::span<const std::uint8_t> data) {
  if (data.size() < 25 || artnet_opcode(data) != OP_ARTRDM) return std::nullopt;
  std::vector<std::uint8_t> rdm;
  // One start code plus everything after the 24-byte header: size - 24 + 1.
  rdm.reserve(data.size() - 23);
  rdm.push_back(SC_RDM);
  rdm.insert(rdm.end(), data.begin() + 24, data.end());
  try {
    return decode_rdm(rdm);
  } catch (const RdmError&) {
    return std::nullopt;
  }
}

// personality_descriptions stays a plain list, so its entry 0 belongs to personality 1.
Json DiscoveredFixture::to_json() const {
  return Json{{"uid", uid},
              {"manufacturer", manufacturer},
              {"model", model},
              {"dmx_footprint", dmx_footprint},
              {"dmx_start_address", dmx_start_address},
              {"current_personality", current_personality},
              {"personality_count", personality_count},
              {"device_model_id", device_model_id},
              {"personality_descriptions", personality_descriptions},
              {"source_node_ip", source_node_ip},
              {"universe", universe}};
}

// ---- the walk ----

namespace {

// The largest table packet, with 255 UIDs, takes 28 + 6 * 255 = 1558 bytes and fits whole.
constexpr std::size_t RECEIVE_BUFFER = 4096;

// One socket and one transaction counter for a walk or a SET.
class RdmSession {
 public:
  RdmSession(std::unique_ptr<DatagramSocket> sock, std::function<double()> clock, int net, int address)
      : sock_(std::move(sock)), clock_(std::move(clock)), net_(net), address_(address) {}

  DatagramSocket& socket() { return *sock_; }
  double now() const { return clock_(); }

  // Receives until `timeout` has passed or `on_datagram` returns true; waits of at most
  // `max_wait` so the deadline is checked often. A receive error ends the wait.
  template <class OnDatagram>
  void receive_until(double timeout, double max_wait, OnDatagram&& on_datagram) {
    // The deadline is fixed once, so datagrams of no interest cannot extend the wait however many
    // arrive.
    const double deadline = now() + timeout;
    for (;;) {
      const double remaining = deadline - now();
      if (remaining <= 0.0) return;
      Datagram dg;
      // The lower bound of 0.05 avoids a spin of tiny waits near the end, at the price of passing
      // the deadline by up to that much. max_wait must not be below 0.05, as clamp needs ordered
      // bounds.
      const auto status = sock_->receive(buffer_, std::clamp(remaining, 0.05, max_wait), dg);
      if (status == ReceiveStatus::timeout) continue;
      if (status == ReceiveStatus::error) return;
      if (on_datagram(std::span<const std::uint8_t>(buffer_.data(), std::min(dg.size, buffer_.size())), dg.from)) return;
    }
  }

  // One question; the fixture's ACK, or none (silence, NACK, ACK_TIMER, ACK_OVERFLOW, send error).
  std::optional<RdmPacket> ask(Ipv4 node, const RdmUid& uid, std::uint8_t command_class, std::uint16_t pid,
                               std::vector<std::uint8_t> data, double timeout) {
    RdmPacket question;
    question.dest_uid = uid;
    // The counter is incremented first, so the first question is number 1. The cast keeps the low
    // 8 bits: after 255 comes 0.
    question.transaction_number = static_cast<std::uint8_t>(++transaction_);
    question.command_class = command_class;
    question.pid = pid;
    question.parameter_data = std::move(data);
    const auto wire = encode_art_rdm(encode_rdm(question), net_, address_);
    if (!sock_->send_to(wire, Endpoint{node, ARTNET_PORT})) return std::nullopt;
    std::optional<RdmPacket> answer;
    // The sender's address is ignored here; the UIDs in the message identify the reply. Returning
    // false for a packet that does not match keeps listening until the time-out.
    receive_until(timeout, 0.2, [&](std::span<const std::uint8_t> d, const Endpoint&) {
      auto reply = decode_art_rdm(d);
      // Transaction numbers wrap every 256 questions: a late reply of an earlier one must
      // also come from the fixture asked and answer this command.
      if (!reply || reply->dest_uid != SOURCE_UID || reply->source_uid != uid ||
          reply->transaction_number != question.transaction_number || reply->pid != pid ||
          reply->command_class != command_class + 1) {
        return false;
      }
      // A matching reply ends the wait even when it is not an ACK. The answer then stays empty,
      // which saves waiting out the time for a fixture that has already refused.
      if (reply->response_type == RESPONSE_TYPE_ACK) answer = std::move(reply);
      return true;
    });
    return answer;
  }

 private:
  std::unique_ptr<DatagramSocket> sock_;
  std::function<double()> clock_;
  int net_;
  int address_;
  unsigned transaction_ = 0;
  std::array<std::uint8_t, RECEIVE_BUFFER> buffer_{};
};

// An empty factory means the shared hub's socket. A supplied factory may fail by returning null,
// which becomes an exception here so that RdmSession can rely on having a socket.
std::unique_ptr<DatagramSocket> open_or_throw(const ReplySocketFactory& open) {
  auto sock = open ? open() : open_artnet_rdm_socket();
  if (!sock) throw RdmSocketError("cannot open a UDP socket for Art-Net");
  return sock;
}

void report(const DiscoverOptions& o, const char* phase, int total, int done) {
  if (o.progress) o.progress(DiscoveryProgress{phase, total, done});
}

// Waits `seconds` on the socket (so a fake clock moves with it), dropping what arrives:
// nodes answer nothing useful before the table request.
void idle(RdmSession& session, double seconds) {
  // Answering false to each datagram leaves only the deadline or a receive error to end the wait.
  session.receive_until(seconds, 0.3, [](auto, const auto&) { return false; });
}

// Fills in what the fixture answers and leaves the other fields as they were, so silence is no
// error. The deadline is tested before each question, not during one: a question begun just in
// time may still use its whole `timeout`.
void ask_fixture(RdmSession& session, Ipv4 node, DiscoveredFixture& f, const RdmUid& uid, double timeout,
                 double deadline) {
  auto in_time = [&] { return session.now() < deadline; };
  if (!in_time()) return;
  if (auto r = session.ask(node, uid, CC_GET_COMMAND, PID_DEVICE_INFO, {}, timeout)) {
    try {
      // Parsing finishes before the first assignment, so a short answer leaves all five fields
      // untouched.
      const auto info = parse_device_info(r->parameter_data);
      f.dmx_footprint = info.dmx_footprint;
      f.dmx_start_address = info.dmx_start_address;
      f.current_personality = info.current_personality;
      f.personality_count = info.personality_count;
      f.device_model_id = info.device_model_id;
    } catch (const RdmError&) {
    }
  }
  if (!in_time()) return;
  if (auto r = session.ask(node, uid, CC_GET_COMMAND, PID_MANUFACTURER_LABEL, {}, timeout))
    f.manufacturer = parse_ascii_label(r->parameter_data);
  if (!in_time()) return;
  if (auto r = session.ask(node, uid, CC_GET_COMMAND, PID_DEVICE_MODEL_DESCRIPTION, {}, timeout))
    f.model = parse_ascii_label(r->parameter_data);
  // The count comes from the DEVICE_INFO answer above, which is why that question goes first. It
  // was a single byte there, so n stays within the 1 to 255 the request encoder accepts.
  for (int n = 1; n <= f.personality_count; ++n) {
    std::string description;
    if (in_time()) {
      if (auto r = session.ask(node, uid, CC_GET_COMMAND, PID_DMX_PERSONALITY_DESCRIPTION,
                               {encode_dmx_personality_request(n)}, timeout)) {
        try {
          description = parse_dmx_personality_description(r->parameter_data).description;
        } catch (const RdmError&) {
        }
      }
    }
    // Something is appended for each n, also after the deadline, so that the description of
    // personality n is always at index n - 1. A silent or unnamed personality 3 appears as
    // "Personality 3".
    f.personality_descriptions.push_back(description.empty() ? fmt::format("Personality {}", n) : description);
  }
}

}  // namespace

// Asks the hub for just the two packet types this code reads: tables and RDM replies.
std::unique_ptr<DatagramSocket> open_artnet_rdm_socket() { return artnet_reply_hub().open({OP_TOD_DATA, OP_ARTRDM}); }

// One mutex for the whole process, created on the first call. The two functions below do not lock
// it themselves, so a caller can hold it across them.
std::mutex& rdm_exchange_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<DiscoveredFixture> discover_fixtures(const DiscoverOptions& o) {
  check_net_address(o.net, o.universe);
  RdmSession session(open_or_throw(o.open), o.clock ? o.clock : mono_now, o.net, o.universe);
  // The overall deadline starts before the flush, so the flush and table waits use up part of it.
  // Those waits are not cut short by it; only the questions to fixtures are.
  const double deadline = session.now() + o.deadline;

  std::vector<Ipv4> targets;
  for (const auto& ip : o.configured_nodes)
    if (auto a = parse_ipv4(ip)) targets.push_back(*a);
  // Broadcasting depends on the list being empty, not on the targets. Entries that are not IPv4
  // addresses are skipped, and a list made up of those sends nothing.
  if (o.configured_nodes.empty()) targets.push_back(IPV4_BROADCAST);

  report(o, "flushing", 0, 0);
  const auto flush = encode_art_tod_control(o.net, o.universe, ATC_FLUSH);
  // Send results are ignored here and below: one node that cannot be reached must not stop the
  // others from being asked.
  for (Ipv4 t : targets) session.socket().send_to(flush, Endpoint{t, ARTNET_PORT});
  report(o, "waiting", 0, 0);
  idle(session, o.flush_wait);

  report(o, "listing", 0, 0);
  const auto request = encode_art_tod_request(o.net, {o.universe});
  for (Ipv4 t : targets) session.socket().send_to(request, Endpoint{t, ARTNET_PORT});
  std::vector<std::pair<Ipv4, std::vector<RdmUid>>> tables;  // in the order nodes first answered
  int total = 0;
  // Listens for the full tod_timeout, since it cannot tell how many nodes will answer and a node
  // may split its table over several packets. The handler runs inside this call, so the captured
  // locals need no lock.
  session.receive_until(o.tod_timeout, 0.3, [&](std::span<const std::uint8_t> d, const Endpoint& from) {
    if (artnet_opcode(d) != OP_TOD_DATA) return false;
    try {
      const auto tod = decode_art_tod_data(d);
      if (tod.command_response != TOD_FULL) return false;
      // Packets from one address are merged into one table. A repeated UID counts once per node,
      // but a UID reported by two nodes is kept under both and gives two fixtures.
      auto it = std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return t.first == from.address; });
      if (it == tables.end()) it = tables.insert(tables.end(), {from.address, {}});
      for (const auto& uid : tod.uids) {
        if (std::find(it->second.begin(), it->second.end(), uid) != it->second.end()) continue;
        it->second.push_back(uid);
        ++total;
      }
      report(o, "listing", total, 0);
    } catch (const RdmError&) {
    }
    return false;
  });

  std::vector<DiscoveredFixture> found;
  int done = 0;
  report(o, "asking", total, 0);
  for (const auto& [node, uids] : tables) {
    for (const auto& uid : uids) {
      // A fixture is listed even if it answers nothing: its UID, node and universe are known from
      // the table. Once the deadline has passed the remaining ones are added this way without
      // further questions.
      DiscoveredFixture f;
      f.uid = uid.text();
      f.source_node_ip = format_ipv4(node);
      f.universe = o.universe;
      ask_fixture(session, node, f, uid, o.per_pid_timeout, deadline);
      found.push_back(std::move(f));
      report(o, "asking", total, ++done);
    }
  }
  report(o, "done", total, done);
  return found;
}

// All arguments are checked before a socket is opened, so bad input throws without touching the
// network. False means no ACK arrived in time or the question could not be sent; if only the reply
// was lost, the fixture may still have taken the new address.
bool set_dmx_start_address(const SetAddressOptions& o) {
  const auto address = encode_dmx_start_address(o.start_address);
  const auto node = parse_ipv4(o.node_ip);
  if (!node) throw RdmError("not an IPv4 address: " + o.node_ip);
  check_net_address(o.net, o.universe);
  RdmSession session(open_or_throw(o.open), o.clock ? o.clock : mono_now, o.net, o.universe);
  const auto answer =
      session.ask(*node, o.dest_uid, CC_SET_COMMAND, PID_DMX_START_ADDRESS, {address.begin(), address.end()}, o.timeout);
  return answer && answer->command_class == CC_SET_COMMAND_RESPONSE;
}

}  // namespace beatforge
