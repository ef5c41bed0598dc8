#pragma once

#include <atomic>
#include <initializer_list>
#include <optional>

namespace beatforge {

// A one-way flag that threads can wait on, like a Python threading.Event.
// Waits can cover several events at once, so every wait that could hold up a stop
// also wakes when the shutdown event is set.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear();
  bool is_set() const { return flag_.load(std::memory_order_acquire); }

  // Waits until this event is set or the time-out passes; true when set.
  bool wait(std::optional<double> timeout_seconds = std::nullopt) const;

 private:
  std::atomic<bool> flag_{false};
};

// Waits until any of the events is set or the time-out passes.
// Returns true when one of them is set.
bool wait_any(std::initializer_list<const Event*> events,
              std::optional<double> timeout_seconds = std::nullopt);

}  // namespace beatforge
