#pragma once

#include <cmath>
#include <optional>

namespace beatforge {

// A steady grid of beats: one at `origin`, then every `period` seconds either way.
struct BeatGrid {
  double origin = 0.0;
  double period = 0.0;

  // The first beat after `now`.
  std::optional<double> next_beat(double now) const {
    if (!(period > 0.0)) return std::nullopt;
    const double at = origin + (std::floor((now - origin) / period) + 1.0) * period;
    return at > now ? at : at + period;
  }
  // The last beat in (from, to], if any: what a pass covering that span fires on.
  std::optional<double> beat_in(double from, double to) const {
    if (!(period > 0.0) || to <= from) return std::nullopt;
    const double at = origin + std::floor((to - origin) / period) * period;
    if (at > from && at <= to) return at;
    return std::nullopt;
  }
  // Whole beats from `origin` to the grid beat nearest `time`.
  long beats_from_origin(double time) const { return period > 0.0 ? std::lround((time - origin) / period) : 0; }
};

}  // namespace beatforge
