/*
 * Keeps the serialized show state for reuse until it reaches max_age or the caller's write count
 * changes.
 */
#include "web/state_text_cache.h"

#include "core/json.h"
#include "core/state.h"

namespace beatforge::web {

StateTextCache::StateTextCache(std::function<double()> clock, double max_age)
    : clock_(std::move(clock)), max_age_(max_age) {}

std::shared_ptr<const std::string> StateTextCache::get(const ShowState& state, std::uint64_t writes_answered) {
  const double now = clock_();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The last condition rejects the text if the clock has stepped backwards.
    if (text_ && built_after_writes_ == writes_answered && now - built_at_ < max_age_ && now >= built_at_) {
      return text_;
    }
  }
  // Built outside the lock: two requests that both miss build twice, neither waits.
  auto text = std::make_shared<const std::string>(dump_json(state.get_state_snapshot()));
  std::lock_guard<std::mutex> lock(mutex_);
  text_ = text;
  // Time and count both predate the snapshot, so a write counted during the build forces a
  // rebuild.
  built_at_ = now;
  built_after_writes_ = writes_answered;
  return text;
}

}  // namespace beatforge::web
