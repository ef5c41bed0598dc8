#include "web/api_app_misc.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <system_error>

#include "config/bootstrap.h"
#include "config/config.h"
#include "runtime/app.h"
#include "core/coerce.h"
#include "core/text.h"
#include "core/constants.h"
#include "core/state.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "web/api_helpers.h"
#include "web/state_text_cache.h"

namespace beatforge::web::api_app_misc {
namespace fs = std::filesystem;

namespace {

constexpr long long DEFAULT_LOG_LIMIT = 50;

// The record's own file, when it is not the default one: the restore already keeps a copy
// of ~/.beatforge/config.yaml (and refuses to reset when it cannot).
void backup_loaded_config(const BeatforgeConfig& config, const fs::path& dir) {
  const auto path = config.config_path();
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return;
  if (fs::equivalent(*path, dir / CONFIG_FILE_NAME, ec)) return;
  backup_config_file(*path, dir / BACKUPS_DIR);  // best effort
}

Response reset_config(ShowState& state, const BeatforgeConfig& config) {
  const fs::path dir = user_dir();
  backup_loaded_config(config, dir);
  try {
    // Only config.yaml is replaced: the saved key, preferences and mappings are the user's.
    restore_default_config(dir);
  } catch (const std::exception& e) {
    return Response::error(500, std::string("Bootstrap failed: ") + e.what());
  }
  state.clear_notification("config_unreadable");
  state.clear_notification("config_validation");
  state.log_event("Config reset to defaults. Restart Beatforge to finish.", LOG_WARN);
  state.push_notification("config_reset_restart", "warn", "Config reset \u2014 restart required",
                          "Default config restored. Quit and relaunch to load it.");
  return Response::json(Json{{"ok", true}});
}

Json notifications_json(const ShowState& state) {
  Json list = Json::array();
  for (const auto& n : state.get_notifications()) list.push_back(to_json(n));
  return Json{{"notifications", list}};
}

Response dismiss(ShowState& state, const Request& request) {
  const Json body = read_body_lenient(request);
  const auto key_it = body.find("key");
  const std::string key = key_it != body.end() && key_it->is_string() ? std::string(trim_space(key_it->get_ref<const std::string&>())) : "";
  if (key.empty()) return Response::error(400, "Missing 'key' field");
  return Response::json(Json{{"ok", state.dismiss_notification(key)}});
}

// Secrets never leave the program: the director's api_key (and one under any other
// section) is left out.
Json config_view(const BeatforgeConfig& config) {
  Json view = config.to_dict();
  for (auto& section : view) {
    if (section.is_object()) section.erase("api_key");
  }
  return view;
}

Json log_json(const ShowState& state, const Request& request) {
  long long limit = DEFAULT_LOG_LIMIT;
  if (const auto text = request.query_value("limit")) {
    limit = whole_number(Json(*text)).value_or(DEFAULT_LOG_LIMIT);
  }
  Json entries = Json::array();
  if (limit <= 0) return entries;
  for (const auto& entry : state.recent_log(static_cast<std::size_t>(limit))) entries.push_back(to_json(entry));
  return entries;
}

}  // namespace

void register_routes(Router& router, const RouteDeps& deps) {
  auto state = deps.state;
  auto config = deps.config;
  auto context = deps.context;
  auto state_text = std::make_shared<StateTextCache>(mono_now);
  router.add("GET", "/api/state", [state, state_text, &router](const Request&) {
    Response response;
    response.body = *state_text->get(*state, router.writes_answered());
    return response;
  });
  // This exact shape is how the port lifecycle recognises a running Beatforge; the pid lets a
  // second start check that the recorded process is the one answering before it ends it.
  router.add("GET", "/api/health", [](const Request&) {
    return Response::json(Json{{"app", "beatforge"},
                               {"ok", true},
                               {"version", std::string(app_version())},
                               {"pid", static_cast<int>(::getpid())}});
  });
  // Answers at once; the entry routine performs the shutdown.
  router.add("POST", "/api/app/quit", [context](const Request&) {
    Response response = Response::json(Json{{"ok", true}});
    // The shutdown starts once the answer is on its way: started at once, the process could
    // end before the page hears that its quit worked.
    response.after_send = [context] {
      try {
        if (auto event = context ? context->shutdown_event() : nullptr) event->set();
      } catch (const std::exception&) {
      }
    };
    return response;
  });
  router.add("POST", "/api/config/reset",
             [state, config](const Request&) { return reset_config(*state, *config); });
  router.add("GET", "/api/notifications",
             [state](const Request&) { return Response::json(notifications_json(*state)); });
  router.add("POST", "/api/notifications/dismiss",
             [state](const Request& request) { return dismiss(*state, request); });
  router.add("GET", "/api/config", [config](const Request&) { return Response::json(config_view(*config)); });
  router.add("GET", "/api/log",
             [state](const Request& request) { return Response::json(log_json(*state, request)); });
}

}  // namespace beatforge::web::api_app_misc
