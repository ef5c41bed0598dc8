/*
 * Diagnoses why system audio may not be arriving on macOS and reports it as a JSON object with a
 * status and an explanation. The checks run from the most basic cause to the last: platform,
 * presence of a loopback device, whether the selected input points at one, then whether the engine
 * has seen a signal. The first that fails decides the status, so later ones can rely on the
 * earlier.
 */
#include "audio/mac_health.h"

#include <fmt/format.h>

#include "audio/devices.h"
#include "audio/engine.h"
#include "core/text.h"
#include "platform/clock.h"

namespace beatforge {
namespace {

// An empty or "auto" selector counts as pointing at a loopback whenever one is installed.
// "device:black" matches an installed "BlackHole 2ch", since both sides are lowercased and a part
// of the name is enough.
bool selector_points_at_loopback(const std::string& backend, const std::vector<LoopbackDevice>& loopbacks) {
  if (backend.empty() || backend == "auto") return !loopbacks.empty();
  const std::string sel = to_lower_ascii(backend);
  constexpr std::string_view DEVICE_PREFIX = "device:";
  if (sel.rfind(DEVICE_PREFIX, 0) == 0) {
    const std::string name = sel.substr(DEVICE_PREFIX.size());
    for (const auto& l : loopbacks) {
      if (to_lower_ascii(l.name).find(name) != std::string::npos) return true;
    }
    return false;
  }
  // Any other selector is judged by its text alone, without looking at the installed devices.
  for (std::string_view keyword : {"blackhole", "soundflower", "loopback", "virtual"}) {
    if (sel.find(keyword) != std::string::npos) return true;
  }
  return false;
}

// Every result has the same keys; the signal age stays null unless the caller fills it in.
Json health(const std::string& status, const std::vector<LoopbackDevice>& loopbacks, const std::string& backend,
            const std::string& details) {
  Json list = Json::array();
  for (const auto& l : loopbacks) list.push_back(Json{{"index", l.index}, {"name", l.name}});
  return Json{{"status", status},
              {"loopbacks", list},
              {"backend", valid_utf8(backend)},
              {"details", details},
              {"seconds_since_signal", nullptr}};
}

}  // namespace

bool is_macos(Platform platform) { return platform == Platform::Darwin; }

std::vector<LoopbackDevice> find_loopback_devices(const std::vector<AudioDeviceInfo>& devices) {
  std::vector<LoopbackDevice> out;
  for (const auto& d : devices) {
    // Output-only devices are left out, as nothing can be captured from them.
    if (d.max_input_channels > 0 && is_loopback_device(d.name)) out.push_back({d.index, valid_utf8(d.name)});
  }
  return out;
}

EngineSignalState signal_state_of(const AudioEngine& engine) {
  return {engine.started_ts(), engine.last_signal_ts()};
}

Json check_health(Platform platform, const std::vector<AudioDeviceInfo>& devices,
                  const std::optional<EngineSignalState>& engine, const std::string& backend, double warmup_seconds,
                  std::optional<double> now) {
  if (!is_macos(platform)) return health("not_mac", {}, backend, "macOS-only check");
  const auto loopbacks = find_loopback_devices(devices);
  if (loopbacks.empty()) {
    return health("no_loopback", {}, backend,
                  "No virtual loopback device found. Install BlackHole (free) to route system audio into Beatforge.");
  }
  if (!selector_points_at_loopback(backend, loopbacks)) {
    return health("loopback_not_selected", loopbacks, backend,
                  "A loopback device is installed but Beatforge isn't using it. Pick it in Audio Input, then route "
                  "system output through a Multi-Output Device that includes it.");
  }
  if (!engine) return health("ok", loopbacks, backend, "Loopback selected; no engine available to check signal.");
  const double t = now.value_or(wall_now());
  // Zero means no signal yet. Once one has been seen the status stays ok however long ago that
  // was; the age tells the reader how fresh it is.
  if (engine->last_signal_ts > 0.0) {
    const double seconds = t - engine->last_signal_ts;
    Json h = health("ok", loopbacks, backend, fmt::format("Signal seen {:.1f}s ago.", seconds));
    h["seconds_since_signal"] = seconds;
    return h;
  }
  // An engine that has not started counts as running for 0 seconds, so with a positive warm-up it
  // reports warming_up, not no_signal. With a 10 second warm-up, a start at 100 and now at 104
  // give 4, still warming up; at 110 the status becomes no_signal.
  const double running_for = engine->started_ts > 0.0 ? t - engine->started_ts : 0.0;
  if (running_for < warmup_seconds) {
    return health("warming_up", loopbacks, backend, "Audio engine just started; listening for signal...");
  }
  return health("no_signal", loopbacks, backend,
                "Loopback is selected but no audio has ever reached Beatforge. In System Settings \u2192 Sound, make "
                "sure Output is set to your Multi-Output Device (the one that includes BlackHole), and play something "
                "to verify.");
}

Json check_health(AudioHost& host, const AudioEngine* engine, const std::string& backend, double warmup_seconds) {
  std::vector<AudioDeviceInfo> devices;
  // Devices are queried only on macOS, because elsewhere the check returns before using them.
  if (is_macos()) {
    try {
      devices = host.devices();
    } catch (const std::exception&) {
      // A failed query is treated as an empty list, so the caller gets no_loopback instead of an
      // exception.
      devices.clear();
    }
  }
  std::optional<EngineSignalState> state;
  if (engine != nullptr) state = signal_state_of(*engine);
  return check_health(current_platform(), devices, state, backend, warmup_seconds);
}

}  // namespace beatforge
