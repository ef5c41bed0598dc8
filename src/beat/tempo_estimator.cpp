#include "beat/tempo_estimator.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace beatforge {
namespace {

constexpr int TEETH = 4;
constexpr double STEP = 0.1;  // hops between candidate periods
// Tempos in a 3:4 or 2:3 ratio are less than an octave apart, where the prior (meant for
// octave errors) still leans hard: a related tempo whose own correlation is this much stronger
// is the pulse (a 90 BPM groove with dotted hats is not the 120 the prior would prefer).
constexpr std::array<double, 4> RELATED{4.0 / 3.0, 3.0 / 4.0, 3.0 / 2.0, 2.0 / 3.0};
constexpr double RELATED_MARGIN = 1.1;
constexpr double RELATED_REACH = 0.03;  // of the related period: where its own peak is looked for

}  // namespace

TempoEstimator::TempoEstimator(double hop_seconds, Settings settings)
    : hop_seconds_(hop_seconds > 0.0 ? hop_seconds : 512.0 / 44100.0),
      settings_(settings),
      min_period_(60.0 / settings_.max_bpm / hop_seconds_),
      max_period_(60.0 / settings_.min_bpm / hop_seconds_),
      decay_(std::exp(-hop_seconds_ / settings_.memory_seconds)) {
  const auto lags = static_cast<std::size_t>(std::ceil(TEETH * max_period_)) + 2;
  past_.assign(2 * lags, 0.0);
  acf_.assign(lags, 0.0);
  for (double p = min_period_; p <= max_period_; p += STEP) {
    candidates_.push_back(p);
    priors_.push_back(prior(p));
  }
}

void TempoEstimator::reset() {
  std::fill(past_.begin(), past_.end(), 0.0);
  std::fill(acf_.begin(), acf_.end(), 0.0);
  recent_.fill(0.0);
  mean_ = 0.0;
  head_ = 0;
  count_ = 0;
}

void TempoEstimator::push(double onset) {
  if (!std::isfinite(onset) || onset < 0.0) onset = 0.0;
  // Smoothed over five hops: a beat whose onset falls between two hops still lines up with
  // the next one, so the correlation does not depend on where the beats fall on the hops.
  std::rotate(recent_.begin(), recent_.begin() + 1, recent_.end());
  recent_.back() = onset;
  onset = (recent_[0] + 2.0 * recent_[1] + 3.0 * recent_[2] + 2.0 * recent_[3] + recent_[4]) / 9.0;
  mean_ += (1.0 - decay_) * (onset - mean_);
  onset -= mean_;
  // The past is kept twice over, newest first from `head_`, so one straight run of memory
  // holds every lag (no wrap-around inside the hot loop).
  const std::size_t n = acf_.size();
  head_ = head_ == 0 ? n - 1 : head_ - 1;
  past_[head_] = onset;
  past_[head_ + n] = onset;
  ++count_;
  const std::size_t lags = std::min(n, count_);
  const double* past = past_.data() + head_;
  double* acf = acf_.data();
  for (std::size_t lag = 0; lag < lags; ++lag) acf[lag] = decay_ * acf[lag] + onset * past[lag];
}

double TempoEstimator::acf_at(double lag) const {
  if (lag < 0.0) return 0.0;
  const auto i = static_cast<std::size_t>(lag);
  if (i + 1 >= acf_.size()) return 0.0;
  const double f = lag - static_cast<double>(i);
  return (1.0 - f) * acf_[i] + f * acf_[i + 1];
}

double TempoEstimator::prior(double period) const {
  const double bpm = 60.0 / (period * hop_seconds_);
  const double octaves = std::log2(bpm / settings_.prior_bpm) / settings_.prior_octaves;
  return std::exp(-0.5 * octaves * octaves);
}

double TempoEstimator::comb(double period) const {
  if (acf_[0] <= 0.0 || period <= 0.0) return 0.0;
  double sum = 0.0;
  for (int k = 1; k <= TEETH; ++k) sum += acf_at(k * period);
  return std::max(0.0, sum / (TEETH * acf_[0]));
}

double TempoEstimator::score(double period) const { return comb(period) * prior(period); }

TempoEstimator::Estimate TempoEstimator::estimate() const {
  Estimate best;
  if (acf_[0] <= 0.0 || count_ < static_cast<std::size_t>(1.2 * max_period_)) return best;
  double top = 0.0, top_period = 0.0, raw_total = 0.0;
  int candidates = 0;
  double before = 0.0, at = 0.0;  // the scores around the best, for interpolation
  double previous = 0.0;
  double after_top = 0.0;
  bool take_next = false;
  for (std::size_t c = 0; c < candidates_.size(); ++c) {
    const double p = candidates_[c];
    const double raw = comb(p);
    const double s = raw * priors_[c];
    if (take_next) {
      after_top = s;
      take_next = false;
    }
    raw_total += raw;
    ++candidates;
    if (s > top) {
      top = s;
      top_period = p;
      before = previous;
      at = s;
      take_next = true;
      after_top = 0.0;
    }
    previous = s;
  }
  if (top <= 0.0 || candidates == 0) return best;
  // A parabola through the best and its neighbours places the peak between two steps.
  const double curvature = before - 2.0 * at + after_top;
  double shift = curvature < 0.0 ? 0.5 * (before - after_top) / curvature : 0.0;
  shift = std::clamp(shift, -0.5, 0.5);
  best.period = top_period + shift * STEP;
  best.period = related_pulse(best.period);
  // How far the best period's own correlation stands above the average candidate's: the
  // prior alone shapes a peak out of noise, so it is left out here.
  const double raw_top = comb(best.period);
  const double mean = raw_total / candidates;
  best.confidence = raw_top > 0.0 ? std::clamp((raw_top - mean) / raw_top, 0.0, 1.0) : 0.0;
  return best;
}

double TempoEstimator::related_pulse(double period) const {
  const double own = comb(period);
  double chosen = period, chosen_raw = RELATED_MARGIN * own;
  for (const double ratio : RELATED) {
    const double centre = period * ratio;
    if (centre < min_period_ || centre > max_period_) continue;
    for (double p = centre * (1.0 - RELATED_REACH); p <= centre * (1.0 + RELATED_REACH); p += STEP) {
      const double raw = comb(p);
      if (raw > chosen_raw) {
        chosen_raw = raw;
        chosen = p;
      }
    }
  }
  return chosen;
}

}  // namespace beatforge
