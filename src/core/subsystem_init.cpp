#include "core/subsystem_init.h"

namespace beatforge {

void Subsystems::pause_output(const std::string& reason) {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  if (ever_unpaused_) return;
  output_paused_reason_ = reason;
  output_paused_.store(true, std::memory_order_release);
}

void Subsystems::unpause_output() {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  output_paused_.store(false, std::memory_order_release);
  output_paused_reason_.clear();
  ever_unpaused_ = true;
}

std::string Subsystems::output_paused_reason() const {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  return output_paused_reason_;
}

}  // namespace beatforge

namespace beatforge {

void _init_subsystems(ShowState& /*state*/, Subsystems& subsystems, const Event& shutdown) {
  wait_any({&subsystems.permission_gate, &shutdown});
  // Each subsystem's guarded start step is added here as the subsystem lands.
  subsystems.init_complete.set();
}

}  // namespace beatforge
