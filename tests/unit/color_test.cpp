/*
 * Checks beat colours from a table, including hue wrap-around, the dark zone and NaN input, and
 * checks that hue blending crosses the 0/1 seam.
 */
#include "fixtures/color.h"

#include <gtest/gtest.h>

#include <cmath>

namespace beatforge {
namespace {

TEST(Color, beat_color_table) {
  struct Case {
    double intensity;
    double hue;
    bool include_black;
    Rgb expected;
  };
  const std::vector<Case> cases = {
      {1.0, 0.0, true, {255, 25, 25}},
      {1.0, 1.0, true, {255, 25, 25}},     // hue taken mod 1
      {1.0, -0.75, true, {140, 255, 25}},  // -0.75 mod 1 = 0.25
      {1.0, 0.42, true, {25, 255, 144}},   // edges of the dark zone are not dark
      {1.0, 0.43, true, {0, 0, 0}},
      {1.0, 0.57, true, {0, 0, 0}},
      {1.0, 0.5, false, {25, 255, 255}},
      {2.0, 0.0, true, {255, 25, 25}},  // intensity clamped
      {std::nan(""), 0.0, true, {0, 0, 0}},
      {1.0, std::nan(""), true, {255, 25, 25}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(beat_color(c.intensity, c.hue, c.include_black), c.expected) << c.intensity << " " << c.hue;
  }
}

TEST(Color, hue_lerp_goes_the_short_way_round) {
  // From 0.9 to 0.1 the short way is +0.2, so half of it lands on 1.0, which must come back as
  // 0.0. In the last line the way is -0.2, and a quarter of it gives 0.05.
  EXPECT_NEAR(hue_lerp(0.9, 0.1, 0.5), 0.0, 1e-12);
  EXPECT_NEAR(hue_lerp(0.1, 0.3, 0.5), 0.2, 1e-12);
  EXPECT_NEAR(hue_lerp(0.1, 0.9, 0.25), 0.05, 1e-12);
}

}  // namespace
}  // namespace beatforge
