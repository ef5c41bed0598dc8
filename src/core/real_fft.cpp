/*
 * Hides a KissFFT plan behind an opaque struct, so the header needs none of the library's types,
 * and writes each transform straight into the bins.
 */
#include "core/real_fft.h"

#include <kissfft/kiss_fftr.h>

#include <stdexcept>

namespace beatforge {

// forward() casts the bins to KissFFT's type; a different size would misplace every bin.
static_assert(sizeof(RealFft::Bin) == sizeof(kiss_fft_cpx), "a bin is KissFFT's complex value");

struct RealFft::Plan {
  kiss_fftr_cfg cfg = nullptr;
};

RealFft::RealFft(int n) : plan_(std::make_unique<Plan>()), bins_(static_cast<std::size_t>(n / 2 + 1)) {
  plan_->cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  if (plan_->cfg == nullptr) throw std::runtime_error("FFT set-up failed");
}

RealFft::~RealFft() { kiss_fftr_free(plan_->cfg); }

void RealFft::forward(const float* samples) {
  kiss_fftr(plan_->cfg, samples, reinterpret_cast<kiss_fft_cpx*>(bins_.data()));
}

}  // namespace beatforge
