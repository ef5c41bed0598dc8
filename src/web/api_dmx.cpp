/*
 * Serves the DMX page: output switch, protocol, node list, RDM discovery, and adding or
 * re-addressing the fixtures found. Settings are read from and written to the config file on each
 * request. Discovery only reports what it finds; the page sends back the chosen fixtures, which
 * are stamped from the catalog and saved with their RDM UID, and re-patching later uses that UID
 * to reach the device. Discovery and re-patching share one RDM lock and pause the output while
 * they hold it. Helpers refuse bad input by throwing a Refusal, which the handlers turn into the
 * answer.
 */
#include "web/api_dmx.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "config/config.h"
#include "config/config_writer.h"
#include "core/coerce.h"
#include "core/state.h"
#include "core/text.h"
#include "dmx/config_io.h"
#include "dmx/rdm.h"
#include "fixtures/config_io.h"
#include "fixtures/profile.h"
#include "fixtures/stamp.h"
#include "runtime/app.h"
#include "runtime/dmx_boot.h"
#include "web/api_helpers.h"

namespace beatforge::web::api_dmx {
namespace fs = std::filesystem;
namespace {

constexpr int MAX_NODE_UNIVERSE = 32767;

// What the discovery status route answers while a walk runs and after it.
struct DiscoveryStatus {
  // Guards running and progress: a walk writes them while the status route reads them from another
  // request.
  std::mutex mutex;
  bool running = false;
  DiscoveryProgress progress{"idle", 0, 0};

  // Reads the fields under one lock, so the running flag and the counts belong to the same moment.
  Json to_json() {
    std::lock_guard<std::mutex> lock(mutex);
    return Json{{"running", running},
                {"phase", progress.phase},
                {"uids_total", progress.uids_total},
                {"uids_done", progress.uids_done}};
  }
  void update(const DiscoveryProgress& p) {
    std::lock_guard<std::mutex> lock(mutex);
    progress = p;
  }
  void set_running(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    running = value;
    // Clears the counts of the last walk, so a page that polls early does not show them as
    // progress of the new one. When a walk ends, its final progress stays readable.
    if (value) progress = {"flushing", 0, 0};
  }
};

// Route lambdas copy this struct, but the pointers inside are shared, so the copies see the same
// status, catalog and state. An empty rdm_socket leaves the default in the RDM options.
struct Deps {
  std::shared_ptr<BeatforgeConfig> config;
  std::shared_ptr<AppContext> context;
  std::shared_ptr<ShowState> state;
  std::shared_ptr<Catalog> catalog;
  ReplySocketFactory rdm_socket;
  std::function<double()> rdm_clock;
  std::shared_ptr<DiscoveryStatus> status;
};

fs::path config_path(const Deps& d) { return resolve_config_path(*d.config); }

// A node body: {ip, universe}, checked; refuses with the route's messages.
Json node_from(const Json& body) {
  const std::string ip(
      body.contains("ip") && body["ip"].is_string() ? trim_space(body["ip"].get_ref<const std::string&>()) : "");
  if (ip.empty()) refuse(400, "ip is required");
  long long universe = 0;
  // A missing or null universe means 0; a value that is present but not whole is refused.
  if (auto it = body.find("universe"); it != body.end() && !it->is_null()) {
    const auto n = whole_number(*it);
    if (!n) refuse(400, "universe must be an integer");
    universe = *n;
  }
  if (universe < 0 || universe > MAX_NODE_UNIVERSE) refuse(400, "universe must be 0-32767");
  return Json{{"ip", ip}, {"universe", universe}};
}

// Changes the node list and answers it as written.
Response edit_nodes(const Deps& d, const std::function<void(Json& nodes)>& change) {
  // The change works on a copy of the list, and a refusal thrown from it skips write_nodes, so the
  // file stays as it was.
  try {
    const fs::path path = config_path(d);
    Json nodes = dmx_io::read_dmx(path)["nodes"];
    change(nodes);
    dmx_io::write_nodes(path, nodes);
    return Response::json(Json{{"nodes", dmx_io::read_dmx(path)["nodes"]}, {"restart_required", true}});
  } catch (const Refusal& r) {
    return refused(r);
  }
}

// Returns the index so that the check can sit inside the subscript or erase that needs it. With
// two nodes, 0 and 1 pass and 2 is refused.
std::size_t existing_node(const Json& nodes, std::size_t index) {
  if (index >= nodes.size()) refuse(404, fmt::format("index {} out of range", index));
  return index;
}

// Missing and unreadable values both give 0, which overlap_candidates takes as "no address" or "no
// channels".
long long entry_whole(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return 0;
  return whole_number(*it).value_or(0);
}

// Existing entries whose channels intersect a discovered fixture's on its universe.
Json overlap_candidates(const DiscoveredFixture& f, const Json& entries) {
  Json out = Json::array();
  // Without a valid address or a footprint the fixture takes up no channels, so nothing can
  // overlap it.
  if (f.dmx_start_address < 1 || f.dmx_footprint <= 0) return out;
  // The end is inclusive: start 10 with footprint 8 covers 10 to 17.
  const long long start = f.dmx_start_address, end = start + f.dmx_footprint - 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& e = entries[i];
    if (!e.is_object()) continue;
    const long long universe = e.contains("universe") ? entry_whole(e, "universe") : 0;
    const long long address = entry_whole(e, "address"), channels = entry_whole(e, "channels");
    if (universe != f.universe || address < 1 || channels <= 0) continue;
    // Against 10 to 17, an entry at 18 is skipped because it starts after the end, while one at 5
    // with 6 channels ends on 10 and overlaps.
    if (address > end || address + channels - 1 < start) continue;
    const Json name = e.value("name", Json());
    // The index counts from 0, because replace_indices in add_discovered takes it back as is; the
    // fallback name counts from 1 for the reader, so index 0 shows as "Fixture #1".
    out.push_back(Json{{"index", i},
                       {"name", name.is_string() && !name.get<std::string>().empty() ? name : Json(fmt::format("Fixture #{}", i + 1))},
                       {"address", address},
                       {"channels", channels},
                       {"universe", universe}});
  }
  return out;
}

Response discover(const Deps& d) {
  const std::vector<std::string> ips = dmx_node_ips(d.config->dmx());
  DiscoverOptions options;
  // An empty list means the walk broadcasts, which the answer reports as broadcast_used.
  options.configured_nodes = ips;
  if (d.rdm_socket) options.open = d.rdm_socket;
  options.clock = d.rdm_clock;
  // Captures the shared status itself and not d, so the callback holds no reference to this call's
  // arguments.
  options.progress = [status = d.status](const DiscoveryProgress& p) { status->update(p); };
  std::vector<DiscoveredFixture> found;
  {
    // One RDM exchange at a time, and the pause inside the lock: a second walk waiting for
    // the first must not see output as stopped and resume it while the first still runs.
    std::lock_guard<std::mutex> exchange(rdm_exchange_mutex());
    d.status->set_running(true);
    try {
      // A guard: output resumes when the try block is left, by result or by exception, which is
      // still inside the lock.
      const auto paused = engine_output_paused(*d.state, "RDM discovery");
      found = discover_fixtures(options);
    } catch (const std::exception& e) {
      // Cleared on the failure path too, or the status route would go on reporting a walk that has
      // ended.
      d.status->set_running(false);
      return Response::json(Json{{"error", fmt::format("Discovery failed: {}", e.what())}}, 500);
    }
    d.status->set_running(false);
  }
  // Read after the walk, which takes seconds, so overlaps are judged against the fixtures saved by
  // then.
  const Json entries = fixtures_io::read_fixtures(config_path(d));
  Json fixtures = Json::array();
  for (const auto& f : found) {
    Json row = f.to_json();
    row["overlap_candidates"] = overlap_candidates(f, entries);
    fixtures.push_back(std::move(row));
  }
  return Response::json(Json{{"fixtures", fixtures}, {"broadcast_used", ips.empty()}, {"configured_nodes", ips}});
}

std::string text_or_empty(const Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

// Works in two stages: it stamps the requested fixtures in memory, then makes one edit of the
// file. One bad item therefore refuses the whole request before anything is written.
Response add_discovered(const Deps& d, const Request& request) {
  const Json body = read_body_lenient(request);
  const Json items = body.value("fixtures", Json::array());
  if (!items.is_array() || items.empty()) return Response::json(Json{{"error", "No fixtures in request"}}, 400);
  try {
    std::vector<Json> added;
    for (const Json& item : items) {
      if (!item.is_object()) refuse(400, "Stamp failed: a fixture must be an object");
      const Json role = item.value("role", Json("ambient"));
      if (!role.is_string() || std::find(ROLES.begin(), ROLES.end(), role.get<std::string>()) == ROLES.end())
        refuse(400, ROLE_MESSAGE);
      StampRequest stamp;
      // Empty text leaves the optional unset, so the catalog sees "not given" and not an empty
      // name.
      if (auto id = text_or_empty(item, "template_id"); !id.empty()) stamp.template_id = id;
      if (auto name = text_or_empty(item, "name"); !name.empty()) stamp.name = name;
      // A missing or unreadable address becomes 1 and a universe 0, with no refusal.
      stamp.address = whole_number(item.value("address", Json(1))).value_or(1);
      stamp.universe = whole_number(item.value("universe", Json(0))).value_or(0);
      stamp.role = role.get<std::string>();
      Json entry;
      try {
        entry = d.catalog->stamp(stamp);
      } catch (const std::exception& e) {
        refuse(400, fmt::format("Stamp failed: {}", e.what()));
      }
      // repatch needs the UID to address the device and prefers the saved node IP as the way to
      // reach it.
      if (auto uid = text_or_empty(item, "uid"); !uid.empty()) entry["rdm_uid"] = uid;
      if (auto ip = text_or_empty(item, "source_node_ip"); !ip.empty()) entry["rdm_source_node_ip"] = ip;
      added.push_back(std::move(entry));
    }

    std::size_t replaced = 0;
    const fs::path path = config_path(d);
    // Removal and addition happen in one edit, and the indices are checked against the list as it
    // stands in that edit.
    fixtures_io::edit_fixtures(path, [&](Json& entries) {
      // A set, so a repeated index counts once: [2, 2] removes one entry and reports replaced as
      // 1.
      std::set<long long> remove;
      const Json indices = body.value("replace_indices", Json::array());
      for (const Json& v : indices.is_array() ? indices : Json::array()) {
        const auto i = v.is_number() ? whole_number(v) : std::nullopt;
        if (!i) refuse(400, "replace_indices must be integers");
        if (*i < 0 || *i >= static_cast<long long>(entries.size()))
          refuse(400, fmt::format("replace_indices contains out-of-range index {} (have {} existing fixtures)", *i,
                                  entries.size()));
        remove.insert(*i);
      }
      // Builds a new list instead of erasing in place, which would shift later positions. From A,
      // B, C, D with 1 and 2 removed it keeps A and D, then appends the new entries.
      Json kept = Json::array();
      for (std::size_t i = 0; i < entries.size(); ++i)
        if (!remove.count(static_cast<long long>(i))) kept.push_back(entries[i]);
      for (const Json& entry : added) kept.push_back(entry);
      replaced = remove.size();
      entries = std::move(kept);
    });

    try {
      update_config_top_level(path, "setup_completed", true);
      d.config->set_top_level_value("setup_completed", true);
    } catch (const std::exception&) {
      // The fixtures are written; the first-run scan simply runs again at the next start.
    }
    d.state->clear_notification("first_run_dmx_discover");
    const std::optional<Json> reload = d.context ? try_hot_reload(*d.context, *d.config) : std::nullopt;
    // A restart is not needed only if the reload reports both ok and live; without a context there
    // is no reload, so restart_required is true.
    const bool live = reload && reload->value("ok", false) == true && reload->value("live", false) == true;
    return Response::json(Json{{"fixtures", fixtures_io::read_fixtures(path)},
                               {"added", added.size()},
                               {"replaced", replaced},
                               {"restart_required", !live},
                               {"reload", reload ? *reload : Json()}});
  } catch (const Refusal& r) {
    return refused(r);
  }
}

// Sets the address on the device first and saves it after the acknowledgement, so a fixture that
// does not answer leaves the config unchanged. The new address must lie in 1-512, and the entry
// must carry an rdm_uid.
Response repatch(const Deps& d, const Request& request) {
  const Json body = read_body_lenient(request);
  const auto index = whole_number(body.value("fixture_index", Json()));
  const auto address = whole_number(body.value("address", Json()));
  if (!index || !address) return Response::json(Json{{"error", "fixture_index and address are required ints"}}, 400);
  if (*address < 1 || *address > DMX_UNIVERSE_SIZE) return Response::json(Json{{"error", "address must be 1-512"}}, 400);
  const fs::path path = config_path(d);
  // This copy serves to find the device; the write further down works on a freshly read list and
  // looks for the UID, not the index.
  const Json entries = fixtures_io::read_fixtures(path);
  if (*index < 0 || *index >= static_cast<long long>(entries.size()))
    return Response::json(Json{{"error", fmt::format("fixture_index {} out of range", *index)}}, 404);
  const Json& entry = entries[static_cast<std::size_t>(*index)];
  const std::string uid_text = text_or_empty(entry, "rdm_uid");
  if (uid_text.empty()) {
    return Response::json(Json{{"error",
                                "Fixture has no rdm_uid (was not added via Autodiscover). Edit the address manually "
                                "and re-address the fixture from its physical menu."}},
                          400);
  }
  std::optional<RdmUid> uid;
  try {
    // The UID comes from the config file and not from the request, so a malformed one is answered
    // with 500 instead of 400.
    uid = RdmUid::parse(uid_text);
  } catch (const RdmError&) {
    return Response::json(Json{{"error", fmt::format("Invalid rdm_uid in config: {}", uid_text)}}, 500);
  }

  SetAddressOptions options;
  options.dest_uid = *uid;
  options.start_address = static_cast<int>(*address);
  options.node_ip = text_or_empty(entry, "rdm_source_node_ip");
  // Falls back from the node that reported the fixture to the first configured node, and then to
  // the broadcast address.
  if (options.node_ip.empty()) {
    const auto ips = dmx_node_ips(d.config->dmx());
    options.node_ip = ips.empty() ? "255.255.255.255" : ips.front();
  }
  options.universe = static_cast<int>(entry.contains("universe") ? entry_whole(entry, "universe") : 0);
  if (d.rdm_socket) options.open = d.rdm_socket;
  options.clock = d.rdm_clock;
  bool acknowledged = false;
  try {
    // The lock is declared before the pause, so output resumes first and the next exchange can
    // start only after that.
    std::lock_guard<std::mutex> exchange(rdm_exchange_mutex());
    const auto paused = engine_output_paused(*d.state, "RDM re-patch");
    acknowledged = set_dmx_start_address(options);
  } catch (const std::exception&) {
    acknowledged = false;  // a universe or node IP the wire cannot take: no ACK either
  }
  if (!acknowledged) {
    return Response::json(Json{{"error", fmt::format("Fixture {} did not ACK the SET. Check that it's powered on, on the "
                                                     "same universe, and that RDM is enabled on your Art-Net node.",
                                                     uid_text)}},
                          502);
  }
  Json fixture;
  try {
    const Json written = fixtures_io::edit_fixtures(path, [&](Json& list) {
      // The list may have changed during the exchange: patch the entry of that UID.
      for (Json& e : list) {
        if (e.is_object() && text_or_empty(e, "rdm_uid") == uid_text) {
          e["address"] = *address;
          fixture = e;
          return;
        }
      }
      // Reached when no entry has the UID any more, for example because the fixture was removed
      // during the exchange.
      refuse(404, fmt::format("fixture_index {} out of range", *index));
    });
    return Response::json(Json{{"ok", true}, {"fixture", fixture}, {"fixtures", written}, {"restart_required", true}});
  } catch (const Refusal& r) {
    return refused(r);
  }
}

}  // namespace

void register_routes(Router& router, const RouteDeps& deps) {
  CatalogDirs dirs = default_catalog_dirs(deps.user_folder());
  // Replaces the built-in catalog folder alone; the other default folders stay.
  if (!deps.catalog_dir.empty()) dirs.builtin = deps.catalog_dir;
  // The values are matched by position, so their order must follow the fields of Deps.
  Deps d{deps.config, deps.context, deps.state, shared_catalog(dirs), deps.rdm_socket, deps.rdm_clock,
         std::make_shared<DiscoveryStatus>()};

  router.add("GET", "/api/dmx", [d](const Request&) { return Response::json(dmx_io::read_dmx(config_path(d))); });

  router.add("PUT", "/api/dmx/enabled", [d](const Request& request) {
    const Json body = read_body_strict(request);
    const bool enabled = flag_value(body.value("enabled", Json(false)));  // "off" from a form is off too
    dmx_io::write_enabled(config_path(d), enabled);
    const std::optional<Json> reload = d.context ? try_dmx_reload(*d.context) : std::nullopt;
    const bool live = reload && reload->value("ok", false) == true && reload->value("live", false) == true;
    return Response::json(Json{{"enabled", enabled}, {"live", live}, {"restart_required", !live}});
  });

  router.add("PUT", "/api/dmx/protocol", [d](const Request& request) {
    const Json body = read_body_strict(request);
    const Json protocol = body.value("protocol", Json());
    // The match is exact, so "ArtNet" with capitals is refused.
    if (!protocol.is_string() || (protocol != "artnet" && protocol != "sacn" && protocol != "both"))
      return Response::json(Json{{"error", "protocol must be artnet, sacn, or both"}}, 400);
    dmx_io::write_protocol(config_path(d), protocol);
    return Response::json(Json{{"protocol", protocol}, {"restart_required", true}});
  });

  router.add("GET", "/api/dmx/nodes",
             [d](const Request&) { return Response::json(Json{{"nodes", dmx_io::read_dmx(config_path(d))["nodes"]}}); });
  router.add("POST", "/api/dmx/nodes", [d](const Request& request) {
    const Json body = read_body_strict(request);
    // node_from runs inside the change, so edit_nodes catches its refusal and answers with it
    // before anything is written.
    return edit_nodes(d, [&](Json& nodes) { nodes.push_back(node_from(body)); });
  });
  router.add("PUT", "/api/dmx/nodes/<index>", [d](const Request& request) {
    const std::size_t index = path_index(request);
    const Json body = read_body_strict(request);
    // The right side is evaluated first, so a bad body answers 400 even when the index does not
    // exist either.
    return edit_nodes(d, [&](Json& nodes) { nodes[existing_node(nodes, index)] = node_from(body); });
  });
  router.add("DELETE", "/api/dmx/nodes/<index>", [d](const Request& request) {
    const std::size_t index = path_index(request);
    return edit_nodes(d, [&](Json& nodes) {
      nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(existing_node(nodes, index)));
    });
  });

  // RDM exchanges take seconds: never on an I/O thread.
  router.add("POST", "/api/dmx/discover", [d](const Request&) { return discover(d); }, RouteOptions{true});
  // Not a slow route: it reads the status from memory and does not take the RDM lock, so the page
  // can poll it while a walk is running.
  router.add("GET", "/api/dmx/discover/status", [d](const Request&) { return Response::json(d.status->to_json()); });
  router.add("POST", "/api/dmx/discover/add", [d](const Request& request) { return add_discovered(d, request); },
             RouteOptions{true});
  router.add("POST", "/api/dmx/repatch", [d](const Request& request) { return repatch(d, request); },
             RouteOptions{true});
}

}  // namespace beatforge::web::api_dmx
