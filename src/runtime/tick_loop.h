#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/delay_line.h"
#include "dmx/universe.h"
#include "core/numeric.h"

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
  std::function<double()> clock;  // monotonic seconds; none: the platform's (tests move their own)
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

  // When the next beat of a locked beat clock is to be fired (none while the audio leads).
  std::optional<double> next_beat_fire(double now) const;
  // A pass between frames for a beat of a locked clock due at `due`: the beat into the show and
  // out to the lights. False when no beat was due after all.
  bool run_beat_pass(double due);
  // A pass between frames for a hit the beat tracker just heard: shown at once when a clock
  // leads and did not show it. False when nothing changed.
  bool run_hit_pass();

 private:
  void apply_overrides();
  void expire_manual_flash();
  void feed_director();
  double now() const;
  // What the output delay holds frames back by, in seconds (an advance holds nothing back).
  double held_back() const;
  void sync_step(const Json& params);
  // The tracker's newest hit into the show, once; true when it pulsed.
  bool take_hit(const Json& params);
  void output_dmx(const Json& params);
  void output_govee();
  // The output delay: what goes out now is what the show made `delay` seconds ago. False while
  // nothing is that old yet (nothing to send).
  bool delay_dmx(double delay);
  void black_out_govee();
  void stamp_hardware_status();

  std::shared_ptr<ShowState> state_;
  std::shared_ptr<Subsystems> subs_;
  TickLoopOptions options_;
  std::shared_ptr<HeadlessLog> status_line_;
  long tick_ = 0;

  std::uint64_t hits_taken_ = 0;  // the beat tracker's hits seen so far

  // Passes left of a manual flash this loop set (FrameState::manual_flash), audio or not.
  int flash_ticks_left_ = 0;

  // Frames held back by the output delay.
  DelayLine<std::map<int, DmxFrame>> dmx_delay_;
  DelayLine<std::vector<Rgb>> govee_delay_;
};

// When the engine loop runs its next pass. A new analysis frame starts one at once (a light
// must not wait up to a period behind the kick); without frames (file end, silence gate, no
// device) passes keep one period apart, so everything counted in ticks keeps its pace. While
// frames drive the loop the fallback waits two periods, so a frame arriving a little late
// never gets a second pass of its own beside a timed one.
class TickPacer {
 public:
  explicit TickPacer(double period) : period_(period) {}
  // How long to wait for a frame after a pass that ended at `now`.
  double wait_after_pass(double now) const;
  // The pass that just ran was started by a frame (true) or by the clock (false), at `start`.
  void pass_ran(double start, bool by_frame);

 private:
  double period_;
  double last_start_ = 0.0;
  bool frame_paced_ = false;
};

// Runs passes until the shutdown event is set, paced by TickPacer on the holder's frame_ready
// event: one pass per frame, a late frame rendered once with the newest values.
void _run_tick_loop(std::shared_ptr<ShowState> state, std::shared_ptr<Subsystems> subsystems,
                    TickLoopOptions options, std::shared_ptr<HeadlessLog> status_line, const Event& shutdown);

}  // namespace beatforge
