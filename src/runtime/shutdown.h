#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/console.h"

namespace beatforge {

class ShowState;
class Subsystems;

// Something the entry routine owns that shutdown stops (the dashboard).
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void stop() = 0;
};

struct ShutdownStep {
  std::string label;
  std::function<void()> action;
};

// "  [shutdown] {label}: 0.123s" from 0.05 s on, else "  [shutdown] {label}: 12.3ms (fast)".
std::string format_shutdown_timing(const std::string& label, double seconds);

// The steps for every subsystem that is present, in the fixed stop order.
std::vector<ShutdownStep> shutdown_steps(Subsystems& subsystems, std::shared_ptr<Stoppable> dashboard);

// Runs each step, timing it; a step that raises is reported and the next one runs.
// Ends with "  Beatforge stopped in {total:.2f}s. See you next show.".
void run_shutdown_steps(const std::vector<ShutdownStep>& steps, const LineSink& out);

// Sets show_running false and stops everything present, in order.
void _shutdown_subsystems(ShowState& state, Subsystems& subsystems, std::shared_ptr<Stoppable> dashboard,
                          const LineSink& out = stdout_sink());

}  // namespace beatforge
