/*
 * Turns each frame's three band levels into smoothed energies, beats, hues, lull, superbeat and
 * build-up values and stores them in the show state's frame. process_frame runs its steps in a
 * fixed order, because later ones read what earlier ones left: smoothing, beats, lull, superbeat,
 * build-up, sums, then the frame write. When a clock leads, clock_beat and heard_hit do the
 * pulsing between frames and write the beat fields themselves, while process_frame goes on with
 * the levels and the decay. step_mutex_ keeps these calls apart, and summary_mutex_ guards the
 * counters that get_director_snapshot takes and resets.
 */
#include "reactive/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/state.h"

namespace beatforge {
namespace {

double hue_offset(const DirectorParams& p, int band) {
  switch (band) {
    case 0:
      return p.hue_offset_bass;
    case 1:
      return p.hue_offset_mids;
    default:
      return p.hue_offset_highs;
  }
}

// The director's summary interval in seconds: its `interval` entry when that is a positive
// number, else the standard interval.
double summary_interval(const Json& params) {
  if (params.is_object()) {
    auto it = params.find("interval");
    if (it != params.end() && it->is_number()) {
      const double v = it->get<double>();
      if (std::isfinite(v) && v > 0.0) return v;
    }
  }
  return DEFAULT_SUMMARY_INTERVAL_SECONDS;
}

}  // namespace

// The capacity serves as a modulus later, so a frame rate of zero or less falls back to FRAMERATE.
// At 30 frames a second the ring holds 180 values. framerate_ must stay declared before
// history_capacity_, and that before energy_history_, since members initialise in declaration
// order.
ReactiveEngine::ReactiveEngine(std::shared_ptr<ShowState> state, int framerate)
    : state_(std::move(state)),
      framerate_(framerate > 0 ? framerate : FRAMERATE),
      history_capacity_(static_cast<std::size_t>(framerate_) * BUILDUP_LOOKBACK),
      energy_history_(history_capacity_, 0.0) {}

FrameEvents ReactiveEngine::process_frame(const Triple& bands, const Json& params) {
  return process_frame(bands, read_director_params(params));
}

FrameEvents ReactiveEngine::process_frame(const Triple& bands, const DirectorParams& params) {
  std::lock_guard<std::mutex> lock(step_mutex_);
  FrameEvents events;
  ++tick_;
  smooth(bands, params.release_speed);
  detect_beats(params, events);
  const double combined = smoothed_[0] + smoothed_[1] + smoothed_[2];
  update_lull(combined);
  const bool superbeat_active = update_superbeat(params.superbeat_threshold);
  update_buildup(combined, superbeat_active);
  wash_hue_ = mod1(wash_hue_ + params.par_wash_speed);
  accumulate(lull_factor_ >= 1.0);
  write_frame(combined, superbeat_active);
  return events;
}

void ReactiveEngine::smooth(const Triple& bands, double release) {
  for (int i = 0; i < NUM_BANDS; ++i) {
    // A non-finite input would stick in the smoothing for ever; it counts as silence.
    const double x = std::isfinite(bands[i]) ? bands[i] : 0.0;
    double& s = smoothed_[i];
    // Rising levels use the fixed attack weight, falling ones the caller's release, where a larger
    // value decays more slowly: with release 0.9, a drop from 1.0 to silence gives 0.9, then 0.81.
    if (x > s) {
      s = ATTACK_SMOOTHING * s + (1.0 - ATTACK_SMOOTHING) * x;
    } else {
      s = release * s + (1.0 - release) * x;
    }
    if (s < SILENCE_GATE) s = 0.0;
    // While a shown hit is still sounding, its level is kept out of the peaks. The count drops
    // after the loop, so every band skips the same frames.
    if (hit_frames_left_ == 0) since_beat_peak_[i] = std::max(since_beat_peak_[i], s);
  }
  if (hit_frames_left_ > 0) --hit_frames_left_;
}

void ReactiveEngine::detect_beats(const DirectorParams& params, FrameEvents& events) {
  for (int i = 0; i < NUM_BANDS; ++i) {
    const double s = smoothed_[i];
    // A beat needs both a rise since the last frame and a loud level: 0.50 to 0.70 counts, and its
    // d of 0.20 adds up to 0.6 energy; 0.70 to 0.72 is loud but almost steady and does not.
    const double d = s - prev_smoothed_[i];
    const bool heard = d > BEAT_DELTA_MIN && s > BEAT_THRESHOLD;
    events.beats[i] = heard;
    // With a clock leading, the energy only decays here: a pulse of 1.0 is down to about 0.51
    // after 8 frames.
    if (heard && !clock_beats_) {
      beat_energy_[i] = std::min(1.0, beat_energy_[i] + 3.0 * d);
      pulse(i, d, params);
    } else {
      beat_energy_[i] *= BEAT_DECAY;
    }
    prev_smoothed_[i] = s;
  }
}

void ReactiveEngine::pulse(int band, double delta, const DirectorParams& params) {
  // With delta 0.1 the hue moves by 0.12 plus the band's offset; clock beats and hits pass 0.0 and
  // move it by 0.08 plus the offset.
  beat_hue_[band] = mod1(beat_hue_[band] + 0.08 + 0.4 * delta + hue_offset(params, band));
  {
    // Held just for the count and released before log_event, so the two locks are not nested here.
    std::lock_guard<std::mutex> lock(summary_mutex_);
    ++recent_beats_[band];
  }
  state_->log_event(fmt::format("\u25cf BEAT {} \u2192 hue:{:.2f} intensity:{:.2f}", BAND_NAMES[band],
                                beat_hue_[band], smoothed_[band]),
                    BAND_COLORS[band]);
}

void ReactiveEngine::set_clock_beats(bool on) {
  std::lock_guard<std::mutex> lock(step_mutex_);
  if (on && !clock_beats_) since_beat_peak_ = smoothed_;  // nothing from before the clock led
  clock_beats_ = on;
}

void ReactiveEngine::clock_beat(const DirectorParams& params, bool bar_start) {
  std::lock_guard<std::mutex> lock(step_mutex_);
  // A predicted beat comes before the analysis has heard its kick, when a percussive band has
  // often fallen quiet since the last one: the beat pulses by how loud each band got since the
  // clock's last beat, and a superbeat fires when all of them got that loud.
  Triple level{};
  // For a kick that peaked at 0.8 and has fallen to 0.1 by now, the level is 0.8.
  for (int i = 0; i < NUM_BANDS; ++i) level[i] = std::max(smoothed_[i], since_beat_peak_[i]);
  since_beat_peak_ = smoothed_;
  clock_beat_lit_ = false;
  for (int i = 0; i < NUM_BANDS; ++i) {
    const double s = level[i];
    if (s < SILENCE_GATE) continue;  // a band silent since the last beat stays dark on this one
    // Taking the larger value lets a beat raise the energy but not dim what an earlier pulse left.
    beat_energy_[i] = std::max(beat_energy_[i], std::min(1.0, s));
    if (bar_start) beat_hue_[i] = mod1(beat_hue_[i] + BAR_HUE_STEP);
    pulse(i, 0.0, params);
    clock_beat_lit_ = true;
  }
  if (superbeat_due(level, params.superbeat_threshold)) {
    fire_superbeat();
    // This beat's own pass shows the first of its frames.
    superbeat_frames_ = SUPERBEAT_FRAMES - 1;
  }
  // Published here because the next frame step may be almost a frame away; step_mutex_ is still
  // held, so no write_frame falls in between.
  FrameState& f = state_->frame;
  f.beat_energy.store(beat_energy_);
  f.beat_hue.store(beat_hue_);
  if (superbeat_frames_ > 0) {
    f.superbeat_frames.store(superbeat_frames_, std::memory_order_relaxed);
    f.superbeat_active.store(true, std::memory_order_relaxed);
  }
}

void ReactiveEngine::heard_hit(const DirectorParams& params, double level, bool predicted) {
  std::lock_guard<std::mutex> lock(step_mutex_);
  if (!clock_beats_ || (predicted && clock_beat_lit_)) return;  // its beat showed it on time
  const double strength = std::clamp(level, 0.0, 1.0);
  if (strength < SILENCE_GATE) return;
  for (int i = 0; i < NUM_BANDS; ++i) {
    beat_energy_[i] = std::max(beat_energy_[i], strength);
    pulse(i, 0.0, params);
  }
  // Shown: the clock's next beat pulses by what sounds after it, not by this hit again.
  since_beat_peak_ = smoothed_;
  hit_frames_left_ = HIT_FRAMES;
  clock_beat_lit_ = true;
  FrameState& f = state_->frame;
  f.beat_energy.store(beat_energy_);
  f.beat_hue.store(beat_hue_);
}

void ReactiveEngine::update_lull(double combined) {
  // One frame at or above LULL_THRESHOLD drops the count to 0. Otherwise it climbs to LULL_WINDOW
  // and stays there, so the factor runs from 0 to 1: 9 quiet frames give 9/45 = 0.2.
  lull_counter_ = combined < LULL_THRESHOLD ? std::min(lull_counter_ + 1, LULL_WINDOW) : 0;
  lull_factor_ = static_cast<double>(lull_counter_) / LULL_WINDOW;
  const bool lulled = lull_counter_ >= LULL_WINDOW;
  if (lulled && !was_lulled_) {
    state_->log_event("\u25c7 LULL confirmed \u2014 movement frozen, swaying mode", LULL_CONFIRMED_COLOR);
  } else if (!lulled && was_lulled_) {
    state_->log_event("\u25c6 LULL broken \u2014 full energy restored!", LULL_BROKEN_COLOR);
  }
  was_lulled_ = lulled;
}

bool ReactiveEngine::superbeat_due(const Triple& levels, double threshold) const {
  bool all_above = true;
  for (double s : levels) all_above = all_above && s > threshold;
  return all_above && superbeat_armed_ && superbeat_cooldown_ == 0;
}

void ReactiveEngine::fire_superbeat() {
  state_->log_event("\u26a1 SUPERBEAT \u2014 FULL WHITE FLASH \u26a1", SUPERBEAT_COLOR);
  {
    std::lock_guard<std::mutex> lock(summary_mutex_);
    ++recent_superbeats_;
  }
  // The next flash needs the cooldown to run out and, in some frame, every band below the re-arm
  // level.
  superbeat_frames_ = SUPERBEAT_FRAMES;
  superbeat_armed_ = false;
  superbeat_cooldown_ = SUPERBEAT_MIN_GAP_FRAMES;
}

bool ReactiveEngine::update_superbeat(double threshold) {
  bool all_below = true;
  // With a threshold of 0.65 all bands must be below 0.55 in the same frame to re-arm, so levels
  // wobbling around the threshold do not flash again.
  for (double s : smoothed_) all_below = all_below && s < threshold - SUPERBEAT_REARM_HYSTERESIS;
  if (superbeat_cooldown_ > 0) --superbeat_cooldown_;
  if (all_below) superbeat_armed_ = true;
  // With clock beats a superbeat fires on a beat of the clock (clock_beat).
  if (!clock_beats_ && superbeat_due(smoothed_, threshold)) fire_superbeat();
  // The count drops as the frame is reported active, so a count of 4 gives four active frames, the
  // last one with the stored count already at 0.
  if (superbeat_frames_ > 0) {
    --superbeat_frames_;
    return true;
  }
  return false;
}

void ReactiveEngine::update_buildup(double combined, bool superbeat_active) {
  if (history_count_ < history_capacity_) {
    energy_history_[(history_head_ + history_count_) % history_capacity_] = combined;
    ++history_count_;
  } else {
    energy_history_[history_head_] = combined;
    history_head_ = (history_head_ + 1) % history_capacity_;
  }
  // Both factors keep their starting 0.0 until a whole lookback has been heard.
  if (history_count_ < history_capacity_) return;

  const std::size_t recent_len = static_cast<std::size_t>(framerate_) * BUILDUP_WINDOW;
  const std::size_t older_len = history_capacity_ - recent_len;
  double older_sum = 0.0;
  double recent_sum = 0.0;
  for (std::size_t k = 0; k < history_capacity_; ++k) {
    const double v = energy_history_[(history_head_ + k) % history_capacity_];
    (k < older_len ? older_sum : recent_sum) += v;
  }
  const double older = older_sum / static_cast<double>(older_len);
  const double recent = recent_sum / static_cast<double>(recent_len);
  // A recent average of 0.75 after an older one of 0.5 is above 1.2 * 0.5 = 0.6 and gives 0.5, so
  // convergence becomes 0.35. The 0.01 prevents a division by zero after a silent older half.
  buildup_factor_ = recent > 1.2 * older ? std::min(1.0, recent / std::max(older, 0.01) - 1.0) : 0.0;
  convergence_factor_ = superbeat_active ? 0.0 : 0.7 * buildup_factor_;
}

void ReactiveEngine::accumulate(bool lulled) {
  std::lock_guard<std::mutex> lock(summary_mutex_);
  for (int i = 0; i < NUM_BANDS; ++i) band_sums_[i] += smoothed_[i];
  ++frames_since_summary_;
  ++total_frames_;
  if (lulled) ++lull_frames_;
  // Copies for get_director_snapshot, which holds summary_mutex_ but not step_mutex_ and so must
  // not read tick_ or buildup_factor_ directly.
  summary_tick_ = tick_;
  summary_buildup_ = buildup_factor_;
}

void ReactiveEngine::write_frame(double combined, bool superbeat_active) {
  FrameState& f = state_->frame;
  f.tick.store(tick_, std::memory_order_relaxed);
  f.smoothed.store(smoothed_);
  f.beat_energy.store(beat_energy_);
  f.beat_hue.store(beat_hue_);
  f.prev_bands.store(prev_smoothed_);
  f.lull_factor.store(lull_factor_, std::memory_order_relaxed);
  f.lull_counter.store(lull_counter_, std::memory_order_relaxed);
  f.superbeat_active.store(superbeat_active, std::memory_order_relaxed);
  f.superbeat_frames.store(superbeat_frames_, std::memory_order_relaxed);
  f.convergence_factor.store(convergence_factor_, std::memory_order_relaxed);
  f.buildup_factor.store(buildup_factor_, std::memory_order_relaxed);
  f.par_hue.store(wash_hue_, std::memory_order_relaxed);
  // Stored last with release order: a reader that loads this value with acquire order also sees
  // the fields stored above it.
  f.combined_energy.store(combined, std::memory_order_release);
}

std::optional<Json> ReactiveEngine::get_director_snapshot() {
  // Read before taking the summary lock: the show state's lock comes after it in the order,
  // and nothing needs both at once here.
  const Json params = state_->get_director_params();
  const double frames_per_interval = framerate_ * summary_interval(params);

  std::array<int, NUM_BANDS> beats{};
  int superbeats = 0;
  Triple sums{};
  std::int64_t frames = 0;
  std::int64_t lull_frames = 0;
  std::int64_t tick = 0;
  double buildup = 0.0;
  {
    std::lock_guard<std::mutex> lock(summary_mutex_);
    // The interval is counted in processed frames, not clock time: 15 seconds at 30 frames a
    // second need 450. Below that nothing is reset, so the sums go on growing for a later call.
    if (static_cast<double>(total_frames_ - total_frames_at_summary_) < frames_per_interval) return std::nullopt;
    beats = std::exchange(recent_beats_, {});
    superbeats = std::exchange(recent_superbeats_, 0);
    sums = std::exchange(band_sums_, {});
    frames = std::exchange(frames_since_summary_, 0);
    lull_frames = std::exchange(lull_frames_, 0);
    total_frames_at_summary_ = total_frames_;
    tick = summary_tick_;
    buildup = summary_buildup_;
  }

  const double n = static_cast<double>(std::max<std::int64_t>(1, frames));
  Json summary = Json::object();
  // Integer division: tick 100 at 30 frames a second gives 3 whole seconds.
  summary["show_time_seconds"] = tick / framerate_;
  summary["avg_bass"] = sums[0] / n;
  summary["avg_mids"] = sums[1] / n;
  summary["avg_highs"] = sums[2] / n;
  summary["recent_beats"] = Json::array({beats[0], beats[1], beats[2]});
  summary["recent_superbeats"] = superbeats;
  summary["lull_pct"] = static_cast<double>(lull_frames) / n * 100.0;
  summary["buildup_factor"] = buildup;
  summary["current_params"] = params.is_object() ? params : Json::object();
  return summary;
}

}  // namespace beatforge
