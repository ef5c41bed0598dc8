#include "runtime/tick_loop.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "audio/constants.h"
#include "core/coerce.h"
#include "core/state.h"
#include "runtime/subsystem_init.h"
#include "core/text.h"
#include "core/director_params.h"
#include "director/base.h"
#include "fixtures/color.h"
#include "platform/clock.h"
#include "shell/headless_log.h"

namespace beatforge {
namespace {

constexpr Rgb GOVEE_IDLE{7, 6, 10};
constexpr Rgb BLACK{0, 0, 0};
constexpr Rgb WHITE{255, 255, 255};
constexpr int MIDI_FEEDBACK_EVERY = FRAMERATE / DISPLAY_HZ;  // 3
constexpr int HARDWARE_STATUS_EVERY = FRAMERATE / 2;         // 15

}  // namespace

TickLoop::TickLoop(std::shared_ptr<ShowState> state, std::shared_ptr<Subsystems> subsystems,
                   TickLoopOptions options, std::shared_ptr<HeadlessLog> status_line)
    : state_(std::move(state)),
      subs_(std::move(subsystems)),
      options_(options),
      status_line_(std::move(status_line)) {}

void TickLoop::run_pass() {
  ++tick_;
  expire_manual_flash();
  apply_overrides();
  feed_director();

  const Json params = state_->get_director_params();
  sync_step(params);
  if (auto role = subs_->role_engine.get()) {
    // Heads keep gliding while output is paused or stopped.
    role->update_movement(state_->frame, read_director_params(params).movement_multiplier);
  }
  output_dmx(params);
  output_govee();

  if (tick_ % MIDI_FEEDBACK_EVERY == 0) {
    if (auto feedback = subs_->midi_feedback.get()) feedback->update();
  }
  if (status_line_) status_line_->maybe_render();
  if (auto audio = subs_->audio_engine.get()) {
    state_->frame.agc_baseline.store(audio->agc_baseline());
  }
  if (tick_ % HARDWARE_STATUS_EVERY == 0) stamp_hardware_status();
}

double TickLoop::held_back() const { return std::max(0.0, state_->output_delay_ms.load() / 1000.0); }

double TickLoop::now() const { return options_.clock ? options_.clock() : mono_now(); }

void TickLoop::sync_step(const Json& params) {
  auto sync = subs_->sync.get();
  auto reactive = subs_->clock_beats.get();
  if (!sync) {
    if (reactive) reactive->set_clock_beats(false);
    return;
  }
  auto tracker = subs_->beat_tracker.get();
  sync->on_tick(tracker ? tracker->view() : std::nullopt);
  if (!reactive) return;
  const bool leads = sync->clock_leads();
  reactive->set_clock_beats(leads);
  if (leads && sync->take_beat(now())) reactive->clock_beat(read_director_params(params), sync->fired_bar_start());
  take_hit(params);
}

bool TickLoop::take_hit(const Json& params) {
  auto tracker = subs_->beat_tracker.get();
  const auto view = tracker ? tracker->view() : std::nullopt;
  if (!view || view->hits == hits_taken_) return false;
  hits_taken_ = view->hits;
  auto sync = subs_->sync.get();
  auto reactive = subs_->clock_beats.get();
  // Only under the tracker's own grid: its hits are what it listens to. The DJ software's and
  // the tapped beats stay as they are, and the analysis's beats pulse by themselves anyway.
  if (!sync || !reactive || sync->source_in_use() != "audio") return false;
  reactive->heard_hit(read_director_params(params), view->last_hit_level, view->last_hit_predicted);
  return true;
}

bool TickLoop::run_hit_pass() {
  subs_->hit_heard.clear();
  const Json params = state_->get_director_params();
  if (!take_hit(params)) return false;
  output_dmx(params);
  output_govee();
  return true;
}

std::optional<double> TickLoop::next_beat_fire(double now) const {
  auto sync = subs_->sync.get();
  return sync && subs_->clock_beats.get() ? sync->next_fire(now) : std::nullopt;
}

bool TickLoop::run_beat_pass(double due) {
  auto sync = subs_->sync.get();
  auto reactive = subs_->clock_beats.get();
  if (!sync || !reactive || !sync->clock_leads() || !sync->take_beat(now())) return false;
  const Json params = state_->get_director_params();
  reactive->set_clock_beats(true);
  reactive->clock_beat(read_director_params(params), sync->fired_bar_start());
  output_dmx(params);
  output_govee();
  sync->note_output_latency(now() - due);
  return true;
}

void TickLoop::expire_manual_flash() {
  if (flash_ticks_left_ == 0) return;
  if (--flash_ticks_left_ > 0) return;
  state_->frame.manual_flash.store(false);
}

void TickLoop::black_out_govee() {
  if (auto govee = subs_->govee_controller.get()) {
    try {
      // At once: through the send divider an odd call would leave the lights lit.
      govee->force(std::vector<Rgb>(govee->device_bands().size(), BLACK));
      state_->govee_colors.store(govee->get_colors());
    } catch (...) {
      // A Govee failure must not stop the show.
    }
  }
}

void TickLoop::apply_overrides() {
  const auto overrides = state_->get_overrides();
  auto posted = [&](const char* key) {
    auto it = overrides.find(key);
    if (it == overrides.end() || !truthy(it->second)) return false;
    state_->pop_override(key);  // remove first, so an action posted twice runs once
    return true;
  };

  // Blackout toggles: dark until pressed again (or Play, or Flash). Held, the output step keeps
  // sending zeros, since a node that stops receiving would hold the last look.
  if (posted("blackout") && !state_->release_blackout("Blackout")) {
    state_->hold_blackout();
    subs_->universes->blackout_all();
    if (auto artnet = subs_->artnet_sender.get()) artnet->send_all();
    if (auto sacn = subs_->sacn_sender.get()) sacn->send_all();
    black_out_govee();
    state_->log_event("\u2B1B BLACKOUT", {100, 100, 100});
  }

  if (posted("full_flash")) {
    state_->release_blackout("Flash");
    state_->frame.manual_flash.store(true);
    flash_ticks_left_ = MANUAL_FLASH_TICKS;
    state_->log_event("\u26A1 MANUAL FLASH", {255, 255, 255});
  }

  if (posted("vexa_toggle")) {
    if (auto director = subs_->director.get()) {
      try {
        // On an idle-paused director the pad means someone is here: wake her, never pause.
        if (note_presence(*state_, "midi_toggle", wall_now())) {
          state_->log_event("Vexa resumed (MIDI)", LOG_INFO);
          if (director->is_paused()) director->resume();
        } else if (director->is_paused()) {
          state_->log_event("Vexa resumed (MIDI)", LOG_INFO);
          director->resume();
        } else {
          state_->log_event("Vexa paused (MIDI)", LOG_INFO);
          director->pause();
        }
      } catch (...) {
        // A director failure must not stop the show.
      }
    }
  }

  if (posted("engine_stop")) {
    state_->set_engine_playing(false);
    subs_->universes->blackout_all();
    if (auto artnet = subs_->artnet_sender.get()) artnet->send_blackout_all();
    if (auto sacn = subs_->sacn_sender.get()) sacn->send_blackout_all();
    black_out_govee();
    state_->log_event("\u25A0 ENGINE STOPPED", {255, 120, 120});
  }
}

void TickLoop::feed_director() {
  auto reactive = subs_->reactive.get();
  auto director = subs_->director.get();
  if (!reactive || !director) return;
  if (auto summary = reactive->get_director_snapshot()) director->update_metrics(*summary);
}

bool TickLoop::delay_dmx(double delay) {
  if (delay <= 0.0) {
    dmx_delay_.clear();
    return true;
  }
  auto due = dmx_delay_.push_and_take(now(), subs_->universes->get_all_frames(), delay);
  if (!due) return false;
  UniverseManager::Writer out = subs_->universes->writer();
  for (const auto& [universe, frame] : *due) out.frame(universe) = frame;
  return true;
}

void TickLoop::output_dmx(const Json& params) {
  auto role = subs_->role_engine.get();
  if (!role || options_.no_dmx || subs_->output_paused() || !state_->engine_playing()) {
    dmx_delay_.clear();
    return;
  }
  const double delay = held_back();
  if (state_->blackout_held()) {
    // At once, delay or not: the frames held back are dropped.
    subs_->universes->blackout_all();  // over whatever the heads' movement wrote
    dmx_delay_.clear();
  } else {
    role->process_frame(state_->frame, params);
    if (!delay_dmx(delay)) return;
  }
  if (auto artnet = subs_->artnet_sender.get()) artnet->send_all();
  if (auto sacn = subs_->sacn_sender.get()) sacn->send_all();
  state_->dmx_snapshot.store(role->get_dmx_snapshot());
}

void TickLoop::output_govee() {
  auto govee = subs_->govee_controller.get();
  if (!govee || subs_->output_paused() || !state_->engine_playing() || state_->blackout_held()) {
    govee_delay_.clear();
    return;
  }

  const Triple smoothed = state_->frame.smoothed.load();
  govee->update_activity(smoothed);
  govee->reroll_quiet_devices([this](const std::string& device, const std::string& from, const std::string& to) {
    state_->log_event("Govee gravitation: " + device + " " + to_upper_ascii(from) + "\u2192" + to_upper_ascii(to),
                      {180, 200, 255});
  });

  auto audio = subs_->audio_engine.get();
  const bool signal_seen = audio && audio->last_signal_ts() > 0.0;
  const bool superbeat = state_->frame.flash_on();
  const Triple hues = state_->frame.beat_hue.load();

  std::vector<Rgb> colors;
  for (int band : govee->device_bands()) {
    if (superbeat) {
      colors.push_back(WHITE);
      continue;
    }
    const auto b = static_cast<std::size_t>(band < 0 ? 0 : (band > 2 ? 2 : band));
    const double intensity = smoothed[b];
    if (intensity == 0.0) {
      colors.push_back(signal_seen ? GOVEE_IDLE : BLACK);
    } else {
      colors.push_back(beat_color(intensity, hues[b], true));
    }
  }
  const double delay = held_back();
  if (delay > 0.0) {
    auto due = govee_delay_.push_and_take(now(), std::move(colors), delay);
    if (!due) return;
    colors = std::move(*due);
  } else {
    govee_delay_.clear();
  }
  govee->update(colors);
  state_->govee_colors.store(govee->get_colors());
}

void TickLoop::stamp_hardware_status() {
  std::optional<Json> dmx;
  std::optional<Json> govee_status;
  if (auto artnet = subs_->artnet_sender.get()) dmx = artnet->status_snapshot();
  if (auto govee = subs_->govee_controller.get()) govee_status = govee->status_snapshot();
  if (dmx || govee_status) state_->update_hardware_status(dmx, govee_status);
}

double TickPacer::wait_after_pass(double now) const {
  const double due = last_start_ + (frame_paced_ ? 2.0 : 1.0) * period_;
  return due > now ? due - now : 0.0;
}

void TickPacer::pass_ran(double start, bool by_frame) {
  last_start_ = start;
  frame_paced_ = by_frame;
}

void _run_tick_loop(std::shared_ptr<ShowState> state, std::shared_ptr<Subsystems> subsystems,
                    TickLoopOptions options, std::shared_ptr<HeadlessLog> status_line, const Event& shutdown) {
  TickLoop loop(state, subsystems, options, std::move(status_line));
  TickPacer pacer(1.0 / FRAMERATE);
  bool by_frame = false;
  while (!shutdown.is_set()) {
    // Cleared before the pass: a frame that lands during it wakes the next wait at once, and
    // any number of frames that landed meanwhile give one pass with the newest values.
    subsystems->frame_ready.clear();
    subsystems->hit_heard.clear();  // the pass takes the newest hit too
    const double start = mono_now();
    loop.run_pass();
    pacer.pass_ran(start, by_frame);
    // Until the next frame or the pacer's time; a beat of a locked clock due before then gets a
    // pass of its own at its time, so the light lands on the beat rather than on the next frame.
    // A hit the tracker heard between frames gets a pass of its own too.
    auto wake = [&](double seconds) {
      return wait_any({&subsystems->frame_ready, &subsystems->hit_heard, &shutdown}, seconds);
    };
    auto hit_only = [&] { return subsystems->hit_heard.is_set() && !subsystems->frame_ready.is_set() && !shutdown.is_set(); };
    for (;;) {
      const double now = mono_now();
      const double wait = pacer.wait_after_pass(now);
      const auto fire = loop.next_beat_fire(now);
      if (fire && *fire - now < wait) {
        if (wake(std::max(0.0, *fire - now))) {
          if (hit_only()) {
            loop.run_hit_pass();
            continue;
          }
          by_frame = subsystems->frame_ready.is_set();
          break;
        }
        if (loop.run_beat_pass(*fire)) continue;
      }
      if (wake(pacer.wait_after_pass(mono_now())) && hit_only()) {
        loop.run_hit_pass();
        continue;
      }
      by_frame = subsystems->frame_ready.is_set();
      break;
    }
  }
}

}  // namespace beatforge
