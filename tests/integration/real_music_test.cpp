// The beat tracker on real electronic tracks (Debian's nexuiz-music, fetched by
// tests/rigs/real_music.sh), against the beats aubio's beat tracker finds in them: each locks
// within 15 s, shows the track's tempo to half a BPM (the octave right), and is never locked on
// another tempo for longer than a bar (sixtyfour_revisited opens with a figure that pulses at 4:3
// of the tempo, which aubio follows as well: a first lock on it lets go as the kick comes in).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/offline_analysis.h"

namespace beatforge {
namespace {

std::vector<double> read_beats(const std::string& path) {
  std::ifstream in(path);
  std::vector<double> beats;
  double t = 0.0;
  while (in >> t) beats.push_back(t);
  return beats;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The reference's tempo: the median spacing of its beats over eight beats (aubio places beats on
// whole hops, so one beat's spacing alternates between two values).
double reference_bpm(const std::vector<double>& beats) {
  std::vector<double> spans;
  for (std::size_t i = 8; i < beats.size(); ++i) spans.push_back((beats[i] - beats[i - 8]) / 8.0);
  return spans.empty() ? 0.0 : 60.0 / median(spans);
}

TEST(RealMusic, each_steady_track_locks_within_15_s_on_its_tempo_and_never_a_bar_on_another) {
  for (const char* name : {"sixtyfour_", "sixtyfour_revisited", "ninesix", "thru-the-mirror", "subcities", "infight"}) {
    SCOPED_TRACE(name);
    const std::string base = std::string(MUSIC_DIR) + "/" + name;
    const double ref = reference_bpm(read_beats(base + ".aubio.txt"));
    ASSERT_GT(ref, 60.0) << "no reference beats";
    double first_lock = -1.0, wrong_since = -1.0, longest_wrong = 0.0, frame_seconds = 0.0;
    std::vector<double> locked_bpm;
    const AnalysisSummary summary = analyze_file(base + ".ogg", [&](const AnalysisFrame& f) {
      const double t = static_cast<double>(f.frame) * 1470.0 / 44100.0;
      if (!f.locked) {
        wrong_since = -1.0;
        return;
      }
      if (first_lock < 0.0) first_lock = t;
      locked_bpm.push_back(f.bpm);
      if (std::abs(f.bpm - ref) > 0.02 * ref) {
        if (wrong_since < 0.0) wrong_since = t;
        longest_wrong = std::max(longest_wrong, t - wrong_since);
      } else {
        wrong_since = -1.0;
      }
    });
    frame_seconds = static_cast<double>(summary.hop_size) / summary.sample_rate;
    ASSERT_GE(first_lock, 0.0) << "never locked";
    EXPECT_LE(first_lock, 15.0);
    EXPECT_NEAR(median(locked_bpm), ref, 0.5) << "the octave and the tempo";
    EXPECT_LE(longest_wrong, 4.0 * 60.0 / ref + frame_seconds) << "locked on another tempo for more than a bar";
  }
}

}  // namespace
}  // namespace beatforge
