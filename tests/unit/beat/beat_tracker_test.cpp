#include "beat/beat_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/beat_eval.h"
#include "support/dance_loop.h"

namespace beatforge {
namespace {

// What the tracker did over a whole loop, fed in capture-sized blocks.
struct TrackRun {
  std::vector<TrackedBeat> beats;
  double lock_time = -1.0;      // the first beat handed out locked
  double final_bpm = 0.0;
  double wrong_lock_run = 0.0;  // longest stretch locked more than 2 % off the true tempo
  std::vector<std::pair<double, TrackerState>> states;  // each change, with its time
};

double true_bpm_at(const test::LoopStyle& style, const test::RenderedLoop& loop, double time) {
  if (style.change_at_bar < 0) return style.bpm;
  return time >= loop.beats[static_cast<std::size_t>(style.change_at_bar) * 4] ? style.bpm_after : style.bpm;
}

TrackRun track(const test::LoopStyle& style, const test::RenderedLoop& loop, std::size_t block = 1470) {
  BeatTracker tracker(loop.sample_rate);
  TrackRun run;
  double wrong_since = -1.0;
  for (std::size_t i = 0; i < loop.samples.size(); i += block) {
    const std::size_t n = std::min(block, loop.samples.size() - i);
    const auto beat = tracker.push(loop.samples.data() + i, n);
    const TrackerStatus& s = tracker.status();
    if (run.states.empty() || run.states.back().second != s.state) run.states.emplace_back(s.time, s.state);
    const double truth = true_bpm_at(style, loop, s.time);
    const bool wrong = s.state == TrackerState::locked && std::abs(s.bpm - truth) > 0.02 * truth;
    if (wrong && wrong_since < 0.0) wrong_since = s.time;
    if (!wrong) wrong_since = -1.0;
    if (wrong) run.wrong_lock_run = std::max(run.wrong_lock_run, s.time - wrong_since);
    if (beat) {
      run.beats.push_back(*beat);
      if (beat->locked && run.lock_time < 0.0) run.lock_time = beat->time;
    }
  }
  run.final_bpm = tracker.status().bpm;
  return run;
}

std::vector<double> times(const std::vector<TrackedBeat>& beats, bool locked_only) {
  std::vector<double> out;
  for (const TrackedBeat& b : beats) {
    if (!locked_only || b.locked) out.push_back(b.time);
  }
  return out;
}

struct LoopCase {
  const char* style;
  int lock_within_beats;  // beats of the loop before the first locked beat
  bool bars_known;        // its bar positions are told (claps on 2 and 4, chords on 1)
};

// Each style of the table: the tempo to half a BPM, the lock within its beats, the beats
// after the lock within ±35 ms (F ≥ 0.95), never locked on a wrong tempo for a bar, and the
// bar positions right whenever they are given.
TEST(BeatTracker, finds_the_grid_of_every_dance_loop_style) {
  const LoopCase cases[] = {
      {"house", 8, true},         {"house_breakdown", 8, true}, {"tempo_change", 8, true},
      {"techno", 8, false},       {"hiphop", 16, true},         {"breakbeat", 8, true},
      {"drum_and_bass", 12, true}, {"half_time", 12, false},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.style);
    const test::LoopStyle* style = test::find_loop_style(c.style);
    ASSERT_NE(style, nullptr);
    const test::RenderedLoop loop = test::render_loop(*style);
    const TrackRun run = track(*style, loop);

    const double end_bpm = style->change_at_bar >= 0 ? style->bpm_after : style->bpm;
    EXPECT_NEAR(run.final_bpm, end_bpm, 0.5);
    ASSERT_GE(run.lock_time, 0.0) << "never locked";
    int beats_before_lock = 0;
    for (double b : loop.beats) beats_before_lock += b < run.lock_time - 0.05 ? 1 : 0;
    EXPECT_LE(beats_before_lock, c.lock_within_beats);
    const double end = loop.beats.back() + 0.1;
    const test::BeatScore after_lock = test::score_beats(times(run.beats, true), loop.beats, 0.035, run.lock_time, end);
    EXPECT_GE(after_lock.f_measure, 0.95);
    EXPECT_LT(std::abs(after_lock.median_error), 0.010);
    const double bar = 4.0 * 60.0 / end_bpm;
    EXPECT_LE(run.wrong_lock_run, bar);

    int told = 0, right = 0;
    for (const TrackedBeat& b : run.beats) {
      if (b.bar_beat == 0) continue;
      for (std::size_t k = 0; k < loop.beats.size(); ++k) {
        if (std::abs(loop.beats[k] - b.time) < 0.035) {
          ++told;
          right += loop.bar_beats[k] == b.bar_beat ? 1 : 0;
        }
      }
    }
    if (c.bars_known) {
      EXPECT_GE(told, static_cast<int>(loop.beats.size() / 2)) << "bar positions told too rarely";
    }
    EXPECT_GE(right, told * 95 / 100) << right << " of " << told << " bar positions right";
  }
}

TEST(BeatTracker, holds_the_grid_through_a_breakdown_without_drums_and_relocks_on_the_drop_within_a_bar) {
  test::LoopStyle style = *test::find_loop_style("house_breakdown");
  style.claps = {};  // nothing on the beat in the breakdown: pad and off-beat hats only
  const test::RenderedLoop loop = test::render_loop(style);
  const TrackRun run = track(style, loop);
  const double breakdown = loop.beats[static_cast<std::size_t>(style.breakdown_from) * 4];
  const double drop = loop.beats[static_cast<std::size_t>(style.breakdown_to) * 4];
  const double bar = 4.0 * 60.0 / style.bpm;

  bool held = false;
  std::optional<double> relocked;
  for (const auto& [at, state] : run.states) {
    EXPECT_NE(state, TrackerState::lost) << "let go at " << at;
    if (at > breakdown && at < drop && state == TrackerState::holding) held = true;
    if (at >= drop && state == TrackerState::locked && !relocked) relocked = at;
  }
  EXPECT_TRUE(held) << "the breakdown was not held";
  ASSERT_TRUE(relocked) << "no lock after the drop";
  EXPECT_LE(*relocked - drop, bar);
  // The held grid stayed on the beat: the drop's beats are where the grid put them.
  const test::BeatScore drop_beats = test::score_beats(times(run.beats, false), loop.beats, 0.035, drop, drop + 2 * bar);
  EXPECT_GE(drop_beats.f_measure, 0.95);
}

TEST(BeatTracker, lets_go_when_the_music_stops_and_never_locks_on_sound_without_a_beat) {
  const test::RenderedLoop loop = test::render_loop(*test::find_loop_style("house"));
  std::vector<float> samples = loop.samples;
  samples.resize(samples.size() + 3 * 44100, 0.0f);  // three seconds of silence
  BeatTracker tracker(44100);
  for (std::size_t i = 0; i < samples.size(); i += 1470) {
    tracker.push(samples.data() + i, std::min<std::size_t>(1470, samples.size() - i));
  }
  EXPECT_EQ(tracker.status().state, TrackerState::lost);
  EXPECT_EQ(tracker.status().bpm, 0.0);

  // A held chord with a slow swell, noise, and samples that are not numbers: no beat in them.
  std::vector<float> no_beat(20 * 44100);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < no_beat.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 44100.0;
    no_beat[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.13 * t)) +
                                    0.05 * (static_cast<double>(noise) / 4294967296.0 - 0.5));
    // A few samples that are not numbers, at no steady spacing (a steady one would be a beat).
    if (noise % 20011 == 0) no_beat[i] = std::numeric_limits<float>::quiet_NaN();
    if (noise % 30011 == 1) no_beat[i] = std::numeric_limits<float>::infinity();
  }
  BeatTracker calm(44100);
  for (std::size_t i = 0; i < no_beat.size(); i += 1470) {
    calm.push(no_beat.data() + i, std::min<std::size_t>(1470, no_beat.size() - i));
    ASSERT_NE(calm.status().state, TrackerState::locked) << "at " << calm.status().time << " s";
    ASSERT_TRUE(std::isfinite(calm.status().confidence));
  }
}

TEST(BeatTracker, the_grid_does_not_depend_on_how_the_capture_cuts_the_audio_into_blocks) {
  const test::LoopStyle& style = *test::find_loop_style("breakbeat");
  const test::RenderedLoop loop = test::render_loop(style);
  const TrackRun capture = track(style, loop, 1470);
  const TrackRun small = track(style, loop, 256);
  const TrackRun odd = track(style, loop, 999);
  ASSERT_EQ(times(capture.beats, false), times(small.beats, false));
  ASSERT_EQ(times(capture.beats, false), times(odd.beats, false));
}

// A fill's hit (noise and a low thump) mixed in at `t` seconds.
void add_hit(std::vector<float>& samples, double t) {
  std::uint32_t noise = 777;
  const auto start = static_cast<std::size_t>(t * 44100.0);
  for (std::size_t i = 0; i < 4410 && start + i < samples.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double s = static_cast<double>(i) / 44100.0;
    const double white = static_cast<double>(noise) / 4294967296.0 - 0.5;
    samples[start + i] += static_cast<float>((0.8 * white * std::exp(-s / 0.02)) + 0.7 * std::sin(2 * M_PI * 70 * s) * std::exp(-s / 0.06));
  }
}

// A hit is told on the hop it starts, so the show can light a fill between beats at once; one
// on a grid beat is marked as the grid's, and what sounds between the kicks of a steady loop
// (its bass line, hats) is no hit.
TEST(BeatTracker, hits_are_told_as_they_start_and_those_off_the_grid_are_marked_unpredicted) {
  const test::RenderedLoop loop = test::render_loop(*test::find_loop_style("house"));
  std::vector<float> samples = loop.samples;
  const double period = loop.beats[1] - loop.beats[0];
  const std::vector<double> fills{loop.beats[40] + 0.5 * period, loop.beats[61] + 0.3 * period,
                                  loop.beats[75] + 0.6 * period};
  for (double t : fills) add_hit(samples, t);

  struct Told {
    double when, at;
    bool predicted, locked;
  };
  std::vector<Told> told;
  BeatTracker tracker(44100);
  std::uint64_t hits = 0;
  for (std::size_t i = 0; i < samples.size(); i += 512) {
    tracker.push(samples.data() + i, std::min<std::size_t>(512, samples.size() - i));
    const TrackerStatus& s = tracker.status();
    if (s.hits == hits) continue;
    hits = s.hits;
    told.push_back({s.time, s.last_hit, s.last_hit_predicted, s.state == TrackerState::locked});
  }
  auto near = [](const std::vector<double>& list, double t, double within) {
    for (double x : list) {
      if (std::abs(x - t) <= within) return true;
    }
    return false;
  };
  for (double fill : fills) {
    SCOPED_TRACE(fill);
    const auto it = std::find_if(told.begin(), told.end(), [&](const Told& t) { return std::abs(t.at - fill) <= 0.015; });
    ASSERT_NE(it, told.end()) << "the fill was not told as a hit";
    EXPECT_LE(it->when - fill, 0.035) << "told two hops after it started at most";
    EXPECT_FALSE(it->predicted);
    EXPECT_TRUE(it->locked);
  }
  int on_kicks = 0, predicted_kicks = 0, others = 0;
  for (const Told& t : told) {
    if (!t.locked || near(fills, t.at, 0.015)) continue;
    if (near(loop.beats, t.at, 0.02)) {
      ++on_kicks;
      predicted_kicks += t.predicted ? 1 : 0;
    } else {
      ++others;
    }
  }
  EXPECT_GE(on_kicks, 60);
  EXPECT_EQ(predicted_kicks, on_kicks);
  EXPECT_EQ(others, 0) << "a bass note or a hat between the kicks was taken for a hit";
}

}  // namespace
}  // namespace beatforge
