#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace beatforge {

// Gathers whatever period sizes a capture delivers into blocks of exactly `block_frames`
// interleaved frames. A device can then run short periods (a block is handed on as soon as its
// last sample is there) while the analysis still sees one hop per block. Allocates only at
// construction; push is real-time safe.
class BlockAssembler {
 public:
  BlockAssembler(std::size_t block_frames, int channels)
      : frames_(block_frames == 0 ? 1 : block_frames),
        channels_(channels < 1 ? 1 : channels),
        buffer_(frames_ * static_cast<std::size_t>(channels_), 0.0f) {}

  // Appends `frames` interleaved frames; calls emit(block, block_frames, channels) for every
  // block that fills, in order.
  template <typename Emit>
  void push(const float* interleaved, std::size_t frames, Emit&& emit) {
    const auto ch = static_cast<std::size_t>(channels_);
    while (frames > 0) {
      const std::size_t take = std::min(frames, frames_ - filled_);
      std::memcpy(buffer_.data() + filled_ * ch, interleaved, take * ch * sizeof(float));
      filled_ += take;
      interleaved += take * ch;
      frames -= take;
      if (filled_ == frames_) {
        filled_ = 0;
        emit(buffer_.data(), frames_, channels_);
      }
    }
  }

 private:
  std::size_t frames_;
  int channels_;
  std::vector<float> buffer_;
  std::size_t filled_ = 0;
};

}  // namespace beatforge
