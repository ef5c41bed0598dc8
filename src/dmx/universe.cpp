/*
 * Holds one 512-byte frame per universe number, and separately the node address each universe is
 * sent to, both behind a single mutex. Channel writes, channel reads and frame reads go through
 * ensure_locked, so touching an unknown universe creates it dark; blackout and the node lookup
 * leave it missing. References into the map stay good across later insertions, because std::map
 * does not move its elements.
 */
#include "dmx/universe.h"

#include "core/numeric.h"

namespace beatforge {
namespace {

// Buffer index of a 1-based (address, channel) pair, or -1 when it lies outside the universe.
long slot_index(int address, int channel) {
  // Address 10, channel 3 gives 9 + 2 = 11; address 512, channel 2 gives 511 + 1 = 512, one past
  // the end, so -1.
  const long index = (static_cast<long>(address) - 1) + (static_cast<long>(channel) - 1);
  return (index >= 0 && index < DMX_UNIVERSE_SIZE) ? index : -1;
}

}  // namespace

// The caller must already hold mutex_: it is not recursive, so locking again here would be
// undefined.
DmxFrame& UniverseManager::ensure_locked(int universe) {
  auto [it, inserted] = universes_.try_emplace(universe);
  if (inserted) it->second.fill(0);
  return it->second;
}

void UniverseManager::add_universe(int universe, const std::string& node_ip) {
  std::lock_guard<std::mutex> lock(mutex_);
  ensure_locked(universe);
  nodes_[universe] = node_ip;
}

void UniverseManager::ensure_universe(int universe) {
  std::lock_guard<std::mutex> lock(mutex_);
  ensure_locked(universe);
}

void UniverseManager::set_channel(int universe, int address, int channel, double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs before the index check, so even an ignored write makes the universe active.
  DmxFrame& frame = ensure_locked(universe);
  const long index = slot_index(address, channel);
  if (index < 0) return;
  frame[static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(to_int_clamped(value, 0, 255));
}

int UniverseManager::get_channel(int universe, int address, int channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A read can insert too, which is why this method is not const.
  const DmxFrame& frame = ensure_locked(universe);
  const long index = slot_index(address, channel);
  return index < 0 ? 0 : frame[static_cast<std::size_t>(index)];
}

DmxFrame UniverseManager::get_frame(int universe) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ensure_locked(universe);
}

std::optional<std::string> UniverseManager::get_node_ip(int universe) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(universe);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

void UniverseManager::blackout(int universe) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = universes_.find(universe);
  if (it != universes_.end()) it->second.fill(0);
}

void UniverseManager::blackout_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [number, frame] : universes_) frame.fill(0);
}

std::vector<int> UniverseManager::active_universes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> out;
  out.reserve(universes_.size());
  for (const auto& [number, frame] : universes_) out.push_back(number);
  return out;
}

std::map<int, DmxFrame> UniverseManager::get_all_frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return universes_;
}

}  // namespace beatforge
