/*
 * Runs the local web dashboard. start() builds the routes, the Engine.IO engine and the HTTP
 * server, settles on a port, binds it, and then starts a background thread that pushes the show
 * state to the browsers. That thread works on shared pointers to the state, the engine and the
 * running flag, not on the dashboard object itself. stop() clears the flag, which ends the push
 * loop, and removes the run-time files.
 */
#include "web/dashboard.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "config/user_prefs.h"
#include "core/json.h"
#include "core/state.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/threads.h"
#include "shell/logo.h"
#include "telemetry/telemetry.h"
#include "web/api_routes.h"
#include "web/engineio.h"
#include "web/http_server.h"
#include "web/pages.h"
#include "web/port_manager.h"

namespace beatforge::web {
namespace {

constexpr Rgb DASHBOARD_OK{100, 255, 180};
constexpr Rgb DASHBOARD_NOTICE{255, 200, 100};
constexpr double BIND_POLL = 0.1;

std::string display_host(const std::string& host) {
  return host == "127.0.0.1" || host == "0.0.0.0" || host.empty() ? std::string("localhost") : host;
}

}  // namespace

std::shared_ptr<const std::string> build_state_packet(const ShowState& state, long long logo_tick) {
  Json snapshot = state.get_state_snapshot();
  snapshot["logo"] = render_web_logo_frame(logo_tick);
  return std::make_shared<const std::string>(state_update_packet(dump_json(snapshot)));
}

// port_ reads the member options_, not the parameter, which has been moved from by then. This
// relies on options_ being declared before port_. Until start() has chosen a port, port() reports
// the preferred one.
WebDashboard::WebDashboard(std::shared_ptr<ShowState> state, std::shared_ptr<BeatforgeConfig> config,
                           std::shared_ptr<AppContext> context, std::shared_ptr<AudioEngine> audio_engine,
                           WebDashboardOptions options)
    : state_(std::move(state)), config_(std::move(config)), context_(std::move(context)),
      audio_engine_(std::move(audio_engine)), options_(std::move(options)), port_(options_.preferred_port) {}

WebDashboard::~WebDashboard() = default;

void WebDashboard::create_app() {
  router_ = std::make_shared<Router>();
  engine_ = std::make_shared<EngineIo>(EngineIoOptions{}, mono_now, random_session_id);
  register_routes(*router_, RouteDeps{state_, config_, context_}, audio_engine_);
  const std::filesystem::path root = options_.web_root.empty() ? find_web_root() : options_.web_root;
  const std::filesystem::path prefs_dir = options_.user_dir;
  // The web root is looked up once, while the preference and the early access mode are read anew
  // on each call of this function.
  register_page_routes(*router_, [root, prefs_dir] {
    return PageSettings{root, get_pref_string("telemetry_anon_id", "", prefs_dir), early_access_mode()};
  });
  // An empty root is passed on as it is, since appending to it would give the relative path
  // "static".
  server_ = std::make_unique<HttpServer>(router_, engine_, root.empty() ? root : root / "static");
}

bool WebDashboard::start() {
  try {
    create_app();
  } catch (const std::exception& e) {
    console_line(std::string("[Web] Failed to create app: ") + e.what());
    return false;
  }

  const PortChoice choice = acquire_port(options_.host, options_.preferred_port, options_.user_dir);
  if (choice.reclaimed_pid) {
    state_->log_event(fmt::format("Reclaimed orphaned beatforge process (PID {}) that was holding port {}.",
                                  *choice.reclaimed_pid, options_.preferred_port),
                      DASHBOARD_NOTICE);
    track("server.zombie_reclaimed", Json{{"reclaimed_pid", *choice.reclaimed_pid}, {"port", options_.preferred_port}});
  }
  if (choice.fell_back) {
    track("server.fallback_port_used", Json{{"preferred", options_.preferred_port}, {"chosen", choice.port}});
  }
  // Must be stored before wait_for_bind(), which reads the port from here.
  port_.store(choice.port);
  port_fell_back_.store(choice.fell_back);
  // Set before the push thread starts, because its loop ends at once if it finds the flag false.
  running_->store(true);

  // The socket is bound here, on the caller's thread, so no other program can slip in
  // between choosing the port and listening on it.
  bool listening = false;
  try {
    server_->listen(options_.host, choice.port);
    server_->run();
    listening = true;
  } catch (const std::exception& e) {
    console_line(std::string("[Web] Server error: ") + e.what());
  }

  // The files are written only after the port is shown to belong to this process. If listening
  // failed, the wait is skipped altogether.
  if (listening && wait_for_bind()) write_runtime_files(static_cast<int>(::getpid()), choice.port, options_.user_dir);
  start_push_thread();

  const std::string host = display_host(options_.host);
  if (choice.fell_back) {
    state_->log_event(fmt::format("🌐 Web dashboard: http://{}:{} (default {} was in use; fell back to {})", host,
                                  choice.port, options_.preferred_port, choice.port),
                      DASHBOARD_NOTICE);
  } else {
    state_->log_event(fmt::format("🌐 Web dashboard: http://{}:{}", host, choice.port), DASHBOARD_OK);
  }
  return true;
}

// Polls until this process is seen to own the port. With the default wait of 5.0 seconds and a
// pause of 0.1 that is at most about 50 tries; a wait of zero makes none and returns false.
bool WebDashboard::wait_for_bind() const {
  const double deadline = mono_now() + options_.bind_wait;
  while (mono_now() < deadline) {
    if (proves_ownership(options_.host, port_.load(), static_cast<int>(::getpid()))) return true;
    std::this_thread::sleep_for(std::chrono::duration<double>(BIND_POLL));
  }
  return false;
}

void WebDashboard::start_push_thread() {
  // Everything is captured by value, so the thread keeps the state and the engine alive and can
  // outlast the dashboard, which doesn't join it.
  start_daemon_thread("beatforge-push", [state = state_, engine = engine_, running = running_,
                                         period = options_.push_period] {
    long long logo_tick = 0;
    double next = mono_now();
    while (running->load()) {
      try {
        // Serialised once and shared by every session.
        engine->broadcast_state(build_state_packet(*state, logo_tick));
        // Reached only when the broadcast succeeded, so a failed period repeats the same logo
        // frame.
        ++logo_tick;
      } catch (...) {
        // A failed period is skipped; the next one runs on time.
      }
      engine->tick();
      next += period;
      const double now = mono_now();
      // Drops missed periods instead of sending a burst to catch up. With a period of 0.1 and next
      // at 10.1, work that ends at 10.04 sleeps 0.06 seconds; work that ends at 10.35 moves next
      // to 10.35 and goes on without a pause.
      if (next < now) next = now;
      std::this_thread::sleep_for(std::chrono::duration<double>(next - now));
    }
  });
}

void WebDashboard::stop() {
  running_->store(false);
  clean_runtime_files(options_.user_dir);
}

}  // namespace beatforge::web
