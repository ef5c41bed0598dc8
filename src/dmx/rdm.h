#pragma once

// RDM (ANSI E1.20) messages and the few parameters we use, carried over Art-Net 4
// (ArtTodControl, ArtTodRequest, ArtTodData, ArtRdm): the walk that lists every RDM
// fixture behind the nodes, and the SET that re-patches one.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "dmx/artnet.h"

namespace beatforge {

// Every codec failure: the transport treats it as no usable reply.
class RdmError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::uint8_t SC_RDM = 0xCC;
inline constexpr std::uint8_t SC_SUB_MESSAGE = 0x01;
inline constexpr std::uint8_t CC_DISCOVERY_COMMAND = 0x10;
inline constexpr std::uint8_t CC_DISCOVERY_COMMAND_RESPONSE = 0x11;
inline constexpr std::uint8_t CC_GET_COMMAND = 0x20;
inline constexpr std::uint8_t CC_GET_COMMAND_RESPONSE = 0x21;
inline constexpr std::uint8_t CC_SET_COMMAND = 0x30;
inline constexpr std::uint8_t CC_SET_COMMAND_RESPONSE = 0x31;
inline constexpr std::uint16_t PID_DISC_UNIQUE_BRANCH = 0x0001;
inline constexpr std::uint16_t PID_DISC_MUTE = 0x0002;
inline constexpr std::uint16_t PID_DISC_UN_MUTE = 0x0003;
inline constexpr std::uint16_t PID_DEVICE_INFO = 0x0060;
inline constexpr std::uint16_t PID_DEVICE_MODEL_DESCRIPTION = 0x0080;
inline constexpr std::uint16_t PID_MANUFACTURER_LABEL = 0x0081;
inline constexpr std::uint16_t PID_DMX_PERSONALITY = 0x00E0;
inline constexpr std::uint16_t PID_DMX_PERSONALITY_DESCRIPTION = 0x00E1;
inline constexpr std::uint16_t PID_DMX_START_ADDRESS = 0x00F0;
inline constexpr std::uint8_t RESPONSE_TYPE_ACK = 0;
inline constexpr std::uint8_t RESPONSE_TYPE_ACK_TIMER = 1;
inline constexpr std::uint8_t RESPONSE_TYPE_NACK_REASON = 2;
inline constexpr std::uint8_t RESPONSE_TYPE_ACK_OVERFLOW = 3;
inline constexpr std::size_t RDM_MAX_PDL = 231;
inline constexpr std::size_t RDM_HEADER_SIZE = 24;  // start code up to the PDL byte

// A 48-bit RDM unique id: manufacturer (16 bits) and device (32 bits).
class RdmUid {
 public:
  // Throws RdmError for values outside 0..0xFFFF / 0..0xFFFFFFFF.
  RdmUid(std::int64_t manufacturer_id, std::int64_t device_id);
  // The 6-byte wire form; throws RdmError unless exactly 6 bytes.
  static RdmUid from_bytes(std::span<const std::uint8_t> bytes);
  // "MMMM:DDDDDDDD" in either case, blanks around ignored; throws RdmError.
  static RdmUid parse(std::string_view text);

  std::uint16_t manufacturer_id() const { return manufacturer_; }
  std::uint32_t device_id() const { return device_; }
  std::array<std::uint8_t, 6> bytes() const;
  std::string text() const;  // upper case, zero-padded

  auto operator<=>(const RdmUid&) const = default;

 private:
  std::uint16_t manufacturer_ = 0;
  std::uint32_t device_ = 0;
};

inline const RdmUid UID_BROADCAST{0xFFFF, 0xFFFFFFFF};
// Our own UID, the source of every request: ESTA's prototype range 0x7FF0.
inline const RdmUid SOURCE_UID{0x7FF0, 0x42460001};
inline RdmUid vendor_broadcast(std::uint16_t manufacturer_id) { return RdmUid(manufacturer_id, 0xFFFFFFFF); }

struct RdmPacket {
  RdmUid dest_uid = UID_BROADCAST;
  RdmUid source_uid = SOURCE_UID;
  std::uint8_t transaction_number = 0;
  std::uint8_t port_id = 1;
  std::uint8_t message_count = 0;
  std::uint16_t sub_device = 0;
  std::uint8_t command_class = CC_GET_COMMAND;
  std::uint16_t pid = 0;
  std::vector<std::uint8_t> parameter_data;
  std::optional<std::uint8_t> response_type;  // decoded responses only
};

// Throws RdmError when the parameter data is longer than 231 bytes.
std::vector<std::uint8_t> encode_rdm(const RdmPacket& packet);
// Throws RdmError with the first check that fails (length, codes, checksum, PDL).
RdmPacket decode_rdm(std::span<const std::uint8_t> data);

struct DeviceInfo {
  int rdm_protocol_version = 0;
  int device_model_id = 0;
  int product_category = 0;
  std::uint32_t software_version_id = 0;
  int dmx_footprint = 0;
  int current_personality = 0;
  int personality_count = 0;
  int dmx_start_address = 0;  // 0: unknown (the fixture sent a value outside 1..512, e.g. 0xFFFF)
  int sub_device_count = 0;
  int sensor_count = 0;
};

struct PersonalityInfo {
  int current_personality = 0;
  int personality_count = 0;
};

struct PersonalityDescription {
  int personality = 0;
  int dmx_footprint = 0;
  std::string description;
};

DeviceInfo parse_device_info(std::span<const std::uint8_t> pd);
// Bytes up to the first zero, read as Latin-1 (returned as UTF-8), trailing blanks removed.
std::string parse_ascii_label(std::span<const std::uint8_t> pd);
// 1..512, or 0 when the fixture reports an address outside that range (no footprint).
int parse_dmx_start_address(std::span<const std::uint8_t> pd);
std::array<std::uint8_t, 2> encode_dmx_start_address(int address);
PersonalityInfo parse_dmx_personality(std::span<const std::uint8_t> pd);
PersonalityDescription parse_dmx_personality_description(std::span<const std::uint8_t> pd);
std::uint8_t encode_dmx_personality_request(int personality);

// ---- Art-Net transport ----

inline constexpr std::uint16_t OP_TOD_REQUEST = 0x8000;
inline constexpr std::uint16_t OP_TOD_DATA = 0x8100;
inline constexpr std::uint16_t OP_TOD_CONTROL = 0x8200;
inline constexpr std::uint16_t OP_ARTRDM = 0x8300;
inline constexpr std::uint8_t TOD_FULL = 0x00;
inline constexpr std::uint8_t TOD_NAK = 0xFF;
inline constexpr std::uint8_t ATC_NONE = 0x00;
inline constexpr std::uint8_t ATC_FLUSH = 0x01;

struct ArtTodData {
  int net = 0;
  int address = 0;
  int uid_total = 0;
  int block_count = 0;
  std::vector<RdmUid> uids;
  std::uint8_t command_response = TOD_FULL;
};

std::vector<std::uint8_t> encode_art_tod_control(int net, int address, std::uint8_t command = ATC_FLUSH);
std::vector<std::uint8_t> encode_art_tod_request(int net, const std::vector<int>& addresses);
ArtTodData decode_art_tod_data(std::span<const std::uint8_t> data);
// `rdm` is an encoded message (from encode_rdm); its start code is left off on the wire.
std::vector<std::uint8_t> encode_art_rdm(std::span<const std::uint8_t> rdm, int net, int address);
// The RDM message of an ArtRdm, or none when it is not one or does not decode.
std::optional<RdmPacket> decode_art_rdm(std::span<const std::uint8_t> data);

struct DiscoveredFixture {
  std::string uid;
  std::string manufacturer;
  std::string model;
  int dmx_footprint = 0;
  int dmx_start_address = 0;  // 0: unknown
  int current_personality = 0;
  int personality_count = 0;
  int device_model_id = 0;
  std::vector<std::string> personality_descriptions;
  std::string source_node_ip;
  int universe = 0;

  Json to_json() const;
  bool operator==(const DiscoveredFixture&) const = default;
};

// How far a walk is, for a progress display: phase "flushing", "waiting", "listing",
// "asking" or "done"; the UIDs listed so far and the ones whose questions are done.
struct DiscoveryProgress {
  std::string phase;
  int uids_total = 0;
  int uids_done = 0;
};

// A socket that hears ArtTodData and ArtRdm, shared with the other exchanges running.
std::unique_ptr<DatagramSocket> open_artnet_rdm_socket();

// RDM exchanges take turns: a second walk or SET waits for the one running, so their
// transaction numbers and the paused output belong to one exchange at a time.
std::mutex& rdm_exchange_mutex();

struct DiscoverOptions {
  std::vector<std::string> configured_nodes;  // empty: broadcast, any node answers
  int net = 0;
  int universe = 0;  // the Address byte
  double flush_wait = 1.5;   // for the nodes to walk their lines after the flush
  double tod_timeout = 1.5;
  double per_pid_timeout = 0.4;
  // After this many seconds the remaining questions are skipped; every UID is still listed.
  double deadline = 60.0;
  ReplySocketFactory open = open_artnet_rdm_socket;
  std::function<void(const DiscoveryProgress&)> progress;
  std::function<double()> clock;  // monotonic seconds; default mono_now
};

class RdmSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One result per (node, UID), nodes in the order they first answered. Throws RdmSocketError
// only when no socket can be opened. Callers hold rdm_exchange_mutex() around it (and
// around pausing output for it), so a second walk or a SET waits for this one.
std::vector<DiscoveredFixture> discover_fixtures(const DiscoverOptions& options);

struct SetAddressOptions {
  std::string node_ip;
  RdmUid dest_uid = UID_BROADCAST;
  int start_address = 1;
  int net = 0;
  int universe = 0;
  double timeout = 0.6;
  ReplySocketFactory open = open_artnet_rdm_socket;
  std::function<double()> clock;  // monotonic seconds; default mono_now
};

// True when the fixture acknowledged the SET. Throws RdmError for an address outside
// 1..512 or a node IP that is not an address, RdmSocketError when no socket opens.
bool set_dmx_start_address(const SetAddressOptions& options);

}  // namespace beatforge
