#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace beatforge {

// The tempo of an onset envelope from its autocorrelation over the last few seconds (a running
// sum that forgets with a time constant), scored by a comb of four multiples of each candidate
// period and a prior on how a dancer hears the pulse: 80–180 BPM, the middle preferred, so a
// kick on every beat wins over the hats between the beats and over half its own tempo.
class TempoEstimator {
 public:
  struct Settings {
    double min_bpm = 80.0;
    double max_bpm = 180.0;
    double prior_bpm = 130.0;
    double prior_octaves = 0.7;  // the prior's width (one standard deviation) in octaves
    double memory_seconds = 4.0;
  };
  struct Estimate {
    double period = 0.0;      // in hops; 0 while nothing stands out
    double confidence = 0.0;  // 0..1: how far the best candidate stands above the others
  };

  explicit TempoEstimator(double hop_seconds) : TempoEstimator(hop_seconds, Settings{}) {}
  TempoEstimator(double hop_seconds, Settings settings);

  // One hop's onset strength (detrended, not negative). Constant work: one pass over the lags.
  void push(double onset);
  // The best period now; more work than push, so callers ask every few hops.
  Estimate estimate() const;
  // The comb's score of a period (hops), prior included; for comparing two candidates.
  double score(double period) const;
  void reset();

  double hop_seconds() const { return hop_seconds_; }
  double min_period() const { return min_period_; }
  double max_period() const { return max_period_; }

 private:
  double acf_at(double lag) const;
  double comb(double period) const;  // the correlation at four multiples, without the prior
  double prior(double period) const;
  // The period, or a tempo in a 3:4 or 2:3 ratio to it whose correlation is clearly stronger.
  double related_pulse(double period) const;

  double hop_seconds_;
  Settings settings_;
  double min_period_, max_period_;  // hops
  double decay_;
  std::array<double, 5> recent_{};  // the last onsets, for the smoothing
  double mean_ = 0.0;               // taken off, so the correlation has no floor to hide in
  std::vector<double> past_;  // ring of the last onsets, smoothed
  std::size_t head_ = 0;
  std::vector<double> acf_;
  std::vector<double> candidates_, priors_;  // the periods tried, and the prior of each
  std::size_t count_ = 0;
};

}  // namespace beatforge
