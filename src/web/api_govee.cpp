/*
 * Serves the /api/govee routes: it scans the LAN for lights, edits the configured devices and
 * reports which of them are online. Device edits go through govee_io::edit_devices, after which
 * apply_live tries to hand the change to the running show; if that fails, the answer asks for a
 * restart. Status requests record each answer in a LastSeen table that the route copies of Deps
 * share, so a light's state builds on earlier scans as well. Autopopulate turns scan answers into
 * config entries and can switch the section on in the same step.
 */
#include "web/api_govee.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "config/config.h"
#include "config/config_writer.h"
#include "core/coerce.h"
#include "core/state.h"
#include "core/text.h"
#include "govee/catalog.h"
#include "govee/config_io.h"
#include "govee/discovery.h"
#include "platform/clock.h"
#include "runtime/app.h"
#include "web/api_helpers.h"

namespace beatforge::web::api_govee {
namespace fs = std::filesystem;
namespace {

// Lets a light miss a scan without showing as offline at once. The limit is exclusive: last heard
// 24.9 seconds ago is online, 25.0 is not.
constexpr double ONLINE_WINDOW_SECONDS = 25.0;
// Fed from the network: keys beyond this many drop the one seen longest ago.
constexpr std::size_t LAST_SEEN_MAX_KEYS = 1024;

// When each MAC and each SKU last answered a status scan (wall-clock seconds).
class LastSeen {
 public:
  // Each call adds at most one key, so dropping a single entry is enough to get back from 1025 to
  // 1024. The lock is needed because status requests may overlap on different threads.
  void mark(const std::string& key, double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    times_[key] = now;
    if (times_.size() <= LAST_SEEN_MAX_KEYS) return;
    auto oldest = std::min_element(times_.begin(), times_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    times_.erase(oldest);
  }
  // Hands out a copy of the time, so nothing of the map is used after the lock is released. No
  // value means never seen, or dropped since.
  std::optional<double> get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = times_.find(key);
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Mutable so that the const get can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, double> times_;
};

// Copied into the route lambdas. Unlike a plain reader it holds the config as non-const, because
// autopopulate also sets a value in the loaded object.
struct Deps {
  std::shared_ptr<BeatforgeConfig> config;
  std::shared_ptr<AppContext> context;
  std::shared_ptr<ShowState> state;
  GoveeScanner scan;
  std::function<double()> clock;
  // Held by pointer so that all copies write to one table; the mutex inside makes LastSeen itself
  // impossible to copy.
  std::shared_ptr<LastSeen> last_seen;
};

fs::path config_path(const Deps& d) { return resolve_config_path(*d.config); }

Json scan_entry_json(const GoveeScanEntry& e) {
  return Json{{"sku", e.sku}, {"ip", e.ip}, {"bt_mac", e.bt_mac ? Json(*e.bt_mac) : Json()}};
}

// An entry as the page sends it: sku required, name (default the SKU), the MAC as ble_id or
// bt_mac; anything else, role included, is dropped.
Json entry_from(const Json& body) {
  const std::string sku = trimmed_text(body, "sku");
  if (sku.empty()) refuse(400, "sku is required");
  std::string name = trimmed_text(body, "name");
  Json entry{{"sku", sku}, {"name", name.empty() ? sku : name}};
  std::string mac = trimmed_text(body, "ble_id");
  // ble_id wins when both are sent, and whichever is used is stored as ble_id.
  if (mac.empty()) mac = trimmed_text(body, "bt_mac");
  if (!mac.empty()) entry["ble_id"] = mac;
  return entry;
}

// The reload's verdict: {live, restart_required} and the count of lights driven.
struct Applied {
  bool live = false;
  long long count = 0;
};
// Call it only after the config edit has been written. No context, no result or a result without a
// true "ok" all count as not live, which the callers report as restart_required.
Applied apply_live(const Deps& d) {
  const std::optional<Json> r = d.context ? try_govee_reload(*d.context) : std::nullopt;
  Applied a;
  a.live = r && r->value("ok", false) == true;
  if (r) a.count = whole_number(r->value("count", Json(0))).value_or(0);
  return a;
}

// The devices as listed to the page: each with the product name of its SKU (null when unknown).
Json with_product_names(Json devices) {
  for (Json& device : devices) {
    // Entries that are not objects stay in the list unchanged, so positions still match the
    // indexes used by the PUT and DELETE routes.
    if (!device.is_object()) continue;
    const auto name = product_name_for(trimmed_text(device, "sku"));
    device["product_name"] = name ? Json(*name) : Json();
  }
  return devices;
}

// Shared path of adding, replacing and deleting a device. A Refusal thrown inside change leaves
// through edit_devices and skips the reload, so a refused edit never touches the running lights.
Response edit_and_reload(const Deps& d, const std::function<void(Json& devices)>& change) {
  try {
    const Json written = govee_io::edit_devices(config_path(d), change);
    const Applied applied = apply_live(d);
    return Response::json(Json{{"devices", with_product_names(written)},
                               {"live", applied.live},
                               {"restart_required", !applied.live}});
  } catch (const Refusal& r) {
    return refused(r);
  }
}

// Meant to be called inside the change lambda, so the index is checked against the very list being
// edited and not an earlier reading. It returns the index for direct use in the expression.
std::size_t existing(const Json& devices, std::size_t index) {
  if (index >= devices.size()) refuse(404, fmt::format("index {} out of range", index));
  return index;
}

// Reads the file for each request, so the page also sees edits that are not live yet.
Response list(const Deps& d) {
  Json section = govee_io::read_govee(config_path(d));
  section["devices"] = with_product_names(section["devices"]);
  return Response::json(section);
}

Response status(const Deps& d) {
  std::vector<GoveeScanEntry> answers;
  try {
    // A failed scan counts as one without answers. Earlier sightings still decide: a light heard
    // 10 seconds ago stays online, only its ip is null.
    answers = d.scan(GOVEE_STATUS_SCAN_TIMEOUT);
  } catch (const std::exception&) {
    // no answers this time
  }
  const double now = d.clock();
  for (const auto& a : answers) {
    // Marked under both keys, because an answer may lack a MAC and a configured device may have
    // none. The SKU is the common fallback.
    if (a.bt_mac) d.last_seen->mark(*a.bt_mac, now);
    d.last_seen->mark(a.sku, now);
  }
  Json devices = Json::array();
  const Json configured = govee_io::read_govee(config_path(d))["devices"];
  for (const Json& device : configured) {
    const std::string sku = trimmed_text(device, "sku"), mac = trimmed_text(device, "ble_id");
    std::optional<double> seen = d.last_seen->get(mac.empty() ? sku : mac);
    // A configured MAC without a sighting of its own falls back to the time of its SKU.
    if (!seen && !mac.empty()) seen = d.last_seen->get(sku);
    const GoveeScanEntry* current = nullptr;
    for (const auto& a : answers) {
      // With a MAC configured only the same MAC matches; an answer without one never equals it.
      if (mac.empty() ? a.sku == sku : a.bt_mac == mac) {
        current = &a;
        break;
      }
    }
    // A second pass, so that an exact MAC match later in the answers wins over an earlier answer
    // that merely shares the SKU.
    if (!current && !mac.empty()) {
      for (const auto& a : answers) {
        if (a.sku == sku) {
          current = &a;
          break;
        }
      }
    }
    // The wall clock can be set back between scans, which would make the age negative; it is held
    // at 0.
    const double age = seen ? std::max(0.0, now - *seen) : 0.0;
    devices.push_back(Json{{"ble_id", mac.empty() ? Json() : Json(mac)},
                           {"sku", sku},
                           {"online", seen.has_value() && age < ONLINE_WINDOW_SECONDS},
                           {"ip", current ? Json(current->ip) : Json()},
                           {"last_seen_seconds_ago", seen ? Json(static_cast<long long>(age)) : Json()}});
  }
  return Response::json(Json{{"scanned_at", static_cast<long long>(now)}, {"devices", devices}});
}

// Here a failed scan is reported as an error, since the user asked for the scan itself. The
// answers are not recorded as sightings.
Response scan(const Deps& d) {
  try {
    Json found = Json::array();
    for (const auto& a : d.scan(GOVEE_SCAN_TIMEOUT)) found.push_back(scan_entry_json(a));
    return Response::json(Json{{"found", found}});
  } catch (const std::exception& e) {
    return Response::json(Json{{"error", fmt::format("Scan failed: {}", e.what())}}, 500);
  }
}

// Appends the lights that answer a scan and are not yet configured. The enable flag defaults to
// true; sending false leaves the section's switch as it is and does not turn it off.
Response autopopulate(const Deps& d, const Request& request) {
  const Json body = read_body_lenient(request);
  const bool enable = flag_value(body.value("enable", Json(true)));
  std::vector<GoveeScanEntry> answers;
  try {
    answers = d.scan(GOVEE_SCAN_TIMEOUT);
  } catch (const std::exception& e) {
    return Response::json(Json{{"error", fmt::format("Scan failed: {}", e.what())}}, 500);
  }
  const fs::path path = config_path(d);
  const bool was_enabled = govee_io::read_govee(path)["enabled"].get<bool>();
  // True only for a real change from off to on, so a section that is already on causes no extra
  // write or reload.
  const bool enabling = enable && !was_enabled;
  // Thrown to leave edit_devices early when there is nothing to add, and caught right behind it.
  struct NothingNew {};
  std::size_t added = 0, skipped = 0;
  Json devices;
  try {
    devices = govee_io::edit_devices(
        path,
        [&](Json& list) {
          // Counted afresh on each call of the lambda, so the totals belong to the list it was
          // last given.
          added = skipped = 0;
          std::set<std::string> known;
          for (const Json& e : list) {
            const std::string mac = trimmed_text(e, "ble_id");
            if (!mac.empty()) known.insert(mac);
          }
          for (const auto& a : answers) {
            // Known lights are recognised by MAC, so two lights of the same SKU are both added.
            // With A configured and answers A, B, B, one is added and two are skipped, because B
            // joins the known set on its first answer.
            if (a.bt_mac && known.count(*a.bt_mac)) {
              ++skipped;
              continue;
            }
            Json entry{{"sku", a.sku}, {"name", a.sku}};
            if (a.bt_mac) {
              entry["ble_id"] = *a.bt_mac;
              known.insert(*a.bt_mac);
            }
            list.push_back(std::move(entry));
            ++added;
          }
          if (added == 0) throw NothingNew{};
        },
        enabling);
  } catch (const NothingNew&) {
    // Switching on was part of the edit that was just left, so it is written on its own here.
    if (enabling) govee_io::write_enabled(path, true);
    devices = govee_io::read_govee(path)["devices"];
  }
  if (added > 0) {
    try {
      // The file is written first: if that throws, the loaded value is not changed either, and the
      // two stay in step.
      update_config_top_level(path, "setup_completed", true);
      d.config->set_top_level_value("setup_completed", true);
    } catch (const std::exception&) {
      // the lights are saved; the first-run scan may simply run once more
    }
    if (d.state) d.state->dismiss_notification("first_run_govee_scan");
  }
  const bool changed = added > 0 || enabling;
  // With nothing added and nothing switched on, the reload is skipped and no restart is asked for.
  const Applied applied = changed ? apply_live(d) : Applied{};
  return Response::json(Json{{"added", added},
                             {"skipped", skipped},
                             {"enabled", enable ? true : was_enabled},
                             {"devices", with_product_names(devices)},
                             {"live", applied.live},
                             {"live_count", applied.count},
                             {"restart_required", changed && !applied.live}});
}

}  // namespace

// Uses the scanner and clock from deps when they are set, otherwise the LAN scan and the wall
// clock. The LastSeen table is created here, so sightings last as long as the routes.
void register_routes(Router& router, const RouteDeps& deps) {
  Deps d{deps.config,
         deps.context,
         deps.state,
         deps.govee_scan ? deps.govee_scan : GoveeScanner([](double t) { return scan_lan(t); }),
         deps.govee_clock ? deps.govee_clock : std::function<double()>(wall_now),
         std::make_shared<LastSeen>()};

  router.add("GET", "/api/govee", [d](const Request&) { return list(d); });
  router.add("PUT", "/api/govee/enabled", [d](const Request& request) {
    const Json body = read_body_strict(request);
    // A body without the field means false and switches the section off.
    const bool enabled = flag_value(body.value("enabled", Json(false)));
    govee_io::write_enabled(config_path(d), enabled);
    const Applied applied = apply_live(d);
    return Response::json(Json{{"enabled", enabled}, {"live", applied.live}, {"restart_required", !applied.live}});
  }, RouteOptions{true});
  // Scans hold the LAN scan for seconds (and may wait for another): never on an I/O thread.
  router.add("GET", "/api/govee/status", [d](const Request&) { return status(d); }, RouteOptions{true});
  router.add("POST", "/api/govee/scan", [d](const Request&) { return scan(d); }, RouteOptions{true});
  router.add("POST", "/api/govee/autopopulate", [d](const Request& request) { return autopopulate(d, request); },
             RouteOptions{true});
  router.add("POST", "/api/govee/devices", [d](const Request& request) {
    const Json body = read_body_strict(request);
    // The body is checked inside the lambda so that a missing sku is caught by edit_and_reload and
    // answered as a refusal.
    return edit_and_reload(d, [&](Json& devices) { devices.push_back(entry_from(body)); });
  }, RouteOptions{true});
  router.add("PUT", "/api/govee/devices/<index>", [d](const Request& request) {
    const std::size_t index = path_index(request);
    const Json body = read_body_strict(request);
    // Replaces the whole entry: a name or MAC left out of the body is not kept from the old one.
    return edit_and_reload(d, [&](Json& devices) { devices[existing(devices, index)] = entry_from(body); });
  }, RouteOptions{true});
  router.add("DELETE", "/api/govee/devices/<index>", [d](const Request& request) {
    const std::size_t index = path_index(request);
    return edit_and_reload(d, [&](Json& devices) {
      devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(existing(devices, index)));
    });
  }, RouteOptions{true});
}

}  // namespace beatforge::web::api_govee
