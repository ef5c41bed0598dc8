/*
 * Turns windows of audio samples into band intensities in two stages. BandMeter gates a window on
 * its RMS, applies the Blackman window, runs the FFT and takes an RMS over each band's bins; no
 * window affects the next. BandAnalyzer then sets those levels against a ring of past ones, so its
 * results depend on order: apply_levels expects one call per frame, in time order.
 */
#include "audio/analyzer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace beatforge {

BandBins band_bin_ranges(int sample_rate, int fft_size) {
  BandBins bins{};
  const double bin_hz = static_cast<double>(sample_rate) / fft_size;
  for (int i = 0; i < NUM_BANDS; ++i) {
    // Starting at bin 1 leaves out the DC bin, so a constant offset in the input adds to no band.
    // At 48000 Hz and 2048 points a bin is about 23.4 Hz wide, and a 100 Hz edge falls to bin 4.
    bins[i].low = std::max(1, static_cast<int>(FREQ_RANGES[i].first / bin_hz));
    bins[i].end = std::min(fft_size / 2, static_cast<int>(FREQ_RANGES[i].second / bin_hz));
  }
  return bins;
}

int hop_size_for(int sample_rate, int framerate) { return sample_rate / std::max(1, framerate); }

std::vector<float> blackman_window(int n) {
  std::vector<float> w(static_cast<std::size_t>(std::max(n, 0)), 1.0f);
  // Lengths 0 and 1 return here, since m would be 0 or less; a single sample keeps weight 1.
  if (n < 2) return w;
  const double m = n - 1;
  for (int k = 0; k < n; ++k) {
    const double x = 2.0 * std::numbers::pi * k / m;
    w[k] = static_cast<float>(0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x));
  }
  return w;
}

BandMeter::BandMeter(int sample_rate, int fft_size, double noise_floor_db)
    : sample_rate_(sample_rate),
      fft_size_(fft_size),
      // A floor that is not a finite number switches the gate off.
      noise_floor_rms_(std::isfinite(noise_floor_db) ? std::pow(10.0, noise_floor_db / 20.0) : 0.0),
      bins_(band_bin_ranges(sample_rate, fft_size)),
      window_(blackman_window(fft_size)),
      windowed_(static_cast<std::size_t>(fft_size), 0.0f),
      fft_(std::make_unique<RealFft>(fft_size)) {}

BandMeter::~BandMeter() = default;

void BandMeter::set_sample_rate(int sample_rate) {
  sample_rate_ = sample_rate;
  // The window and the FFT depend on the size alone, so only the bin ranges change.
  bins_ = band_bin_ranges(sample_rate, fft_size_);
}

Triple BandMeter::measure(const float* samples) {
  double power = 0.0;
  for (int k = 0; k < fft_size_; ++k) {
    power += static_cast<double>(samples[k]) * samples[k];
    windowed_[k] = samples[k] * window_[k];
  }
  Triple levels{};
  // The gate compares the RMS of the samples before windowing; a floor of -60 dB is an RMS of
  // 0.001. A gated window skips the FFT.
  if (std::sqrt(power / fft_size_) < noise_floor_rms_) return levels;
  fft_->forward(windowed_.data());
  const auto& bins = fft_->bins();

  const double scale = 1.0 / fft_size_;
  for (int b = 0; b < NUM_BANDS; ++b) {
    const BinRange r = bins_[b];
    double sum_sq = 0.0;
    for (int k = r.low; k < r.end; ++k) {
      const double re = bins[k].r * scale;
      const double im = bins[k].i * scale;
      sum_sq += re * re + im * im;
    }
    levels[b] = r.end > r.low ? std::sqrt(sum_sq / (r.end - r.low)) : 0.0;
    // Huge finite samples can overflow the float FFT; one inf would poison 10 s of AGC.
    if (!std::isfinite(levels[b])) levels[b] = 0.0;
  }
  return levels;
}

BandAnalyzer::BandAnalyzer(int sample_rate, int fft_size, int framerate, double noise_floor_db)
    : meter_(sample_rate, fft_size, noise_floor_db),
      history_capacity_(static_cast<std::size_t>(std::max(1, framerate)) * AGC_WINDOW_SECONDS) {
  for (auto& h : history_) h.assign(history_capacity_, 0.0);
}

Triple BandAnalyzer::apply_levels(const Triple& levels) {
  levels_ = levels;
  // The history is shared by the three bands: one slot per frame.
  const std::size_t slot = (history_head_ + history_count_) % history_capacity_;
  // Until the ring is full the head stays at 0 and slots 0 to count - 1 are the filled ones. Once
  // full, the slot is the oldest entry, which gets overwritten while the head moves on.
  if (history_count_ < history_capacity_) {
    ++history_count_;
  } else {
    history_head_ = (history_head_ + 1) % history_capacity_;
  }

  Triple intensity{};
  for (int b = 0; b < NUM_BANDS; ++b) {
    history_[b][slot] = levels_[b];
    double sum = 0.0;
    for (std::size_t k = 0; k < history_count_; ++k) sum += history_[b][k];
    // The average already includes this frame, so the first frame of a band with real signal has a
    // ratio of 1.
    baseline_[b] = sum / static_cast<double>(history_count_);
    const double ratio = levels_[b] / std::max(baseline_[b], 1e-6);
    const double linear = std::min(1.0, std::max(0.0, (ratio - AGC_RATIO_OFFSET) * AGC_RATIO_SCALE));
    intensity[b] = std::pow(linear, BAND_EXPONENTS[b]);
  }

  signal_present_ = false;
  for (int b = 0; b < NUM_BANDS; ++b) {
    double& s = smoothed_[b];
    if (intensity[b] > s) {
      s = s * ATTACK_SMOOTHING + intensity[b] * (1.0 - ATTACK_SMOOTHING);
    } else {
      s = s * RELEASE_SMOOTHING + intensity[b] * (1.0 - RELEASE_SMOOTHING);
    }
    // Exponential release would never quite reach 0; snapping small values down lets
    // signal_present_ turn false after the sound stops.
    if (s < SILENCE_GATE) s = 0.0;
    signal_present_ = signal_present_ || s > 0.0;
  }
  // The caller gets the unsmoothed intensities; the smoothed ones only feed signal_present and
  // engine_smoothed.
  return intensity;
}

}  // namespace beatforge
