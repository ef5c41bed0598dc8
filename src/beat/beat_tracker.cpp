#include "beat/beat_tracker.h"

#include <algorithm>
#include <cmath>

namespace beatforge {
namespace {

constexpr double MIN_BPM = 80.0;
constexpr double MAX_BPM = 180.0;
constexpr double WARM_UP_SECONDS = 1.0;     // of sound before the first tempo guess
constexpr double SILENCE_SECONDS = 1.5;     // without onsets: the music has stopped
constexpr double SILENT_ONSET = 1e-3;
constexpr double MEAN_SECONDS = 1.0;        // the envelope's running mean, taken off it
constexpr int ESTIMATE_EVERY = 8;           // hops between tempo guesses
constexpr double MIN_TEMPO_CONFIDENCE = 0.15;
constexpr int STEADY_ESTIMATES = 3;
constexpr int LOCK_STEADY_ESTIMATES = 12;   // about a second of guesses agreeing
constexpr double MIN_COMB_CONTRAST = 0.2;
constexpr int COMB_BEATS = 4;
constexpr double COMB_FADE = 0.8;
constexpr double COMB_CLEAR = 0.78;         // contrast of a comb whose pulse is clear
constexpr double COMB_NEAR_TOP = 0.9;       // of the comb's best: a phase as good as it
constexpr double SEARCH = 0.2;              // of a period: where a beat is looked for around its prediction
constexpr double SPREAD = 0.1;              // of a period: the width of the preference for the prediction
constexpr double ON_TIME = 0.1;             // of a period: a beat heard this close is on the grid
constexpr double SALIENT = 0.35;            // of the beats' usual strength: a beat that is heard
constexpr double STANDS_OUT = 3.0;          // standard deviations of the envelope, for the same
constexpr double LEVEL_SECONDS = 3.0;
constexpr double PHASE_GAIN = 0.5;          // of the error, into the next beat's place
constexpr double PERIOD_GAIN = 0.15;        // of the error, into the period
constexpr int LOCK_HITS = 3;              // beats on time among the last LOCK_WINDOW
constexpr int LOCK_WINDOW = 5;
constexpr int RELOCK_HITS = 2;
constexpr int HOLD_MISSES = 2;
constexpr int HOLD_MISSES_ANYWAY = 3;       // in a row: holding, however well the beats before were heard
constexpr std::int64_t HOLD_BEATS = 32;     // eight bars of 4/4
constexpr int OFF_PHASE_BEATS = 4;
constexpr double OFF_TEMPO = 0.05;          // a tempo guess this far from the grid's, kept up...
constexpr double OFF_TEMPO_SECONDS = 3.0;   // ...this long, and scoring clearly better, replaces it
constexpr double BETTER_TEMPO = 1.2;
constexpr std::int64_t BAR_BEATS_NEEDED = 16;
constexpr double BAR_FADE = 0.75;
constexpr double BAR_CONFIDENT = 0.35;
constexpr double KICK_GAP_SECONDS = 0.15;
constexpr double HIT_GAP_SECONDS = 0.1;
constexpr double HIT_STRENGTH = 0.5;        // of the beats' usual strength: an onset that is a hit
constexpr double PREDICTED_SECONDS = 0.07;  // a hit this close to a grid beat is that beat

double ema_weight(double hop_s, double seconds) { return 1.0 - std::exp(-hop_s / seconds); }

// Where a parabola through three samples peaks, relative to the middle one, in [-0.5, 0.5].
double vertex(double before, double at, double after) {
  const double curvature = before - 2.0 * at + after;
  if (curvature >= 0.0) return 0.0;
  return std::clamp(0.5 * (before - after) / curvature, -0.5, 0.5);
}

// `x` taken into [-period/2, period/2).
double wrap(double x, double period) {
  double r = std::fmod(x + 0.5 * period, period);
  if (r < 0.0) r += period;
  return r - 0.5 * period;
}

}  // namespace

std::string_view tracker_state_name(TrackerState state) {
  switch (state) {
    case TrackerState::searching:
      return "searching";
    case TrackerState::locked:
      return "locked";
    case TrackerState::holding:
      return "holding";
    case TrackerState::lost:
      return "lost";
  }
  return "searching";
}

BeatTracker::BeatTracker(int sample_rate)
    : envelope_(sample_rate),
      tempo_(envelope_.hop_seconds(), TempoEstimator::Settings{MIN_BPM, MAX_BPM}),
      hop_s_(envelope_.hop_seconds()) {}

std::optional<TrackedBeat> BeatTracker::push(const float* samples, std::size_t n) {
  std::optional<TrackedBeat> fired;
  envelope_.push(samples, n, [&](const OnsetSample& onset) {
    on_hop(onset);
    fire_if_reached(static_cast<double>(hop_ + 1) * hop_s_, fired);
    publish();
  });
  // Also when the block ends part-way into a hop: a beat is handed out with the block that
  // holds it, however the capture cuts the stream.
  samples_ += static_cast<std::int64_t>(n);
  fire_if_reached(static_cast<double>(samples_) / envelope_.sample_rate(), fired);
  return fired;
}

void BeatTracker::fire_if_reached(double now, std::optional<TrackedBeat>& fired) {
  // The stream has reached the grid's next beat: it is handed out as predicted.
  if (!grid_ || now < next_ || next_ - fired_ <= 0.5 * period_) return;
  fired_ = next_;
  TrackedBeat beat;
  beat.time = next_;
  beat.locked = status_.state == TrackerState::locked;
  if (downbeat_ >= 0 && bar_confidence_ >= BAR_CONFIDENT) {
    beat.bar_beat = static_cast<int>(((index_ - downbeat_) % 4 + 4) % 4) + 1;
  }
  remember(status_.grid_beats, status_.grid_count, beat.time);
  status_.bar_beat = beat.bar_beat;
  fired = beat;
}

double BeatTracker::hop_time(double hop) const { return (hop + 1.0) * hop_s_ - envelope_.delay_seconds(); }

double BeatTracker::to_hops(double time) const { return (time + envelope_.delay_seconds()) / hop_s_ - 1.0; }

void BeatTracker::on_hop(const OnsetSample& onset) {
  ++hop_;
  const double raw = onset.strength;
  onset_mean_ += ema_weight(hop_s_, MEAN_SECONDS) * (raw - onset_mean_);
  const double detrended = std::max(0.0, raw - onset_mean_);
  const double deviation = raw - onset_mean_;
  onset_variance_ += ema_weight(hop_s_, LEVEL_SECONDS) * (deviation * deviation - onset_variance_);
  onset_.at(hop_) = detrended;
  low_.at(hop_) = onset.low;
  mid_.at(hop_) = onset.mid;
  snare_.at(hop_) = onset.snare;

  quiet_hops_ = raw < SILENT_ONSET ? quiet_hops_ + 1 : 0;
  if (static_cast<double>(quiet_hops_) * hop_s_ >= SILENCE_SECONDS) {
    if (heard_hops_ > 0) {
      // The music stopped: whatever comes next starts afresh.
      drop_grid(status_.state == TrackerState::searching ? TrackerState::searching : TrackerState::lost);
      tempo_.reset();
      estimate_ = {};
      steady_estimates_ = 0;
      heard_hops_ = 0;
    }
    return;
  }
  ++heard_hops_;
  tempo_.push(detrended);
  note_hit(detrended);
  note_kick(onset);
  if (static_cast<double>(heard_hops_) * hop_s_ < WARM_UP_SECONDS) return;
  if (hop_ % ESTIMATE_EVERY == 0) {
    const TempoEstimator::Estimate fresh = tempo_.estimate();
    const bool same = fresh.period > 0.0 && estimate_.period > 0.0 && std::abs(fresh.period / estimate_.period - 1.0) < 0.03;
    steady_estimates_ = same ? steady_estimates_ + 1 : 0;
    estimate_ = fresh;
  }

  if (!grid_) {
    // A first guess from little music wanders between related tempos: wait until it settles.
    if (estimate_.period > 0.0 && estimate_.confidence >= MIN_TEMPO_CONFIDENCE && steady_estimates_ >= STEADY_ESTIMATES) {
      acquire(estimate_.period);
    }
    return;
  }
  // A beat is judged once the envelope has shown its whole search window.
  if (hop_time(static_cast<double>(hop_)) >= next_ + SEARCH * period_) evaluate_beat();
}

double BeatTracker::onset_at(double hop) const {
  const auto i = static_cast<std::int64_t>(std::floor(hop));
  const double f = hop - static_cast<double>(i);
  return (1.0 - f) * onset_.get(i) + f * onset_.get(i + 1);
}

double BeatTracker::comb_at(double since, double period) const {
  double s = 0.0, weight = 1.0;
  for (int k = 0; k < COMB_BEATS; ++k) {
    s += weight * onset_at(static_cast<double>(hop_) - since - k * period);
    weight *= COMB_FADE;
  }
  return s;
}

BeatTracker::Comb BeatTracker::comb_phase(double period) const {
  Comb best;
  double total = 0.0;
  int count = 0;
  for (double since = 0.0; since < period; since += 0.5) {
    const double s = comb_at(since, period);
    total += s;
    ++count;
    if (s > best.top) {
      best.top = s;
      best.since = since;
    }
  }
  if (count > 0) best.mean = total / count;
  if (best.top > 0.0) best.contrast = (best.top - best.mean) / best.top;
  return best;
}

void BeatTracker::acquire(double period_hops) {
  const Comb comb = comb_phase(period_hops);
  if (comb.contrast < MIN_COMB_CONTRAST) return;
  if (status_.state == TrackerState::locked || status_.state == TrackerState::holding) {
    status_.state = TrackerState::searching;
  }
  grid_ = true;
  period_ = period_hops * hop_s_;
  next_ = hop_time(static_cast<double>(hop_) - comb.since) + period_;
  index_ = 0;
  fired_ = next_ - period_;  // that beat is past: not handed out late
  hits_in_row_ = 0;
  misses_in_row_ = 0;
  recent_hits_.fill(false);
  recent_off_.fill(false);
  evaluated_ = 0;
  off_phase_ = 0;
  off_tempo_since_ = -1.0;
  error_rms_ = 0.0;
  holding_beats_ = 0;
  double peak = 0.0;
  for (std::int64_t h = hop_ - static_cast<std::int64_t>(period_hops); h <= hop_; ++h) peak = std::max(peak, onset_.get(h));
  peak_mean_ = peak;
  bar_low_.fill(0.0);
  bar_mid_.fill(0.0);
  bar_snare_.fill(0.0);
  bar_beats_seen_ = 0;
  downbeat_ = -1;
  bar_confidence_ = 0.0;
}

void BeatTracker::evaluate_beat() {
  const double period_hops = period_ / hop_s_;
  const double centre = to_hops(next_);
  const double reach = SEARCH * period_hops;
  const double spread = SPREAD * period_hops;
  std::int64_t best_hop = -1;
  double best_score = 0.0;
  for (auto h = static_cast<std::int64_t>(std::ceil(centre - reach)); h <= static_cast<std::int64_t>(std::floor(centre + reach)); ++h) {
    const double d = (static_cast<double>(h) - centre) / spread;
    const double score = onset_.get(h) * (0.5 + 0.5 * std::exp(-0.5 * d * d));
    if (score > best_score) {
      best_score = score;
      best_hop = h;
    }
  }
  const double peak = best_hop >= 0 ? onset_.get(best_hop) : 0.0;
  // Heard: strong beside the beats before it, and standing well out of the envelope's usual
  // level (noise always has a largest value somewhere near the prediction).
  const bool heard = peak > 0.0 && peak >= SALIENT * peak_mean_ && peak >= STANDS_OUT * std::sqrt(onset_variance_);
  double error = 0.0;
  double beat_at = next_;
  if (heard) {
    const double shift = vertex(onset_.get(best_hop - 1), peak, onset_.get(best_hop + 1));
    beat_at = hop_time(static_cast<double>(best_hop) + shift);
    error = beat_at - next_;
    peak_mean_ += 0.2 * (peak - peak_mean_);
    error_rms_ = std::sqrt(error_rms_ * error_rms_ + 0.25 * (error * error - error_rms_ * error_rms_));
  }
  bool on_time = heard && std::abs(error) <= ON_TIME * period_;

  // Soft music rarely has one onset that stands out, but a comb over the last beats still
  // shows the pulse clearly: where it peaks near the prediction is the beat's evidence then.
  const Comb global = comb_phase(period_hops);
  if (!heard && global.contrast >= COMB_CLEAR) {
    const double expected = static_cast<double>(hop_) - centre;  // hops since the predicted beat
    double best_since = expected, best = 0.0;
    for (double since = expected - reach; since <= expected + reach; since += 0.5) {
      const double s = comb_at(since, period_hops);
      if (s > best) {
        best = s;
        best_since = since;
      }
    }
    if (best >= COMB_NEAR_TOP * global.top && std::abs(best_since - expected) <= ON_TIME * period_hops) {
      const double shift = vertex(comb_at(best_since - 0.5, period_hops), best, comb_at(best_since + 0.5, period_hops));
      const double comb_error = (expected - (best_since + 0.5 * shift)) * hop_s_;
      on_time = true;
      // The comb's offset is an average over beats already corrected for: half the weight.
      error = 0.5 * comb_error;
      beat_at = next_ + comb_error;
    }
  }
  const bool corrected = heard || on_time;

  // Bar positions from what sounds at this beat.
  {
    const double at = to_hops(beat_at);
    const double near = 0.1 * period_hops;
    double low = 0.0, mid = 0.0, snare = 0.0;
    for (auto h = static_cast<std::int64_t>(std::ceil(at - near)); h <= static_cast<std::int64_t>(std::floor(at + near)); ++h) {
      low = std::max(low, low_.get(h));
      mid = std::max(mid, mid_.get(h));
      snare = std::max(snare, snare_.get(h));
    }
    update_bar(low, mid, snare);
  }

  // The phase-locked loop: the period and the next beat lean toward what was heard.
  const double min_period = 60.0 / MAX_BPM * 0.95, max_period = 60.0 / MIN_BPM * 1.05;
  if (corrected) period_ = std::clamp(period_ + PERIOD_GAIN * error, min_period, max_period);
  next_ += period_ + (corrected ? PHASE_GAIN * error : 0.0);
  ++index_;

  recent_hits_[static_cast<std::size_t>(evaluated_) % recent_hits_.size()] = on_time;
  recent_off_[static_cast<std::size_t>(evaluated_) % recent_off_.size()] = heard && !on_time;
  ++evaluated_;
  if (on_time) {
    ++hits_in_row_;
    misses_in_row_ = 0;
  } else {
    hits_in_row_ = 0;
    ++misses_in_row_;
  }
  const double hit_ratio = recent_hit_ratio();

  switch (status_.state) {
    case TrackerState::searching:
    case TrackerState::lost:
      // Heard on time on most of the last beats, the last one among them: a pattern with a
      // beat left out (a half-time kick, a break) locks as well as four on the floor.
      if (on_time && recent_on_time(LOCK_WINDOW) >= LOCK_HITS && !off_grid_recently(LOCK_WINDOW) &&
          tempo_agrees()) {
        status_.state = TrackerState::locked;
      } else if (misses_in_row_ >= 4) {
        drop_grid(status_.state);
        return;
      }
      break;
    case TrackerState::locked:
      // The beats before a fresh lock count for little once the grid stops being heard: a
      // figure that pulsed at another tempo in an intro lets go as the kick comes in.
      if ((misses_in_row_ >= HOLD_MISSES && hit_ratio < 0.5) || misses_in_row_ >= HOLD_MISSES_ANYWAY) {
        status_.state = TrackerState::holding;
        holding_beats_ = 0;
      }
      break;
    case TrackerState::holding:
      if (hits_in_row_ >= RELOCK_HITS) {
        status_.state = TrackerState::locked;
      } else if (++holding_beats_ > HOLD_BEATS) {
        drop_grid(TrackerState::lost);
        return;
      }
      break;
  }

  // Is the grid still the music's? A comb over the last beats that keeps finding another
  // phase, or a tempo that keeps scoring clearly better, takes over.
  if (status_.state != TrackerState::holding) {
    const double since_grid = static_cast<double>(hop_) - to_hops(next_ - period_);
    const double off = wrap(global.since - since_grid, period_hops);
    off_phase_ = global.contrast >= MIN_COMB_CONTRAST && std::abs(off) > 0.25 * period_hops ? off_phase_ + 1 : 0;
    if (off_phase_ >= OFF_PHASE_BEATS) {
      acquire(period_hops);
      return;
    }
  }
  const double now = hop_time(static_cast<double>(hop_));
  if (estimate_.period > 0.0 && std::abs(estimate_.period * hop_s_ / period_ - 1.0) > OFF_TEMPO &&
      tempo_.score(estimate_.period) > BETTER_TEMPO * tempo_.score(period_hops)) {
    if (off_tempo_since_ < 0.0) off_tempo_since_ = now;
    // Before a lock there is less to lose: a better tempo takes over sooner.
    const double patience = status_.state == TrackerState::locked ? OFF_TEMPO_SECONDS : 0.5 * OFF_TEMPO_SECONDS;
    if (now - off_tempo_since_ >= patience) acquire(estimate_.period);
  } else {
    off_tempo_since_ = -1.0;
  }
}

bool BeatTracker::tempo_agrees() const {
  // A guess that has not held for a while may be a related tempo (4:3, 3:2) on its way to the
  // right one: no lock on it yet.
  return estimate_.period > 0.0 && std::abs(estimate_.period * hop_s_ / period_ - 1.0) <= OFF_TEMPO &&
         steady_estimates_ >= LOCK_STEADY_ESTIMATES;
}

int BeatTracker::recent_on_time(int beats) const {
  int count = 0;
  for (std::int64_t i = std::max<std::int64_t>(0, evaluated_ - beats); i < evaluated_; ++i) {
    count += recent_hits_[static_cast<std::size_t>(i) % recent_hits_.size()] ? 1 : 0;
  }
  return count;
}

double BeatTracker::recent_hit_ratio() const {
  const auto window = static_cast<int>(std::min<std::int64_t>(evaluated_, static_cast<std::int64_t>(recent_hits_.size())));
  return window > 0 ? static_cast<double>(recent_on_time(window)) / window : 0.0;
}

bool BeatTracker::off_grid_recently(int beats) const {
  for (std::int64_t i = std::max<std::int64_t>(0, evaluated_ - beats); i < evaluated_; ++i) {
    if (recent_off_[static_cast<std::size_t>(i) % recent_off_.size()]) return true;
  }
  return false;
}

void BeatTracker::update_bar(double low, double mid, double snare) {
  const auto j = static_cast<std::size_t>(((index_ % 4) + 4) % 4);
  bar_low_[j] = BAR_FADE * bar_low_[j] + (1.0 - BAR_FADE) * low;
  bar_mid_[j] = BAR_FADE * bar_mid_[j] + (1.0 - BAR_FADE) * mid;
  bar_snare_[j] = BAR_FADE * bar_snare_[j] + (1.0 - BAR_FADE) * snare;
  if (++bar_beats_seen_ < BAR_BEATS_NEEDED) return;
  auto normalised = [](const std::array<double, 4>& x) {
    const double mean = (x[0] + x[1] + x[2] + x[3]) / 4.0;
    std::array<double, 4> out{};
    if (mean <= 0.0) return out;
    for (std::size_t i = 0; i < 4; ++i) out[i] = x[i] / mean - 1.0;
    return out;
  };
  const auto nl = normalised(bar_low_), nm = normalised(bar_mid_), ns = normalised(bar_snare_);
  std::array<double, 4> score{};
  for (std::size_t d = 0; d < 4; ++d) {
    // The bar's first beat: where chords change and the bass lands; the snare on 2 and 4.
    score[d] = nm[d] + 0.5 * nl[d] + 0.5 * (ns[(d + 1) % 4] + ns[(d + 3) % 4] - ns[d] - ns[(d + 2) % 4]);
  }
  std::size_t best = 0;
  for (std::size_t d = 1; d < 4; ++d) {
    if (score[d] > score[best]) best = d;
  }
  double second = -1e9;
  for (std::size_t d = 0; d < 4; ++d) {
    if (d != best) second = std::max(second, score[d]);
  }
  downbeat_ = static_cast<int>(best);
  bar_confidence_ = std::clamp(score[best] - second, 0.0, 1.0);
}

void BeatTracker::note_kick(const OnsetSample& onset) {
  low_mean_ += ema_weight(hop_s_, MEAN_SECONDS) * (onset.low - low_mean_);
  const double before = low_.get(hop_ - 2), peak = low_.get(hop_ - 1), after = onset.low;
  if (!(peak > before && peak >= after && peak > 2.0 * low_mean_ && peak > 0.3 * kick_peak_mean_)) return;
  // A kick hits every band at once; a bass note moves the low end alone.
  const double broad = std::max(onset_.get(hop_ - 1), onset_.get(hop_));
  if (broad < STANDS_OUT * std::sqrt(onset_variance_)) return;
  const double at = hop_time(static_cast<double>(hop_ - 1) + vertex(before, peak, after));
  if (last_kick_ >= 0.0 && at - last_kick_ < KICK_GAP_SECONDS) return;
  kick_peak_mean_ += 0.2 * (peak - kick_peak_mean_);
  last_kick_ = at;
  remember(status_.kicks, status_.kick_count, at);
}

void BeatTracker::note_hit(double detrended) {
  // Told on the first hop above the threshold, not at the peak a hop later: the show may light
  // it at once.
  const bool above = detrended > 0.0 && detrended >= STANDS_OUT * std::sqrt(onset_variance_) &&
                     detrended >= HIT_STRENGTH * peak_mean_;
  const bool rising = above && !above_hit_;
  above_hit_ = above;
  if (!rising) return;
  const double at = hop_time(static_cast<double>(hop_) - 0.5);
  if (last_hit_ >= 0.0 && at - last_hit_ < HIT_GAP_SECONDS) return;
  last_hit_ = at;
  ++status_.hits;
  status_.last_hit = at;
  status_.last_hit_predicted = grid_ && std::abs(wrap(at - next_, period_)) <= PREDICTED_SECONDS;
  status_.last_hit_level = peak_mean_ > 0.0 ? std::min(1.0, detrended / peak_mean_) : 1.0;
}

void BeatTracker::drop_grid(TrackerState next) {
  grid_ = false;
  period_ = 0.0;
  status_.state = next;
  status_.bar_beat = 0;
  downbeat_ = -1;
  bar_confidence_ = 0.0;
}

void BeatTracker::remember(std::array<double, TRACKER_HISTORY>& list, std::size_t& count, double value) {
  if (count < list.size()) {
    list[count++] = value;
    return;
  }
  std::rotate(list.begin(), list.begin() + 1, list.end());
  list.back() = value;
}

void BeatTracker::publish() {
  const double now = static_cast<double>(hop_ + 1) * hop_s_;
  status_.time = now;
  if (!grid_) {
    status_.bpm = 0.0;
    status_.period = 0.0;
    status_.next_beat = 0.0;
    status_.confidence = 0.0;
    status_.bar_confidence = 0.0;
    return;
  }
  status_.bpm = 60.0 / period_;
  status_.period = period_;
  double next = next_;
  while (next <= now) next += period_;
  status_.next_beat = next;
  const auto window = std::min<std::int64_t>(evaluated_, static_cast<std::int64_t>(recent_hits_.size()));
  const double steadiness = std::clamp(1.0 - error_rms_ / (ON_TIME * period_), 0.0, 1.0);
  status_.confidence = recent_hit_ratio() * steadiness * std::clamp(static_cast<double>(window) / 4.0, 0.0, 1.0);
  status_.bar_confidence = bar_confidence_;
}

}  // namespace beatforge
