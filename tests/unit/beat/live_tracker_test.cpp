#include "beat/live_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "support/dance_loop.h"

namespace beatforge {
namespace {

// The loop's blocks as a capture hands them over: each arrives `delay` after its last sample,
// plus `late` for the blocks the capture was slow to deliver.
TEST(LiveBeatTracker, puts_the_grid_on_the_monotonic_clock_by_the_earliest_hand_off) {
  const test::RenderedLoop loop = test::render_loop(*test::find_loop_style("house"));
  LiveBeatTracker live;
  EXPECT_FALSE(live.view()) << "nothing before the first block";
  const double start = 5000.0, delay = 0.020;
  std::uint64_t told = 0;
  for (std::size_t i = 0, n = 0; i + 1470 <= loop.samples.size(); i += 1470, ++n) {
    const double end = static_cast<double>(i + 1470) / 44100.0;
    const double late = n % 7 == 3 ? 0.045 : 0.0;  // a late hand-off must not move the grid
    told += live.push(loop.samples.data() + i, 1470, 1470, start + end + delay + late, 44100) ? 1 : 0;
  }
  const auto view = live.view();
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->leads());
  EXPECT_NEAR(view->bpm, 128.0, 0.5);
  // The next beat on the monotonic clock is a beat of the loop, moved by the hand-off delay.
  const double period = 60.0 / 128.0;
  const double in_loop = view->next_beat - start - delay;
  const double off = std::remainder(in_loop, period);
  EXPECT_LT(std::abs(off), 0.01) << in_loop;
  ASSERT_GT(view->kick_count, 0U);
  EXPECT_LT(std::abs(std::remainder(view->kicks[view->kick_count - 1] - start - delay, period)), 0.015);
  // Every block that brought a hit said so; the last hit is a kick, on the same clock.
  EXPECT_GT(view->hits, 60U);
  EXPECT_EQ(told, view->hits);
  EXPECT_LT(std::abs(std::remainder(view->last_hit - start - delay, period)), 0.015);
}

TEST(LiveBeatTracker, a_new_sample_rate_starts_afresh_and_blocks_kept_short_are_padded_with_silence) {
  const test::RenderedLoop loop = test::render_loop(*test::find_loop_style("house"));
  LiveBeatTracker live;
  for (std::size_t i = 0; i + 1470 <= loop.samples.size(); i += 1470) {
    live.push(loop.samples.data() + i, 1470, 1470, 10.0 + i / 44100.0, 44100);
  }
  ASSERT_TRUE(live.view()->leads());
  // The same blocks said to be at 48 kHz: a new input, no grid yet.
  live.push(loop.samples.data(), 1470, 1470, 100.0, 48000);
  EXPECT_FALSE(live.view()->leads());
  EXPECT_EQ(live.view()->bpm, 0.0);
  // A block longer than what was kept, and nonsense, are taken without harm.
  live.push(loop.samples.data(), 4096, 1470, 100.1, 48000);
  live.push(nullptr, 1470, 0, 100.2, 48000);
  live.push(loop.samples.data(), 1470, 1470, 100.3, 0);
  EXPECT_TRUE(live.view());
}

}  // namespace
}  // namespace beatforge
