#include "web/api_settings.h"

#include <fmt/format.h>

#include "config/config.h"
#include "config/config_writer.h"
#include "config/secrets.h"
#include "config/user_prefs.h"
#include "core/coerce.h"
#include "core/constants.h"
#include "core/text.h"
#include "director/anthropic_api.h"
#include "platform/paths.h"
#include "runtime/app.h"
#include "telemetry/telemetry.h"
#include "web/api_helpers.h"
#include "web/update_check.h"

namespace beatforge::web::api_settings {
namespace fs = std::filesystem;
namespace {

constexpr const char* KEY_PREFIX = "sk-ant-";
constexpr std::size_t MASK_MIN_LENGTH = 16;
constexpr double KEY_TEST_TIMEOUT_SECONDS = 5.0;
constexpr const char* BAD_KEY_TEXT = "The key contains characters that cannot be used";

struct Deps {
  std::shared_ptr<BeatforgeConfig> config;
  std::shared_ptr<AppContext> context;
  Platform platform;
  fs::path dir;
  std::shared_ptr<UpdateChecker> updates;
};

std::string body_key(const Json& body) {
  auto it = body.find("key");
  if (it == body.end() || !it->is_string()) return {};
  return std::string(trim_space(it->get_ref<const std::string&>()));
}

Response key_status(const Deps& d) {
  const auto key = d.config->get_api_key();
  Json masked = nullptr;
  if (key) {
    if (auto m = masked_api_key(*key)) masked = *m;
  }
  Json source = nullptr;
  if (auto s = d.config->get_api_key_source()) source = *s;
  return Response::json(Json{{"set", key.has_value()}, {"source", source}, {"masked", masked}});
}

Response save_key(const Deps& d, const Request& request) {
  const std::string key = body_key(read_body_strict(request));
  if (key.empty()) return Response::error(400, "Missing 'key' field");
  if (!is_clean_secret(key)) return Response::error(400, BAD_KEY_TEXT);
  write_secret(ANTHROPIC_API_KEY_SECRET, key);  // where get_api_key reads it
  try_director_reload(*d.context);
  try {
    if (!get_pref_bool("byok_key_set_emitted", false, d.dir)) {
      track("byok_key_set");
      set_pref("byok_key_set_emitted", true, d.dir);
    }
  } catch (...) {
    // The key is saved whatever telemetry does.
  }
  return Response::json(Json{{"status", "ok"}});
}

Response delete_key(const Deps& d) {
  clear_secret(ANTHROPIC_API_KEY_SECRET);
  try_director_reload(*d.context);
  return Response::json(Json{{"status", "ok"}});
}

std::string key_test_error(const AnthropicReply& reply) {
  if (reply.status == 401) return "Invalid API key (401)";
  if (reply.status == 403) return "Key lacks required permissions (403)";
  if (reply.kind == "APIConnectionError" || reply.kind == "APITimeoutError") return "Could not reach Anthropic API";
  // Only the fixed kind: a reply body may echo what was sent.
  return fmt::format("Unexpected error: {}", reply.kind);
}

Response test_key(const Deps& d, const Request& request) {
  std::string key = body_key(read_body_lenient(request));
  if (key.empty()) key = d.config->get_api_key().value_or("");
  if (key.empty()) return Response::json(Json{{"valid", false}, {"error", "No API key set"}}, 400);
  if (!is_clean_secret(key)) return Response::json(Json{{"valid", false}, {"error", BAD_KEY_TEXT}}, 400);
  const AnthropicReply reply = anthropic_list_models(key, KEY_TEST_TIMEOUT_SECONDS);
  if (reply.ok) return Response::json(Json{{"valid", true}, {"error", nullptr}});
  return Response::json(Json{{"valid", false}, {"error", key_test_error(reply)}});
}

// {"enabled": …} of a lenient body read as a person means it; none when missing.
std::optional<bool> body_enabled(const Request& request) {
  const Json body = read_body_lenient(request);
  auto it = body.find("enabled");
  if (it == body.end()) return std::nullopt;
  return flag_value(*it);
}

Response set_telemetry(const Deps& d, const Request& request) {
  const auto enabled = body_enabled(request);
  if (!enabled) return Response::error(400, "Missing 'enabled' field");
  set_opted_in(*enabled, d.dir);
  return Response::json(Json{{"status", "ok"}, {"enabled", *enabled}});
}

Response set_autoplay(const Deps& d, const Request& request) {
  const auto enabled = body_enabled(request);
  if (!enabled) return Response::error(400, "Missing 'enabled' field");
  const auto path = d.config->config_path();
  if (!path) return Response::error(500, "No config path resolved");
  update_config_top_level(*path, "autoplay", *enabled);  // a failure passes to the error handler
  d.config->set_top_level_value("autoplay", *enabled);
  return Response::json(Json{{"status", "ok"}, {"enabled", *enabled}});
}

bool force_requested(const Request& request) {
  const std::string v = to_lower_ascii(request.query_value("force").value_or(""));
  return v == "1" || v == "true" || v == "yes";
}

}  // namespace

std::optional<std::string> masked_api_key(const std::string& key, std::string_view ellipsis) {
  // Counted in code points: the last four must not split a character.
  std::size_t chars = 0;
  for (unsigned char c : key) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  if (chars < MASK_MIN_LENGTH) return std::nullopt;
  std::size_t start = key.size();
  for (int kept = 0; kept < 4 && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++kept;
  }
  return std::string(KEY_PREFIX) + std::string(ellipsis) + key.substr(start);
}

void register_routes(Router& router, const RouteDeps& deps) {
  auto d = std::make_shared<Deps>();
  d->config = deps.config;
  d->context = deps.context;
  d->platform = deps.platform;
  d->dir = deps.user_folder();
  d->updates = std::make_shared<UpdateChecker>(UpdateCheckerOptions{download_base_url() + "/latest.json", {}, {}});

  router.add("GET", "/api/settings/api-key", [d](const Request&) { return key_status(*d); });
  router.add("POST", "/api/settings/api-key", [d](const Request& r) { return save_key(*d, r); });
  router.add("DELETE", "/api/settings/api-key", [d](const Request&) { return delete_key(*d); });
  router.add("POST", "/api/settings/api-key/test", [d](const Request& r) { return test_key(*d, r); }, {.slow = true});
  router.add("GET", "/api/settings/telemetry", [d](const Request&) {
    return Response::json(Json{{"enabled", is_opted_in(d->dir)}, {"has_made_choice", has_made_choice(d->dir)}});
  });
  router.add("POST", "/api/settings/telemetry", [d](const Request& r) { return set_telemetry(*d, r); });
  router.add("GET", "/api/settings/autoplay",
             [d](const Request&) { return Response::json(Json{{"enabled", d->config->autoplay()}}); });
  router.add("POST", "/api/settings/autoplay", [d](const Request& r) { return set_autoplay(*d, r); });
  router.add("GET", "/api/updates/check", [d](const Request& r) {
    return Response::json(d->updates->check(force_requested(r), d->platform, std::string(app_version())));
  }, {.slow = true});
}

}  // namespace beatforge::web::api_settings
