/*
 * Takes the program from its arguments to its exit code. run_app sets up signals, command line,
 * configuration, dashboard and subsystem holder in that order, then runs the engine loop on the
 * calling thread, or on a second thread when a window takes the first, and shuts the subsystems
 * down afterwards. One shutdown event ends the run, whether a signal, the smoke timer or the
 * window sets it. AppContext is the shared meeting point: start-up stores the subsystems,
 * callbacks and flags under its mutex, and readers get copies.
 */
#include "runtime/app.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <iostream>

#include "config/bootstrap.h"
#include "runtime/command_line.h"
#include "runtime/director_boot.h"
#include "govee/discovery.h"
#include "runtime/dmx_reload.h"
#include "runtime/govee_boot.h"
#include "runtime/sync_boot.h"
#include "sync/sync_settings.h"
#include "fixtures/stamp.h"
#include "runtime/first_run.h"
#include "runtime/fixture_reload.h"
#include "core/constants.h"
#include "runtime/reset_app_state.h"
#include "core/state.h"
#include "runtime/subsystem_init.h"
#include "runtime/tick_loop.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/threads.h"
#include "shell/headless_log.h"
#include "telemetry/telemetry.h"

namespace beatforge {

void AppContext::attach_engine(std::shared_ptr<Subsystems> subsystems, std::shared_ptr<Event> shutdown_event) {
  std::lock_guard<std::mutex> lock(mutex_);
  subsystems_ = std::move(subsystems);
  shutdown_event_ = std::move(shutdown_event);
}

// The callback may be null: open_permission_gate passes nullptr when nothing has to be
// acknowledged, so test the result of permission_continue before calling it.
void AppContext::set_first_run(bool waiting, std::function<Json()> continue_cb) {
  std::lock_guard<std::mutex> lock(mutex_);
  first_run_ = waiting;
  permission_continue_ = std::move(continue_cb);
}

// Returning the shared_ptr by value keeps the object alive for the caller after the lock is gone,
// even if another one is stored meanwhile.
std::shared_ptr<Subsystems> AppContext::subsystems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subsystems_;
}

std::shared_ptr<Event> AppContext::shutdown_event() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_event_;
}

bool AppContext::first_run() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_run_;
}

// Hands out a copy so that the caller runs it without mutex_ held; a callback that used this
// object under the lock would deadlock.
std::function<Json()> AppContext::permission_continue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return permission_continue_;
}

void AppContext::set_audio_engine(std::shared_ptr<AudioEngine> engine) {
  std::lock_guard<std::mutex> lock(mutex_);
  audio_engine_ = std::move(engine);
}

std::shared_ptr<AudioEngine> AppContext::audio_engine() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_engine_;
}

// Changes the flag alone and leaves the stored continue callback as it is.
void AppContext::set_first_run_flag(bool waiting) {
  std::lock_guard<std::mutex> lock(mutex_);
  first_run_ = waiting;
}

// run_app sets the reload callbacks after the dashboard has started, and only if it did, so a
// getter can be called before its callback is there.
void AppContext::set_fixtures_reload(ReloadCallback callback) { store_locked(reload_cb_, std::move(callback)); }

void AppContext::set_govee_reload(ReloadCallback callback) { store_locked(govee_reload_cb_, std::move(callback)); }

void AppContext::set_dmx_reload(ReloadCallback callback) { store_locked(dmx_reload_cb_, std::move(callback)); }

void AppContext::set_director_reload(ReloadCallback callback) {
  store_locked(director_reload_cb_, std::move(callback));
}

void AppContext::set_sync_reload(ReloadCallback callback) { store_locked(sync_reload_cb_, std::move(callback)); }

AppContext::ReloadCallback AppContext::reload_cb() const { return locked_copy(reload_cb_); }

AppContext::ReloadCallback AppContext::sync_reload_cb() const { return locked_copy(sync_reload_cb_); }

AppContext::ReloadCallback AppContext::govee_reload_cb() const { return locked_copy(govee_reload_cb_); }

AppContext::ReloadCallback AppContext::dmx_reload_cb() const { return locked_copy(dmx_reload_cb_); }

AppContext::ReloadCallback AppContext::director_reload_cb() const { return locked_copy(director_reload_cb_); }

void AppContext::set_fixtures_running_snapshot(std::optional<Json> fixtures) {
  std::lock_guard<std::mutex> lock(mutex_);
  fixtures_running_snapshot_ = std::move(fixtures);
}

std::optional<Json> AppContext::fixtures_running_snapshot() const { return locked_copy(fixtures_running_snapshot_); }

std::string dashboard_url(const std::string& host, int port) {
  const bool local = host.empty() || host == "0.0.0.0" || host == "127.0.0.1";
  return fmt::format("http://{}:{}", local ? std::string("localhost") : host, port);
}

void apply_autoplay(ShowState& state, bool autoplay) {
  state.set_engine_playing(autoplay);
  if (!autoplay) state.log_event("Autoplay off \u2014 engine stopped. Click Play to start.", LOG_INFO);
}

// Waiting makes sense only where someone can answer: without a dashboard there is no page to
// acknowledge on, and a smoke run has nobody to click. If one of the four conditions fails,
// open_permission_gate opens the gate at once.
bool permission_gate_waits(Platform platform, bool smoke, bool dashboard_runs, bool first_run) {
  return platform == Platform::Darwin && !smoke && dashboard_runs && first_run;
}

std::function<Json()> make_permission_continue_callback(std::shared_ptr<Subsystems> subsystems,
                                                        std::filesystem::path user_dir) {
  // The callback is kept in the context and called later, so it captures the shared pointer and
  // the path by value. First-run completion is recorded before the gate opens.
  return [subsystems, user_dir] {
    mark_first_run_complete(user_dir);
    subsystems->permission_gate.set();
    track("permissions.acknowledged", Json{{"platform", "darwin"}});
    return Json{{"ok", true}};
  };
}

namespace {

constexpr double SMOKE_SECONDS = 30.0;
constexpr double WINDOW_ENGINE_JOIN_SECONDS = 5.0;

// Tells a dashboard that was not wanted (null, not failed) from one that was tried and did not
// start (null, failed). Only the second can turn a smoke run's exit code into 1.
struct StartedDashboard {
  std::shared_ptr<Dashboard> dashboard;
  bool failed = false;
};

StartedDashboard start_dashboard(const AppServices& services, const std::shared_ptr<ShowState>& state,
                                 const std::shared_ptr<BeatforgeConfig>& config,
                                 const std::shared_ptr<AppContext>& context) {
  if (!services.make_dashboard) return {};
  try {
    auto dashboard = services.make_dashboard(state, config, context);
    // A null dashboard and a start that returns false take the same path: log, report and carry on
    // without one.
    if (dashboard && dashboard->start()) {
      track("feature.used", Json{{"name", "web_dashboard"}});
      return {dashboard, false};
    }
    state->log_event("Web dashboard failed to start", LOG_ERR);
    track_error("subsystem_init", "web", Json{{"reason", "start_returned_false"}});
  } catch (const std::exception& e) {
    state->log_event(fmt::format("Web dashboard error: {}", e.what()), LOG_ERR);
    track_error("subsystem_init", "web", Json{{"exc_type", exc_type(e)}});
  }
  return {nullptr, true};
}

// A fresh install's scan of the rig, once the subsystems are up (the DMX senders are part of
// what it decides from), on its own thread beside the show.
void start_first_run_scan(std::shared_ptr<ShowState> state, std::shared_ptr<BeatforgeConfig> config,
                          std::shared_ptr<Subsystems> subsystems, std::shared_ptr<Event> shutdown, bool no_dmx,
                          bool no_govee) {
  // The thread is detached and may outlast the caller, so the closure copies the shared pointers
  // and the scan borrows its references from them.
  start_daemon_thread("beatforge-first-run", [=] {
    // Waiting in slices of 0.25 s lets the thread notice a shutdown that arrives before the
    // subsystems are up.
    while (!subsystems->init_complete.wait(0.25)) {
      if (shutdown->is_set()) return;
    }
    // Shutdown may have been set during the last slice, with initialisation just complete; no scan
    // should start then.
    if (shutdown->is_set()) return;
    const auto catalog = shared_catalog(default_catalog_dirs(user_dir()));
    _first_run_autodiscover(*state, *config, *catalog, FirstRunOptions{no_dmx, {}, no_govee, {}});
  });
}

void start_smoke_timer(std::shared_ptr<ShowState> state, std::shared_ptr<Event> shutdown) {
  start_daemon_thread("smoke-autoshutdown", [state, shutdown] {
    // A true result means shutdown came from elsewhere first, so the timer has nothing left to do.
    if (shutdown->wait(SMOKE_SECONDS)) return;
    state->log_event(fmt::format("Smoke mode: exiting cleanly after {}s", static_cast<int>(SMOKE_SECONDS)),
                     LOG_INFO);
    shutdown->set();
  });
}

void open_permission_gate(const AppServices& services, const CommandLine& args, ShowState& state,
                          const std::shared_ptr<Subsystems>& subsystems, const std::shared_ptr<AppContext>& context,
                          bool dashboard_runs) {
  const auto dir = user_dir();
  if (permission_gate_waits(services.platform, args.smoke, dashboard_runs, is_first_run(dir))) {
    state.log_event("First launch \u2014 waiting for permission acknowledgement.", LOG_INFO);
    track("permissions.modal_shown", Json{{"platform", "darwin"}});
    // The gate stays closed on this path; the callback stored here is what opens it when the user
    // acknowledges.
    context->set_first_run(true, make_permission_continue_callback(subsystems, dir));
    return;
  }
  subsystems->permission_gate.set();
  if (dashboard_runs) context->set_first_run(false, nullptr);
}

// The window path copies this into the engine thread. Its shared pointers keep what the loop uses
// alive even if run_windowed stops waiting and returns first.
struct EngineRun {
  BootContext boot;
  std::shared_ptr<HeadlessLog> status_line;
  std::shared_ptr<Event> shutdown;
  TickLoopOptions options;
};

// Boots the subsystems and runs the show until shutdown. Returns true when the engine
// loop crashed.
bool run_engine(const EngineRun& run) {
  _init_subsystems(run.boot);
  // A stop requested during initialisation would make the greeting untrue.
  if (!run.shutdown->is_set()) run.boot.state->log_event("Beatforge started! Have a great show.", LOG_OK);
  try {
    _run_tick_loop(run.boot.state, run.boot.subsystems, run.options, run.status_line, *run.shutdown);
  } catch (const std::exception& e) {
    run.boot.state->log_event(fmt::format("Engine loop crashed: {}", e.what()), LOG_ERR);
    track_error("tick_loop_crash", "engine", Json{{"exc_type", exc_type(e)}});
    return true;
  } catch (...) {
    // Nothing may skip the shutdown sequence that blacks the rig out.
    run.boot.state->log_event("Engine loop crashed: unknown error", LOG_ERR);
    track_error("tick_loop_crash", "engine", Json{{"exc_type", "unknown"}});
    return true;
  }
  return false;
}

bool run_windowed(const EngineRun& run, WindowBackend& window, int port) {
  // Both are shared with the engine thread, because it may still write to them after the wait
  // below has timed out and this function has returned.
  auto crashed = std::make_shared<std::atomic<bool>>(false);
  auto engine_done = std::make_shared<Event>();
  start_daemon_thread("beatforge-engine", [run, crashed, engine_done] {
    // The result is stored before the event is set, so a waiter woken by the event reads the final
    // value.
    crashed->store(run_engine(run));
    engine_done->set();
  });
  const std::string title = early_access_mode() ? std::string(BRAND) + " (Early Access)" : std::string(BRAND);
  auto shutdown = run.shutdown;
  window.open_window(std::string(WEB_HOST), port, title, [shutdown] { shutdown->set(); }, *shutdown);
  // Returning from open_window ends the show however it came about, so the engine is told to stop
  // here as well. The wait is bounded so that a stuck loop cannot hold the exit for more than 5
  // seconds.
  shutdown->set();
  engine_done->wait(WINDOW_ENGINE_JOIN_SECONDS);
  return crashed->load();
}

}  // namespace

int run_app(int argc, char** argv, const AppServices& services) {
  // Signals first: a stop requested at any point of start-up still runs the shutdown.
  block_shutdown_signals();
  auto shutdown = std::make_shared<Event>();
  start_signal_watcher(shutdown);

  const ParseOutcome parsed = parse_command_line(argc, argv, std::cout, std::cerr);
  std::cout.flush();
  // Without arguments to run on, the parser has already decided the exit code, and nothing has
  // been started except the signal watcher.
  if (!parsed.args) return parsed.exit_code;
  const CommandLine& args = *parsed.args;

  // The reset returns before a ShowState, a configuration load or a dashboard exists, so none of
  // them is active while it works.
  if (args.reset_app_state) {
    ResetAppStateOptions options;
    options.reset_config = args.reset_config;
    options.platform = services.platform;
    options.home = home_dir();
    options.webview_host_name = self_executable().filename().string();
    reset_app_state(options, stdout_sink());
    return 0;
  }

  // A --config that cannot be used ends start-up here, before anything reaches the network:
  // running a show on an empty rig instead would look like it worked.
  if (args.config) {
    if (const auto problem = _explicit_config_problem(*args.config)) {
      std::cerr << *problem << std::endl;
      return 2;
    }
  }

  auto state = std::make_shared<ShowState>();
  state->start_time.store(wall_now());
  state->log_event(fmt::format("{} starting. Please wait...", BRAND), LOG_INFO);

  // Configuration is resolved and loaded here: bootstrap and migration of ~/.beatforge for
  // the default path, then a permissive load (defaults when there is no usable file).
  const std::optional<std::filesystem::path> config_path = _resolve_config_path(args, *state);
  const LoadedConfig loaded = _safe_load_config(config_path, *state);
  if (config_path) state->log_event("Config: " + config_path->string(), LOG_INFO);
  // Installed before the first track call, so that the session start can reach it.
  if (services.make_telemetry) {
    try {
      set_telemetry_instance(services.make_telemetry());
    } catch (...) {
      // The show runs without telemetry.
    }
  }
  track("app.session_start");
  apply_autoplay(*state, loaded.config->autoplay());
  state->output_delay_ms.store(output_delay_from(loaded.config->section("show")));

  // Created before the dashboard, which is handed it at start; subsystems and callbacks are filled
  // in later.
  auto context = std::make_shared<AppContext>();
  StartedDashboard web;
  if (!args.no_web) web = start_dashboard(services, state, loaded.config, context);
  const bool dashboard_runs = web.dashboard != nullptr;

  if (args.smoke) start_smoke_timer(state, shutdown);

  auto subsystems = std::make_shared<Subsystems>();
  if (dashboard_runs) context->attach_engine(subsystems, shutdown);
  open_permission_gate(services, args, *state, subsystems, context, dashboard_runs);
  // A configuration with errors still runs the show, with output paused until fixed.
  _surface_validation_errors(*state, *subsystems, loaded.errors);

  std::shared_ptr<WindowBackend> window;
  // The window is given the dashboard's port, so without a running dashboard there is nothing for
  // it to show and the run stays headless.
  if (!args.no_window && dashboard_runs && services.make_window) window = services.make_window();

  std::shared_ptr<HeadlessLog> status_line;
  if (!window && !args.no_terminal) {
    status_line = std::make_shared<HeadlessLog>(state, 10.0);
    if (dashboard_runs) console_line("  Dashboard: " + dashboard_url(std::string(WEB_HOST), web.dashboard->port()));
  }

  state->show_running.store(true);
  BootContext boot;
  boot.state = state;
  boot.config = loaded.config;
  // The engine thread can still hold boot when run_app's locals are gone, so it shares its own
  // copy of the arguments.
  boot.args = std::make_shared<const CommandLine>(args);
  boot.subsystems = subsystems;
  boot.shutdown = shutdown;
  boot.platform = services.platform;
  if (dashboard_runs) {
    boot.on_audio_started = [context](std::shared_ptr<AudioEngine> e) { context->set_audio_engine(e); };
    // The reload callbacks capture shared pointers by value, because they run later, when a caller
    // takes them from the context, and must not depend on this stack frame.
    context->set_director_reload([state, config = loaded.config, subsystems] {
      return _reload_director_backend(*state, *config, *subsystems);
    });
    context->set_fixtures_reload([state, config = loaded.config, subsystems] {
      return _reload_fixtures(*state, *config, *subsystems);
    });
    // The command-line switch travels with the callback, so a reload gets the same no_dmx choice
    // as start-up. The Govee and sync callbacks carry theirs the same way.
    context->set_dmx_reload([state, config = loaded.config, subsystems, no_dmx = args.no_dmx] {
      return _reload_dmx(*state, *config, *subsystems, no_dmx, default_dmx_boot_hooks());
    });
    context->set_govee_reload([state, config = loaded.config, subsystems, no_govee = args.no_govee] {
      return _reload_govee(*state, *config, *subsystems, no_govee, default_govee_boot_hooks());
    });
    context->set_sync_reload([state, config = loaded.config, subsystems, no_sync = args.no_sync] {
      return _reload_sync(state, *config, *subsystems, no_sync);
    });
  }
  // Both conditions count: a finished setup is not scanned again, and a configuration without a
  // file path gets no automatic scan.
  if (!loaded.config->setup_completed() && loaded.config->config_path()) {
    start_first_run_scan(state, loaded.config, subsystems, shutdown, args.no_dmx, args.no_govee);
  }
  const EngineRun run{boot, status_line, shutdown, TickLoopOptions{args.no_dmx}};
  const bool crashed = window ? run_windowed(run, *window, web.dashboard->port()) : run_engine(run);

  govee_scan_gate().end();  // a scan in a reload, a route or the first run must not hold the exit
  // Reached after a normal stop and after a crash that run_engine caught. For the exit code, a
  // dashboard that failed to start gives 1 with smoke set, while the same failure in a normal run
  // gives 0.
  _shutdown_subsystems(*state, *subsystems, web.dashboard);
  // A fresh-install check must not report success when the show did not run.
  return (args.smoke && (crashed || web.failed)) ? 1 : 0;
}

}  // namespace beatforge
