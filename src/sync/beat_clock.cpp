#include "sync/beat_clock.h"

#include <cmath>

namespace beatforge {
namespace {

double valid_bpm(double bpm) { return std::isfinite(bpm) && bpm >= 30.0 && bpm <= 300.0 ? bpm : 0.0; }

}  // namespace

void BeatClock::reset() {
  beats_.clear();
  pending_.reset();
  period_ = 0.0;
  origin_ = 0.0;
  source_bpm_ = 0.0;
  lock_carried_ = false;
  last_seen_.reset();
}

void BeatClock::start_grid(double time, double bpm, bool carry_lock) {
  lock_carried_ = carry_lock;
  beats_.assign(1, Beat{time, 0});
  pending_.reset();
  source_bpm_ = bpm;
  period_ = bpm > 0.0 ? 60.0 / bpm : 0.0;
  origin_ = time;
}

long BeatClock::nearest_index(double time) const { return std::lround((time - origin_) / period_); }

void BeatClock::observe(double time, double bpm) {
  if (!std::isfinite(time) || (last_seen_ && time <= *last_seen_)) return;
  bpm = valid_bpm(bpm);
  const double quiet = period_ > 0.0 ? std::max(settings_.stale_after, 4.0 * period_) : settings_.max_period;
  const bool was_locked = locked(time);
  if (beats_.empty() || (last_seen_ && time - *last_seen_ > quiet)) {
    last_seen_ = time;
    start_grid(time, bpm, false);
    return;
  }
  last_seen_ = time;

  const Beat last = beats_.back();
  if (beats_.size() == 1 && period_ == 0.0) {
    // The second beat gives the period, or a multiple of the source's own.
    const double interval = time - last.time;
    const double period = bpm > 0.0 ? 60.0 / bpm : interval;
    const long steps = bpm > 0.0 ? std::lround(interval / period) : 1;
    if (period < settings_.min_period || period > settings_.max_period || steps < 1 ||
        std::abs(interval - static_cast<double>(steps) * period) > settings_.tolerance * period) {
      start_grid(time, bpm, false);
      return;
    }
    source_bpm_ = bpm;
    period_ = period;
    beats_.push_back(Beat{time, last.index + steps});
    fit();
    return;
  }
  const long index = nearest_index(time);
  const double error = time - grid_time(index);
  const bool tempo_announced = bpm > 0.0 && source_bpm_ > 0.0 && std::abs(bpm - source_bpm_) > 0.02 * source_bpm_;
  if (!tempo_announced && index > last.index && std::abs(error) <= settings_.tolerance * period_) {
    if (pending_) ++outliers_;  // the stray beat before this one was not a new tempo
    pending_.reset();
    if (bpm > 0.0) source_bpm_ = bpm;
    beats_.push_back(Beat{time, index});
    fit();
    return;
  }
  // Off the grid. A source that tells its tempo has changed is believed at once.
  if (bpm > 0.0) {
    start_grid(time, bpm, was_locked);
    return;
  }
  // Otherwise a new grid needs a second beat to agree with this one.
  if (pending_) {
    const double interval = time - *pending_;
    if (interval >= settings_.min_period && interval <= settings_.max_period) {
      const double first = *pending_;
      start_grid(first, 0.0, was_locked);
      period_ = interval;
      beats_.push_back(Beat{time, 1});
      fit();
      return;
    }
    ++outliers_;
  }
  pending_ = time;
}

void BeatClock::fit() {
  while (beats_.size() > settings_.window) beats_.pop_front();
  const double n = static_cast<double>(beats_.size());
  if (source_bpm_ > 0.0) {
    // The period is the source's: only the phase is fitted, as the mean offset.
    period_ = 60.0 / source_bpm_;
    double sum = 0.0;
    for (const Beat& b : beats_) sum += b.time - static_cast<double>(b.index) * period_;
    origin_ = sum / n;
    return;
  }
  // Least squares of time against index, relative to the first beat to keep the sums small.
  const Beat first = beats_.front();
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  for (const Beat& b : beats_) {
    const double x = static_cast<double>(b.index - first.index);
    const double y = b.time - first.time;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double denominator = n * sxx - sx * sx;
  if (denominator <= 0.0) return;
  const double period = (n * sxy - sx * sy) / denominator;
  if (period < settings_.min_period || period > settings_.max_period) return;
  period_ = period;
  const double intercept = (sy - period * sx) / n;  // the time of the first beat's slot
  origin_ = first.time + intercept - static_cast<double>(first.index) * period;
}

bool BeatClock::locked(double now) const {
  if (period_ <= 0.0 || !last_seen_ || now - *last_seen_ > settings_.stale_after) return false;
  return beats_.size() >= settings_.lock_beats || lock_carried_;
}

double BeatClock::bpm() const { return period_ > 0.0 ? 60.0 / period_ : 0.0; }

double BeatClock::phase(double now) const {
  if (period_ <= 0.0) return 0.0;
  const double beats = (now - origin_) / period_;
  const double fraction = beats - std::floor(beats);
  return fraction >= 1.0 ? 0.0 : fraction;
}

std::optional<double> BeatClock::next_beat(double now) const {
  const auto g = grid();
  return g ? g->next_beat(now) : std::nullopt;
}

std::optional<double> BeatClock::beat_in(double from, double to) const {
  const auto g = grid();
  return g ? g->beat_in(from, to) : std::nullopt;
}

std::optional<double> BeatClock::last_beat_age(double now) const {
  if (!last_seen_) return std::nullopt;
  return now - *last_seen_;
}

}  // namespace beatforge
