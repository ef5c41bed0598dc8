/*
 * Prints a periodic status line from the show state, driven by calls to maybe_render rather than
 * by a timer. Intervals and uptime come from the injectable clock, while the bracketed time of day
 * is the system's local time.
 */
#include "shell/headless_log.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "core/state.h"
#include "core/text.h"
#include "platform/clock.h"

namespace beatforge {
namespace {

std::string local_clock() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string format_uptime(long seconds) {
  // Clamped so that a clock that stepped back gives 0:00, not negative fields.
  if (seconds < 0) seconds = 0;
  const long hours = seconds / 3600;
  const long minutes = (seconds % 3600) / 60;
  const long secs = seconds % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, secs);
  return fmt::format("{}:{:02}", minutes, secs);
}

// The start time is read through now_, so now_ must stay declared before start_ in the class.
HeadlessLog::HeadlessLog(std::shared_ptr<const ShowState> state, double interval_seconds, LineSink out,
                         Clock monotonic)
    : state_(std::move(state)),
      interval_(interval_seconds),
      out_(std::move(out)),
      now_(monotonic ? std::move(monotonic) : Clock(mono_now)),
      start_(now_()) {}

void HeadlessLog::maybe_render() {
  const double now = now_();
  // The flag lets the first call through whatever value the clock starts at.
  if (printed_ && now - last_print_ < interval_) return;
  printed_ = true;
  last_print_ = now;

  const long uptime = static_cast<long>(std::floor(now - start_));
  Triple bands{0.0, 0.0, 0.0};
  std::string mood;
  if (state_) {
    bands = state_->frame.smoothed.load();
    mood = strip_control(state_->director_mood());
  }
  // Tested after stripping, so a mood made up only of control characters also shows as a dash.
  if (mood.empty()) mood = "\u2014";
  out_(fmt::format("[{}] uptime={} mood={} bass={:.2f} mids={:.2f} highs={:.2f}", local_clock(),
                   format_uptime(uptime), mood, bands[0], bands[1], bands[2]));
}

}  // namespace beatforge
