#pragma once

#include <cstdint>
#include <memory>

#include "core/json.h"
#include "platform/event.h"

namespace beatforge {

class ShowState;
class Subsystems;
class HeadlessLog;

inline constexpr int DISPLAY_HZ = 10;       // MIDI LED refresh rate
inline constexpr int MANUAL_FLASH_TICKS = 4;

struct TickLoopOptions {
  bool no_dmx = false;
};

// One pass of the show's heartbeat: overrides, director feed, movement, DMX and Govee
// output, MIDI LEDs, the status line and hardware health. Each step takes its subsystem
// reference from the holder once and skips itself when it is absent.
class TickLoop {
 public:
  TickLoop(std::shared_ptr<ShowState> state, std::shared_ptr<Subsystems> subsystems, TickLoopOptions options,
           std::shared_ptr<HeadlessLog> status_line = nullptr);

  // Runs one pass (everything but the sleep). Errors other than the ignored ones propagate.
  void run_pass();
  long tick() const { return tick_; }

 private:
  void apply_overrides();
  void expire_manual_flash();
  void feed_director();
  void output_dmx(const Json& params);
  void output_govee();
  void black_out_govee();
  void stamp_hardware_status();

  std::shared_ptr<ShowState> state_;
  std::shared_ptr<Subsystems> subs_;
  TickLoopOptions options_;
  std::shared_ptr<HeadlessLog> status_line_;
  long tick_ = 0;

  // Passes left of a manual flash this loop set (FrameState::manual_flash), audio or not.
  int flash_ticks_left_ = 0;
};

// Runs passes until the shutdown event is set, sleeping 1/FRAMERATE after each pass.
void _run_tick_loop(std::shared_ptr<ShowState> state, std::shared_ptr<Subsystems> subsystems,
                    TickLoopOptions options, std::shared_ptr<HeadlessLog> status_line, const Event& shutdown);

}  // namespace beatforge
