#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/constants.h"
#include "core/json.h"
#include "core/numeric.h"
#include "core/subsystem_interfaces.h"
#include "core/director_params.h"

namespace beatforge {

class ShowState;

inline constexpr double BEAT_THRESHOLD = 0.6;
inline constexpr double BEAT_DELTA_MIN = 0.05;
inline constexpr double BEAT_DECAY = 0.92;
inline constexpr double LULL_THRESHOLD = 0.15;
inline constexpr int LULL_WINDOW = 45;  // frames (1.5 s)
inline constexpr double SUPERBEAT_THRESHOLD = 0.65;
inline constexpr int SUPERBEAT_FRAMES = 4;
inline constexpr double SUPERBEAT_REARM_HYSTERESIS = 0.1;
inline constexpr int SUPERBEAT_MIN_GAP_FRAMES = 60;  // frames (2.0 s)
inline constexpr int BUILDUP_WINDOW = 3;             // seconds
inline constexpr int BUILDUP_LOOKBACK = 6;           // seconds
inline constexpr double DEFAULT_SUMMARY_INTERVAL_SECONDS = 15.0;
// The extra hue step of a clock beat that starts a bar.
inline constexpr double BAR_HUE_STEP = 0.25;
// Frames after a hit shown at once that still carry its sound (its attack at 30 Hz).
inline constexpr int HIT_FRAMES = 3;

// Log colours of the lull and superbeat lines.
inline constexpr Rgb LULL_CONFIRMED_COLOR{200, 200, 60};
inline constexpr Rgb LULL_BROKEN_COLOR{60, 220, 220};
inline constexpr Rgb SUPERBEAT_COLOR{255, 255, 255};

// What one frame step decided besides the frame fields: which bands beat.
struct FrameEvents {
  std::array<bool, NUM_BANDS> beats{false, false, false};
};

// Turns the AGC band intensities of each audio frame into the show's reactive state
// (smoothing, beats and hues, lulls, superbeats, build-ups, convergence, wash hue), writes
// it into the show state's frame, and gathers the music summary for the director.
//
// process_frame runs on the capture thread; get_director_snapshot on the engine loop. They
// share only the summary accumulators, which a small lock keeps whole.
class ReactiveEngine : public DirectorSummarySource, public ClockBeatSink {
 public:
  explicit ReactiveEngine(std::shared_ptr<ShowState> state, int framerate = FRAMERATE);

  // One frame step. The typed parameters are what the per-frame caller passes; the map
  // form reads them first (null counts as an empty map).
  FrameEvents process_frame(const Triple& bands, const DirectorParams& params);
  FrameEvents process_frame(const Triple& bands, const Json& params);

  // Beats from a locked beat clock (the DJ software's, taps) instead of the analysis's own: the
  // analysis still sets every intensity and still reports the beats it hears (FrameEvents),
  // but no longer pulses the show or fires superbeats.
  void set_clock_beats(bool on) override;
  // One beat of the clock, when the lights are to show it: every band that is not silent
  // pulses by its own intensity and steps its hue, and an armed superbeat may fire. The beat
  // fields of the show's frame are written at once.
  // On the first beat of a bar the hue takes a larger step: a bar-level change of colour.
  void clock_beat(const DirectorParams& params, bool bar_start) override;
  // A hit the clock did not show (no beat there, or its beat fell on silence and stayed dark)
  // pulses every band by the hit's level at once; its sound, when the analysis hears it in
  // the next frames, does not light the clock's next beat again.
  void heard_hit(const DirectorParams& params, double level, bool predicted) override;

  std::optional<Json> get_director_snapshot() override;

  int framerate() const { return framerate_; }

 private:
  void smooth(const Triple& bands, double release);
  void detect_beats(const DirectorParams& params, FrameEvents& events);
  void pulse(int band, double delta, const DirectorParams& params);
  bool superbeat_due(const Triple& levels, double threshold) const;
  void fire_superbeat();
  void update_lull(double combined);
  bool update_superbeat(double threshold);
  void update_buildup(double combined, bool superbeat_active);
  void accumulate(bool lulled);
  void write_frame(double combined, bool superbeat_active);

  std::shared_ptr<ShowState> state_;
  int framerate_;
  // A frame step (capture thread) and a clock beat (engine loop) one at a time.
  mutable std::mutex step_mutex_;
  bool clock_beats_ = false;
  std::size_t history_capacity_;

  Triple smoothed_{};
  Triple beat_energy_{};
  Triple beat_hue_{};
  Triple prev_smoothed_{};
  Triple since_beat_peak_{};  // each band's loudest since the clock's last beat
  bool clock_beat_lit_ = false;  // the clock's last beat pulsed a band
  int hit_frames_left_ = 0;      // frames still carrying a hit that was shown
  int lull_counter_ = 0;
  double lull_factor_ = 0.0;
  bool was_lulled_ = false;
  int superbeat_frames_ = 0;
  bool superbeat_armed_ = true;
  int superbeat_cooldown_ = 0;
  double wash_hue_ = 0.0;
  std::int64_t tick_ = 0;

  // Combined energies of the last BUILDUP_LOOKBACK seconds, a ring allocated once.
  std::vector<double> energy_history_;
  std::size_t history_head_ = 0;  // index of the oldest value once full
  std::size_t history_count_ = 0;
  double buildup_factor_ = 0.0;
  double convergence_factor_ = 0.0;

  // Director summary accumulators, read and reset whole under this lock.
  std::mutex summary_mutex_;
  std::array<int, NUM_BANDS> recent_beats_{};
  int recent_superbeats_ = 0;
  Triple band_sums_{};
  std::int64_t frames_since_summary_ = 0;
  std::int64_t lull_frames_ = 0;
  std::int64_t total_frames_ = 0;
  std::int64_t total_frames_at_summary_ = 0;
  std::int64_t summary_tick_ = 0;
  double summary_buildup_ = 0.0;
};

}  // namespace beatforge
