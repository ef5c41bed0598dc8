#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dmx/universe.h"
#include "dmx/universe_sender.h"
#include "platform/udp_socket.h"

namespace beatforge {

inline constexpr std::uint16_t SACN_PORT = 5568;
inline constexpr std::uint16_t ACN_ROOT_PREAMBLE = 0x0010;
inline constexpr std::uint16_t ACN_ROOT_POSTAMBLE = 0x0000;
inline constexpr std::array<std::uint8_t, 12> E131_PACKET_ID = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
inline constexpr std::uint32_t ACN_ROOT_VECTOR = 0x00000004;
inline constexpr std::uint32_t ACN_FRAME_VECTOR = 0x00000002;
inline constexpr std::uint8_t ACN_DMP_VECTOR = 0x02;
inline constexpr std::uint8_t ACN_DMP_ADDRESS_TYPE = 0xA1;
inline constexpr std::uint16_t ACN_DMP_FIRST_ADDRESS = 0x0000;
inline constexpr std::uint16_t ACN_DMP_ADDRESS_INCREMENT = 0x0001;

inline constexpr std::size_t E131_PACKET_SIZE = 126 + DMX_UNIVERSE_SIZE;
inline constexpr std::size_t E131_SOURCE_NAME_SIZE = 64;
inline constexpr std::uint8_t SACN_PRIORITY = 100;
inline constexpr int SACN_MULTICAST_TTL = 20;
// Configured universes are 0-based; on the wire E1.31 allows 1..63999.
inline constexpr int SACN_MAX_CONFIGURED_UNIVERSE = 63998;

using E131Packet = std::array<std::uint8_t, E131_PACKET_SIZE>;
using Cid = std::array<std::uint8_t, 16>;

// The fixed part of a source's packets: CID, source name field and priority.
struct E131Source {
  Cid cid{};
  std::array<std::uint8_t, E131_SOURCE_NAME_SIZE> name{};  // UTF-8, at most 63 bytes, zero-padded
  std::uint8_t priority = SACN_PRIORITY;
};

// UTF-8 cut on a code point to at most 63 bytes, zero-padded to 64.
std::array<std::uint8_t, E131_SOURCE_NAME_SIZE> e131_source_name(const std::string& name);
// 16 random bytes laid out as a version-4 UUID.
Cid random_cid();

// wire_universe is the E1.31 universe (configured + 1).
void build_e131_data(E131Packet& out, const E131Source& source, std::uint8_t sequence, int wire_universe,
                     const DmxFrame& frame);
// 239.255.hi.lo of E1.31 universe configured + 1.
Ipv4 sacn_multicast_group(int configured_universe);

struct SACNSenderOptions {
  PacketSinkFactory open_sink;  // default: UDP, multicast TTL 20, SO_REUSEADDR
  std::function<Cid()> make_cid;  // default: random_cid
  LineSink log;                 // default: standard output
};

// Sends the universes as E1.31 data packets: multicast to each universe's group, or
// unicast to a target set with set_unicast.
class SACNSender final : public UniverseSender {
 public:
  explicit SACNSender(std::shared_ptr<UniverseManager> universes, const std::string& source_name = "Beatforge",
                      SACNSenderOptions options = {});

  void set_unicast(int universe, const std::string& ip);
  void send_universe(int universe) { send_universe_impl(universe, std::nullopt); }
  const Cid& cid() const { return source_.cid; }

 private:
  void send_locked(PacketSink& sink, int universe, const std::optional<std::string>& node_ip) override;

  const E131Source source_;
  E131Packet packet_{};  // guarded by the send lock
  std::mutex unicast_mutex_;
  std::map<int, std::string> unicast_;  // universe -> IP
};

}  // namespace beatforge
