#include "reactive/engine.h"

#include <gtest/gtest.h>

#include <cmath>

#include <atomic>
#include <thread>

#include "core/state.h"

namespace beatforge {
namespace {

constexpr double EPS = 1e-9;

// The input that moves a smoothed value from `from` up to `to` in one frame (attack weight 0.15).
double attack_input(double from, double to) { return (to - ATTACK_SMOOTHING * from) / (1.0 - ATTACK_SMOOTHING); }

Triple all3(double v) { return {v, v, v}; }

struct ReactiveFixture : ::testing::Test {
  std::shared_ptr<ShowState> state = std::make_shared<ShowState>();
  ReactiveEngine engine{state};
  DirectorParams params;

  FrameEvents step(const Triple& bands) { return engine.process_frame(bands, params); }
  void steps(int n, const Triple& bands) {
    for (int i = 0; i < n; ++i) step(bands);
  }
  int log_count(const std::string& needle) const {
    int n = 0;
    for (const auto& e : state->recent_log(500)) n += e.message.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(ReactiveFixture, band_rising_from_half_to_seven_tenths_beats_with_energy_and_hue_step) {
  step({attack_input(0.0, 0.5), 0.0, 0.0});
  EXPECT_TRUE(step({attack_input(0.5, 0.7), 0.0, 0.0}).beats[0]);
  EXPECT_NEAR(state->frame.smoothed.load()[0], 0.7, EPS);
  EXPECT_NEAR(state->frame.beat_energy.load()[0], 0.6, EPS);
  EXPECT_NEAR(state->frame.beat_hue.load()[0], 0.16, EPS);
  EXPECT_NEAR(state->frame.prev_bands.load()[0], 0.7, EPS);
  const auto log = state->recent_log(1);
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].message, "\u25cf BEAT BASS \u2192 hue:0.16 intensity:0.70");
  EXPECT_EQ(log[0].rgb, (Rgb{255, 60, 60}));
}

TEST_F(ReactiveFixture, rise_that_stays_below_beat_threshold_does_not_beat) {
  step({0.0, attack_input(0.0, 0.3), 0.0});
  const auto ev = step({0.0, attack_input(0.3, 0.55), 0.0});
  EXPECT_FALSE(ev.beats[1]);
  EXPECT_NEAR(state->frame.beat_energy.load()[1], 0.0, EPS);
  EXPECT_EQ(log_count("BEAT"), 0);
}

TEST_F(ReactiveFixture, beat_energy_decays_by_092_per_quiet_frame_and_caps_at_one) {
  step({1.0, 0.0, 0.0});  // 0 -> 0.85: d = 0.85, energy min(1, 2.55) = 1
  EXPECT_NEAR(state->frame.beat_energy.load()[0], 1.0, EPS);
  step({0.85, 0.0, 0.0});  // falls to 0.85 with release: no beat
  EXPECT_NEAR(state->frame.beat_energy.load()[0], 0.92, EPS);
  step({0.85, 0.0, 0.0});
  EXPECT_NEAR(state->frame.beat_energy.load()[0], 0.92 * 0.92, EPS);
}

TEST_F(ReactiveFixture, negative_hue_offset_wraps_hue_into_unit_interval) {
  // First beat: d = 0.7, hue = 0.08 + 0.28 - 0.26 = 0.1.
  params.hue_offset_mids = -0.26;
  step({0.0, attack_input(0.0, 0.7), 0.0});
  ASSERT_NEAR(state->frame.beat_hue.load()[1], 0.1, EPS);
  // Second beat: d = 0.1 with offset -0.5: (0.1 + 0.08 + 0.04 - 0.5) mod 1 = 0.72.
  params.hue_offset_mids = -0.5;
  step({0.0, attack_input(0.7, 0.8), 0.0});
  EXPECT_NEAR(state->frame.beat_hue.load()[1], 0.72, EPS);
}

TEST_F(ReactiveFixture, smoothing_uses_director_release_and_silence_gate) {
  step({1.0, 1.0, 1.0});  // 0.85 each
  params.release_speed = 0.1;
  step({0.5, 0.09, 0.0});
  const Triple s = state->frame.smoothed.load();
  EXPECT_NEAR(s[0], 0.1 * 0.85 + 0.9 * 0.5, EPS);   // 0.535
  EXPECT_NEAR(s[1], 0.1 * 0.85 + 0.9 * 0.09, EPS);  // 0.166
  EXPECT_NEAR(s[2], 0.085, EPS);                     // just above the gate
  step({0.5, 0.09, 0.0});
  EXPECT_EQ(state->frame.smoothed.load()[2], 0.0);   // 0.0085 falls under the gate
}

TEST_F(ReactiveFixture, lull_confirmed_on_45th_quiet_frame_and_broken_by_one_loud_frame) {
  steps(44, all3(0.0));
  EXPECT_NEAR(state->frame.lull_factor.load(), 44.0 / 45.0, EPS);
  EXPECT_EQ(log_count("LULL confirmed"), 0);
  step(all3(0.0));
  EXPECT_DOUBLE_EQ(state->frame.lull_factor.load(), 1.0);
  EXPECT_EQ(state->frame.lull_counter.load(), 45);
  EXPECT_EQ(log_count("\u25c7 LULL confirmed \u2014 movement frozen, swaying mode"), 1);
  steps(10, all3(0.0));
  EXPECT_EQ(log_count("LULL confirmed"), 1);
  step(all3(0.2));  // combined 0.51
  EXPECT_DOUBLE_EQ(state->frame.lull_factor.load(), 0.0);
  EXPECT_EQ(log_count("\u25c6 LULL broken \u2014 full energy restored!"), 1);
  const auto log = state->recent_log(1);
  EXPECT_EQ(log[0].rgb, (Rgb{60, 220, 220}));
}

TEST_F(ReactiveFixture, held_bands_fire_one_superbeat_of_four_frames_then_wait_for_rearm_and_gap) {
  std::vector<bool> active;
  auto run = [&](int n, double v) {
    for (int i = 0; i < n; ++i) {
      step(all3(v));
      active.push_back(state->frame.superbeat_active.load());
    }
  };
  run(10, 1.0);  // frames 1-10: trigger on frame 1
  run(10, 0.0);  // frames 11-20: all below 0.55, re-armed
  run(60, 1.0);  // frames 21-80: cooldown ends on frame 61
  std::vector<int> active_frames;
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (active[i]) active_frames.push_back(static_cast<int>(i) + 1);
  }
  EXPECT_EQ(active_frames, (std::vector<int>{1, 2, 3, 4, 61, 62, 63, 64}));
  EXPECT_EQ(log_count("\u26a1 SUPERBEAT \u2014 FULL WHITE FLASH \u26a1"), 2);
}

TEST_F(ReactiveFixture, with_clock_beats_the_analysis_still_hears_beats_but_only_the_clock_pulses_the_show) {
  engine.set_clock_beats(true);
  step({attack_input(0.0, 0.5), 0.0, 0.0});
  EXPECT_TRUE(step({attack_input(0.5, 0.7), 0.0, 0.0}).beats[0]) << "still reported: it feeds the audio's clock";
  EXPECT_NEAR(state->frame.beat_energy.load()[0], 0.0, EPS);
  EXPECT_NEAR(state->frame.beat_hue.load()[0], 0.0, EPS);
  EXPECT_EQ(log_count("BEAT"), 0);

  // The clock's beat: the bass pulses to its own intensity and steps its hue at once; the
  // silent bands stay as they were.
  engine.clock_beat(params, false);
  EXPECT_NEAR(state->frame.beat_energy.load()[0], 0.7, EPS);
  EXPECT_NEAR(state->frame.beat_hue.load()[0], 0.08, EPS);
  EXPECT_EQ(state->frame.beat_energy.load()[1], 0.0);
  EXPECT_EQ(log_count("\u25cf BEAT BASS \u2192 hue:0.08 intensity:0.70"), 1);
  step({0.7, 0.0, 0.0});
  EXPECT_NEAR(state->frame.beat_energy.load()[0], 0.7 * BEAT_DECAY, EPS) << "and decays frame by frame";

  // Back to the analysis: its next beat pulses again.
  engine.set_clock_beats(false);
  step({0.0, 0.0, 0.0});
  step({attack_input(0.0, 0.7), 0.0, 0.0});
  EXPECT_EQ(log_count("BEAT BASS"), 2);
}

TEST_F(ReactiveFixture, a_clock_beat_pulses_each_band_by_its_peak_since_the_last_beat_and_fires_a_superbeat_on_it) {
  engine.set_clock_beats(true);
  // A kick on the bass alone that has died away by the time the next beat is predicted.
  step({0.8, 0.0, 0.0});
  steps(10, {0.0, 0.0, 0.0});
  ASSERT_EQ(state->frame.smoothed.load()[0], 0.0);
  engine.clock_beat(params, false);
  EXPECT_NEAR(state->frame.beat_energy.load()[0], 0.8 * (1.0 - ATTACK_SMOOTHING), 1e-9);
  EXPECT_EQ(state->frame.beat_energy.load()[1], 0.0) << "never heard: dark";
  // Silent since that beat: dark on the next one too.
  steps(10, {0.0, 0.0, 0.0});
  const double before = state->frame.beat_energy.load()[0];
  engine.clock_beat(params, false);
  EXPECT_EQ(state->frame.beat_energy.load()[0], before);
  EXPECT_EQ(log_count("SUPERBEAT"), 0);
  // A hit on every band between two beats, gone again before the beat: the superbeat fires on it.
  steps(70, {0.0, 0.0, 0.0});
  step({1.0, 1.0, 1.0});
  steps(5, {0.0, 0.0, 0.0});
  engine.clock_beat(params, false);
  EXPECT_EQ(log_count("SUPERBEAT"), 1);
  EXPECT_TRUE(state->frame.superbeat_active.load());
}

TEST_F(ReactiveFixture, a_clock_beat_that_starts_a_bar_steps_the_hue_further) {
  engine.set_clock_beats(true);
  step({0.7, 0.0, 0.0});
  engine.clock_beat(params, false);
  EXPECT_NEAR(state->frame.beat_hue.load()[0], 0.08, EPS);
  engine.clock_beat(params, true);
  EXPECT_NEAR(state->frame.beat_hue.load()[0], 0.08 + BAR_HUE_STEP + 0.08, EPS);
  EXPECT_EQ(state->frame.beat_hue.load()[1], 0.0) << "a silent band keeps its hue";
}

TEST_F(ReactiveFixture, with_clock_beats_a_superbeat_fires_on_a_beat_of_the_clock_not_on_a_frame) {
  engine.set_clock_beats(true);
  steps(10, all3(1.0));
  EXPECT_EQ(log_count("SUPERBEAT"), 0);
  EXPECT_FALSE(state->frame.superbeat_active.load());
  engine.clock_beat(params, false);
  EXPECT_EQ(log_count("SUPERBEAT"), 1);
  EXPECT_TRUE(state->frame.superbeat_active.load()) << "the flash is in the frame the beat's pass renders";
  steps(4, all3(1.0));
  EXPECT_FALSE(state->frame.superbeat_active.load());
  engine.clock_beat(params, false);
  EXPECT_EQ(log_count("SUPERBEAT"), 1) << "not re-armed";
}

// A hit heard while the clock leads: one the clock showed is left alone; one it did not (no
// beat there, or a beat that fell on silence) pulses at once, and its sound does not light the
// clock's next beat again.
TEST_F(ReactiveFixture, a_hit_the_clock_did_not_show_pulses_at_once_and_only_once) {
  engine.heard_hit(params, 0.9, false);
  EXPECT_EQ(log_count("BEAT"), 0) << "without a clock the analysis's own beats show every hit";

  engine.set_clock_beats(true);
  step({0.7, 0.0, 0.0});
  engine.clock_beat(params, false);  // lit: the bass was heard
  ASSERT_EQ(log_count("BEAT BASS"), 1);
  engine.heard_hit(params, 0.9, true);
  EXPECT_EQ(log_count("BEAT"), 1) << "its beat showed it on time";

  // Silence, then beats the clock predicted over it: dark once the last sound is a beat behind.
  // The hit that comes with such a beat pulses.
  steps(15, {0.0, 0.0, 0.0});
  engine.clock_beat(params, false);
  steps(15, {0.0, 0.0, 0.0});
  const int lit_before = log_count("BEAT");
  engine.clock_beat(params, false);
  ASSERT_EQ(log_count("BEAT"), lit_before);
  const int bass_before = log_count("BEAT BASS");
  engine.heard_hit(params, 0.9, true);
  EXPECT_EQ(log_count("BEAT BASS"), bass_before + 1);
  EXPECT_EQ(log_count("BEAT MIDS"), 1) << "a hit sounds across the bands";
  EXPECT_NEAR(state->frame.beat_energy.load()[0], 0.9, EPS);
  engine.heard_hit(params, 0.9, true);
  EXPECT_EQ(log_count("BEAT BASS"), bass_before + 1) << "once";

  // Its sound reaches the analysis in the next frames and dies away: the next beat stays dark.
  step({0.8, 0.8, 0.8});
  steps(15, {0.0, 0.0, 0.0});
  engine.clock_beat(params, false);
  EXPECT_EQ(log_count("BEAT BASS"), bass_before + 1);

  // A fill between the beats pulses at once; a whisper does not.
  engine.heard_hit(params, 0.6, false);
  EXPECT_EQ(log_count("BEAT BASS"), bass_before + 2);
  engine.heard_hit(params, 0.0, false);
  EXPECT_EQ(log_count("BEAT BASS"), bass_before + 2);
}

TEST_F(ReactiveFixture, superbeat_needs_rearm_even_after_the_gap) {
  steps(200, all3(1.0));
  EXPECT_EQ(log_count("SUPERBEAT"), 1);
  EXPECT_EQ(state->frame.superbeat_frames.load(), 0);
}

TEST(ReactiveSuperbeatThreshold, director_threshold_decides_superbeats) {
  struct Case {
    double threshold;
    double input;
    int superbeats;
  };
  for (const Case& c : {Case{0.9, 0.88, 0}, Case{0.9, 1.0, 1}, Case{0.65, 0.88, 1}}) {
    auto state = std::make_shared<ShowState>();
    ReactiveEngine engine(state);
    int count = 0;
    for (int i = 0; i < 50; ++i) {
      engine.process_frame(all3(c.input), Json{{"superbeat_threshold", c.threshold}});
      count += state->frame.superbeat_frames.load() == SUPERBEAT_FRAMES - 1 ? 1 : 0;
    }
    EXPECT_EQ(count, c.superbeats) << "threshold " << c.threshold << " input " << c.input;
  }
}

TEST_F(ReactiveFixture, buildup_stays_zero_until_history_is_full_then_compares_halves) {
  // With release 0 a falling band lands exactly on its input, so the history is known:
  // older half per band = (0.85 + 89 * 0.1) / 90, recent half = (0.865 + 89 * 0.2) / 90.
  params.release_speed = 0.0;
  step(all3(1.0));
  steps(89, all3(0.1));
  step(all3(1.0));  // 0.15 * 0.1 + 0.85 = 0.865
  steps(88, all3(0.2));
  EXPECT_EQ(state->frame.tick.load(), 179);
  EXPECT_DOUBLE_EQ(state->frame.buildup_factor.load(), 0.0);
  EXPECT_DOUBLE_EQ(state->frame.convergence_factor.load(), 0.0);
  step(all3(0.2));
  const double expected = 18.665 / 9.75 - 1.0;  // 0.914359
  EXPECT_NEAR(state->frame.buildup_factor.load(), expected, 1e-9);
  EXPECT_NEAR(state->frame.convergence_factor.load(), 0.7 * expected, 1e-9);
  // Steady energy afterwards: once the ring holds only 0.2s, nothing builds up.
  steps(180, all3(0.2));
  EXPECT_DOUBLE_EQ(state->frame.buildup_factor.load(), 0.0);
}

TEST_F(ReactiveFixture, convergence_is_zero_while_superbeat_flashes_and_buildup_caps_at_one) {
  steps(178, all3(0.0));
  step(all3(1.0));  // frame 179: superbeat, active 179-182
  step(all3(1.0));  // frame 180: history full, older half silent
  EXPECT_TRUE(state->frame.superbeat_active.load());
  EXPECT_DOUBLE_EQ(state->frame.buildup_factor.load(), 1.0);
  EXPECT_DOUBLE_EQ(state->frame.convergence_factor.load(), 0.0);
  steps(3, all3(1.0));  // frame 183: flash over
  EXPECT_FALSE(state->frame.superbeat_active.load());
  EXPECT_NEAR(state->frame.convergence_factor.load(), 0.7, EPS);
}

TEST_F(ReactiveFixture, wash_hue_advances_by_director_speed_and_wraps) {
  params.par_wash_speed = 0.3;
  steps(3, all3(0.0));
  EXPECT_NEAR(state->frame.par_hue.load(), 0.9, EPS);
  step(all3(0.0));
  EXPECT_NEAR(state->frame.par_hue.load(), 0.2, EPS);
  params.par_wash_speed = 0.8;  // 1.0 exactly wraps to 0
  step(all3(0.0));
  EXPECT_GE(state->frame.par_hue.load(), 0.0);
  EXPECT_LT(state->frame.par_hue.load(), 1.0);
}

TEST_F(ReactiveFixture, first_director_summary_after_450_frames_and_full_lull_reads_100) {
  for (int i = 1; i < 450; ++i) {
    step(all3(0.0));
    ASSERT_FALSE(engine.get_director_snapshot().has_value()) << "frame " << i;
  }
  step(all3(0.0));
  auto first = engine.get_director_snapshot();
  ASSERT_TRUE(first.has_value());
  // Lulled from frame 45 to 450: 406 of 450 frames.
  EXPECT_NEAR((*first)["lull_pct"].get<double>(), 406.0 / 450.0 * 100.0, 1e-9);
  EXPECT_EQ((*first)["show_time_seconds"], 15);
  EXPECT_FALSE(engine.get_director_snapshot().has_value());

  steps(450, all3(0.0));
  auto second = engine.get_director_snapshot();
  ASSERT_TRUE(second.has_value());
  EXPECT_DOUBLE_EQ((*second)["lull_pct"].get<double>(), 100.0);
  EXPECT_EQ((*second)["show_time_seconds"], 30);
  EXPECT_EQ((*second)["recent_beats"], Json::array({0, 0, 0}));
}

TEST_F(ReactiveFixture, director_summary_averages_counts_and_params) {
  state->update_director("HYPE", "", Json{{"interval", 1.0}, {"release_speed", 0.05}});
  // 15 pairs of (beat, silence): each band beats 15 times; smoothed sums 15 * 0.85.
  bool superbeat_seen = false;
  for (int i = 0; i < 15; ++i) {
    step(all3(1.0));
    superbeat_seen = superbeat_seen || state->frame.superbeat_active.load();
    step(all3(0.0));
  }
  ASSERT_TRUE(superbeat_seen);
  auto summary = engine.get_director_snapshot();
  ASSERT_TRUE(summary.has_value());
  const Json expected_keys = Json::array({"show_time_seconds", "avg_bass", "avg_mids", "avg_highs", "recent_beats",
                                          "recent_superbeats", "lull_pct", "buildup_factor", "current_params"});
  Json keys = Json::array();
  for (auto it = summary->begin(); it != summary->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, expected_keys);
  EXPECT_NEAR((*summary)["avg_bass"].get<double>(), 15 * 0.85 / 30.0, EPS);
  EXPECT_EQ((*summary)["recent_beats"], Json::array({15, 15, 15}));
  EXPECT_EQ((*summary)["recent_superbeats"], 1);  // the gap of 60 frames is never reached
  EXPECT_EQ((*summary)["show_time_seconds"], 1);
  EXPECT_DOUBLE_EQ((*summary)["lull_pct"].get<double>(), 0.0);
  EXPECT_EQ((*summary)["current_params"]["interval"], 1.0);
}

TEST(ReactiveSummaryConcurrency, read_and_reset_loses_no_beats_against_a_running_frame_step) {
  auto state = std::make_shared<ShowState>();
  state->update_director("", "", Json{{"interval", 1.0 / 30.0}});
  ReactiveEngine engine(state);
  constexpr int PAIRS = 3000;
  std::atomic<bool> done{false};
  std::thread capture([&] {
    const DirectorParams p;
    for (int i = 0; i < PAIRS; ++i) {
      engine.process_frame(all3(1.0), p);
      engine.process_frame(all3(0.0), p);
    }
    done = true;
  });
  long beats = 0;
  auto collect = [&] {
    if (auto s = engine.get_director_snapshot()) beats += (*s)["recent_beats"][0].get<long>();
  };
  while (!done) collect();
  capture.join();
  collect();
  EXPECT_EQ(beats, PAIRS);
}

TEST(ReactiveInputs, non_finite_band_values_count_as_silence) {
  auto state = std::make_shared<ShowState>();
  ReactiveEngine engine(state);
  engine.process_frame({std::nan(""), INFINITY, -INFINITY}, DirectorParams{});
  EXPECT_EQ(state->frame.smoothed.load(), (Triple{0.0, 0.0, 0.0}));
  EXPECT_EQ(state->frame.combined_energy.load(), 0.0);
}

}  // namespace
}  // namespace beatforge
