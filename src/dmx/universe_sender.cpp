/*
 * Sends universes through a packet sink that start opens and stop closes, while the derived class
 * builds each packet in send_locked. The sink's presence is the on/off state: without one, sends
 * do nothing. Blackouts change the stored frames first and then transmit, so the levels stay at
 * zero even when no sink is open.
 */
#include "dmx/universe_sender.h"

#include <utility>

namespace beatforge {

UniverseSender::UniverseSender(std::shared_ptr<UniverseManager> universes, std::string tag,
                               PacketSinkFactory open_sink, LineSink log)
    : universes_(std::move(universes)),
      tag_(std::move(tag)),
      open_sink_(std::move(open_sink)),
      log_(log ? std::move(log) : stdout_sink()) {}

bool UniverseSender::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked before the sink, so a start that arrives after stop cannot reopen the socket.
  if (stopped_) return false;
  if (sink_) return true;
  std::string error;
  sink_ = open_sink_(&error);
  if (!sink_) {
    log_(tag_ + "Failed to create socket: " + error);
    return false;
  }
  return true;
}

void UniverseSender::stop() {
  std::unique_ptr<PacketSink> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    // Leaves sink_ null under the lock; the socket itself is destroyed when closing goes out of
    // scope.
    closing = std::move(sink_);
  }
  // Closed outside the lock is just as safe: no send can reach it any more.
}

void UniverseSender::send_universe_impl(int universe, const std::optional<std::string>& node_ip) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sink_) send_locked(*sink_, universe, node_ip);
}

void UniverseSender::send_all() {
  // The list is copied before mutex_ is taken; a universe added after that waits for the next
  // call.
  const std::vector<int> active = universes_->active_universes();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sink_) return;
  for (int universe : active) send_locked(*sink_, universe, std::nullopt);
}

void UniverseSender::send_blackout_impl(int universe, const std::optional<std::string>& node_ip) {
  // Must come before the sends, otherwise they could carry the old levels.
  universes_->blackout(universe);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sink_) return;
  // Two packets, each built by its own send_locked call, so one lost packet does not leave the
  // node lit.
  send_locked(*sink_, universe, node_ip);
  send_locked(*sink_, universe, node_ip);
}

void UniverseSender::send_blackout_all() {
  universes_->blackout_all();
  const std::vector<int> active = universes_->active_universes();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sink_) return;
  // Twice each, so a node that drops one packet still goes dark.
  for (int universe : active) {
    send_locked(*sink_, universe, std::nullopt);
    send_locked(*sink_, universe, std::nullopt);
  }
}

std::uint8_t UniverseSender::next_sequence_locked(int universe) {
  std::uint8_t& counter = sequence_[universe];  // absent: 0
  const std::uint8_t current = counter;
  // After 255 the cast wraps the counter to 0; the first packet of a universe gets 0.
  counter = static_cast<std::uint8_t>(current + 1);
  return current;
}

bool UniverseSender::check_range_locked(int universe, bool in_range, const std::string& message) {
  if (in_range) return true;
  // insert reports true just the first time a universe is seen, which limits the log to one line
  // for it.
  if (reported_out_of_range_.insert(universe).second) log_(tag_ + message);
  return false;
}

PacketSinkFactory udp_sink_factory(UdpOptions options) {
  return [options](std::string* error) -> std::unique_ptr<PacketSink> {
    auto sock = UdpSocket::open(options, error);
    if (!sock) return nullptr;
    return std::make_unique<UdpSocket>(std::move(*sock));
  };
}

}  // namespace beatforge
