#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/subsystem_interfaces.h"
#include "dmx/universe.h"
#include "platform/console.h"
#include "platform/udp_socket.h"

namespace beatforge {

// Opens the socket a sender writes to; on failure returns nullptr and the system's error
// text. Tests hand in a sink that records the bytes.
using PacketSinkFactory = std::function<std::unique_ptr<PacketSink>(std::string* error)>;

// What the Art-Net and sACN senders share: the socket and its life cycle, per-universe
// sequence counters, and the loops over the active universes.
//
// Sends come from the engine thread; a reload blacks out and stops the old sender from a
// request thread. One mutex serialises every use of the socket with its closing, so a
// send after `stop` is dropped and can never reach a closed (or reused) descriptor.
class UniverseSender : public DmxSender {
 public:
  ~UniverseSender() override = default;
  UniverseSender(const UniverseSender&) = delete;
  UniverseSender& operator=(const UniverseSender&) = delete;

  // Opens the socket; prints "[Tag] Failed to create socket: {e}" and returns false when it
  // cannot. A stopped sender is never restarted: false.
  bool start();
  void stop() override;

  void send_all() override;
  void send_blackout_all() override;

 protected:
  UniverseSender(std::shared_ptr<UniverseManager> universes, std::string tag, PacketSinkFactory open_sink,
                 LineSink log);

  void send_universe_impl(int universe, const std::optional<std::string>& node_ip);
  void send_blackout_impl(int universe, const std::optional<std::string>& node_ip);

  // Builds and sends one packet; called under the lock with an open sink.
  virtual void send_locked(PacketSink& sink, int universe, const std::optional<std::string>& node_ip) = 0;

  // This packet's sequence byte for the universe; the counter moves on modulo 256.
  std::uint8_t next_sequence_locked(int universe);
  // False for a universe outside the protocol's range; says so once per universe.
  bool check_range_locked(int universe, bool in_range, const std::string& message);

  const std::shared_ptr<UniverseManager> universes_;
  const std::string tag_;  // "[ArtNet] "

 private:
  PacketSinkFactory open_sink_;
  LineSink log_;
  std::mutex mutex_;  // guards everything below and the derived sender's packet buffer
  std::unique_ptr<PacketSink> sink_;
  bool stopped_ = false;
  std::map<int, std::uint8_t> sequence_;
  std::set<int> reported_out_of_range_;
};

// The default socket of a sender: IPv4 UDP with the given options, unbound.
PacketSinkFactory udp_sink_factory(UdpOptions options);

}  // namespace beatforge
