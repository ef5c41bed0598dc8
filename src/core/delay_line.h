#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace beatforge {

// Values held back by a fixed time: what the show made is sent that much later (speakers that
// lag). Each push gives back the newest value made at least `delay` before it, again on every
// push until a newer one is due.
template <typename T>
class DelayLine {
 public:
  explicit DelayLine(std::size_t capacity = 256) : capacity_(capacity) {}

  std::optional<T> push_and_take(double now, T value, double delay) {
    items_.emplace_back(now, std::move(value));
    while (items_.size() > 1 && (items_[1].first <= now - delay || items_.size() > capacity_)) items_.pop_front();
    if (items_.front().first > now - delay) return std::nullopt;
    return items_.front().second;
  }
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }

 private:
  std::size_t capacity_;
  std::deque<std::pair<double, T>> items_;
};

}  // namespace beatforge
