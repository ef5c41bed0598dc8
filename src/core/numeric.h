#pragma once

#include <array>
#include <cmath>

namespace beatforge {

using Triple = std::array<double, 3>;
using Rgb = std::array<int, 3>;

// Floored fractional part: in [0, 1) also for negative inputs; non-finite gives 0.
inline double mod1(double x) {
  if (!std::isfinite(x)) return 0.0;
  double r = x - std::floor(x);
  return r >= 1.0 ? 0.0 : r;
}

// Limits to [0, 1]; NaN gives 0.
inline double clamp01(double x) {
  if (std::isnan(x)) return 0.0;
  return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x);
}

// The one float -> integer conversion: clamp in floating point first, then truncate
// toward zero; NaN gives 0 (clamped into range). A NaN or huge value never becomes an
// arbitrary integer.
inline int to_int_clamped(double x, int lo, int hi) {
  if (std::isnan(x)) x = 0.0;
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return static_cast<int>(x);
}

// int(component x 255) for a component in 0..1, as a byte.
inline int to_byte(double component) { return to_int_clamped(component * 255.0, 0, 255); }

}  // namespace beatforge
