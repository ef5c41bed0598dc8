#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "beat/beat_tracker.h"

namespace beatforge {

// What the tracker knows, its times on the monotonic clock (seconds, as mono_now gives them).
struct TrackerView {
  TrackerState state = TrackerState::searching;
  double bpm = 0.0;
  double period = 0.0;       // 0: no grid
  double next_beat = 0.0;    // the grid's next beat
  int next_bar_beat = 0;     // 1..4 of that beat; 0: the bar is not known
  double confidence = 0.0;
  double bar_confidence = 0.0;
  std::array<double, TRACKER_HISTORY> grid_beats{};
  std::size_t grid_count = 0;
  std::array<double, TRACKER_HISTORY> kicks{};
  std::size_t kick_count = 0;
  // The hits heard so far and the last one (see TrackerStatus), its time on this clock.
  std::uint64_t hits = 0;
  double last_hit = 0.0;
  bool last_hit_predicted = false;
  double last_hit_level = 0.0;
  // The grid leads the show in these states: a held grid runs on through a breakdown.
  bool leads() const { return period > 0.0 && (state == TrackerState::locked || state == TrackerState::holding); }
};

// The beat tracker on the audio worker, read by the engine loop. Stream times become monotonic
// ones through the earliest a block has ever arrived after its last sample (a floor that rises
// slowly, so a late hand-off never moves the grid and a clock drift is followed).
class LiveBeatTracker {
 public:
  LiveBeatTracker() = default;
  LiveBeatTracker(const LiveBeatTracker&) = delete;
  LiveBeatTracker& operator=(const LiveBeatTracker&) = delete;

  // A captured block on the audio worker: `stored` of its `length` mono samples (the rest are
  // taken as silence), handed over at `arrived` monotonic seconds. A new rate starts afresh.
  // True when the block held a new hit (the engine loop may show it at once).
  bool push(const float* samples, std::size_t length, std::size_t stored, double arrived, int sample_rate);
  // Any thread; none before the first block.
  std::optional<TrackerView> view() const;

 private:
  std::unique_ptr<BeatTracker> tracker_;  // the audio worker's
  std::int64_t samples_ = 0;
  std::uint64_t hits_ = 0;  // told so far
  std::optional<double> offset_;  // monotonic − stream seconds
  std::array<float, 256> silence_{};
  mutable std::mutex mutex_;  // the view
  std::optional<TrackerView> view_;
};

}  // namespace beatforge
