#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace beatforge {
class ShowState;
}

namespace beatforge::web {

// The JSON text of the show-state snapshot for GET /api/state. Under load (a page polling
// from several tabs, scripts, a stream deck) building and serialising the snapshot per request
// was most of the server's work; the text is now reused for a few milliseconds, well under one
// engine tick, unless a request that may have changed the state (anything but GET or HEAD) was
// answered since it was built, so an answer never predates a change the client already saw.
class StateTextCache {
 public:
  static constexpr double DEFAULT_MAX_AGE = 0.004;

  explicit StateTextCache(std::function<double()> clock, double max_age = DEFAULT_MAX_AGE);

  // `writes_answered` is the router's count of answered state-changing requests.
  std::shared_ptr<const std::string> get(const ShowState& state, std::uint64_t writes_answered);

 private:
  std::function<double()> clock_;
  double max_age_;
  std::mutex mutex_;
  std::shared_ptr<const std::string> text_;
  double built_at_ = 0.0;
  std::uint64_t built_after_writes_ = 0;
};

}  // namespace beatforge::web
