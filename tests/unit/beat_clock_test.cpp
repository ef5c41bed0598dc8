#include "sync/beat_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace beatforge {
namespace {

constexpr double START = 100.0;

double period_of(double bpm) { return 60.0 / bpm; }

// Feeds `count` beats of a grid at `bpm` from `first`; `jitter` seconds of uniform noise each
// way; `tell_bpm` sends the tempo along as DJ software does. Returns the time of the last beat.
double feed(BeatClock& clock, double first, double bpm, int count, double jitter = 0.0, bool tell_bpm = false,
            unsigned seed = 7) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> noise(-jitter, jitter);
  double t = first;
  for (int i = 0; i < count; ++i) {
    t = first + i * period_of(bpm);
    clock.observe(t + (jitter > 0.0 ? noise(random) : 0.0), tell_bpm ? bpm : 0.0);
  }
  return t;
}

TEST(BeatClock, locks_on_the_third_beat_of_a_grid_and_predicts_the_next) {
  BeatClock clock;
  const double p = period_of(128);
  EXPECT_FALSE(clock.locked(START));
  clock.observe(START);
  clock.observe(START + p);
  EXPECT_FALSE(clock.locked(START + p));
  EXPECT_NEAR(clock.bpm(), 128.0, 1e-9);
  clock.observe(START + 2 * p);
  EXPECT_TRUE(clock.locked(START + 2 * p));
  EXPECT_NEAR(*clock.next_beat(START + 2.1 * p), START + 3 * p, 1e-9);
  EXPECT_NEAR(clock.phase(START + 2.5 * p), 0.5, 1e-9);
  EXPECT_NEAR(*clock.last_beat_age(START + 2.5 * p), 0.5 * p, 1e-9);
}

// Each predicted beat falls in exactly one tick's span, as the tick loop walks forward.
TEST(BeatClock, ticks_walking_forward_fire_each_predicted_beat_once) {
  BeatClock clock;
  const double p = period_of(128);
  feed(clock, START, 128, 4);
  std::vector<double> fired;
  const double tick = 1.0 / 30.0;
  for (double t = START + 4 * p; t < START + 12 * p; t += tick) {
    if (const auto beat = clock.beat_in(t, t + tick)) fired.push_back(*beat);
  }
  ASSERT_EQ(fired.size(), 8u);
  for (std::size_t i = 0; i < fired.size(); ++i) EXPECT_NEAR(fired[i], START + (5 + i) * p, 1e-9) << i;
}

// Prediction error against the true grid, with beats jittered ±5 ms, over many beats.
TEST(BeatClock, jittered_beats_predict_the_true_grid_closely) {
  struct Case {
    const char* name;
    bool tell_bpm;
    double p95_limit;
  };
  for (const Case c : {Case{"with the source's tempo", true, 0.002}, Case{"from beat times alone", false, 0.004}}) {
    BeatClock clock;
    const double p = period_of(128);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> noise(-0.005, 0.005);
    std::vector<double> errors;
    for (int i = 0; i < 400; ++i) {
      const double truth = START + i * p;
      if (i >= 16) errors.push_back(std::abs(*clock.next_beat(truth - 0.25 * p) - truth));
      clock.observe(truth + noise(random), c.tell_bpm ? 128.0 : 0.0);
    }
    std::sort(errors.begin(), errors.end());
    const double p95 = errors[errors.size() * 95 / 100];
    EXPECT_LT(p95, c.p95_limit) << c.name;
    EXPECT_EQ(clock.outliers(), 0u) << c.name;
  }
}

TEST(BeatClock, a_stray_beat_moves_nothing_and_a_missed_one_keeps_the_grid) {
  BeatClock clock;
  const double p = period_of(120);
  feed(clock, START, 120, 8);
  clock.observe(START + 7.4 * p);  // a stray hit between beats
  clock.observe(START + 10 * p);   // beats 8 and 9 missed
  EXPECT_EQ(clock.outliers(), 1u);
  EXPECT_TRUE(clock.locked(START + 10 * p));
  EXPECT_NEAR(clock.bpm(), 120.0, 1e-9);
  EXPECT_NEAR(*clock.next_beat(START + 10.2 * p), START + 11 * p, 1e-9);
}

TEST(BeatClock, a_tempo_change_is_followed_within_two_beats) {
  const double old_p = period_of(128), new_p = period_of(140);
  struct Case {
    const char* name;
    bool tell_bpm;
    int beats_to_follow;
  };
  for (const Case c : {Case{"told by the source", true, 1}, Case{"heard", false, 2}}) {
    BeatClock clock;
    const double last = feed(clock, START, 128, 8, 0.0, c.tell_bpm);
    // The new tempo's first beat lands off the old grid.
    const double first_new = last + 0.6 * old_p;
    for (int i = 0; i < c.beats_to_follow; ++i) clock.observe(first_new + i * new_p, c.tell_bpm ? 140.0 : 0.0);
    const double now = first_new + (c.beats_to_follow - 1) * new_p;
    EXPECT_TRUE(clock.locked(now)) << c.name;
    EXPECT_NEAR(clock.bpm(), 140.0, 1e-6) << c.name;
    EXPECT_NEAR(*clock.next_beat(now + 0.1 * new_p), now + new_p, 1e-6) << c.name;
  }
}

TEST(BeatClock, silence_lets_go_and_a_late_beat_starts_over) {
  BeatClock clock;
  const double last = feed(clock, START, 128, 8);
  EXPECT_TRUE(clock.locked(last + 1.9));
  EXPECT_FALSE(clock.locked(last + 2.1));
  EXPECT_NEAR(*clock.last_beat_age(last + 2.1), 2.1, 1e-9);
  clock.observe(last + 10.0);
  EXPECT_FALSE(clock.locked(last + 10.0));
  EXPECT_EQ(clock.bpm(), 0.0);
}

TEST(BeatClock, beats_out_of_range_or_out_of_order_are_not_a_tempo) {
  BeatClock clock;
  clock.observe(START);
  clock.observe(START + 0.05);  // 1200 BPM: a double trigger, not a tempo
  EXPECT_EQ(clock.bpm(), 0.0);
  clock.observe(START - 1.0);  // earlier than the last: ignored
  clock.observe(START + 0.05 + 0.5);
  clock.observe(START + 0.05 + 1.0);
  EXPECT_NEAR(clock.bpm(), 120.0, 1e-9);
  clock.observe(NAN);
  clock.observe(START + 0.05 + 1.5, 1000.0);  // a tempo nobody plays is not believed
  EXPECT_NEAR(clock.bpm(), 120.0, 1e-9);
  EXPECT_TRUE(clock.locked(START + 0.05 + 1.5));
}

}  // namespace
}  // namespace beatforge
