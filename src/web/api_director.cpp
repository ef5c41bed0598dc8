/*
 * Serves the director page: live state, saved settings, held parameters and the idle pause. The
 * live values come from ShowState, while enabled and model are read from the config file through
 * director_io. A settings change is written to the file first and then carried to the running
 * director, by pause or resume for on/off and by a reload for the model. The idle routes work on a
 * pause reason, a marathon deadline and a saved threshold.
 */
#include "web/api_director.h"

#include <algorithm>
#include <cstdlib>

#include "config/config.h"
#include "config/user_prefs.h"
#include "core/coerce.h"
#include "core/constants.h"
#include "core/state.h"
#include "core/text.h"
#include "director/base.h"
#include "director/claude.h"
#include "director/config_io.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "runtime/app.h"
#include "runtime/subsystem_init.h"
#include "telemetry/telemetry.h"
#include "web/api_helpers.h"
#include "web/api_settings.h"

namespace beatforge::web::api_director {
namespace fs = std::filesystem;
namespace {

struct Deps {
  std::shared_ptr<ShowState> state;
  std::shared_ptr<BeatforgeConfig> config;
  std::shared_ptr<AppContext> context;
  fs::path dir;
};

// Null when the subsystems are not up or hold no director, so callers must test it. The returned
// pointer keeps the director alive for the caller even if a reload replaces it meanwhile.
std::shared_ptr<DirectorControl> running_director(const Deps& d) {
  auto subsystems = d.context->subsystems();
  return subsystems ? subsystems->director.get() : nullptr;
}

Response director_state(const Deps& d) {
  const ShowState& s = *d.state;
  return Response::json(Json{{"enabled", s.director_enabled.load()},
                             {"backend", s.director_backend.get()},
                             {"mood", s.director_mood()},
                             {"note", s.director_note()},
                             {"emotion", s.director_emotion()},
                             {"params", s.get_director_params()}});
}

// Trims the name and falls back to the default when it is blank or not text. Saved and requested
// names both go through here, so a request for "" with no model saved compares equal and writes
// nothing.
std::string model_or_default(const Json& model) {
  const std::string text = model.is_string() ? std::string(trim_space(model.get_ref<const std::string&>())) : "";
  return text.empty() ? std::string(CLAUDE_DEFAULT_MODEL) : text;
}

Response config_state(const Deps& d) {
  const Json section = director_io::read_director(resolve_config_path(*d.config));
  // Relies on read_director returning a boolean "enabled" and a "model" entry whatever the file
  // holds.
  const bool enabled = section["enabled"].get<bool>();
  const auto key = d.config->get_api_key();
  // Stays null both without a key and when masking yields nothing; has_api_key tells the two
  // apart.
  Json masked = nullptr;
  if (key) {
    if (auto m = api_settings::masked_api_key(*key, "\u2026")) masked = *m;
  }
  // Being disabled wins over the key: a switched-off director reports "disabled" whether or not a
  // key is set.
  const char* path = !enabled ? "disabled" : (key ? "byok" : "needs_byok_key");
  return Response::json(Json{{"enabled", enabled},
                             {"has_api_key", key.has_value()},
                             {"api_key_masked", masked},
                             {"active_path", path},
                             {"model", section["model"].is_string() ? section["model"] : Json("")}});
}

// Treats "enabled" and "model" separately, and a field that is absent stays as saved. With off and
// model A saved, a body asking for on and B writes on with A, then on with B, and reloads once.
Response update_config(const Deps& d, const Request& request) {
  const Json body = read_body_strict(request);
  const fs::path path = resolve_config_path(*d.config);
  const Json section = director_io::read_director(path);
  bool enabled = section["enabled"].get<bool>();
  const std::string current_model = model_or_default(section["model"]);

  // Acts on a real change, so repeating the saved value causes no write and no pause or resume.
  if (auto it = body.find("enabled"); it != body.end() && flag_value(*it) != enabled) {
    enabled = flag_value(*it);
    director_io::write_director(path, enabled, "claude", current_model);
    d.config->set_section_value("director", "enabled", enabled);
    if (auto director = running_director(d)) {
      if (enabled) director->resume();
      else director->pause();
    }
  }
  bool rebuild = false;
  if (auto it = body.find("model"); it != body.end()) {
    const std::string model = model_or_default(*it);
    if (model != current_model) {
      // Uses the enabled value as updated above; the value first read would undo the switch just
      // written.
      director_io::write_director(path, enabled, "claude", model);
      rebuild = true;
    }
  }
  if (rebuild) try_director_reload(*d.context);
  return Response::json(Json{{"ok", true}});
}

Response hold_parameters(const Deps& d, const Request& request) {
  const Json body = read_body_strict(request);
  if (!truthy(body)) return Response::error(400, "No JSON body");
  if (!body.is_object()) return Response::error(400, "The body must be a JSON object");
  // Names get the director_ prefix here, so "speed" is stored as "director_speed". The answer
  // echoes the names as they were sent.
  for (const auto& [name, value] : body.items()) d.state->set_override("director_" + name, value);
  return Response::json(Json{{"status", "ok"}, {"overrides", body}});
}

Response resume(const Deps& d) {
  // Read before it is cleared, because the answer and the telemetry below need it. When nothing
  // was paused it is empty, and no resume is tracked.
  const std::string reason = d.state->director_paused_reason.get();
  d.state->director_paused_reason.store("");
  d.state->clear_notification("director-paused-idle");
  d.state->clear_notification("director-idle-warn");
  if (!reason.empty()) track("director.idle_resumed", Json{{"resume_method", "click_resume_button"}});
  return Response::json(Json{{"ok", true}, {"was_paused", reason}});
}

Response marathon(const Deps& d, const Request& request) {
  const Json body = read_body_strict(request);
  auto it = body.find("enabled");
  const bool on = it == body.end() || flag_value(*it);
  const double now = wall_now();
  if (on) {
    d.state->marathon_until.store(now + MARATHON_DURATION_SECONDS);
    track("director.marathon_enabled");
  } else {
    // Must be checked before the deadline is zeroed. Switching off after the marathon has run out
    // is not tracked as a cancellation.
    if (d.state->marathon_until.load() > now) track("director.marathon_cancelled");
    d.state->marathon_until.store(0.0);
  }
  return Response::json(Json{{"ok", true}, {"marathon_until", d.state->marathon_until.load()}});
}

Response set_idle_threshold(const Deps& d, const Request& request) {
  const Json body = read_body_strict(request);
  // A missing field becomes -1, which is a whole number and so goes on to the check against the
  // options instead of giving "bad_request".
  const auto seconds = whole_number(body.value("seconds", Json(-1)));
  if (!seconds) return Response::error(400, "bad_request");
  if (std::find(IDLE_THRESHOLD_OPTIONS.begin(), IDLE_THRESHOLD_OPTIONS.end(), *seconds) ==
      IDLE_THRESHOLD_OPTIONS.end()) {
    return Response::error(400, "invalid_threshold");
  }
  set_pref("idle_threshold_seconds", *seconds, d.dir);
  return Response::json(Json{{"ok", true}, {"seconds", *seconds}});
}

Response idle_threshold(const Deps& d) {
  const long long seconds = saved_idle_threshold_seconds(d.dir);
  Json env_override = nullptr;
  if (const char* env = std::getenv("BEATFORGE_IDLE_THRESHOLD_SECONDS"); env != nullptr && *env != '\0') {
    const std::string text(env);
    // Eighteen digits always fit a long long, whose largest value has nineteen, so stoll cannot
    // overflow. Text such as "-5" or "10s" fails the digit test and leaves the override null.
    if (text.size() <= 18 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      env_override = std::stoll(text);
    }
  }
  Json options = Json::array();
  for (int option : IDLE_THRESHOLD_OPTIONS) options.push_back(option);
  return Response::json(Json{{"seconds", seconds}, {"options", options}, {"env_override", env_override}});
}

}  // namespace

void register_routes(Router& router, const RouteDeps& deps) {
  auto d = std::make_shared<Deps>();
  d->state = deps.state;
  d->config = deps.config;
  d->context = deps.context;
  d->dir = deps.user_folder();

  router.add("GET", "/api/director", [d](const Request&) { return director_state(*d); });
  router.add("GET", "/api/director/config", [d](const Request&) { return config_state(*d); });
  router.add("PUT", "/api/director/config", [d](const Request& r) { return update_config(*d, r); });
  router.add("POST", "/api/director/override", [d](const Request& r) { return hold_parameters(*d, r); });
  router.add("DELETE", "/api/director/override", [d](const Request&) {
    d->state->clear_director_overrides();
    return Response::json(Json{{"status", "ok"}, {"overrides", Json::object()}});
  });
  router.add("POST", "/api/director/interaction", [d](const Request&) {
    note_presence(*d->state, "click_dashboard", wall_now());
    return Response::json(Json{{"ok", true}});
  });
  router.add("POST", "/api/director/resume", [d](const Request&) { return resume(*d); });
  router.add("POST", "/api/director/marathon", [d](const Request& r) { return marathon(*d, r); });
  router.add("PUT", "/api/director/idle-threshold", [d](const Request& r) { return set_idle_threshold(*d, r); });
  router.add("GET", "/api/director/idle-threshold", [d](const Request&) { return idle_threshold(*d); });
}

}  // namespace beatforge::web::api_director
