#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace beatforge {

inline constexpr int DMX_UNIVERSE_SIZE = 512;
using DmxFrame = std::array<std::uint8_t, DMX_UNIVERSE_SIZE>;

// The output value of every DMX slot of every universe the show drives, and which
// Art-Net node each universe is routed to. Universes are only ever added.
// One mutex guards everything; a frame copy is taken under it.
class UniverseManager {
 public:
  // Creates the universe (zeros) if missing and sets or replaces its node mapping.
  void add_universe(int universe, const std::string& node_ip);
  // Creates the universe if missing; never touches the node mapping.
  void ensure_universe(int universe);

  // (address, channel) are 1-based and select index (address - 1) + (channel - 1).
  // The value is truncated toward zero and clamped to 0..255; NaN writes 0.
  // An index outside 0..511 is ignored.
  void set_channel(int universe, int address, int channel, double value);
  int get_channel(int universe, int address, int channel);

  // Many writes under one lock, for a whole tick of the role engine: frame() creates a missing
  // universe, and its reference stays valid while the writer lives.
  class Writer {
   public:
    explicit Writer(UniverseManager& manager) : lock_(manager.mutex_), manager_(manager) {}
    DmxFrame& frame(int universe) { return manager_.ensure_locked(universe); }

   private:
    std::unique_lock<std::mutex> lock_;
    UniverseManager& manager_;
  };
  Writer writer() { return Writer(*this); }

  DmxFrame get_frame(int universe);
  std::optional<std::string> get_node_ip(int universe) const;

  void blackout(int universe);  // unknown universes are not created
  void blackout_all();

  std::vector<int> active_universes() const;  // ascending
  std::map<int, DmxFrame> get_all_frames() const;

 private:
  DmxFrame& ensure_locked(int universe);

  mutable std::mutex mutex_;
  std::map<int, DmxFrame> universes_;
  std::map<int, std::string> nodes_;
};

}  // namespace beatforge
