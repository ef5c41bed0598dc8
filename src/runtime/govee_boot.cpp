/*
 * Runs the life cycle of the Govee controller and fills the device list on a first run. Boot and
 * reload follow the same path: discover the listed devices, count the connected ones, and swap the
 * controller in its slot, with one mutex covering both. The network side comes in through hooks,
 * so the flow itself does not depend on real lights. The first-run scan only edits the
 * configuration and starts no controller.
 */
#include "runtime/govee_boot.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "config/config.h"
#include "core/coerce.h"
#include "core/constants.h"
#include "core/state.h"
#include "govee/ble.h"
#include "govee/config_io.h"
#include "runtime/subsystem_init.h"
#include "telemetry/telemetry.h"

namespace beatforge {
namespace {

const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

// The boot step and the reloads replace the controller one at a time, so none is orphaned
// with its health monitor still scanning.
std::mutex& lifecycle_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A missing key counts as off.
bool enabled(const Json& section) { return flag_value(section.value("enabled", Json(false))); }

// A missing or malformed list becomes an empty array, so callers can test empty() and iterate
// without checking the type.
Json listed_devices(const Json& section) {
  const Json devices = section.value("devices", Json());
  return devices.is_array() ? devices : Json::array();
}

std::vector<GoveeDevice> discover(const Json& section, const GoveeBootHooks& hooks) {
  return discover_devices(listed_devices(section), GOVEE_SCAN_TIMEOUT, hooks.scan, hooks.wake);
}

std::size_t connected_count(const std::vector<GoveeDevice>& devices) {
  return static_cast<std::size_t>(std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d.connected(); }));
}

// Shuts the running controller down; the page then shows no driven light until another starts.
void stop_current(ShowState& state, Subsystems& subsystems) {
  // Anything thrown by shutdown() is swallowed, so the slot is still cleared and the status still
  // updated. An empty slot goes straight to those two steps.
  if (auto current = subsystems.govee_controller.get()) {
    try {
      current->shutdown();
    } catch (...) {
      // the lights keep what they last got
    }
  }
  subsystems.govee_controller.reset();
  state.update_hardware_status(std::nullopt, Json{{"configured", false}, {"devices", Json::array()}});
}

// Shuts the running controller down, then starts one on the connected devices.
std::shared_ptr<GoveeController> replace_controller(ShowState& state, Subsystems& subsystems,
                                                    const std::vector<GoveeDevice>& devices,
                                                    const GoveeBootHooks& hooks) {
  // The old controller goes first so that two never drive the same lights. The caller must hold
  // lifecycle_mutex(), since stopping and setting the slot are separate steps. The slot is filled
  // only after startup() returns, so a failed start leaves it empty.
  stop_current(state, subsystems);
  auto controller = std::make_shared<GoveeController>(devices, hooks.controller_options());
  controller->startup();
  subsystems.govee_controller.set(controller);
  state.log_event("Govee bands: " + controller->band_summary(), LOG_OK);
  return controller;
}

}  // namespace

GoveeBootHooks default_govee_boot_hooks() {
  GoveeBootHooks hooks;
  hooks.scan = [](double timeout) { return scan_lan(timeout); };
  // The waker is held by a shared pointer because std::function needs a copyable callable; copies
  // of the hook use the same waker.
  hooks.wake = [waker = std::shared_ptr<BleWaker>(make_ble_waker())](const std::vector<std::string>& ids) {
    waker->wake(ids);
  };
  hooks.controller_options = [] { return GoveeControllerOptions{}; };
  return hooks;
}

void start_govee(ShowState& state, Subsystems& subsystems, const Json& section, const GoveeBootHooks& hooks) {
  // With nothing to drive, this returns before taking the lock, so boot does not wait for it.
  if (!enabled(section) || listed_devices(section).empty()) return;
  std::lock_guard<std::mutex> one_at_a_time(lifecycle_mutex());
  try {
    const std::vector<GoveeDevice> devices = discover(section, hooks);
    const std::size_t total = devices.size(), connected = connected_count(devices);
    // With 3 of 5 devices connected the line reads "3/5 devices found" and is a warning; only a
    // full count is logged as OK.
    state.log_event(fmt::format("Govee: {}/{} devices found", connected, total), connected == total ? LOG_OK : LOG_WARN);
    std::vector<std::string> missing;
    for (const GoveeDevice& d : devices) {
      if (d.connected()) continue;
      state.log_event(fmt::format("  {} ({}): not found", d.name, d.sku), LOG_WARN);
      missing.push_back(fmt::format("{} ({})", d.name, d.sku));
    }
    if (!missing.empty()) {
      const std::string list = fmt::format("{}", fmt::join(missing, ", "));
      const std::string trick =
          "Trick that usually wakes them up: in the Govee Home app, toggle LAN Control off and back on.";
      // The count is left out when nothing was reached. With 2 of 5 missing the text starts "Can't
      // reach 2 of 5 Govee devices"; with all 5 missing it names them without numbers.
      const std::string detail = missing.size() == total
                                     ? fmt::format("Can't reach Govee devices: {}. {}", list, trick)
                                     : fmt::format("Can't reach {} of {} Govee devices: {}. {}", missing.size(), total,
                                                   list, trick);
      state.push_notification("govee_unreachable", "warn", "Govee: some devices unreachable", detail);
    }
    // The hook for controller options and the usage event are reached only if some device
    // answered; otherwise the slot stays as it was.
    if (connected > 0) {
      replace_controller(state, subsystems, devices, hooks);
      track("feature.used", Json{{"name", "govee"}, {"connected_count", connected}});
    }
  } catch (const std::exception& e) {
    state.log_event(fmt::format("Govee init failed: {}", e.what()), LOG_ERR);
    track_error("subsystem_init", "govee", Json{{"exc_type", exc_type(e)}});
  }
}

Json _reload_govee(ShowState& state, BeatforgeConfig& config, Subsystems& subsystems, bool no_govee,
                   const GoveeBootHooks& hooks) {
  auto result = [](bool ok, std::size_t count, std::optional<std::string> error = std::nullopt) {
    Json r{{"ok", ok}, {"count", count}};
    if (error) r["error"] = *error;
    return r;
  };
  // Taken before the file is read, so a reload that had to wait works from the file as it is when
  // its turn comes.
  std::lock_guard<std::mutex> one_at_a_time(lifecycle_mutex());
  const auto path = config.config_path();
  if (!path) return result(false, 0, "No config path");
  try {
    BeatforgeConfig fresh;
    fresh.load_permissive(*path);
    config.replace_document(fresh);
  } catch (const std::exception& e) {
    return result(false, 0, fmt::format("Re-read failed: {}", e.what()));
  }
  const Json section = config.govee();
  // The document has been refreshed at this point, but the answer is not ok, because lights cannot
  // come on in this run whatever the file says.
  if (no_govee) {
    stop_current(state, subsystems);
    state.log_event("Govee: lights stay off (started with --no-govee).", LOG_INFO);
    return result(false, 0, "Govee is off for this run (started with --no-govee)");
  }
  if (!enabled(section)) {
    stop_current(state, subsystems);
    state.log_event("Govee disabled \u2014 controller stopped.", LOG_INFO);
    return result(true, 0);
  }
  if (listed_devices(section).empty()) {
    stop_current(state, subsystems);
    return result(true, 0);
  }
  std::vector<GoveeDevice> devices;
  // Discovery runs while the old controller is still in place, so if it throws, the lights go on
  // being driven as before.
  try {
    devices = discover(section, hooks);
  } catch (const std::exception& e) {
    return result(false, 0, fmt::format("Discovery failed: {}", e.what()));
  }
  const std::size_t total = devices.size(), connected = connected_count(devices);
  state.log_event(fmt::format("Govee reload: {}/{} devices found", connected, total),
                  connected == total ? LOG_OK : LOG_WARN);
  // No reachable light is not an error: the old controller is stopped and the answer is ok with a
  // count of 0.
  if (connected == 0) {
    stop_current(state, subsystems);
    return result(true, 0);
  }
  // Unlike a failed discovery, a failed start comes after the old controller was shut down, so the
  // lights are left without one.
  try {
    replace_controller(state, subsystems, devices, hooks);
  } catch (const std::exception& e) {
    return result(false, 0, e.what());
  }
  return result(true, connected);
}

bool first_run_govee_scan(ShowState& state, BeatforgeConfig& config, const GoveeScanner& scan) {
  const Json section = config.govee();
  const Json setting = section.value("enabled", Json(false));
  if (!enabled(section)) return false;
  if (!listed_devices(section).empty()) return false;
  // The scan takes place before the file is opened for editing. The list is therefore checked
  // again inside the edit, where devices added in the meantime show up.
  const std::vector<GoveeScanEntry> found = scan(GOVEE_SCAN_TIMEOUT);
  if (found.empty()) return false;
  // Leaves the edit callback without a write. It is not a std::exception, so it cannot be mistaken
  // for a failed edit, which goes on to the caller.
  struct NothingNew {};
  std::size_t added = 0;
  // Only a literal true counts as already on; another value that enabled() accepts still has
  // edit_devices called with its last argument true.
  const bool already_on = setting.is_boolean() && setting.get<bool>();
  try {
    govee_io::edit_devices(
      *config.config_path(),
      [&](Json& devices) {
        std::set<std::string> known;
        for (const Json& d : devices) {
          const Json id = d.is_object() ? d.value("ble_id", Json()) : Json();
          if (id.is_string()) known.insert(id.get<std::string>());
        }
        for (const GoveeScanEntry& f : found) {
          // insert() both tests and records the MAC, so a light that answers twice is added once.
          // With A listed and A, B, B found, one entry is added. A light without a MAC cannot be
          // compared and is added regardless.
          if (f.bt_mac && !known.insert(*f.bt_mac).second) continue;
          Json entry{{"sku", f.sku.empty() ? "unknown" : f.sku}, {"name", f.sku.empty() ? "Govee device" : f.sku},
                     {"role", "ambient"}};
          if (f.bt_mac) entry["ble_id"] = *f.bt_mac;
          devices.push_back(std::move(entry));
          ++added;
        }
        if (added == 0) throw NothingNew{};  // every light is listed already: the file stays as it is
      },
      !already_on);
  } catch (const NothingNew&) {
    return false;
  }
  state.log_event(fmt::format("Govee auto-populate: saved {} device(s) (restart to take effect).", added), LOG_OK);
  state.push_notification(
      "first_run_govee_scan", "info", fmt::format("Auto-added {} Govee light{}", added, plural(added)),
      fmt::format("{} device{} saved to config.yaml and Govee enabled. Restart Beatforge to take effect.", added,
                  plural(added)),
      Json::array({{{"id", "open_govee_tab"}, {"label", "Open Govee"}}}));
  // The devices are saved already, so a failed re-read is ignored and the function still reports
  // success.
  try {
    BeatforgeConfig fresh;
    fresh.load_permissive(*config.config_path());
    config.replace_document(fresh);
  } catch (const std::exception&) {
  }
  return true;
}

}  // namespace beatforge
