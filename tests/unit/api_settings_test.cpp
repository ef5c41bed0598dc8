#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/secrets.h"
#include "config/user_prefs.h"
#include "core/constants.h"
#include "core/state.h"
#include "runtime/app.h"
#include "support/fake_http.h"
#include "support/config_home.h"
#include "support/route_call.h"
#include "telemetry/telemetry.h"
#include "web/api_routes.h"
#include "web/api_settings.h"
#include "web/update_check.h"
#include "web/url.h"

namespace beatforge::web {
namespace {

namespace fs = std::filesystem;
using test::FakeHttpServer;

using test::Answer;

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct RecordingTelemetry : TelemetrySink {
  std::mutex mutex;
  std::vector<std::string> events;
  void track(const std::string& event, const Json&) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  void track_error(const std::string&, const std::string&, const Json&) override {}
  void shutdown() override {}
};

// The settings routes with HOME in a fresh folder, the Anthropic API and the download server
// played by local fakes.
class SettingsRoutes : public ::testing::Test {
 protected:
  SettingsRoutes()
      : no_env_key_("ANTHROPIC_API_KEY", ""),
        anthropic_env_("BEATFORGE_ANTHROPIC_BASE_URL", anthropic_.url()),
        download_env_("BEATFORGE_DOWNLOAD_BASE_URL", downloads_.url() + "/releases/") {}

  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    if (!registered_) {
      RouteDeps deps{state_, config_, context_, platform_};
      deps.user_dir = home_.prefs_dir();
      register_routes(router_, deps, nullptr);
      registered_ = true;
    }
    return test::call_route(router_, method, target, body);
  }

  test::ConfigHome home_;
  FakeHttpServer anthropic_;
  FakeHttpServer downloads_;
  ScopedEnv no_env_key_;
  ScopedEnv anthropic_env_;
  ScopedEnv download_env_;
  std::shared_ptr<ShowState> state_ = std::make_shared<ShowState>();
  std::shared_ptr<BeatforgeConfig> config_ = std::make_shared<BeatforgeConfig>();
  std::shared_ptr<AppContext> context_ = std::make_shared<AppContext>();
  Platform platform_ = Platform::Linux;
  Router router_;
  bool registered_ = false;
};

std::string key_of(std::size_t length) {
  std::string key = "sk-ant-api03-";
  while (key.size() < length) key.push_back(static_cast<char>('a' + key.size() % 26));
  key.resize(length);
  return key;
}

TEST_F(SettingsRoutes, a_key_is_masked_only_when_long_enough_that_the_mask_hides_most_of_it) {
  struct Case {
    std::size_t length;
    bool masked;
  };
  for (const Case c : {Case{3, false}, Case{4, false}, Case{15, false}, Case{16, true}, Case{108, true}}) {
    const std::string key = c.length < 13 ? std::string("wxyz").substr(0, c.length) : key_of(c.length);
    ASSERT_EQ(call("POST", "/api/settings/api-key", Json{{"key", key}}.dump()).status, 200) << c.length;
    const Answer a = call("GET", "/api/settings/api-key");
    EXPECT_EQ(a.body["set"], true) << c.length;
    EXPECT_EQ(a.body["source"], "secrets");
    if (c.masked) {
      EXPECT_EQ(a.body["masked"], "sk-ant-..." + key.substr(key.size() - 4)) << c.length;
    } else {
      EXPECT_TRUE(a.body["masked"].is_null()) << c.length;
    }
    EXPECT_EQ(a.text.find(key.substr(0, std::max<std::size_t>(key.size() - 4, 1))), std::string::npos) << c.length;
  }
}

TEST_F(SettingsRoutes, saving_refuses_blank_missing_and_control_character_keys_and_stores_nothing) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"key": "   "})", "Missing 'key' field"},
      {R"({})", "Missing 'key' field"},
      {R"({"key": 12345})", "Missing 'key' field"},
      {Json{{"key", "sk-ant-abc\r\nX-Evil: 1"}}.dump(), "The key contains characters that cannot be used"},
      {Json{{"key", std::string("sk-ant-\x01") + "abcdefghijkl"}}.dump(),
       "The key contains characters that cannot be used"},
  };
  for (const Case& c : cases) {
    const Answer a = call("POST", "/api/settings/api-key", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  EXPECT_FALSE(read_secret(ANTHROPIC_API_KEY_SECRET).has_value());
  EXPECT_EQ(call("GET", "/api/settings/api-key").body, (Json{{"set", false}, {"source", nullptr}, {"masked", nullptr}}));
}

TEST_F(SettingsRoutes, the_first_saved_key_is_reported_once_per_installation) {
  auto telemetry = std::make_shared<RecordingTelemetry>();
  set_telemetry_instance(telemetry);
  call("POST", "/api/settings/api-key", Json{{"key", key_of(40)}}.dump());
  call("POST", "/api/settings/api-key", Json{{"key", key_of(41)}}.dump());
  set_telemetry_instance(nullptr);
  EXPECT_EQ(telemetry->events, std::vector<std::string>{"byok_key_set"});
  EXPECT_EQ(read_secret(ANTHROPIC_API_KEY_SECRET), key_of(41));
}

TEST_F(SettingsRoutes, deleting_the_saved_key_leaves_a_key_from_the_environment_in_effect) {
  call("POST", "/api/settings/api-key", Json{{"key", key_of(40)}}.dump());
  ScopedEnv env_key("ANTHROPIC_API_KEY", key_of(50));
  EXPECT_EQ(call("DELETE", "/api/settings/api-key").body, (Json{{"status", "ok"}}));
  EXPECT_FALSE(read_secret(ANTHROPIC_API_KEY_SECRET).has_value());
  const Answer a = call("GET", "/api/settings/api-key");
  EXPECT_EQ(a.body["set"], true);
  EXPECT_EQ(a.body["source"], "env");
  EXPECT_EQ(a.body["masked"], "sk-ant-..." + key_of(50).substr(46));
}

TEST_F(SettingsRoutes, a_key_test_names_each_kind_of_failure_and_never_echoes_the_reply) {
  const std::string key = key_of(40);
  struct Case {
    int status;
    std::string body;
    std::string type;
    Json expected_error;
  };
  const std::vector<Case> cases = {
      {200, R"({"data": [{"id": "claude-x"}], "has_more": true})", "application/json", nullptr},
      {401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "application/json", "Invalid API key (401)"},
      {403, R"({"type":"error","error":{"type":"permission_error","message":"nope"}})", "application/json",
       "Key lacks required permissions (403)"},
      {429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down )" + key + R"("}})",
       "application/json", "Unexpected error: RateLimitError"},
      {500, "<html><body>Internal error " + key + "</body></html>", "text/html", "Unexpected error: InternalServerError"},
  };
  for (const Case& c : cases) {
    anthropic_.answer(c.status, c.body, c.type);
    const Answer a = call("POST", "/api/settings/api-key/test", Json{{"key", key}}.dump());
    EXPECT_EQ(a.status, 200) << c.status;
    EXPECT_EQ(a.body["valid"], c.expected_error.is_null()) << c.status;
    EXPECT_EQ(a.body["error"], c.expected_error) << c.status;
    EXPECT_EQ(a.text.find(key), std::string::npos) << c.status;
  }
  const auto seen = anthropic_.seen();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models?limit=1");
  EXPECT_EQ(seen[0].header("x-api-key"), key);
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(read_secret(ANTHROPIC_API_KEY_SECRET).has_value());  // a tested key is not stored
}

TEST_F(SettingsRoutes, a_key_test_that_cannot_reach_the_api_says_so) {
  int closed_port = 0;
  {
    FakeHttpServer closed;
    closed_port = closed.port();
  }
  struct Case {
    std::string base;
    bool stall;
  };
  // A closed port, plain http to another machine (refused unsent), a server that never answers (5 s).
  for (const Case& c : {Case{"http://127.0.0.1:" + std::to_string(closed_port), false},
                        Case{"http://192.0.2.1:9", false}, Case{anthropic_.url(), true}}) {
    if (c.stall) anthropic_.stall();
    ScopedEnv base("BEATFORGE_ANTHROPIC_BASE_URL", c.base);
    const Answer a = call("POST", "/api/settings/api-key/test", Json{{"key", key_of(40)}}.dump());
    EXPECT_EQ(a.status, 200) << c.base;
    EXPECT_EQ(a.body, (Json{{"valid", false}, {"error", "Could not reach Anthropic API"}})) << c.base;
  }
}

TEST_F(SettingsRoutes, a_key_test_without_any_key_or_with_a_broken_one_is_refused_unsent) {
  EXPECT_EQ(call("POST", "/api/settings/api-key/test", "{}").status, 400);
  EXPECT_EQ(call("POST", "/api/settings/api-key/test").body, (Json{{"valid", false}, {"error", "No API key set"}}));
  const Answer bad = call("POST", "/api/settings/api-key/test", Json{{"key", "sk-ant-\nabcdefghijklmnop"}}.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(anthropic_.count(), 0u);
  // With no key in the body, the key in effect is tested.
  anthropic_.answer(200, R"({"data": []})");
  write_secret(ANTHROPIC_API_KEY_SECRET, key_of(30));
  EXPECT_EQ(call("POST", "/api/settings/api-key/test", R"({"key": "  "})").body["valid"], true);
  ASSERT_EQ(anthropic_.count(), 1u);
  EXPECT_EQ(anthropic_.seen()[0].header("x-api-key"), key_of(30));
}

TEST_F(SettingsRoutes, yes_no_values_are_read_as_meant_by_the_telemetry_and_autoplay_switches) {
  home_.use_config(*config_, "config_version: 4\nautoplay: true\ndmx:\n  enabled: true\n");
  struct Case {
    Json enabled;
    bool expected;
  };
  for (const Case& c : {Case{"false", false}, Case{"no", false}, Case{false, false}, Case{0, false},
                        Case{"true", true}, Case{true, true}, Case{1, true}}) {
    const Answer t = call("POST", "/api/settings/telemetry", Json{{"enabled", c.enabled}}.dump());
    EXPECT_EQ(t.body, (Json{{"status", "ok"}, {"enabled", c.expected}})) << c.enabled;
    EXPECT_EQ(call("GET", "/api/settings/telemetry").body,
              (Json{{"enabled", c.expected}, {"has_made_choice", true}}))
        << c.enabled;
    const Answer a = call("POST", "/api/settings/autoplay", Json{{"enabled", c.enabled}}.dump());
    EXPECT_EQ(a.body, (Json{{"status", "ok"}, {"enabled", c.expected}})) << c.enabled;
    EXPECT_EQ(call("GET", "/api/settings/autoplay").body["enabled"], c.expected) << c.enabled;
    EXPECT_NE(home_.file_text().find(std::string("autoplay: ") + (c.expected ? "true" : "false")), std::string::npos);
  }
  EXPECT_NE(home_.file_text().find("dmx:\n  enabled: true"), std::string::npos);  // never touched
  for (const char* path : {"/api/settings/telemetry", "/api/settings/autoplay"}) {
    EXPECT_EQ(call("POST", path, "{}").body, (Json{{"error", "Missing 'enabled' field"}})) << path;
  }
}

TEST_F(SettingsRoutes, telemetry_starts_unanswered_and_autoplay_needs_a_config_file) {
  EXPECT_EQ(call("GET", "/api/settings/telemetry").body, (Json{{"enabled", false}, {"has_made_choice", false}}));
  const Answer a = call("POST", "/api/settings/autoplay", R"({"enabled": false})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, (Json{{"error", "No config path resolved"}}));
  EXPECT_EQ(call("GET", "/api/settings/autoplay").body["enabled"], true);
}

TEST(UpdateVersions, release_versions_compare_piece_by_piece_at_any_length) {
  struct Case {
    std::string a;
    std::string b;
    int expected;
  };
  const std::string forty_nines(40, '9');
  const std::vector<Case> cases = {
      {"v1.10.0", "1.9.3", 1},  {"1.2", "1.2.0", -1},    {"1.2.0-beta", "1.2.0", 0}, {"vv 2.0 ", "2.0", 0},
      {"1.2.x.9", "1.2", 0},    {"", "0", 0},            {"abc", "0.0.1", -1},       {"01.002", "1.2", 0},
      {forty_nines, "1" + std::string(40, '0'), -1},     {"1." + forty_nines, "1.9", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

const char* MANIFEST = R"json({"version": "v99.1.0", "released": "2026-12-01", "released_ts": 1764547200,
  "platforms": {"mac": {"url": "https://dl.example/b.dmg", "size_bytes": 1000},
                "windows": {"url": "https://dl.example/b.exe", "size_bytes": 2000,
                            "portable_url": "javascript:alert(1)", "portable_size_bytes": 3000}}})json";

TEST_F(SettingsRoutes, update_check_fetches_once_an_hour_unless_forced) {
  downloads_.answer(200, MANIFEST);
  const Answer first = call("GET", "/api/updates/check");
  const Answer second = call("GET", "/api/updates/check?force=no");
  EXPECT_EQ(downloads_.count(), 1u);
  EXPECT_EQ(first.body, second.body);
  call("GET", "/api/updates/check?force=YES");
  EXPECT_EQ(downloads_.count(), 2u);
  EXPECT_EQ(downloads_.seen()[0].path, "/releases/latest.json");
  EXPECT_EQ(first.body["current"], std::string(app_version()));
  EXPECT_EQ(first.body["latest"], "99.1.0");
  EXPECT_EQ(first.body["released"], "2026-12-01");
  EXPECT_GT(first.body["checked_at"].get<double>(), 0.0);
  // Linux gets its releases from the package manager: never a download link here.
  EXPECT_EQ(first.body["platform"], "other");
  EXPECT_EQ(first.body["update_available"], false);
}

TEST(UpdatePlatforms, each_system_gets_its_own_download_and_only_http_links) {
  const Json manifest = Json::parse(MANIFEST);
  const Json mac = platform_block(manifest, Platform::Darwin);
  EXPECT_EQ(mac, (Json{{"platform", "mac"}, {"download_url", "https://dl.example/b.dmg"}, {"size_bytes", 1000},
                       {"install_kind", "dmg"}, {"alt_url", nullptr}}));
  const Json win = platform_block(manifest, Platform::Win32);
  EXPECT_EQ(win["download_url"], "https://dl.example/b.exe");
  EXPECT_EQ(win["alt_url"], nullptr);  // a javascript: link never reaches the page
  EXPECT_EQ(win["alt_size_bytes"], 3000);
  EXPECT_EQ(win["alt_install_kind"], "portable");
  const Json no_mac = platform_block(Json::parse(R"({"version": "v2.0.0", "platforms": {}})"), Platform::Darwin);
  EXPECT_EQ(no_mac["download_url"], nullptr);
  EXPECT_EQ(no_mac["size_bytes"], nullptr);
}

TEST_F(SettingsRoutes, an_update_is_available_only_when_newer_and_downloadable) {
  platform_ = Platform::Darwin;
  downloads_.answer(200, R"({"version": "v2.0.0", "platforms": {"windows": {"url": "https://dl.example/b.exe"}}})");
  EXPECT_EQ(call("GET", "/api/updates/check").body["update_available"], false);  // no mac download
  downloads_.answer(200, MANIFEST);
  const Answer a = call("GET", "/api/updates/check?force=1");
  EXPECT_EQ(a.body["update_available"], true);
  EXPECT_EQ(a.body["download_url"], "https://dl.example/b.dmg");
  EXPECT_EQ(a.body["install_kind"], "dmg");
  downloads_.answer(200, R"({"version": "0.0.1", "platforms": {"mac": {"url": "https://dl.example/b.dmg"}}})");
  EXPECT_EQ(call("GET", "/api/updates/check?force=true").body["update_available"], false);  // older
}

TEST_F(SettingsRoutes, a_failed_update_fetch_falls_back_to_the_last_manifest_or_to_none) {
  const std::string oversize = R"({"version": "1.0.0", "pad": ")" + std::string(70 * 1024, 'x') + "\"}";
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Case> failures = {
      {"oversize", [&] { downloads_.answer(200, oversize); }},
      {"html 500", [&] { downloads_.answer(500, "<html>down</html>", "text/html"); }},
      {"not an object", [&] { downloads_.answer(200, "[1, 2]"); }},
      {"cut-off json", [&] { downloads_.answer(200, R"({"version": "3.)"); }},
  };
  for (const Case& c : failures) {
    c.arrange();
    const Answer a = call("GET", "/api/updates/check?force=1");
    EXPECT_EQ(a.status, 200) << c.what;
    EXPECT_EQ(a.body["latest"], nullptr) << c.what;
    EXPECT_EQ(a.body["update_available"], false) << c.what;
    EXPECT_TRUE(a.body["error"].is_string()) << c.what;
    EXPECT_EQ(a.body["platform"], "other") << c.what;
  }
  downloads_.answer(200, MANIFEST);
  const double fetched_at = call("GET", "/api/updates/check?force=1").body["checked_at"].get<double>();
  for (const Case& c : failures) {
    c.arrange();
    const Answer a = call("GET", "/api/updates/check?force=1");
    EXPECT_EQ(a.body["latest"], "99.1.0") << c.what;  // the earlier manifest, with its time
    EXPECT_EQ(a.body["checked_at"], fetched_at) << c.what;
  }
}

TEST_F(SettingsRoutes, an_update_server_that_stalls_or_is_gone_degrades_to_no_answer) {
  downloads_.stall();
  const Answer stalled = call("GET", "/api/updates/check");
  EXPECT_EQ(stalled.body["latest"], nullptr);
  EXPECT_EQ(stalled.body["error"], "Could not reach update server (timeout)");
  for (const std::string& base : {std::string("file:///etc"), std::string("http://192.0.2.1:9"),
                                 std::string("ftp://127.0.0.1/")}) {
    ScopedEnv env("BEATFORGE_DOWNLOAD_BASE_URL", base);
    Router router;
    RouteDeps deps{state_, config_, context_, platform_};
    register_routes(router, deps, nullptr);
    Request request;
    request.method = "GET";
    request.path = request.target = "/api/updates/check";
    const Json body = Json::parse(router.dispatch(request).body);
    EXPECT_EQ(body["latest"], nullptr) << base;
    EXPECT_EQ(body["error"], "Update address refused (only https is used)") << base;
  }
}

}  // namespace
}  // namespace beatforge::web
