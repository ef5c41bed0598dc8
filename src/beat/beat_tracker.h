#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "beat/onset_envelope.h"
#include "beat/tempo_estimator.h"

namespace beatforge {

// searching: no grid yet; locked: the grid is heard beat after beat; holding: the beats went
// quiet (a breakdown) and the grid runs on unheard; lost: it ran on too long and was let go.
enum class TrackerState { searching, locked, holding, lost };
std::string_view tracker_state_name(TrackerState state);

inline constexpr std::size_t TRACKER_HISTORY = 8;

// What the tracker knows after a hop. Times are seconds of the stream (samples ÷ rate from the
// first sample pushed), placed where the sound of the beat starts.
struct TrackerStatus {
  TrackerState state = TrackerState::searching;
  double time = 0.0;         // how far the stream has been heard
  double bpm = 0.0;          // 0: no grid
  double period = 0.0;       // seconds; 0: no grid
  double next_beat = 0.0;    // the grid's next beat after `time` (0: no grid)
  double confidence = 0.0;   // 0..1
  int bar_beat = 0;          // 1..4 of the grid's last beat at or before `time`; 0: not known
  double bar_confidence = 0.0;
  // The last grid beats and the last kicks heard, oldest first; `*_count` of them are valid.
  std::array<double, TRACKER_HISTORY> grid_beats{};
  std::size_t grid_count = 0;
  std::array<double, TRACKER_HISTORY> kicks{};
  std::size_t kick_count = 0;
  // Hits: onsets that stand out across the spectrum (a kick, a clap, a fill), told on the hop
  // they start rather than a beat later. `hits` counts them; the last one's time, whether the
  // grid has a beat there, and its strength against the beats' usual one (0..1).
  std::uint64_t hits = 0;
  double last_hit = 0.0;
  bool last_hit_predicted = false;
  double last_hit_level = 0.0;
};

// A beat the grid predicted, handed out when the stream reaches it.
struct TrackedBeat {
  double time = 0.0;  // stream seconds
  int bar_beat = 0;   // 1..4, 0 when the bar is not known
  bool locked = false;
};

// Finds the beat of music from its audio alone: an onset envelope, the tempo from its
// autocorrelation, the phase from a comb over the last beats, then a grid that a phase-locked
// loop keeps on the beats it hears, with honest states and a confidence; bar positions from
// where the kick, the chords and the snare fall. Everything is allocated at construction:
// push does constant work and never allocates, so it runs on the audio worker.
class BeatTracker {
 public:
  explicit BeatTracker(int sample_rate);

  // Mono samples in stream order. Returns the grid beat the stream passed in them, if any
  // (a block of up to ~1/3 s holds at most one at 180 BPM; with more, the last).
  std::optional<TrackedBeat> push(const float* samples, std::size_t n);

  const TrackerStatus& status() const { return status_; }
  int sample_rate() const { return envelope_.sample_rate(); }

 private:
  static constexpr std::size_t RING = 512;  // hops of envelope kept (~6 s)
  struct Ring {
    std::array<double, RING> v{};
    double& at(std::int64_t hop) { return v[static_cast<std::size_t>(hop) % RING]; }
    double get(std::int64_t hop) const { return hop < 0 ? 0.0 : v[static_cast<std::size_t>(hop) % RING]; }
  };

  void on_hop(const OnsetSample& onset);
  void fire_if_reached(double now, std::optional<TrackedBeat>& fired);
  double hop_time(double hop) const;  // stream seconds of a (fractional) hop, delay removed
  double to_hops(double time) const;
  void acquire(double period_hops);
  void evaluate_beat();
  // Best phase of a comb of `period` hops over the last beats: the hops since the last beat.
  struct Comb {
    double since = 0.0;
    double contrast = 0.0;
    double top = 0.0;
    double mean = 0.0;
  };
  Comb comb_phase(double period) const;
  // The comb's score for a beat `since` hops ago.
  double comb_at(double since, double period) const;
  double onset_at(double hop) const;  // linear between hops
  void note_kick(const OnsetSample& onset);
  void note_hit(double detrended);
  void update_bar(double low, double mid, double snare);
  int recent_on_time(int beats) const;
  double recent_hit_ratio() const;  // on time among the last evaluated beats (up to eight)
  // The latest tempo guess is the grid's (a grid at twice or half the tempo never locks).
  bool tempo_agrees() const;
  bool off_grid_recently(int beats) const;
  void publish();
  void drop_grid(TrackerState next);
  void remember(std::array<double, TRACKER_HISTORY>& list, std::size_t& count, double value);

  OnsetEnvelope envelope_;
  TempoEstimator tempo_;
  double hop_s_;
  std::int64_t hop_ = -1;  // index of the newest hop
  std::int64_t samples_ = 0;  // pushed so far
  Ring onset_, low_, mid_, snare_;
  double onset_mean_ = 0.0, low_mean_ = 0.0;
  double onset_variance_ = 0.0;  // of the envelope around its running mean
  std::int64_t quiet_hops_ = 0;
  std::int64_t heard_hops_ = 0;  // hops with sound since the last reset or silence
  TempoEstimator::Estimate estimate_{};
  int steady_estimates_ = 0;  // guesses in a row that agreed with the one before

  // The grid: beat `index` at `next` seconds, `period` seconds apart.
  bool grid_ = false;
  double period_ = 0.0;
  double next_ = 0.0;     // the next beat to evaluate (stream seconds)
  std::int64_t index_ = 0;
  double fired_ = -1.0;   // the last beat handed out
  int hits_in_row_ = 0;
  std::array<bool, 8> recent_hits_{};  // on time, by evaluated beat
  std::array<bool, 8> recent_off_{};   // heard, but off the grid
  std::int64_t evaluated_ = 0;
  int misses_in_row_ = 0;
  int off_phase_ = 0;         // beats in a row the comb disagrees with the grid
  double off_tempo_since_ = -1.0;
  double error_rms_ = 0.0;    // of hits, seconds
  double peak_mean_ = 0.0;    // strength of the beats heard
  std::int64_t holding_beats_ = 0;
  double kick_peak_mean_ = 0.0;
  double last_kick_ = -1.0;
  double last_hit_ = -1.0;
  bool above_hit_ = false;  // the envelope is above the hit threshold (a hit is told on the way up)

  // Bar positions: per beat of the bar, how the low, mid and snare parts sound there.
  std::array<double, 4> bar_low_{}, bar_mid_{}, bar_snare_{};
  std::int64_t bar_beats_seen_ = 0;
  int downbeat_ = -1;  // index mod 4 of the bar's first beat; -1: unknown
  double bar_confidence_ = 0.0;

  TrackerStatus status_;
};

}  // namespace beatforge
