#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <vector>

namespace beatforge {

// Copies the first channel of the last `count` rows of an interleaved block into `out`;
// a non-finite sample becomes 0 (one NaN would otherwise poison 10 s of gain control).
inline void copy_first_channel(const float* interleaved, std::size_t frames, int channels, std::size_t count,
                               float* out) {
  const std::size_t stride = channels > 0 ? static_cast<std::size_t>(channels) : 1;
  const float* src = interleaved + (frames - count) * stride;
  for (std::size_t k = 0; k < count; ++k) {
    const float v = src[k * stride];
    out[k] = std::isfinite(v) ? v : 0.0f;
  }
}

// Single-producer single-consumer ring of captured blocks, allocated once. The capture
// callback pushes (no locks, no allocation); the analysis worker pops. A block keeps its
// full length but only its last `max_samples` mono samples, which is all the analysis
// buffer can hold. When the ring is full a block is dropped and counted.
class BlockRing {
 public:
  struct Block {
    std::vector<float> samples;
    std::size_t length = 0;  // samples the capture delivered
    std::size_t stored = 0;  // samples kept: min(length, max_samples)
    std::int64_t arrived_ns = 0;  // steady clock when the capture handed it over
    std::int64_t latency_ns = 0;  // how long before that its last sample sounded (0: not known)
  };

  BlockRing(std::size_t slots, std::size_t max_samples) : slots_(slots < 2 ? 2 : slots) {
    for (auto& b : slots_) b.samples.assign(max_samples, 0.0f);
  }

  // `latency_ns`: how long before now the block's last sample sounded, by the capture's account.
  bool push(const float* interleaved, std::size_t frames, int channels, std::int64_t latency_ns = 0) {
    if (interleaved == nullptr || frames == 0) return false;
    const std::size_t w = write_.load(std::memory_order_relaxed);
    const std::size_t next = (w + 1) % slots_.size();
    if (next == read_.load(std::memory_order_acquire)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    Block& b = slots_[w];
    b.length = frames;
    b.stored = frames < b.samples.size() ? frames : b.samples.size();
    copy_first_channel(interleaved, frames, channels, b.stored, b.samples.data());
    b.arrived_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
    b.latency_ns = latency_ns;
    write_.store(next, std::memory_order_release);
    return true;
  }

  // The oldest block, or nullptr when empty; release it with pop() after use.
  const Block* front() const {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return nullptr;
    return &slots_[r];
  }
  void pop() { read_.store((read_.load(std::memory_order_relaxed) + 1) % slots_.size(), std::memory_order_release); }

  std::size_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::vector<Block> slots_;
  std::atomic<std::size_t> write_{0};
  std::atomic<std::size_t> read_{0};
  std::atomic<std::size_t> dropped_{0};
};

}  // namespace beatforge
