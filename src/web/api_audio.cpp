/*
 * Serves the audio page: it lists inputs, switches the capture backend, plays a calibration tone,
 * and reports, snoozes or refreshes the mac audio check. register_routes fills one Deps, and the
 * route lambdas share it by pointer and hand it to plain handler functions. A backend switch goes
 * to the config file first, then to the in-memory config, then to the running engine. A switch or
 * refresh that restarts the engine stores the new device name in the show state, where devices()
 * reads it. Snoozes and dismissals are preferences kept under dir.
 */
#include "web/api_audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "audio/calibrate.h"
#include "audio/devices.h"
#include "audio/engine.h"
#include "audio/mac_health.h"
#include "audio/pipewire.h"
#include "config/config.h"
#include "config/config_writer.h"
#include "config/user_prefs.h"
#include "core/coerce.h"
#include "core/state.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "runtime/app.h"
#include "web/api_helpers.h"

namespace beatforge::web::api_audio {
namespace fs = std::filesystem;
namespace {

constexpr Rgb SWAP_FAILED{255, 100, 100};
// Upper limit of a timed snooze, 30 days: a request for 1000 hours is saved as 720.
constexpr double MAX_SNOOZE_HOURS = 720.0;

// Shared by the audio handlers. host and monitor_available are functions, so the lookup happens
// per request and the caller of register_routes can supply its own.
struct Deps {
  std::shared_ptr<ShowState> state;
  std::shared_ptr<BeatforgeConfig> config;
  std::shared_ptr<AppContext> context;
  Platform platform;
  std::function<std::shared_ptr<AudioHost>()> host;
  std::function<bool()> monitor_available;
  fs::path dir;
  // One engine operation at a time: a refresh in the middle of a calibration tone would
  // terminate the audio library under the playing stream.
  std::shared_ptr<std::mutex> engine_ops = std::make_shared<std::mutex>();
};

const char* os_name(Platform platform) {
  if (platform == Platform::Darwin) return "mac";
  if (platform == Platform::Win32) return "win";
  return "linux";
}

// Runs the check even while it is snoozed; the two saved preferences just add flags for the page
// to act on. Without an engine, check_health gets a null pointer.
Json health(const Deps& d) {
  auto engine = d.context->audio_engine();
  Json out = check_health(*d.host(), engine.get(), d.config->audio_backend());
  const double until = get_pref_number("mac_audio_snooze_until", 0.0, d.dir);
  const bool forever = flag_value(get_pref("mac_audio_dismiss_forever", false, d.dir));
  out["is_macos"] = is_macos(d.platform);
  // The deadline is wall-clock time because it is saved to disk and must still mean something
  // after a restart. The default 0.0 lies in the past, so nothing is snoozed until a deadline is
  // saved.
  out["snoozed"] = forever || until > wall_now();
  out["dismiss_forever"] = forever;
  return out;
}

Response devices(const Deps& d) {
  try {
    Json out;
    out["backend"] = d.config->audio_backend();
    out["current_device"] = d.state->audio_device_name.get();
    out["devices"] = list_devices(*d.host(), d.platform);
    out["os"] = os_name(d.platform);
    bool monitor = false;
    if (d.platform == Platform::Linux) {
      // The probe has its own try: if it fails, the page still gets the device list, with the
      // monitor shown as not available.
      try {
        monitor = d.monitor_available();
      } catch (const std::exception&) {
        monitor = false;
      }
    }
    out["pipewire_monitor_available"] = monitor;
    return Response::json(out);
  } catch (const std::exception& e) {
    return Response::json(Json{{"error", e.what()}}, 500);
  }
}

// Saves the choice, then tries to apply it live. Without an engine the answer is ok with hot_swap
// false; after a good restart hot_swap is true. If the engine does not take the backend, the
// answer is a 500 with status "saved", and the new choice stays in the file and in memory.
Response switch_backend(const Deps& d, const Request& request) {
  const Json body = read_body_strict(request);
  std::string backend;
  // A value that is not text leaves backend empty, so 5 and "  " get the same 400 as a missing
  // field.
  if (auto it = body.find("backend"); it != body.end() && it->is_string()) {
    backend = std::string(trim_space(it->get_ref<const std::string&>()));
  }
  if (backend.empty()) return Response::json(Json{{"error", "Missing 'backend' field"}}, 400);
  const auto path = d.config->config_path();
  if (!path) return Response::json(Json{{"error", "No config file loaded to write to"}}, 400);

  // Taken before the write, so two switches at once cannot leave the file naming one backend and
  // the engine running the other.
  std::lock_guard<std::mutex> ops(*d.engine_ops);
  try {
    update_config_value(*path, "audio", "backend", backend);  // under the config file lock
  } catch (const std::exception& e) {
    return Response::json(Json{{"error", fmt::format("Config write failed: {}", e.what())}}, 500);
  }
  // Comes after the write, so a failed write leaves the running config on the old backend, in step
  // with the file.
  d.config->set_section_value("audio", "backend", backend);

  auto engine = d.context->audio_engine();
  if (!engine) {
    return Response::json(Json{{"status", "ok"}, {"backend", backend}, {"hot_swap", false}, {"device_name", nullptr}});
  }
  auto saved_but = [&](const std::string& message) {
    return Response::json(Json{{"status", "saved"}, {"backend", backend}, {"hot_swap", false}, {"error", message}},
                          500);
  };
  try {
    engine->stop();
    engine->set_backend(backend);
    if (!engine->start()) {
      const auto error = engine->last_error();
      const std::string message = error ? fmt::format("Engine failed to start with new backend: {}", *error)
                                        : std::string("Engine failed to start with new backend");
      d.state->log_event(fmt::format("Audio backend swap failed: {}", message), SWAP_FAILED);
      return saved_but(message);
    }
    // Asked for again after the start, since another backend may open another device.
    const std::string name = engine->get_device_name();
    d.state->audio_device_name.store(name);
    return Response::json(Json{{"status", "ok"}, {"backend", backend}, {"hot_swap", true}, {"device_name", name}});
  } catch (const std::exception& e) {
    return saved_but(fmt::format("Hot-swap failed: {}", e.what()));
  }
}

Response calibrate(const Deps& d) {
  auto engine = d.context->audio_engine();
  if (!engine) return Response::json(Json{{"success", false}, {"error", "No audio engine running"}}, 400);
  // Held until the tone function returns, so a switch or refresh asked for meanwhile waits.
  std::lock_guard<std::mutex> ops(*d.engine_ops);
  return Response::json(play_calibration_tone(engine.get(), *d.host()));
}

// A true "forever" wins and "hours" is then not read. Otherwise the deadline is now plus the
// hours: 2 gives now + 7200 seconds, and a missing field gives a day. A timed snooze does not
// clear an earlier "forever"; the unsnooze route does.
Response snooze(const Deps& d, const Request& request) {
  const Json body = read_body_lenient(request);
  if (auto it = body.find("forever"); it != body.end() && flag_value(*it)) {
    set_pref("mac_audio_dismiss_forever", true, d.dir);
    return Response::json(Json{{"status", "ok"}, {"forever", true}});
  }
  double hours = 24.0;
  if (auto it = body.find("hours"); it != body.end()) {
    // A snooze that is not a finite number of hours is the caller's mistake, not a crash.
    const std::optional<double> value = finite_number(*it);
    if (!value) return Response::json(Json{{"error", "'hours' must be a number"}}, 400);
    hours = *value;
  }
  // A negative number becomes 0, which puts the deadline at the present moment and so ends a timed
  // snooze.
  hours = std::clamp(hours, 0.0, MAX_SNOOZE_HOURS);
  const double until = wall_now() + hours * 3600.0;
  set_pref("mac_audio_snooze_until", until, d.dir);
  return Response::json(Json{{"status", "ok"}, {"snooze_until", until}, {"hours", hours}});
}

Response refresh(const Deps& d) {
  std::lock_guard<std::mutex> ops(*d.engine_ops);
  auto engine = d.context->audio_engine();
  // Read before the stop below, which would lose the answer. An engine that was already stopped is
  // not started by a refresh.
  const bool was_running = engine && engine->running();
  // Used on both the failure and the success path, so a failed refresh does not leave a running
  // show without audio.
  auto restart = [&] {
    if (!was_running) return;
    try {
      if (engine->start()) d.state->audio_device_name.store(engine->get_device_name());
    } catch (const std::exception&) {
      // the engine stays stopped; the page shows it
    }
  };
  if (engine) {
    try {
      engine->stop();
    } catch (const std::exception&) {
    }
  }
  try {
    d.host()->refresh();
  } catch (const std::exception& e) {
    restart();
    return Response::json(Json{{"status", "error"}, {"error", fmt::format("PortAudio refresh failed: {}", e.what())}},
                          500);
  }
  // Must come before health(), so that the check looks at the restarted engine and not at the
  // stopped one.
  restart();
  Json out = health(d);
  out["refreshed"] = true;
  return Response::json(out);
}

}  // namespace

void register_routes(Router& router, const RouteDeps& deps) {
  auto d = std::make_shared<Deps>();
  d->state = deps.state;
  d->config = deps.config;
  d->context = deps.context;
  d->platform = deps.platform;
  // Functions given in deps win; the real PortAudio host and PipeWire probe are the fallback.
  d->host = deps.audio_host ? deps.audio_host : [] { return portaudio_host(); };
  d->monitor_available = deps.monitor_available
                             ? deps.monitor_available
                             : [] { return pipewire::is_available() && find_monitor_source().has_value(); };
  d->dir = deps.user_folder();

  router.add("GET", "/api/audio/devices", [d](const Request&) { return devices(*d); });
  router.add("POST", "/api/audio/backend", [d](const Request& r) { return switch_backend(*d, r); }, {.slow = true});
  router.add("GET", "/api/audio/wizard-dismissed", [d](const Request&) {
    return Response::json(Json{{"dismissed", flag_value(get_pref("audio_wizard_dismissed", false, d->dir))}});
  });
  router.add("POST", "/api/audio/wizard-dismissed", [d](const Request& r) {
    const Json body = read_body_strict(r);
    auto it = body.find("dismissed");
    // A body without the field counts as a dismissal; {"dismissed": false} brings the card back.
    const bool dismissed = it == body.end() || flag_value(*it);
    set_pref("audio_wizard_dismissed", dismissed, d->dir);
    return Response::json(Json{{"ok", true}, {"dismissed", dismissed}});
  });
  router.add("GET", "/api/mac-audio/health", [d](const Request&) { return Response::json(health(*d)); });
  router.add("POST", "/api/mac-audio/calibrate", [d](const Request&) { return calibrate(*d); }, {.slow = true});
  router.add("POST", "/api/mac-audio/snooze", [d](const Request& r) { return snooze(*d, r); });
  // Resets both preferences, because either one alone keeps "snoozed" true in health().
  router.add("POST", "/api/mac-audio/unsnooze", [d](const Request&) {
    set_pref("mac_audio_snooze_until", 0, d->dir);
    set_pref("mac_audio_dismiss_forever", false, d->dir);
    return Response::json(Json{{"status", "ok"}});
  });
  router.add("POST", "/api/mac-audio/refresh-devices", [d](const Request&) { return refresh(*d); }, {.slow = true});
}

}  // namespace beatforge::web::api_audio
