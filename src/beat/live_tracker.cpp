/*
 * Feeds captured audio blocks to a beat tracker and publishes its status with stream times shifted
 * onto the monotonic clock. push keeps the tracker, sample count, hit count and offset to its one
 * calling thread without a lock; only the finished view crosses to view() under the mutex.
 */
#include "beat/live_tracker.h"

#include <algorithm>
#include <cmath>

namespace beatforge {
namespace {

// How fast the floor of the hand-off delay rises when blocks keep arriving later: 1 ms a second.
constexpr double OFFSET_RISE_PER_SECOND = 0.001;

}  // namespace

bool LiveBeatTracker::push(const float* samples, std::size_t length, std::size_t stored, double arrived,
                           int sample_rate) {
  if (sample_rate <= 0 || length == 0 || !std::isfinite(arrived)) return false;
  if (!tracker_ || tracker_->sample_rate() != sample_rate) {
    tracker_ = std::make_unique<BeatTracker>(sample_rate);  // only when the input changes
    // The new tracker's stream starts at zero, so an offset or hit count from the old one would
    // misplace its times and miss or invent hits.
    samples_ = 0;
    hits_ = 0;
    offset_.reset();
  }
  stored = std::min(stored, length);
  for (std::size_t missing = length - stored; missing > 0;) {
    const std::size_t n = std::min(missing, silence_.size());
    tracker_->push(silence_.data(), n);
    missing -= n;
  }
  if (samples != nullptr && stored > 0) tracker_->push(samples, stored);
  samples_ += static_cast<std::int64_t>(length);
  const double block_seconds = static_cast<double>(length) / sample_rate;
  const double offset = arrived - static_cast<double>(samples_) / sample_rate;
  // An earlier arrival lowers the offset at once, a later one lifts it only slightly: 480 samples
  // at 48 kHz last 10 ms, so the rise is at most 0.01 ms.
  offset_ = offset_ ? std::min(offset, *offset_ + OFFSET_RISE_PER_SECOND * block_seconds) : offset;

  const TrackerStatus& s = tracker_->status();
  const bool new_hit = s.hits != hits_;
  hits_ = s.hits;
  TrackerView v;
  v.state = s.state;
  v.bpm = s.bpm;
  v.period = s.period;
  v.confidence = s.confidence;
  v.bar_confidence = s.bar_confidence;
  if (s.period > 0.0) {
    v.next_beat = s.next_beat + *offset_;
    // Steps from the current bar beat to the next: 3 gives 4, and 4 wraps to 1.
    v.next_bar_beat = s.bar_beat > 0 ? s.bar_beat % 4 + 1 : 0;
  }
  v.grid_count = s.grid_count;
  for (std::size_t i = 0; i < s.grid_count; ++i) v.grid_beats[i] = s.grid_beats[i] + *offset_;
  v.kick_count = s.kick_count;
  for (std::size_t i = 0; i < s.kick_count; ++i) v.kicks[i] = s.kicks[i] + *offset_;
  v.hits = s.hits;
  v.last_hit = s.last_hit + *offset_;
  v.last_hit_predicted = s.last_hit_predicted;
  v.last_hit_level = s.last_hit_level;
  std::lock_guard<std::mutex> lock(mutex_);
  view_ = v;
  return new_hit;
}

std::optional<TrackerView> LiveBeatTracker::view() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return view_;
}

}  // namespace beatforge
