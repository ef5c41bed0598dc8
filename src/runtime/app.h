#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "runtime/shutdown.h"
#include "platform/event.h"
#include "platform/platform.h"

namespace beatforge {

class ShowState;
class Subsystems;
class AudioEngine;
class TelemetrySink;
class BeatforgeConfig;

// What the entry routine hangs on the web application so that request handlers can
// reach the engine. Filled in as start-up proceeds; read from request threads.
class AppContext {
 public:
  void attach_engine(std::shared_ptr<Subsystems> subsystems, std::shared_ptr<Event> shutdown_event);
  // While the first-run gate waits, `continue_cb` opens it; otherwise it is empty.
  void set_first_run(bool waiting, std::function<Json()> continue_cb);

  std::shared_ptr<Subsystems> subsystems() const;
  std::shared_ptr<Event> shutdown_event() const;
  bool first_run() const;
  std::function<Json()> permission_continue() const;
  // The running audio engine, for the audio routes; none until audio starts.
  void set_audio_engine(std::shared_ptr<AudioEngine> engine);
  std::shared_ptr<AudioEngine> audio_engine() const;
  // Lowers the first-run flag once the user has acknowledged the welcome.
  void set_first_run_flag(bool waiting);

  // The hot reloads, each answering its result object; empty until the entry routine
  // attaches them.
  using ReloadCallback = std::function<Json()>;
  // Each reload routine is attached by the part that builds it, when it exists.
  void set_fixtures_reload(ReloadCallback callback);
  void set_govee_reload(ReloadCallback callback);
  void set_dmx_reload(ReloadCallback callback);
  void set_director_reload(ReloadCallback callback);
  void set_sync_reload(ReloadCallback callback);
  ReloadCallback reload_cb() const;
  ReloadCallback govee_reload_cb() const;
  ReloadCallback dmx_reload_cb() const;
  ReloadCallback director_reload_cb() const;
  ReloadCallback sync_reload_cb() const;

  // The fixture list the running rig was built from, in canonical form; none until the
  // fixture routes record it.
  void set_fixtures_running_snapshot(std::optional<Json> fixtures);
  std::optional<Json> fixtures_running_snapshot() const;

 private:
  template <class T>
  T locked_copy(const T& field) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return field;
  }
  template <class T>
  void store_locked(T& field, T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    field = std::move(value);
  }

  mutable std::mutex mutex_;
  std::shared_ptr<Subsystems> subsystems_;
  std::shared_ptr<Event> shutdown_event_;
  bool first_run_ = false;
  std::function<Json()> permission_continue_;
  std::shared_ptr<AudioEngine> audio_engine_;
  ReloadCallback reload_cb_;
  ReloadCallback govee_reload_cb_;
  ReloadCallback dmx_reload_cb_;
  ReloadCallback director_reload_cb_;
  ReloadCallback sync_reload_cb_;
  std::optional<Json> fixtures_running_snapshot_;
};

// The local dashboard server.
class Dashboard : public Stoppable {
 public:
  virtual bool start() = 0;
  virtual int port() const = 0;  // the port actually bound
};

// The native window around the dashboard.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  // Blocks until the window closes (true) or returns false when the server never
  // answered. Closes itself when `shutdown` is set.
  virtual bool open_window(const std::string& host, int port, const std::string& title,
                           std::function<void()> on_closing, const Event& shutdown) = 0;
};

// The parts of the program that arrive in their own units; an empty factory means the
// program runs without that part.
struct AppServices {
  std::function<std::shared_ptr<Dashboard>(std::shared_ptr<ShowState>, std::shared_ptr<BeatforgeConfig>,
                                           std::shared_ptr<AppContext>)>
      make_dashboard;
  std::function<std::shared_ptr<WindowBackend>()> make_window;
  // The process's telemetry, created once the configuration is loaded. Empty: none.
  std::function<std::shared_ptr<TelemetrySink>()> make_telemetry;
  Platform platform = current_platform();
};

// "http://localhost:17873" for the loopback, wildcard or empty host, else the host itself.
std::string dashboard_url(const std::string& host, int port);

// Sets engine_playing from the configuration's autoplay, logging when it is off.
void apply_autoplay(ShowState& state, bool autoplay);

// Whether the first-run permission gate waits for the user.
bool permission_gate_waits(Platform platform, bool smoke, bool dashboard_runs, bool first_run);

// The callback of the page's "continue" button while the gate waits: writes the first-run
// marker (best effort), opens the gate and answers {"ok": true}.
std::function<Json()> make_permission_continue_callback(std::shared_ptr<Subsystems> subsystems,
                                                        std::filesystem::path user_dir);

// The whole program: parse, start, run the show, shut down. Returns the exit status;
// the caller ends the process at once without joining threads.
int run_app(int argc, char** argv, const AppServices& services);

}  // namespace beatforge
