#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/subsystem_interfaces.h"
#include "dmx/universe.h"
#include "dmx/universe_sender.h"
#include "platform/console.h"
#include "platform/udp_socket.h"

namespace beatforge {

inline constexpr std::uint16_t ARTNET_PORT = 6454;
inline constexpr std::array<std::uint8_t, 8> ARTNET_HEADER = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
inline constexpr std::uint16_t ARTNET_OPCODE_DMX = 0x5000;
inline constexpr std::uint16_t ARTNET_OPCODE_POLL = 0x2000;
inline constexpr std::uint16_t ARTNET_OPCODE_POLL_REPLY = 0x2100;
inline constexpr std::uint16_t ARTNET_PROTOCOL_VERSION = 14;
inline constexpr double HEALTH_DEAD_SECONDS = 20.0;
inline constexpr double HEALTH_PROBE_INTERVAL = 5.0;

// The 15-bit port-address: Net (7 bits), Sub-Net (4), Universe (4).
inline constexpr int ARTNET_MAX_PORT_ADDRESS = 0x7FFF;
inline constexpr std::size_t ARTDMX_SIZE = 18 + DMX_UNIVERSE_SIZE;
inline constexpr std::size_t ARTPOLL_SIZE = 14;
// Art-Net 4: consumers accept an ArtPollReply of 207 bytes or more (older nodes send less
// than the full 239); anything shorter is not a reply.
inline constexpr std::size_t ARTPOLL_REPLY_MIN_SIZE = 207;
inline constexpr double DISCOVER_TIMEOUT = 1.5;
inline constexpr double PROBE_TIMEOUT = 0.8;
inline constexpr double HEALTH_PROBE_WINDOW = 1.0;

using ArtDmxPacket = std::array<std::uint8_t, ARTDMX_SIZE>;
using ArtPollPacket = std::array<std::uint8_t, ARTPOLL_SIZE>;

// Packet codec. The port-address must already lie in 0..ARTNET_MAX_PORT_ADDRESS.
void build_artdmx(ArtDmxPacket& out, int port_address, std::uint8_t sequence, const DmxFrame& frame);
ArtPollPacket build_artpoll();
// The opcode of a datagram that starts with the Art-Net ID, else nullopt.
std::optional<std::uint16_t> artnet_opcode(std::span<const std::uint8_t> data);
// An ArtPollReply long enough to be one. Our own echoed ArtPoll and other controllers'
// ArtDmx on port 6454 are not replies.
bool is_artpoll_reply(std::span<const std::uint8_t> data);

// A socket that hears ArtPollReply datagrams, shared with every other exchange running
// (see ArtNetReplyHub).
std::unique_ptr<DatagramSocket> open_artnet_reply_socket();

using ReplySocketFactory = std::function<std::unique_ptr<DatagramSocket>()>;

struct NodeReachability {
  std::string ip;
  bool reachable = false;
  bool operator==(const NodeReachability&) const = default;
};

// Broadcasts one ArtPoll and returns the unique addresses that replied within the window,
// sorted as text. Empty when nothing answered or no socket could be set up.
std::vector<std::string> discover_nodes(double timeout = DISCOVER_TIMEOUT,
                                        const ReplySocketFactory& open = open_artnet_reply_socket);

// Polls each address (one ArtPoll each); one entry per distinct address, in the given order.
// The timeout bounds the whole batch. An empty list answers at once without the network.
std::vector<NodeReachability> probe_nodes(const std::vector<std::string>& ips, double timeout = PROBE_TIMEOUT,
                                          const ReplySocketFactory& open = open_artnet_reply_socket);

// One node entry of the DMX configuration, for health monitoring.
struct ArtNetNodeEntry {
  std::string ip;    // empty: the entry is skipped
  std::string name;  // empty: shown as the IP
};

using NodeProbe = std::function<std::vector<NodeReachability>(const std::vector<std::string>& ips, double timeout)>;

struct ArtNetSenderOptions {
  PacketSinkFactory open_sink;    // default: a UDP socket with broadcast permission
  NodeProbe probe;                // default: probe_nodes
  std::function<double()> clock;  // monotonic seconds; default mono_now
  LineSink log;                   // default: standard output
  double health_probe_interval = HEALTH_PROBE_INTERVAL;
  double health_dead_seconds = HEALTH_DEAD_SECONDS;
  double health_probe_window = HEALTH_PROBE_WINDOW;
};

// Puts the universes on the wire as ArtDmx and watches the configured nodes' health.
class ArtNetSender final : public UniverseSender {
 public:
  explicit ArtNetSender(std::shared_ptr<UniverseManager> universes, ArtNetSenderOptions options = {});
  ~ArtNetSender() override;

  void stop() override;

  // Registers the configured nodes (entries without an IP are skipped), stamps each new IP
  // with "now" and starts the health monitor.
  void set_configured_nodes(const std::vector<ArtNetNodeEntry>& nodes);
  Json get_status_snapshot() const;
  std::optional<Json> status_snapshot() const override { return get_status_snapshot(); }

  // Destination: the given IP, else the universe's node, else 255.255.255.255.
  void send_universe(int universe, const std::optional<std::string>& node_ip = std::nullopt) {
    send_universe_impl(universe, node_ip);
  }
  // Blacks the universe out in the manager, then sends it twice.
  void send_blackout(int universe, const std::optional<std::string>& node_ip = std::nullopt) {
    send_blackout_impl(universe, node_ip);
  }

  struct Health;  // shared with the monitor thread, which may outlive the sender

 private:
  void send_locked(PacketSink& sink, int universe, const std::optional<std::string>& node_ip) override;
  void start_monitor();

  ArtNetSenderOptions options_;
  ArtDmxPacket packet_{};  // guarded by the send lock
  std::shared_ptr<Health> health_;
};

}  // namespace beatforge
