#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/console.h"

namespace beatforge {

class ShowState;

// "59" -> "0:59", "3725" -> "1:02:05".
std::string format_uptime(long seconds);

// The status line of a headless run: at most one line per interval, plain text so the
// output can be followed in a log file.
class HeadlessLog {
 public:
  using Clock = std::function<double()>;

  explicit HeadlessLog(std::shared_ptr<const ShowState> state, double interval_seconds = 10.0,
                       LineSink out = stdout_sink(), Clock monotonic = nullptr);

  // Called once per tick; prints when the interval has passed since the last print
  // (the first call always prints).
  void maybe_render();

 private:
  std::shared_ptr<const ShowState> state_;
  double interval_;
  LineSink out_;
  Clock now_;
  double start_;
  bool printed_ = false;
  double last_print_ = 0.0;
};

}  // namespace beatforge
