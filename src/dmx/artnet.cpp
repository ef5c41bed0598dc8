/*
 * Sends DMX frames as Art-Net packets and tracks which configured nodes still answer polls.
 * Discovery and probing share one receive loop that accepts poll replies until a deadline. The
 * sender passes frames on without waiting for an answer; a background monitor probes the
 * configured nodes and stores reply times in a shared health record, from which the status
 * snapshot is computed. Setting the configured nodes starts the monitor, and once the stop event
 * is set no new one is started.
 */
#include "dmx/artnet.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "dmx/artnet_replies.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/threads.h"

namespace beatforge {

// ---- packet codec ----

void build_artdmx(ArtDmxPacket& out, int port_address, std::uint8_t sequence, const DmxFrame& frame) {
  // Fills all 18 header bytes and then the channel data, so a reused buffer keeps nothing of the
  // previous packet.
  std::memcpy(out.data(), ARTNET_HEADER.data(), ARTNET_HEADER.size());
  out[8] = ARTNET_OPCODE_DMX & 0xFF;  // OpCode little-endian
  out[9] = ARTNET_OPCODE_DMX >> 8;
  out[10] = ARTNET_PROTOCOL_VERSION >> 8;  // ProtVer big-endian
  out[11] = ARTNET_PROTOCOL_VERSION & 0xFF;
  out[12] = sequence;
  out[13] = 0;                                             // Physical
  // The 15-bit port address is split over two bytes: universe 300 is 0x012C, giving SubUni 0x2C
  // (44) and Net 1.
  out[14] = static_cast<std::uint8_t>(port_address & 0xFF);  // SubUni
  out[15] = static_cast<std::uint8_t>((port_address >> 8) & 0x7F);  // Net
  out[16] = DMX_UNIVERSE_SIZE >> 8;  // Length big-endian, always the full universe
  out[17] = DMX_UNIVERSE_SIZE & 0xFF;
  std::memcpy(out.data() + 18, frame.data(), frame.size());
}

ArtPollPacket build_artpoll() {
  ArtPollPacket p{};
  std::memcpy(p.data(), ARTNET_HEADER.data(), ARTNET_HEADER.size());
  p[8] = ARTNET_OPCODE_POLL & 0xFF;
  p[9] = ARTNET_OPCODE_POLL >> 8;
  p[10] = ARTNET_PROTOCOL_VERSION >> 8;
  p[11] = ARTNET_PROTOCOL_VERSION & 0xFF;
  p[12] = 0;  // TalkToMe
  p[13] = 0;  // Priority
  return p;
}

std::optional<std::uint16_t> artnet_opcode(std::span<const std::uint8_t> data) {
  // Ten bytes are the 8-byte header plus the opcode; the size test must come first, as it keeps
  // memcmp and the reads below in bounds.
  if (data.size() < 10 || std::memcmp(data.data(), ARTNET_HEADER.data(), ARTNET_HEADER.size()) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(data[8] | (data[9] << 8));
}

bool is_artpoll_reply(std::span<const std::uint8_t> data) {
  // An empty optional never equals the opcode, so foreign or short datagrams fail here too.
  return data.size() >= ARTPOLL_REPLY_MIN_SIZE && artnet_opcode(data) == ARTNET_OPCODE_POLL_REPLY;
}

// ---- ArtPoll exchanges ----

std::unique_ptr<DatagramSocket> open_artnet_reply_socket() {
  return artnet_reply_hub().open({ARTNET_OPCODE_POLL_REPLY});
}

namespace {

// Receives until the deadline or until on_reply returns true. Each wait is bounded so the
// deadline is checked often; a receive error other than a time-out ends the wait.
template <class OnReply>
void collect_replies(DatagramSocket& sock, double timeout, double max_wait, OnReply&& on_reply) {
  std::array<std::uint8_t, 1024> buffer{};
  const double deadline = mono_now() + timeout;
  for (;;) {
    const double remaining = deadline - mono_now();
    if (remaining <= 0.0) return;
    Datagram dg;
    // The lower bound lets the last wait overrun slightly: with 0.01 s left it still waits up to
    // 0.05 s. max_wait must be at least 0.05, as std::clamp requires.
    const ReceiveStatus status = sock.receive(buffer, std::clamp(remaining, 0.05, max_wait), dg);
    if (status == ReceiveStatus::timeout) continue;
    if (status == ReceiveStatus::error) return;
    const std::span<const std::uint8_t> data(buffer.data(), std::min(dg.size, buffer.size()));
    if (!is_artpoll_reply(data)) continue;
    // A node is identified by the datagram's source address, not by a field inside the reply.
    if (on_reply(dg.from.address)) return;
  }
}

}  // namespace

// An empty list can mean no nodes, no socket or a failed send. The set removes repeated replies
// and sorts the addresses as text, not numerically.
std::vector<std::string> discover_nodes(double timeout, const ReplySocketFactory& open) {
  std::unique_ptr<DatagramSocket> sock = open();
  if (!sock) return {};
  const ArtPollPacket poll = build_artpoll();
  if (!sock->send_to(poll, Endpoint{IPV4_BROADCAST, ARTNET_PORT})) return {};
  std::set<std::string> found;
  collect_replies(*sock, timeout, 0.25, [&](Ipv4 from) {
    found.insert(format_ipv4(from));
    // The number of nodes is unknown, so listening goes on for the full timeout.
    return false;
  });
  return {found.begin(), found.end()};
}

// Returns one entry per distinct text in the order given; an address that does not parse stays in
// the list as unreachable.
std::vector<NodeReachability> probe_nodes(const std::vector<std::string>& ips, double timeout,
                                          const ReplySocketFactory& open) {
  std::vector<NodeReachability> result;
  std::map<Ipv4, std::size_t> waiting;  // parsed address -> index in result
  for (const std::string& ip : ips) {
    const bool seen = std::any_of(result.begin(), result.end(), [&](const auto& r) { return r.ip == ip; });
    if (seen) continue;
    result.push_back({ip, false});
    // An index stays valid while result grows, where a pointer could be left dangling.
    if (auto addr = parse_ipv4(ip)) waiting.emplace(*addr, result.size() - 1);
  }
  if (result.empty()) return result;
  std::unique_ptr<DatagramSocket> sock = open();
  if (!sock || waiting.empty()) return result;
  const ArtPollPacket poll = build_artpoll();
  for (const auto& [addr, index] : waiting) sock->send_to(poll, Endpoint{addr, ARTNET_PORT});
  collect_replies(*sock, timeout, 0.2, [&](Ipv4 from) {
    auto it = waiting.find(from);
    if (it != waiting.end()) {
      result[it->second].reachable = true;
      // Removing answered nodes lets the wait end early once the last one has replied.
      waiting.erase(it);
    }
    return waiting.empty();
  });
  return result;
}

// ---- sender ----

struct ArtNetSender::Health {
  // Guards the node list, the reply times and monitor_running; the stop event is also used without
  // it.
  mutable std::mutex mutex;
  std::vector<ArtNetNodeEntry> nodes;    // configuration order, names filled in
  std::map<std::string, double> last_reply;  // IP -> monotonic time
  bool monitor_running = false;
  Event stop;
};

namespace {

ArtNetSenderOptions with_defaults(ArtNetSenderOptions o) {
  if (!o.open_sink) {
    UdpOptions udp;
    udp.broadcast = true;
    o.open_sink = udp_sink_factory(udp);
  }
  if (!o.probe) o.probe = [](const std::vector<std::string>& ips, double t) { return probe_nodes(ips, t); };
  if (!o.clock) o.clock = mono_now;
  if (!o.log) o.log = stdout_sink();
  return o;
}

}  // namespace

// The base is initialised before the members, so the first with_defaults call works on a copy and
// options can be moved from only in the second.
ArtNetSender::ArtNetSender(std::shared_ptr<UniverseManager> universes, ArtNetSenderOptions options)
    : UniverseSender(std::move(universes), "[ArtNet] ", with_defaults(options).open_sink, options.log),
      options_(with_defaults(std::move(options))),
      health_(std::make_shared<Health>()) {}

// Signals the monitor without joining it; the thread keeps the health record alive through its own
// shared pointer.
ArtNetSender::~ArtNetSender() { health_->stop.set(); }

void ArtNetSender::stop() {
  health_->stop.set();
  UniverseSender::stop();
}

void ArtNetSender::send_locked(PacketSink& sink, int universe, const std::optional<std::string>& node_ip) {
  if (!check_range_locked(universe, universe >= 0 && universe <= ARTNET_MAX_PORT_ADDRESS,
                          "Universe " + std::to_string(universe) +
                              " is outside the Art-Net port-address range 0-32767; not sent.")) {
    return;
  }
  std::optional<std::string> ip = node_ip;
  if (!ip || ip->empty()) ip = universes_->get_node_ip(universe);
  // An explicit address wins over the universe's own, and with neither the packet is broadcast. A
  // text that does not parse leaves dest empty, so a mistyped node address does not turn into a
  // broadcast.
  std::optional<Ipv4> dest = (ip && !ip->empty()) ? parse_ipv4(*ip) : std::optional<Ipv4>(IPV4_BROADCAST);
  const std::uint8_t sequence = next_sequence_locked(universe);
  build_artdmx(packet_, universe, sequence, universes_->get_frame(universe));
  // Send errors (no route, cable out) and unusable addresses are not the tick loop's
  // problem: the health monitor is what reports a dead node.
  if (dest) sink.send_to(packet_, Endpoint{*dest, ARTNET_PORT});
}

void ArtNetSender::set_configured_nodes(const std::vector<ArtNetNodeEntry>& nodes) {
  {
    std::lock_guard<std::mutex> lock(health_->mutex);
    const double now = options_.clock();
    health_->nodes.clear();
    for (const ArtNetNodeEntry& entry : nodes) {
      if (entry.ip.empty()) continue;
      health_->nodes.push_back({entry.ip, entry.name.empty() ? entry.ip : entry.name});
      // A new node counts from now, so it shows as responding until health_dead_seconds pass
      // without a reply. A known node keeps its old time, so registering it again does not revive
      // it.
      health_->last_reply.try_emplace(entry.ip, now);
    }
  }
  // Called after the block above has released the mutex, which start_monitor locks itself.
  start_monitor();
}

void ArtNetSender::start_monitor() {
  {
    std::lock_guard<std::mutex> lock(health_->mutex);
    // Tested and set under one lock, so two callers cannot both start a thread.
    if (health_->monitor_running || health_->nodes.empty() || health_->stop.is_set()) return;
    health_->monitor_running = true;
  }
  // The thread shares the health record and copies what else it needs: a reload may drop
  // this sender while the monitor sleeps; it then ends at its next wake-up.
  start_daemon_thread("artnet-health-monitor", [health = health_, probe = options_.probe, clock = options_.clock,
                                                interval = options_.health_probe_interval,
                                                window = options_.health_probe_window] {
    while (!health->stop.is_set()) {
      std::vector<std::string> ips;
      {
        // Read every pass, so nodes registered again later are probed too.
        std::lock_guard<std::mutex> lock(health->mutex);
        for (const auto& node : health->nodes) ips.push_back(node.ip);
      }
      try {
        // Runs without the lock, because a probe can last the whole window and status reads must
        // not wait for it.
        const std::vector<NodeReachability> result = probe(ips, window);
        const double now = clock();
        std::lock_guard<std::mutex> lock(health->mutex);
        for (const auto& r : result) {
          // Silent nodes keep their old time, so their age grows until they count as dead.
          if (r.reachable) health->last_reply[r.ip] = now;
        }
      } catch (...) {
        // A failed probe counts as no reply; the next one may work.
      }
      if (health->stop.wait(interval)) break;
    }
    std::lock_guard<std::mutex> lock(health->mutex);
    health->monitor_running = false;
  });
}

Json ArtNetSender::get_status_snapshot() const {
  std::lock_guard<std::mutex> lock(health_->mutex);
  Json nodes = Json::array();
  if (health_->nodes.empty()) return Json{{"configured", false}, {"nodes", std::move(nodes)}};
  const double now = options_.clock();
  for (const ArtNetNodeEntry& node : health_->nodes) {
    Json entry{{"ip", node.ip}, {"name", node.name}, {"responding", false}, {"last_ack_age_ms", nullptr}};
    auto it = health_->last_reply.find(node.ip);
    if (it != health_->last_reply.end()) {
      const double age = std::max(0.0, now - it->second);
      // Age is in seconds here and in milliseconds below: 2.5 s is reported as 2500. An age
      // exactly at the limit counts as not responding.
      entry["responding"] = age < options_.health_dead_seconds;
      entry["last_ack_age_ms"] = static_cast<long long>(age * 1000.0);
    }
    nodes.push_back(std::move(entry));
  }
  return Json{{"configured", true}, {"nodes", std::move(nodes)}};
}

}  // namespace beatforge
