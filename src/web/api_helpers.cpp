/*
 * Shared groundwork for the REST handlers: it turns request bodies and path positions into checked
 * values, builds refusals, runs the reload callbacks kept in the application context, and holds
 * output still around an operation. The reload wrappers go through call_reload, which turns an
 * absent or failing callback into an empty result. try_hot_reload and restart_pending share the
 * running fixture snapshot: the first stores it after a successful reload, the second compares the
 * config file with it.
 */
#include "web/api_helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "config/config.h"
#include "runtime/app.h"
#include "core/state.h"
#include "core/text.h"
#include "fixtures/config_io.h"

namespace beatforge::web {
namespace {

// The third argument turns parse exceptions off, so bad text, an empty body included, comes back
// as a discarded value and becomes nullopt.
std::optional<Json> parse(const std::string& body) {
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// "application/json" or "application/<anything>+json", parameters and case ignored.
bool is_json_content_type(const std::optional<std::string>& header) {
  if (!header) return false;
  // "Application/JSON; charset=utf-8" is cut at the semicolon and lowercased to
  // "application/json". Without a semicolon, find gives npos and the whole header is kept.
  std::string type = to_lower_ascii(header->substr(0, header->find(';')));
  type.erase(0, type.find_first_not_of(" \t"));
  type.erase(type.find_last_not_of(" \t") + 1);
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

std::optional<Json> call_reload(const AppContext::ReloadCallback& callback) {
  if (!callback) return std::nullopt;
  try {
    return callback();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Rebuilds maps at every depth with their keys in order. Arrays keep their element order, so two
// lists with the same fixtures in a different order still compare as different.
Json sorted_copy(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& key : keys) out[key] = sorted_copy(value.at(key));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_copy(item));
    return out;
  }
  return value;
}

}  // namespace

Json read_body_lenient(const Request& request) {
  auto value = parse(request.body);
  if (!value || !value->is_object()) return Json::object();
  return *value;
}

Json read_body_strict(const Request& request) {
  if (!is_json_content_type(request.header("content-type"))) {
    throw HttpError(415, "Did not attempt to load JSON data because the request Content-Type was not 'application/json'.");
  }
  auto value = parse(request.body);
  if (!value) throw HttpError(400, "Failed to decode JSON object");
  // Other JSON that is not an object, such as [1], is returned unchanged.
  if (value->is_null()) return Json::object();
  return *value;
}

Response error_not_ok(int status, const std::string& message) {
  return Response::json(Json{{"ok", false}, {"error", message}}, status);
}

std::filesystem::path resolve_config_path(const BeatforgeConfig& config) {
  auto path = config.config_path();
  if (!path) throw NoConfigFileError();
  return *path;
}

// Refusal does not derive from std::exception, so a catch of std::exception lets it pass on to
// whoever handles refusals.
void refuse(int status, const std::string& message) { throw Refusal{status, Json{{"error", message}}}; }

std::size_t path_index(const Request& request, const std::string& name) {
  const std::string& text = request.params.at(name);
  // Nine digits at most keeps the value at 999999999 or below, which fits even a 32-bit unsigned
  // long, so stoul cannot overflow. Leading zeros are accepted: "007" gives 7.
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
    throw HttpError(404, "Not Found");
  }
  return static_cast<std::size_t>(std::stoul(text));
}

std::optional<Json> try_hot_reload(AppContext& context, const BeatforgeConfig& config) {
  auto result = call_reload(context.reload_cb());
  if (result && result->is_object() && result->value("ok", false) == true) {
    try {
      context.set_fixtures_running_snapshot(canonical_fixtures(fixtures_io::read_fixtures(resolve_config_path(config))));
    } catch (const std::exception&) {
      // The reload itself succeeded; a stale snapshot only shows a restart hint.
    }
  }
  return result;
}

std::optional<Json> try_govee_reload(const AppContext& context) { return call_reload(context.govee_reload_cb()); }

std::optional<Json> try_dmx_reload(const AppContext& context) { return call_reload(context.dmx_reload_cb()); }

std::optional<Json> try_sync_reload(const AppContext& context) { return call_reload(context.sync_reload_cb()); }

std::optional<Json> try_director_reload(const AppContext& context) {
  return call_reload(context.director_reload_cb());
}

Json canonical_fixtures(const Json& entries) {
  if (!entries.is_array()) return Json::array();
  return sorted_copy(entries);
}

// The exchange reads and clears the flag in one step. A guard created while another holds the
// pause therefore sees false, logs nothing and leaves resuming to the outer one.
OutputPauseGuard::OutputPauseGuard(ShowState& state, const std::string& reason)
    : state_(state), was_playing_(state.exchange_engine_playing(false)) {
  if (!was_playing_) return;
  state_.log_event(fmt::format("Output paused \u2014 {}", reason), PAUSED_COLOR);
}

OutputPauseGuard::~OutputPauseGuard() {
  if (!was_playing_) return;
  // Playing is restored before the log call, so a failure to log cannot leave the output paused.
  state_.set_engine_playing(true);
  try {
    state_.log_event("Output resumed", LOG_OK);
  } catch (...) {
    // A destructor must not throw; the engine already plays again.
  }
}

bool restart_pending(const AppContext& context, const BeatforgeConfig& config) {
  const auto path = config.config_path();
  if (!path) return false;
  const Json in_file = canonical_fixtures(fixtures_io::read_fixtures(*path));
  const Json running = context.fixtures_running_snapshot().value_or(Json::array());
  return in_file != canonical_fixtures(running);
}

}  // namespace beatforge::web
