#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace beatforge {

// A real FFT of one size (KissFFT): the plan and the output are allocated once, so a transform
// never allocates.
class RealFft {
 public:
  struct Bin {
    float r;
    float i;
  };

  explicit RealFft(int n);  // throws std::runtime_error when the plan cannot be made
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  // Transforms n samples; the n/2 + 1 bins stay in bins() until the next call.
  void forward(const float* samples);
  const std::vector<Bin>& bins() const { return bins_; }

 private:
  struct Plan;
  std::unique_ptr<Plan> plan_;
  std::vector<Bin> bins_;
};

}  // namespace beatforge
