#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "core/numeric.h"

namespace beatforge {

// A value that one thread replaces as a whole while others read it: readers get either the
// old or the new value, never a mix; the lock is held only for a pointer copy or swap.
template <class T>
class SharedValue {
 public:
  SharedValue() : ptr_(std::make_shared<const T>()) {}
  explicit SharedValue(T initial) : ptr_(std::make_shared<const T>(std::move(initial))) {}
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  std::shared_ptr<const T> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ptr_;
  }
  T get() const { return *load(); }
  void store(T value) {
    auto fresh = std::make_shared<const T>(std::move(value));  // built outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    ptr_.swap(fresh);
    // the old value is released after the lock, when `fresh` goes
  }

 private:
  // A pointer copy under a tiny lock rather than std::atomic<std::shared_ptr>: the same
  // guarantees, and ThreadSanitizer understands it (libstdc++'s atomic shared_ptr uses a
  // lock bit it cannot see).
  mutable std::mutex mutex_;
  std::shared_ptr<const T> ptr_;
};

// N reals replaced together without allocation (a sequence lock): one thread writes (the
// audio worker every frame, the director on a decision), readers retry while a write is in
// progress and never wait on a lock.
template <std::size_t N>
class SeqLockArray {
 public:
  SeqLockArray() = default;
  SeqLockArray(const SeqLockArray&) = delete;
  SeqLockArray& operator=(const SeqLockArray&) = delete;

  std::array<double, N> load() const {
    for (;;) {
      const unsigned before = seq_.load(std::memory_order_acquire);
      if ((before & 1U) != 0) continue;
      std::array<double, N> out{};
      for (std::size_t i = 0; i < N; ++i) out[i] = v_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == before) return out;
    }
  }

  void store(const std::array<double, N>& value) {
    unsigned s = seq_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & 1U) == 0 &&
          seq_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        break;
      }
      s = seq_.load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < N; ++i) v_[i].store(value[i], std::memory_order_relaxed);
    seq_.store(s + 2, std::memory_order_release);
  }

 private:
  std::atomic<unsigned> seq_{0};
  std::array<std::atomic<double>, N> v_{};
};

using AtomicTriple = SeqLockArray<3>;

}  // namespace beatforge
