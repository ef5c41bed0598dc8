/*
 * Turns a stream of mono samples into one onset strength per hop by measuring how much each band
 * of the spectrum grew since the hop before. The constructor fixes the hop, the scaled window, the
 * band edges and their weights; push then fills pending_ and calls analyse_hop for each full hop.
 * Hops depend on each other through window_samples_ and previous_, so they must be analysed in
 * order.
 */
#include "beat/onset_envelope.h"

#include <algorithm>
#include <cmath>

namespace beatforge {
namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double LOWEST_HZ = 30.0;
constexpr double HIGHEST_HZ = 16000.0;
// Log compression: quiet music and loud music give onsets of the same shape.
constexpr double COMPRESSION = 300.0;

int hop_for(int sample_rate) {
  // 512 at 44.1 and 48 kHz: the power of two nearest 11.6 ms.
  const double ideal = 0.0116 * sample_rate;
  // At 48 kHz the ideal is 556.8 and the limit 787.3, so doubling stops at 512 because 1024 is
  // over it. Low rates never go under 64.
  int hop = 64;
  while (hop * 2 <= ideal * 1.414) hop *= 2;
  return hop;
}

}  // namespace

OnsetEnvelope::OnsetEnvelope(int sample_rate)
    : sample_rate_(sample_rate > 0 ? sample_rate : 44100),
      hop_(hop_for(sample_rate_)),
      pending_(static_cast<std::size_t>(hop_), 0.0f),
      window_samples_(static_cast<std::size_t>(2 * hop_), 0.0f),
      hann_(static_cast<std::size_t>(2 * hop_)),
      windowed_(static_cast<std::size_t>(2 * hop_)),
      fft_(std::make_unique<RealFft>(2 * hop_)) {
  const int n = 2 * hop_;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    hann_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * PI * i / n));
    sum += hann_[i];
  }
  // Magnitudes in units of a full-scale sine's.
  for (float& w : hann_) w = static_cast<float>(w * 2.0 / sum);

  const double bin_hz = static_cast<double>(sample_rate_) / n;
  const int last_bin = n / 2;
  int edge = std::max(1, static_cast<int>(std::lround(LOWEST_HZ / bin_hz)));
  for (int b = 0; b <= BANDS; ++b) {
    const double hz = LOWEST_HZ * std::pow(HIGHEST_HZ / LOWEST_HZ, static_cast<double>(b) / BANDS);
    // Each edge is pushed at least one bin past the one before, since low bands are narrower than
    // a bin. At 48 kHz a bin is 46.875 Hz, so edges 0 and 1 both round to 1 and edge 1 becomes 2.
    // Edges capped at the last bin can leave a band empty, which then weighs nothing.
    edge = std::max(b == 0 ? edge : band_edges_[b - 1] + 1, static_cast<int>(std::lround(hz / bin_hz)));
    band_edges_[b] = std::min(edge, last_bin);
  }
  for (int b = 0; b < BANDS; ++b) {
    const double centre = 0.5 * (band_edges_[b] + band_edges_[b + 1]) * bin_hz;
    band_group_[b] = centre < 150.0 ? 0 : centre < 800.0 ? 1 : centre < 5000.0 ? 2 : 3;
    // The kick leads the pulse a dancer feels; hats mostly sit between the beats.
    static constexpr std::array<double, 4> WEIGHTS{2.0, 1.0, 1.0, 0.5};
    band_weight_[b] = band_edges_[b + 1] > band_edges_[b] ? WEIGHTS[band_group_[b]] : 0.0;
  }
}

OnsetEnvelope::~OnsetEnvelope() = default;

double OnsetEnvelope::delay_seconds() const { return 1.0 * hop_seconds(); }

OnsetSample OnsetEnvelope::analyse_hop() {
  const std::size_t h = static_cast<std::size_t>(hop_);
  std::copy(window_samples_.begin() + static_cast<std::ptrdiff_t>(h), window_samples_.end(), window_samples_.begin());
  std::copy(pending_.begin(), pending_.end(), window_samples_.begin() + static_cast<std::ptrdiff_t>(h));
  for (std::size_t i = 0; i < windowed_.size(); ++i) windowed_[i] = window_samples_[i] * hann_[i];
  fft_->forward(windowed_.data());
  const auto& bins = fft_->bins();

  OnsetSample out;
  std::array<double, 4> group{};
  double weights = 0.0;
  for (int b = 0; b < BANDS; ++b) {
    const int lo = band_edges_[b];
    const int hi = band_edges_[b + 1];
    if (hi <= lo) continue;
    double power = 0.0;
    for (int k = lo; k < hi; ++k) {
      const RealFft::Bin c = bins[static_cast<std::size_t>(k)];
      power += static_cast<double>(c.r) * c.r + static_cast<double>(c.i) * c.i;
    }
    // The mean power per bin keeps wide high bands from outweighing narrow low ones; silence gives
    // exactly 0.
    const double level = std::log1p(COMPRESSION * std::sqrt(power / (hi - lo)));
    // A falling level counts as no onset, but it still becomes the reference for the next hop.
    const double rise = std::max(0.0, level - previous_[b]);
    previous_[b] = level;
    group[static_cast<std::size_t>(band_group_[b])] += rise;
    out.strength += band_weight_[b] * rise;
    weights += band_weight_[b];
  }
  if (weights > 0.0) out.strength /= weights;
  out.low = group[0];
  out.mid = group[1];
  out.snare = group[2];
  return out;
}

}  // namespace beatforge
