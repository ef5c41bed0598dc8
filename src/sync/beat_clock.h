#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "sync/beat_grid.h"

namespace beatforge {

// Tempo and phase of a beat grid from the times its beats were heard or announced (seconds on
// one monotonic clock), and the beats it predicts. Beats that fall off the grid are outliers
// until the next beat confirms them as a new tempo, so a tempo change is followed within two
// beats and a stray beat moves nothing.
class BeatClock {
 public:
  struct Settings {
    double min_period = 60.0 / 300.0;  // 300 BPM
    double max_period = 60.0 / 30.0;   // 30 BPM
    double tolerance = 0.2;            // of a period: a beat further off the grid is an outlier
    std::size_t window = 16;           // beats the fit uses
    std::size_t lock_beats = 3;        // beats on one grid before the clock is locked
    double stale_after = 2.0;          // seconds without a beat before the clock lets go
  };

  BeatClock() : BeatClock(Settings{}) {}
  explicit BeatClock(Settings settings) : settings_(settings) {}

  // A beat at `time`; `bpm` is the source's own tempo when it sends one (0: none). A source
  // that knows its tempo (DJ software) gives an exact period, so only the phase is fitted.
  void observe(double time, double bpm = 0.0);
  // Forget every beat.
  void reset();

  // On a grid of at least lock_beats beats, the last one under stale_after seconds before `now`.
  bool locked(double now) const;
  // The tempo in beats per minute; 0 before two beats share a grid.
  double bpm() const;
  // Where `now` is between two beats of the grid, in [0, 1); 0 without a grid.
  double phase(double now) const;
  // The first beat of the grid after `now`.
  std::optional<double> next_beat(double now) const;
  // The last beat of the grid in (from, to], if any: what a tick covering that span fires on.
  std::optional<double> beat_in(double from, double to) const;
  // The grid as it stands; none before two beats share one.
  std::optional<BeatGrid> grid() const {
    if (period_ <= 0.0) return std::nullopt;
    return BeatGrid{origin_, period_};
  }
  // Seconds since the last beat observed; none before any.
  std::optional<double> last_beat_age(double now) const;
  // Beats observed that fell off the grid and were never confirmed.
  std::size_t outliers() const { return outliers_; }

 private:
  struct Beat {
    double time;
    long index;  // its place on the grid (beats may be missing in between)
  };
  // A grid from one beat (with the source's tempo, if it told it); `carry_lock` keeps the
  // clock locked across a tempo change the source announced or two beats confirmed.
  void start_grid(double time, double bpm, bool carry_lock);
  void fit();
  // The grid's beat nearest `time`: its index and its time.
  long nearest_index(double time) const;
  double grid_time(long index) const { return origin_ + static_cast<double>(index) * period_; }

  Settings settings_;
  std::deque<Beat> beats_;        // on the current grid, oldest first
  std::optional<double> pending_;  // an off-grid beat waiting for the next to confirm it
  double period_ = 0.0;  // 0: no grid yet
  double origin_ = 0.0;  // the time of index 0
  double source_bpm_ = 0.0;
  bool lock_carried_ = false;
  std::optional<double> last_seen_;
  std::size_t outliers_ = 0;
};

}  // namespace beatforge
