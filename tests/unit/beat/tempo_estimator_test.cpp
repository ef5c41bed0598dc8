#include "beat/tempo_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace beatforge {
namespace {

constexpr double HOP = 512.0 / 44100.0;

// An onset envelope of click trains: each at its own tempo and strength, one hop wide.
struct Train {
  double bpm;
  double strength;
  double offset = 0.0;  // of a beat
};

double estimate_bpm(const std::vector<Train>& trains, double seconds = 12.0) {
  TempoEstimator estimator(HOP);
  const auto hops = static_cast<int>(seconds / HOP);
  for (int h = 0; h < hops; ++h) {
    const double t = h * HOP;
    double onset = 0.0;
    for (const Train& train : trains) {
      const double period = 60.0 / train.bpm;
      const double phase = std::fmod(t / period - train.offset + 1.0, 1.0) * period;
      if (phase < HOP) onset += train.strength;
    }
    estimator.push(onset);
  }
  const TempoEstimator::Estimate e = estimator.estimate();
  return e.period > 0.0 ? 60.0 / (e.period * HOP) : 0.0;
}

TEST(TempoEstimator, the_pulse_is_the_tempo_that_repeats_most_and_the_prior_only_settles_octaves) {
  struct Case {
    const char* what;
    std::vector<Train> trains;
    double bpm;
  };
  const std::vector<Case> cases = {
      {"a kick alone", {{120.0, 1.0}}, 120.0},
      {"a slow kick alone", {{90.0, 1.0}}, 90.0},
      // Kick and off-beat hats: the hats' doubled tempo is not the pulse.
      {"kick with off-beat hats", {{128.0, 1.0}, {128.0, 0.5, 0.5}}, 128.0},
      // A 90 BPM groove with a dotted figure (every three eighths: 120 BPM) a little quieter.
      // The prior prefers 120, but 90 repeats clearly more: it is the pulse.
      {"groove under a dotted figure", {{90.0, 1.0}, {120.0, 0.75}}, 90.0},
      // The same figure louder than the groove leads.
      {"dotted figure over a quiet groove", {{90.0, 0.5}, {120.0, 1.0}}, 120.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(estimate_bpm(c.trains), c.bpm, 0.02 * c.bpm) << c.what;
  }
}

}  // namespace
}  // namespace beatforge
