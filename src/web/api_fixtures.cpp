/*
 * Serves the /api/fixtures routes: it lists and edits the fixtures in the config file, stamps new
 * ones from catalog templates and suggests start addresses. register_routes builds one Deps and
 * each handler that needs it captures a copy, so the handlers share the same catalog and config
 * object. The handlers that add, change or delete do their work in a lambda passed to
 * fixtures_io::edit_fixtures. A refuse call throws Refusal out of that lambda, and the handler
 * turns it into the error answer. When the edit returns, after_change tries the hot reload and
 * reads the list back for the page.
 */
#include "web/api_fixtures.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "config/config.h"
#include "core/coerce.h"
#include "fixtures/cli.h"
#include "fixtures/config_io.h"
#include "fixtures/profile.h"
#include "fixtures/refresh.h"
#include "fixtures/stamp.h"
#include "platform/paths.h"
#include "runtime/app.h"
#include "web/api_helpers.h"

namespace beatforge::web::api_fixtures {
namespace fs = std::filesystem;
namespace {

// Looked up by channel_types, where a type without a row here gets an empty description. The array
// size is written out, so it has to change together with the rows: too many rows do not compile,
// too few leave empty pairs at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> HINTS = {{
    {"pan", "Horizontal rotation (0-255)."},
    {"pan_fine", "16-bit pan fine adjustment."},
    {"tilt", "Vertical rotation (0-255)."},
    {"tilt_fine", "16-bit tilt fine adjustment."},
    {"dimmer", "Master intensity (0-255)."},
    {"strobe", "Strobe speed; 0 off, higher = faster."},
    {"speed", "Pan/tilt motor speed."},
    {"color_wheel", "Discrete color wheel; positions defined below."},
    {"gobo_wheel", "Discrete gobo/pattern wheel."},
    {"prism", "Prism on/off/rotation (see threshold + open)."},
    {"rgb_r", "Red channel for RGB fixtures."},
    {"rgb_g", "Green channel for RGB fixtures."},
    {"rgb_b", "Blue channel for RGB fixtures."},
    {"rgb_w", "White channel for RGBW fixtures."},
    {"function", "Generic function channel; role engine passes default."},
    {"reset", "Reset channel; fires when trigger_value is hit."},
    {"unused", "Unused/reserved channel."},
    {"effect", "Effect selection (discrete positions)."},
    {"effect_speed", "Effect playback speed."},
    {"rotation", "Rotation speed/direction."},
    {"led_select", "LED group/color selection (discrete positions)."},
    {"beam", "Beam control (focus/zoom/iris depending on fixture)."},
    {"flash", "Flash trigger."},
}};

// count × channels exactly, for any two whole numbers a body can hold.
__extension__ typedef unsigned __int128 Wide;


// Captured by value in the route lambdas; the shared pointers keep the copies on the same objects.
// The config is const because these handlers change the file, not the loaded object. The context
// may be null, which means no reload and no restart hint.
struct Deps {
  std::shared_ptr<const BeatforgeConfig> config;
  std::shared_ptr<AppContext> context;
  std::shared_ptr<Catalog> catalog;
  fs::path user;
};

// The type test has to come first, since get<std::string>() throws on a value that is not a
// string.
bool is_role(const Json& value) {
  return value.is_string() && std::find(ROLES.begin(), ROLES.end(), value.get<std::string>()) != ROLES.end();
}

// Optional text of a body field: missing, null or empty text is none.
std::optional<std::string> text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  // A value that is not a string is taken as its JSON text, so a name sent as the number 12
  // becomes "12".
  std::string text = it->is_string() ? it->get<std::string>() : dump_json(*it);
  if (text.empty()) return std::nullopt;
  return text;
}

// A whole-number body field; a value that is not one is refused with a clear message.
long long whole_field(const Json& body, const char* key, long long fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (const auto n = whole_number(*it)) return *n;
  // refuse throws, so no return value is needed after it.
  refuse(400, fmt::format("{} must be a whole number", key));
}

fs::path config_path(const Deps& d) { return resolve_config_path(*d.config); }

// The common tail of a mutation's answer: the list read back, the reload, the restart hint.
Json after_change(const Deps& d, Json answer) {
  // To be called after edit_fixtures has returned, since both the reload and the list read back
  // work from what was saved. The reload is tried before restart_pending is asked, so the hint
  // describes the state after it. Without a context, restart_pending is false and reload is null.
  const fs::path path = config_path(d);
  const std::optional<Json> reload = d.context ? try_hot_reload(*d.context, *d.config) : std::nullopt;
  answer["fixtures"] = fixtures_io::read_fixtures(path);
  answer["restart_pending"] = d.context ? restart_pending(*d.context, *d.config) : false;
  answer["reload"] = reload ? *reload : Json();
  return answer;
}

// Numbers the copies of one add, with i counting from 1. "Par {n}" gives "Par 1", "Par 2" and so
// on, even for a single copy. A plain "Par" gets the number appended only when count is above 1.
std::string copy_name(const std::string& base, long long i, long long count) {
  if (base.find("{n}") != std::string::npos) {
    std::string name = base;
    const std::string n = std::to_string(i);
    // The search goes on behind the inserted digits, so each placeholder is replaced once and
    // several in one name all get the same number.
    for (auto at = name.find("{n}"); at != std::string::npos; at = name.find("{n}", at + n.size())) {
      name.replace(at, 3, n);
    }
    return name;
  }
  return count > 1 ? fmt::format("{} {}", base, i) : base;
}

// Adds count copies of a template as one unbroken block of addresses. Everything that does not
// depend on the existing fixtures is checked before the config file is opened for editing; only
// the search for a free address needs the list.
Response add(const Deps& d, const Request& request) {
  const Json body = read_body_lenient(request);
  try {
    StampRequest proto;
    proto.template_id = text_field(body, "template_id");
    proto.name = text_field(body, "name").value_or("");
    proto.universe = whole_field(body, "universe", 0);
    // A missing or null role means "ambient". Any other value that is not a known role becomes
    // empty text, which the next check refuses.
    proto.role = body.contains("role") && !body["role"].is_null() ? (is_role(body["role"]) ? body["role"].get<std::string>() : "")
                                                                   : "ambient";
    if (proto.role.empty()) refuse(400, ROLE_MESSAGE);
    // Zero and negative counts are raised to 1 instead of being refused.
    const long long count = std::max(1LL, whole_field(body, "count", 1));
    // Kept apart from the number itself: a missing address asks for a free one, while an explicit
    // 0 is refused by the range check below.
    const bool explicit_start = body.contains("start_address") && !body["start_address"].is_null();
    const long long start_address = whole_field(body, "start_address", 0);

    Json prototype;
    try {
      // Stamped once without an address, only to learn the template's channel count and default
      // name.
      prototype = d.catalog->stamp(proto);
    } catch (const TemplateNotFound& e) {
      refuse(400, e.what());
    }
    const long long channels = whole_number(prototype["channels"]).value_or(0);
    if (channels <= 0) refuse(400, "Template has no channels");
    // In 64 bits a huge count could wrap round to a small product and pass the limit. Both factors
    // are at least 1 here, so the casts to unsigned keep their values.
    const Wide total128 = static_cast<Wide>(count) * static_cast<Wide>(channels);
    if (total128 > DMX_SLOTS) {
      refuse(400, fmt::format("Cannot fit {} \u00d7 {}ch ({} channels) on a single 512-channel universe.", count,
                              channels, total128));
    }
    // Fits again, as the total is now known to be at most DMX_SLOTS.
    const long long total = static_cast<long long>(total128);
    // The last slot of the block may not pass the end of the universe. Four copies of 12 channels
    // take 48 slots, so with 512 slots the highest start is 512 - 48 + 1 = 465.
    if (explicit_start && (start_address < 1 || start_address > DMX_SLOTS - total + 1)) {
      refuse(400, fmt::format("Block of {} channels starting at {} would overflow universe {} (max 512).", total,
                              start_address, proto.universe));
    }
    const std::string base =
        proto.name.empty() ? text_field(prototype, "name").value_or("Fixture") : proto.name;

    long long added = 0;
    fixtures_io::edit_fixtures(config_path(d), [&](Json& entries) {
      long long start = start_address;
      if (!explicit_start) {
        try {
          // Searched on the entries being edited, so the address fits the same list the copies are
          // appended to. The search asks for the whole total, which keeps the copies together.
          start = next_free_address(with_footprints(entries), total, proto.universe);
        } catch (const NoRoomError& e) {
          refuse(400, e.what());
        }
      }
      for (long long i = 1; i <= count; ++i) {
        StampRequest copy = proto;
        copy.name = copy_name(base, i, count);
        // Copies follow each other without a gap: start 100 with 12 channels gives 100, 112, 124.
        copy.address = start + (i - 1) * channels;
        entries.push_back(d.catalog->stamp(copy));
      }
      added = count;
    });
    return Response::json(after_change(d, Json{{"added", added}}));
  } catch (const Refusal& r) {
    return refused(r);
  }
}

// Answers where a block of count fixtures would fit, without reserving anything; add runs its own
// search later. Bad input is a 400, while a block that finds no place is a 409 with universe_full,
// so the page can tell the two apart.
Response suggest_address(const Deps& d, const Request& request) {
  // A missing parameter gives the fallback, one that is no whole number gives nullopt. The
  // fallback of 0 for channels fails the range check below, which makes that parameter required.
  const auto number = [&](const char* key, long long fallback) -> std::optional<long long> {
    const auto text = request.query_value(key);
    if (!text) return fallback;
    return whole_number(Json(*text));
  };
  const auto channels = number("channels", 0), universe = number("universe", 0), count = number("count", 1);
  if (!channels || !universe || !count) {
    return Response::json(Json{{"error", "channels, universe, and count must be integers"}}, 400);
  }
  if (*channels < 1 || *channels > DMX_SLOTS) return Response::json(Json{{"error", "channels must be 1-512"}}, 400);
  if (*count < 1) return Response::json(Json{{"error", "count must be at least 1"}}, 400);
  // Widened for the same reason as in add: count has no upper limit of its own. 3 fixtures of 200
  // channels need 600 slots and are answered with 409.
  const Wide total = static_cast<Wide>(*count) * static_cast<Wide>(*channels);
  if (total > DMX_SLOTS) {
    return Response::json(
        Json{{"error", fmt::format("Block of {} channels (count {} \u00d7 {}ch each) cannot fit a 512-channel universe.",
                                   total, *count, *channels)},
             {"universe_full", true}},
        409);
  }
  const Json entries = with_footprints(fixtures_io::read_fixtures(config_path(d)));
  try {
    const long long address = next_free_address(entries, static_cast<long long>(total), *universe);
    return Response::json(Json{{"address", address},
                               {"channels", *channels},
                               {"universe", *universe},
                               {"count", *count},
                               {"total_channels", static_cast<long long>(total)}});
  } catch (const NoRoomError& e) {
    return Response::json(Json{{"error", e.what()}, {"universe_full", true}}, 409);
  }
}

// Merges the body into one stored entry. The order counts: the re-stamp comes first so that fields
// in the body win over the template's, the checks then see the merged result, and the footprint is
// worked out last from the final map.
Response update(const Deps& d, const Request& request) {
  const std::size_t index = path_index(request);
  const Json body = read_body_lenient(request);
  try {
    Json edited;
    fixtures_io::edit_fixtures(config_path(d), [&](Json& entries) {
      if (index >= entries.size()) refuse(404, fmt::format("index {} out of range", index));
      // Works on a copy, so a refusal further down leaves the list untouched. An entry that is not
      // an object is replaced by an empty one and has to get its name and map from the body or the
      // template.
      Json entry = entries[index].is_object() ? entries[index] : Json::object();
      bool map_changed = false;
      bool restamped = false;
      if (const auto from = text_field(body, "restamp_from")) {
        try {
          entry = d.catalog->restamp(entry, *from);
        } catch (const TemplateNotFound& e) {
          refuse(400, e.what());
        }
        map_changed = restamped = true;
      }
      for (const char* key : {"name", "address", "universe", "role", "manufacturer", "channels", "category",
                              "channel_map", "stamped_from"}) {
        // Only the listed keys are taken over; other keys in the body are ignored. A null counts
        // as sent and overwrites the stored value.
        if (body.contains(key)) entry[key] = body[key];
      }
      if (body.contains("channel_map")) {
        map_changed = true;
        restamped = false;  // the body's map replaces the template's
      }
      // Checks the merged entry, not just the body, so an unknown role already in the file is
      // refused too, even when the edit is about something else. An entry without a role passes.
      if (entry.contains("role") && !is_role(entry["role"])) refuse(400, ROLE_MESSAGE);
      if (!entry.contains("name") || entry["name"].is_null() || entry["name"] == "") refuse(400, "name is required");
      if (!entry.contains("channel_map") || !entry["channel_map"].is_object() || entry["channel_map"].empty()) {
        refuse(400, "channel_map cannot be empty");
      }
      // The footprint follows a new map; an untouched map keeps the patched size (an RDM
      // fixture's 12 slots behind a one-channel placeholder stay reserved), and a re-stamp keeps
      // the template's size when its map leaves channels undescribed.
      if (map_changed) entry["channels"] = restamped_footprint(entry, restamped);
      entries[index] = entry;
      edited = entry;
    });
    return Response::json(after_change(d, Json{{"fixture", edited}}));
  } catch (const Refusal& r) {
    return refused(r);
  }
}

// Deletes by position, so the entries behind the removed one move down by one index. The page
// should go on with the list in the answer.
Response remove(const Deps& d, const Request& request) {
  const std::size_t index = path_index(request);
  try {
    Json removed;
    fixtures_io::edit_fixtures(config_path(d), [&](Json& entries) {
      if (index >= entries.size()) refuse(404, fmt::format("index {} out of range", index));
      const Json& entry = entries[index];
      const bool named = entry.is_object() && entry.contains("name") && !entry["name"].is_null();
      // Copied out before the erase, because entry is a reference into the list and no longer
      // refers to this fixture afterwards.
      removed = Json{{"name", named ? entry["name"] : Json("?")}, {"index", index}};
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
    });
    return Response::json(after_change(d, Json{{"removed", removed}}));
  } catch (const Refusal& r) {
    return refused(r);
  }
}

Response template_body(const Deps& d, const std::string& id) {
  const auto doc = d.catalog->load_template(id);
  if (!doc) return Response::json(Json{{"error", fmt::format("Unknown template: {}", id)}}, 404);
  // The id is set first, so an id key inside the template document would replace it in the answer.
  Json out{{"id", id}};
  for (const auto& [key, value] : doc->items()) out[key] = value;
  return Response::json(out);
}

// Returns the refresh result together with the template list as it stands afterwards. A
// RefreshError is answered as 502, since the failure lies with the download or its content and not
// with the request.
Response refresh_catalog(const Deps& d) {
  RefreshOptions options;
  options.user_dir = d.user;
  options.catalog = d.catalog;
  try {
    Json result = fetch_and_apply_snapshot(options);
    result["templates"] = d.catalog->list_templates();
    return Response::json(result);
  } catch (const RefreshError& e) {
    return error_not_ok(502, e.what());
  }
}

// Walks CHANNEL_TYPES, not HINTS, so a hint for a type missing there is never shown. The names are
// copied and sorted for a stable alphabetical list.
Json channel_types() {
  std::vector<std::string_view> names(CHANNEL_TYPES.begin(), CHANNEL_TYPES.end());
  std::sort(names.begin(), names.end());
  Json types = Json::array();
  for (const auto name : names) {
    std::string_view hint;
    for (const auto& [type, text] : HINTS) {
      if (type == name) hint = text;
    }
    types.push_back(Json{{"type", name}, {"description", hint}});
  }
  return Json{{"types", types}};
}

}  // namespace

// Expected to run as the show starts: it records the fixtures on disk as the running rig, and a
// later call would record later edits as running.
void register_routes(Router& router, const RouteDeps& deps) {
  const fs::path user = deps.user_folder();
  CatalogDirs dirs = default_catalog_dirs(user);
  // Replaces only the built-in folder; the other catalog folders keep their defaults.
  if (!deps.catalog_dir.empty()) dirs.builtin = deps.catalog_dir;
  Deps d{deps.config, deps.context, shared_catalog(dirs), user};

  // The rig the running show was built from, for the restart hint.
  if (d.context) {
    Json running = Json::array();
    // An unreadable file must not keep the routes from being registered; the snapshot is then
    // taken from an empty list.
    try {
      if (d.config && d.config->config_path()) running = fixtures_io::read_fixtures(*d.config->config_path());
    } catch (const std::exception&) {
    }
    d.context->set_fixtures_running_snapshot(canonical_fixtures(running));
  }

  router.add("GET", "/api/fixtures", [d](const Request&) {
    const Json fixtures = fixtures_io::read_fixtures(config_path(d));
    return Response::json(Json{{"fixtures", fixtures},
                               {"restart_pending", d.context ? restart_pending(*d.context, *d.config) : false}});
  });
  router.add("GET", "/api/fixtures/catalog", [d](const Request&) {
    // Thousands of rows: the text cached with the list, not the rows copied and written anew.
    Response response;
    // templates_json already holds finished JSON text, so it is joined in as it is; putting it
    // into a Json string would quote it.
    response.body = "{\"templates\":" + *d.catalog->templates_json() + "}";
    return response;
  });
  // Downloads up to 50 MB: never on an I/O thread.
  router.add("POST", "/api/fixtures/catalog/refresh", [d](const Request&) { return refresh_catalog(d); },
             RouteOptions{true});
  router.add("GET", "/api/fixtures/catalog/<template_id>",
             [d](const Request& request) { return template_body(d, request.params.at("template_id")); });
  router.add("GET", "/api/fixtures/channel-types", [](const Request&) { return Response::json(channel_types()); });
  router.add("GET", "/api/fixtures/suggest-address",
             [d](const Request& request) { return suggest_address(d, request); });
  router.add("POST", "/api/fixtures", [d](const Request& request) { return add(d, request); });
  router.add("PUT", "/api/fixtures/<index>", [d](const Request& request) { return update(d, request); });
  router.add("DELETE", "/api/fixtures/<index>", [d](const Request& request) { return remove(d, request); });
}

}  // namespace beatforge::web::api_fixtures
