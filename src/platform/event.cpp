#include "platform/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace beatforge {
namespace {

// All events share one condition variable: events are set rarely, and sharing lets
// one wait cover several events without per-pair wiring. Both live as long as the process
// (never destroyed): detached threads may still be waiting on them when it exits.
std::mutex& events_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& events_cv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

}  // namespace

void Event::set() {
  {
    std::lock_guard<std::mutex> lock(events_mutex());
    flag_.store(true, std::memory_order_release);
  }
  events_cv().notify_all();
}

void Event::clear() {
  std::lock_guard<std::mutex> lock(events_mutex());
  flag_.store(false, std::memory_order_release);
}

bool Event::wait(std::optional<double> timeout_seconds) const {
  return wait_any({this}, timeout_seconds);
}

bool wait_any(std::initializer_list<const Event*> events, std::optional<double> timeout_seconds) {
  auto any_set = [&] {
    for (const Event* e : events) {
      if (e != nullptr && e->is_set()) return true;
    }
    return false;
  };
  std::unique_lock<std::mutex> lock(events_mutex());
  if (!timeout_seconds) {
    events_cv().wait(lock, any_set);
    return true;
  }
  double seconds = *timeout_seconds > 0 ? *timeout_seconds : 0.0;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds));
  return events_cv().wait_until(lock, deadline, any_set);
}

}  // namespace beatforge
