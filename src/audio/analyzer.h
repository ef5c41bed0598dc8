#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "audio/constants.h"
#include "core/numeric.h"
#include "core/real_fft.h"

namespace beatforge {

// FFT bins summed for one band: [low, end).
struct BinRange {
  int low = 0;
  int end = 0;
  bool operator==(const BinRange&) const = default;
};

using BandBins = std::array<BinRange, NUM_BANDS>;

// Bin ranges of the three bands for a sample rate and FFT size: low = max(1, int(low Hz / bin
// width)), end = min(N / 2, int(high Hz / bin width)).
BandBins band_bin_ranges(int sample_rate, int fft_size);

// Samples per analysis frame: rate / frame rate rounded down.
int hop_size_for(int sample_rate, int framerate);

// The symmetric Blackman window of length n.
std::vector<float> blackman_window(int n);

// The raw band levels of one window of fft_size samples: noise-floor gate, Blackman window,
// real FFT, band RMS. Holds only its set-up and scratch buffers, so a meter per thread can
// measure windows in parallel (the offline analyser does) with the same numbers.
class BandMeter {
 public:
  BandMeter(int sample_rate, int fft_size, double noise_floor_db);
  ~BandMeter();
  BandMeter(const BandMeter&) = delete;
  BandMeter& operator=(const BandMeter&) = delete;

  // A window whose RMS is below the noise floor has raw levels of 0, as digital silence does.
  Triple measure(const float* samples);

  // Recomputes the band bin ranges.
  void set_sample_rate(int sample_rate);
  const BandBins& bin_ranges() const { return bins_; }
  int sample_rate() const { return sample_rate_; }
  int fft_size() const { return fft_size_; }

 private:

  int sample_rate_;
  int fft_size_;
  double noise_floor_rms_;
  BandBins bins_{};
  std::vector<float> window_;
  std::vector<float> windowed_;
  std::unique_ptr<RealFft> fft_;
};

// One analysis frame of the latest fft_size samples: the meter's raw levels, then automatic
// gain control against each band's 10-second average, and the engine's own smoothing that
// tells whether real signal is present. All buffers are allocated at construction.
class BandAnalyzer {
 public:
  BandAnalyzer(int sample_rate = SAMPLE_RATE, int fft_size = FFT_SIZE, int framerate = FRAMERATE,
               double noise_floor_db = DEFAULT_NOISE_FLOOR_DB);
  BandAnalyzer(const BandAnalyzer&) = delete;
  BandAnalyzer& operator=(const BandAnalyzer&) = delete;

  // Recomputes the band bin ranges; histories and smoothing are kept.
  void set_sample_rate(int sample_rate) { meter_.set_sample_rate(sample_rate); }

  // Analyses fft_size samples (oldest first) and returns the three AGC intensities.
  Triple analyze(const float* samples) { return apply_levels(meter_.measure(samples)); }
  // The second half of analyze: gain control and smoothing of levels a meter measured.
  Triple apply_levels(const Triple& levels);

  // True when the engine's smoothed bands had any value above 0 after the last frame.
  bool signal_present() const { return signal_present_; }
  Triple agc_baseline() const { return baseline_; }
  Triple last_levels() const { return levels_; }
  Triple engine_smoothed() const { return smoothed_; }
  const BandBins& bin_ranges() const { return meter_.bin_ranges(); }
  int sample_rate() const { return meter_.sample_rate(); }
  int fft_size() const { return meter_.fft_size(); }

 private:
  BandMeter meter_;
  std::size_t history_capacity_;

  // AGC: the raw levels of the last AGC_WINDOW_SECONDS, one ring per band.
  std::array<std::vector<double>, NUM_BANDS> history_;
  std::size_t history_head_ = 0;
  std::size_t history_count_ = 0;

  Triple levels_{};
  Triple baseline_{};
  Triple smoothed_{};
  bool signal_present_ = false;
};

}  // namespace beatforge
