/*
 * Builds E1.31 DMX packets and sends them over UDP. Construction fixes the CID, source name and
 * priority; each send then checks the universe, chooses the multicast group or a stored unicast
 * target, takes the next sequence number and refills one reused packet buffer. Configured
 * universes are 0-based and wire universes 1-based, and the group address and the packet each add
 * the 1 themselves, so the two must stay in step.
 */
#include "dmx/sacn.h"

#include <cstring>
#include <random>
#include <utility>

#include "core/text.h"

namespace beatforge {
namespace {

// High byte first, as the wire needs; bits above the low 16 are dropped.
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}

// Flags 0x7 in the top nibble, the PDU's length (from this field to the packet's end) below.
constexpr std::uint32_t flags_and_length(std::size_t pdu_length) { return 0x7000u | static_cast<std::uint32_t>(pdu_length); }

constexpr std::size_t ROOT_PDU_OFFSET = 16;
constexpr std::size_t FRAMING_PDU_OFFSET = 38;
constexpr std::size_t DMP_PDU_OFFSET = 115;

}  // namespace

std::array<std::uint8_t, E131_SOURCE_NAME_SIZE> e131_source_name(const std::string& name) {
  std::array<std::uint8_t, E131_SOURCE_NAME_SIZE> out{};
  // Stopping at 63 bytes leaves at least one zero from the cleared array to end the name.
  const std::string cut = truncate_utf8(valid_utf8(name), E131_SOURCE_NAME_SIZE - 1);
  std::memcpy(out.data(), cut.data(), cut.size());
  return out;
}

Cid random_cid() {
  std::random_device rd;
  Cid cid{};
  // Four 32-bit draws fill the 16 bytes.
  for (std::size_t i = 0; i < cid.size(); i += 4) {
    const std::uint32_t r = rd();
    for (std::size_t k = 0; k < 4; ++k) cid[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  // Only the top nibble changes: 0xAB becomes 0x4B.
  cid[6] = static_cast<std::uint8_t>((cid[6] & 0x0F) | 0x40);  // version 4
  cid[8] = static_cast<std::uint8_t>((cid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return cid;
}

// Writes every byte of out, so nothing from the previous universe survives in a reused buffer.
void build_e131_data(E131Packet& out, const E131Source& source, std::uint8_t sequence, int wire_universe,
                     const DmxFrame& frame) {
  std::uint8_t* p = out.data();
  put16(p + 0, ACN_ROOT_PREAMBLE);
  put16(p + 2, ACN_ROOT_POSTAMBLE);
  std::memcpy(p + 4, E131_PACKET_ID.data(), E131_PACKET_ID.size());
  // With 512 slots the packet is 638 bytes: the length here is 622, giving 0x726E, then 600 for
  // framing and 523 for DMP.
  put16(p + ROOT_PDU_OFFSET, flags_and_length(E131_PACKET_SIZE - ROOT_PDU_OFFSET));
  put32(p + 18, ACN_ROOT_VECTOR);
  std::memcpy(p + 22, source.cid.data(), source.cid.size());
  put16(p + FRAMING_PDU_OFFSET, flags_and_length(E131_PACKET_SIZE - FRAMING_PDU_OFFSET));
  put32(p + 40, ACN_FRAME_VECTOR);
  std::memcpy(p + 44, source.name.data(), source.name.size());
  p[108] = source.priority;
  put16(p + 109, 0);  // synchronization address
  p[111] = sequence;
  p[112] = 0;  // options
  put16(p + 113, static_cast<std::uint32_t>(wire_universe));
  put16(p + DMP_PDU_OFFSET, flags_and_length(E131_PACKET_SIZE - DMP_PDU_OFFSET));
  p[117] = ACN_DMP_VECTOR;
  p[118] = ACN_DMP_ADDRESS_TYPE;
  put16(p + 119, ACN_DMP_FIRST_ADDRESS);
  put16(p + 121, ACN_DMP_ADDRESS_INCREMENT);
  put16(p + 123, 1 + DMX_UNIVERSE_SIZE);  // start code plus slots
  p[125] = 0;                             // DMX start code
  std::memcpy(p + 126, frame.data(), frame.size());
}

// Configured 255 is wire universe 256, so the group is 239.255.1.0.
Ipv4 sacn_multicast_group(int configured_universe) {
  const auto s = static_cast<std::uint32_t>(configured_universe + 1);
  return (239u << 24) | (255u << 16) | (((s >> 8) & 255u) << 8) | (s & 255u);
}

namespace {

// Fills only the unset options of its own copy, so the constructor can call it twice on the same
// options.
SACNSenderOptions with_defaults(SACNSenderOptions o) {
  if (!o.open_sink) {
    UdpOptions udp;
    udp.multicast_ttl = SACN_MULTICAST_TTL;
    udp.reuse_address = true;
    o.open_sink = udp_sink_factory(udp);
  }
  if (!o.make_cid) o.make_cid = random_cid;
  return o;
}

E131Source make_source(const std::string& source_name, const SACNSenderOptions& options) {
  E131Source s;
  s.cid = options.make_cid();
  s.name = e131_source_name(source_name);
  s.priority = SACN_PRIORITY;
  return s;
}

}  // namespace

SACNSender::SACNSender(std::shared_ptr<UniverseManager> universes, const std::string& source_name,
                       SACNSenderOptions options)
    : UniverseSender(std::move(universes), "[sACN] ", with_defaults(options).open_sink, options.log),
      source_(make_source(source_name, with_defaults(options))) {}

// The text is parsed at each send, under the same mutex; a later call replaces the target.
void SACNSender::set_unicast(int universe, const std::string& ip) {
  std::lock_guard<std::mutex> lock(unicast_mutex_);
  unicast_[universe] = ip;
}

void SACNSender::send_locked(PacketSink& sink, int universe, const std::optional<std::string>&) {
  // Must come first: configured 63999 would go out as wire universe 64000.
  if (!check_range_locked(universe, universe >= 0 && universe <= SACN_MAX_CONFIGURED_UNIVERSE,
                          "Universe " + std::to_string(universe) +
                              " is outside the E1.31 range (configured 0-63998); not sent.")) {
    return;
  }
  std::optional<Ipv4> dest = sacn_multicast_group(universe);
  {
    std::lock_guard<std::mutex> lock(unicast_mutex_);
    auto it = unicast_.find(universe);
    // A target that does not parse empties dest, so nothing is sent and multicast is not used
    // instead.
    if (it != unicast_.end()) dest = parse_ipv4(it->second);
  }
  const std::uint8_t sequence = next_sequence_locked(universe);
  build_e131_data(packet_, source_, sequence, universe + 1, universes_->get_frame(universe));
  if (dest) sink.send_to(packet_, Endpoint{*dest, SACN_PORT});  // errors are ignored every tick
}

}  // namespace beatforge
