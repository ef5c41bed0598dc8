/*
 * Stops the running subsystems in a fixed order and reports how long each took. shutdown_steps
 * turns those present into labelled actions, and run_shutdown_steps calls them one after another
 * on the calling thread, going on past a step that throws. _shutdown_subsystems ties the two
 * together after clearing show_running.
 */
#include "runtime/shutdown.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "core/constants.h"
#include "core/state.h"
#include "runtime/subsystem_init.h"
#include "telemetry/telemetry.h"

namespace beatforge {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A null target adds no step, which is how absent subsystems are left out. The action holds a
// shared pointer, so the target stays alive until the step list is gone, even if its holder lets
// go of it earlier.
template <class T, class Fn>
void add_step(std::vector<ShutdownStep>& steps, const char* label, std::shared_ptr<T> target, Fn action) {
  if (!target) return;
  steps.push_back({label, [target, action] { action(*target); }});
}

}  // namespace

std::string format_shutdown_timing(const std::string& label, double seconds) {
  // 0.05 prints as "0.050s" and 0.0123 as "12.3ms (fast)".
  if (seconds >= 0.05) return fmt::format("  [shutdown] {}: {:.3f}s", label, seconds);
  return fmt::format("  [shutdown] {}: {:.1f}ms (fast)", label, seconds * 1000.0);
}

std::vector<ShutdownStep> shutdown_steps(Subsystems& subs, std::shared_ptr<Stoppable> dashboard) {
  std::vector<ShutdownStep> steps;
  // The push order is the stop order: the director and the inputs end before the DMX senders, so
  // their blackout comes after those have been told to stop. Telemetry goes last.
  add_step(steps, "director", subs.director.get(), [](DirectorControl& d) { d.stop(); });
  add_step(steps, "web_dashboard", dashboard, [](Stoppable& d) { d.stop(); });
  add_step(steps, "midi_listener", subs.midi_listener.get(), [](MidiInput& m) { m.stop(); });
  add_step(steps, "midi_feedback", subs.midi_feedback.get(), [](MidiFeedbackOutput& m) { m.stop(); });
  add_step(steps, "sync", subs.sync.get(), [](SyncSystem& s) { s.stop(); });
  add_step(steps, "audio_engine", subs.audio_engine.get(), [](AudioInput& a) { a.stop(); });
  add_step(steps, "artnet (blackout+stop)", subs.artnet_sender.get(), [](DmxSender& s) {
    // The blackout has to be sent while the sender still runs, so it precedes stop().
    s.send_blackout_all();
    s.stop();
  });
  add_step(steps, "sacn (blackout+stop)", subs.sacn_sender.get(), [](DmxSender& s) {
    s.send_blackout_all();
    s.stop();
  });
  add_step(steps, "govee", subs.govee_controller.get(), [](GoveeOutput& g) { g.shutdown(); });
  add_step(steps, "telemetry", telemetry_instance(), [](TelemetrySink& t) { t.shutdown(); });
  return steps;
}

void run_shutdown_steps(const std::vector<ShutdownStep>& steps, const LineSink& out) {
  const auto begin = std::chrono::steady_clock::now();
  for (const auto& step : steps) {
    const auto start = std::chrono::steady_clock::now();
    try {
      step.action();
    } catch (const std::exception& e) {
      out(fmt::format("  [shutdown] {} raised: {}", step.label, e.what()));
    } catch (...) {
      out(fmt::format("  [shutdown] {} raised: unknown error", step.label));
    }
    // Also printed for a step that threw, after its error line.
    out(format_shutdown_timing(step.label, seconds_since(start)));
  }
  out(fmt::format("  {} stopped in {:.2f}s. See you next show.", BRAND, seconds_since(begin)));
}

void _shutdown_subsystems(ShowState& state, Subsystems& subsystems, std::shared_ptr<Stoppable> dashboard,
                          const LineSink& out) {
  // Cleared before the first step, so loops that watch the flag can wind down while the steps run.
  state.show_running.store(false);
  run_shutdown_steps(shutdown_steps(subsystems, std::move(dashboard)), out);
}

}  // namespace beatforge
