#pragma once

#include <cstdint>

#include "core/state.h"

namespace beatforge::test {

// A reactive frame as plain values, for tests that drive the role engine.
struct FrameValues {
  std::int64_t tick = 0;
  Triple smoothed{0.5, 0.5, 0.5};
  Triple beat{0.0, 0.0, 0.0};
  Triple hue{0.0, 0.0, 0.0};
  double par_hue = 0.0;
  double lull = 0.0;
  double convergence = 0.0;
  bool superbeat = false;
  bool manual_flash = false;
};

inline void load_frame(FrameState& fs, const FrameValues& f) {
  fs.tick = f.tick;
  fs.smoothed.store(f.smoothed);
  fs.beat_energy.store(f.beat);
  fs.beat_hue.store(f.hue);
  fs.par_hue = f.par_hue;
  fs.lull_factor = f.lull;
  fs.convergence_factor = f.convergence;
  fs.superbeat_active = f.superbeat;
  fs.manual_flash = f.manual_flash;
}

}  // namespace beatforge::test
