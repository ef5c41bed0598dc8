#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/real_fft.h"

namespace beatforge {

// How much the spectrum rose in one hop (~11.6 ms): the onset strength a beat tracker listens
// to, weighted toward the kick and the snare, with the low and the snare part kept apart for
// telling kicks and bar positions.
struct OnsetSample {
  double strength = 0.0;  // all bands, the kick's weighted up
  double low = 0.0;       // below 150 Hz: kicks and bass notes
  double mid = 0.0;       // 150–800 Hz: bass harmonics, chords, pads
  double snare = 0.0;     // 800 Hz–5 kHz: snares and claps
};

// Spectral flux on a log-compressed magnitude spectrum, summed over log-spaced bands: a
// window of two hops, a hop of 512 samples at 44.1 and 48 kHz (scaled for other rates).
// Everything is allocated at construction; push never allocates.
class OnsetEnvelope {
 public:
  explicit OnsetEnvelope(int sample_rate);
  ~OnsetEnvelope();
  OnsetEnvelope(const OnsetEnvelope&) = delete;
  OnsetEnvelope& operator=(const OnsetEnvelope&) = delete;

  // Appends mono samples; calls on_hop(const OnsetSample&) for every hop that completes.
  template <typename OnHop>
  void push(const float* samples, std::size_t n, OnHop&& on_hop) {
    while (n > 0) {
      const std::size_t take = std::min(n, static_cast<std::size_t>(hop_) - filled_);
      for (std::size_t i = 0; i < take; ++i) {
        const float v = samples[i];
        pending_[filled_ + i] = (v == v && v < 1e6f && v > -1e6f) ? v : 0.0f;  // NaN and Inf are silence
      }
      filled_ += take;
      samples += take;
      n -= take;
      if (filled_ == static_cast<std::size_t>(hop_)) {
        filled_ = 0;
        on_hop(analyse_hop());
      }
    }
  }

  int hop() const { return hop_; }
  int window() const { return 2 * hop_; }
  int sample_rate() const { return sample_rate_; }
  double hop_seconds() const { return static_cast<double>(hop_) / sample_rate_; }
  // Seconds from an onset in the audio to the hop whose sample shows it most: the window's
  // half, less what the flux's rise takes to peak. Subtracted from hop times by the tracker.
  double delay_seconds() const;

 private:
  static constexpr int BANDS = 24;
  OnsetSample analyse_hop();

  int sample_rate_;
  int hop_;
  std::vector<float> pending_;  // the hop being filled
  std::size_t filled_ = 0;
  std::vector<float> window_samples_;  // the last two hops, oldest first
  std::vector<float> hann_;
  std::vector<float> windowed_;
  std::unique_ptr<RealFft> fft_;
  std::array<int, BANDS + 1> band_edges_{};  // FFT bins: band b is [edge b, edge b+1)
  std::array<double, BANDS> band_weight_{};
  std::array<int, BANDS> band_group_{};  // 0 low, 1 mid, 2 snare, 3 high
  std::array<double, BANDS> previous_{};
};

}  // namespace beatforge
