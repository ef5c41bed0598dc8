#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "config/bootstrap.h"
#include "config/config.h"
#include "config/user_prefs.h"
#include "runtime/app.h"
#include "core/constants.h"
#include "core/state.h"
#include "runtime/subsystem_init.h"
#include "platform/clock.h"
#include "support/temp_home.h"
#include "web/api_helpers.h"
#include "web/api_permissions.h"
#include "web/api_routes.h"
#include "midi/listener.h"
#include "midi/mapping.h"
#include "midi_fakes.h"

namespace beatforge::web {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

struct Answer {
  int status = 0;
  Json body;
  std::string raw;
};

// A real show state, configuration and application context behind the router, with HOME
// pointing at a fresh temporary folder.
class ApiRoutes : public ::testing::Test {
 protected:
  fs::path beatforge_dir() const { return home_.path() / ".beatforge"; }

  // Writes config.yaml into ~/.beatforge and loads it into the record the routes use.
  fs::path use_config(const std::string& yaml) {
    const fs::path path = beatforge_dir() / "config.yaml";
    write_file(path, yaml);
    config_->load_permissive(path);
    config_->set_config_path(path);
    return path;
  }

  Router& router() {
    if (!registered_) {
      register_routes(router_,
                      RouteDeps{state_, config_, context_, platform_, starter_, [this] { return midi_; }}, nullptr);
      registered_ = true;
    }
    return router_;
  }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request request;
    request.method = method;
    request.target = target;
    const auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) {
      std::string query = target.substr(q + 1);
      const auto eq = query.find('=');
      request.query.emplace_back(query.substr(0, eq), eq == std::string::npos ? "" : query.substr(eq + 1));
    }
    request.headers = std::move(headers);
    request.body = body;
    const Response response = router().dispatch(request);
    return {response.status, Json::parse(response.body), response.body};
  }

  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    for (const auto& e : state_->recent_log(500)) out.push_back(e.message);
    return out;
  }

  test::TempHome home_;
  std::shared_ptr<ShowState> state_ = std::make_shared<ShowState>();
  std::shared_ptr<BeatforgeConfig> config_ = std::make_shared<BeatforgeConfig>();
  std::shared_ptr<AppContext> context_ = std::make_shared<AppContext>();
  Platform platform_ = Platform::Linux;
  ProgramStarter starter_;
  std::shared_ptr<test::FakeMidiSystem> midi_ = std::make_shared<test::FakeMidiSystem>();
  Router router_;
  bool registered_ = false;
};

// ---- engine and actions ------------------------------------------------------------

TEST_F(ApiRoutes, play_pause_and_stop_answer_and_log_by_the_engine_state) {
  struct Case {
    bool playing_before;
    std::string path;
    std::string status;
    bool running;
    std::string logged;  // empty: nothing logged
    Rgb colour;
    bool engine_stop;
  } cases[] = {
      {true, "/api/engine/play", "noop", true, "", {}, false},
      {false, "/api/engine/play", "ok", true, "PLAY", {120, 220, 140}, false},
      {true, "/api/engine/pause", "ok", false, "PAUSE", {200, 200, 120}, false},
      {false, "/api/engine/pause", "noop", false, "", {}, false},
      {true, "/api/engine/stop", "ok", false, "", {}, true},
      {false, "/api/engine/stop", "reasserted", false, "", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.playing_before ? " while playing" : " while stopped"));
    state_->clear_overrides();
    state_->set_engine_playing(c.playing_before);
    const std::size_t log_before = state_->recent_log(500).size();
    const Answer a = call("POST", c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, (Json{{"status", c.status}, {"running", c.running}}));
    EXPECT_EQ(state_->engine_playing(), c.running);
    const auto log = state_->recent_log(500);
    if (c.logged.empty()) {
      EXPECT_EQ(log.size(), log_before);
    } else {
      ASSERT_EQ(log.size(), log_before + 1);
      EXPECT_EQ(log.back().message, c.logged);
      EXPECT_EQ(log.back().rgb, c.colour);
    }
    EXPECT_EQ(state_->pop_override("engine_stop", false), Json(c.engine_stop));
  }
}

// The port lifecycle recognises a running Beatforge by this exact answer.
TEST_F(ApiRoutes, health_and_state_answer_their_exact_shapes) {
  const Answer health = call("GET", "/api/health");
  EXPECT_EQ(health.raw, R"({"app":"beatforge","ok":true,"version":")" + std::string(app_version()) +
                            R"(","pid":)" + std::to_string(::getpid()) + "}");
  const Answer state = call("GET", "/api/state");
  EXPECT_EQ(state.body, Json::parse(dump_json(state_->get_state_snapshot())));
  EXPECT_FALSE(state.body.contains("logo")) << "only the push adds the logo";
}

// The state text is reused for a few milliseconds, but never across an answered change.
TEST_F(ApiRoutes, state_shows_a_change_answered_just_before) {
  state_->set_engine_playing(true);
  EXPECT_TRUE(call("GET", "/api/state").body["engine_playing"].get<bool>());
  ASSERT_EQ(call("POST", "/api/engine/pause").status, 200);
  EXPECT_FALSE(call("GET", "/api/state").body["engine_playing"].get<bool>());
  ASSERT_EQ(call("POST", "/api/engine/play").status, 200);
  EXPECT_TRUE(call("GET", "/api/state").body["engine_playing"].get<bool>());
}

// Request threads race each other and the engine; every "ok" transition logs exactly once.
TEST_F(ApiRoutes, concurrent_play_and_pause_log_once_per_answered_transition) {
  Router& routes = router();
  std::atomic<int> played{0}, paused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {  // at most 200 log lines: the log keeps 500
        Request request;
        request.method = "POST";
        request.path = (i + t) % 2 ? "/api/engine/play" : "/api/engine/pause";
        const Json answer = Json::parse(routes.dispatch(request).body);
        if (answer["status"] == "ok") (answer["running"] == true ? played : paused)++;
        request.method = "GET";
        request.path = "/api/log";
        routes.dispatch(request);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int play_lines = 0, pause_lines = 0;
  for (const auto& message : log_messages()) {
    play_lines += message == "PLAY";
    pause_lines += message == "PAUSE";
  }
  EXPECT_EQ(play_lines, played.load());
  EXPECT_EQ(pause_lines, paused.load());
  // Each transition is answered "ok" exactly once, so from playing they alternate: one more
  // pause than plays at most, never two plays for one pause.
  const int surplus = paused.load() - played.load();
  EXPECT_TRUE(surplus == 0 || surplus == 1) << played.load() << " plays, " << paused.load() << " pauses";
  EXPECT_EQ(state_->engine_playing(), surplus == 0);
}

TEST_F(ApiRoutes, blackout_and_flash_post_their_one_shot_overrides) {
  struct Case {
    std::string path, override_key, action;
  } cases[] = {{"/api/action/blackout", "blackout", "blackout"}, {"/api/action/flash", "full_flash", "flash"}};
  for (const Case& c : cases) {
    const Answer a = call("POST", c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, (Json{{"status", "ok"}, {"action", c.action}}));
    EXPECT_EQ(state_->pop_override(c.override_key), Json(true)) << c.path;
  }
  EXPECT_TRUE(state_->get_overrides().empty());
}

TEST_F(ApiRoutes, engine_state_reports_play_flag_and_configured_autoplay) {
  use_config("autoplay: false\n");
  state_->set_engine_playing(true);
  EXPECT_EQ(call("GET", "/api/engine/state").body, (Json{{"running", true}, {"autoplay", false}}));
  state_->set_engine_playing(false);
  EXPECT_EQ(call("GET", "/api/engine/state").body, (Json{{"running", false}, {"autoplay", false}}));
}

TEST_F(ApiRoutes, engine_status_reads_the_pause_latch_and_rereads_the_file) {
  EXPECT_EQ(call("GET", "/api/engine/status").body,
            (Json{{"paused", false}, {"reason", ""}, {"errors", Json::array()}}));

  auto holder = std::make_shared<Subsystems>();
  holder->pause_output("Config validation errors at startup");
  context_->attach_engine(holder, nullptr);
  const fs::path path = use_config("fixtures: []\n");

  struct Case {
    std::string yaml;
    Json expected_errors;
  } cases[] = {
      {"fixtures: []\n", Json::array()},
      {"fixtures:\n  - address: 1\n    channel_map: {}\n    role: wash\n",
       Json::array({Json{{"stage", "fixture"},
                         {"message", "Fixture #1 missing 'name' field"},
                         {"index", 0},
                         {"name", "unnamed"},
                         {"field", "name"}}})},
  };
  for (const Case& c : cases) {
    write_file(path, c.yaml);  // edited on disk, not reloaded
    const Answer a = call("GET", "/api/engine/status");
    EXPECT_EQ(a.body["paused"], true);
    EXPECT_EQ(a.body["reason"], "Config validation errors at startup");
    EXPECT_EQ(a.body["errors"], c.expected_errors) << c.yaml;
  }

  write_file(path, "fixtures: [unclosed\n");
  const Json errors = call("GET", "/api/engine/status").body["errors"];
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["stage"], "yaml");
  EXPECT_FALSE(errors[0]["message"].get<std::string>().empty());
}

// ---- application routes ------------------------------------------------------------

TEST_F(ApiRoutes, quit_answers_first_then_sets_the_shutdown_event) {
  EXPECT_EQ(call("POST", "/api/app/quit").body, (Json{{"ok", true}}));  // nothing attached yet
  auto shutdown = std::make_shared<Event>();
  context_->attach_engine(nullptr, shutdown);
  Request quit;
  quit.method = "POST";
  quit.path = "/api/app/quit";
  const Response answer = router().dispatch(quit);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(Json::parse(answer.body), (Json{{"ok", true}}));
  EXPECT_FALSE(shutdown->is_set()) << "the shutdown waits until the answer was sent";
  ASSERT_TRUE(answer.after_send);
  answer.after_send();
  EXPECT_TRUE(shutdown->is_set());
}

TEST_F(ApiRoutes, notifications_list_visible_ones_and_dismiss_trims_the_key) {
  state_->push_notification("older", "info", "Older");
  state_->push_notification("newer", "warn", "Newer");
  state_->push_notification("hidden", "info", "Hidden");
  state_->dismiss_notification("hidden");
  const Json listed = call("GET", "/api/notifications").body["notifications"];
  Json keys = Json::array();
  for (const auto& n : listed) keys.push_back(n["key"]);
  // Same-second pushes may share a timestamp; the visible set is what matters here.
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "older"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "newer"), keys.end());

  struct Case {
    std::string body;
    int status;
    Json answer;
  } cases[] = {
      {R"({"key": "  older  "})", 200, Json{{"ok", true}}},
      {R"({"key": "no-such-key"})", 200, Json{{"ok", false}}},
      {R"({"key": "   "})", 400, Json{{"error", "Missing 'key' field"}}},
      {R"({"key": 7})", 400, Json{{"error", "Missing 'key' field"}}},
      {R"({})", 400, Json{{"error", "Missing 'key' field"}}},
      {"", 400, Json{{"error", "Missing 'key' field"}}},
      {"not json", 400, Json{{"error", "Missing 'key' field"}}},
  };
  for (const Case& c : cases) {
    const Answer a = call("POST", "/api/notifications/dismiss", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  const Json left = call("GET", "/api/notifications").body["notifications"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["key"], "newer");
}

TEST_F(ApiRoutes, log_returns_the_last_entries_oldest_first) {
  for (int i = 0; i < 60; ++i) state_->log_event("line " + std::to_string(i), Rgb{1, 2, 3});
  struct Case {
    std::string target;
    int count;
  } cases[] = {
      {"/api/log", 50}, {"/api/log?limit=abc", 50}, {"/api/log?limit=2.5", 50}, {"/api/log?limit=3", 3},
      {"/api/log?limit=1000", 60}, {"/api/log?limit=0", 0},  {"/api/log?limit=-4", 0},
  };
  for (const Case& c : cases) {
    const Answer a = call("GET", c.target);
    ASSERT_TRUE(a.body.is_array()) << c.target;
    ASSERT_EQ(a.body.size(), static_cast<std::size_t>(c.count)) << c.target;
    if (c.count > 0) {
      EXPECT_EQ(a.body.back()["message"], "line 59") << c.target;
      EXPECT_EQ(a.body.front()["message"], "line " + std::to_string(60 - c.count)) << c.target;
    }
  }
  const Json entry = call("GET", "/api/log?limit=1").body[0];
  EXPECT_EQ(entry["rgb"], Json::array({1, 2, 3}));
  EXPECT_TRUE(entry["tick"].is_number_integer());
  EXPECT_GT(entry["timestamp"].get<double>(), 1e9);
}

TEST_F(ApiRoutes, config_view_never_contains_the_api_key) {
  use_config(
      "director:\n  api_key: sk-ant-very-secret\n  model: m1\ngovee:\n  enabled: true\n  api_key: govee-secret\n");
  const Answer a = call("GET", "/api/config");
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.body["director"].contains("api_key"));
  EXPECT_FALSE(a.body["govee"].contains("api_key"));
  EXPECT_EQ(a.body["director"]["model"], "m1");
  EXPECT_EQ(a.body["director"]["api_key_env"], "ANTHROPIC_API_KEY");
  EXPECT_EQ(a.raw.find("sk-ant-very-secret"), std::string::npos);
  EXPECT_EQ(a.raw.find("govee-secret"), std::string::npos);
}

class ConfigReset : public ApiRoutes {
 protected:
  void SetUp() override {
    state_->push_notification("config_unreadable", "error", "Config file unreadable");
    state_->push_notification("config_validation", "error", "Config has errors \u2014 output paused");
  }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(beatforge_dir() / "backups", ec)) out.push_back(e.path());
    return out;
  }
  void expect_reset_done() {
    std::vector<std::string> keys;
    for (const auto& n : state_->get_notifications()) keys.push_back(n.key);
    EXPECT_EQ(keys, std::vector<std::string>{"config_reset_restart"});
    const auto notes = state_->get_notifications();
    EXPECT_EQ(notes[0].level, "warn");
    EXPECT_EQ(notes[0].title, "Config reset \u2014 restart required");
    EXPECT_EQ(notes[0].detail, "Default config restored. Quit and relaunch to load it.");
    const auto log = state_->recent_log(1);
    EXPECT_EQ(log[0].message, "Config reset to defaults. Restart Beatforge to finish.");
    EXPECT_EQ(log[0].rgb, (Rgb{255, 200, 110}));
    EXPECT_EQ(read_file(beatforge_dir() / "config.yaml"), read_file(get_template_dir() / "config.yaml"));
  }
};

TEST_F(ConfigReset, keeps_a_timestamped_backup_and_restores_the_template) {
  use_config("autoplay: false\n# my rig\n");
  const Answer a = call("POST", "/api/config/reset");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"ok", true}}));
  const auto kept = backups();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::regex_match(kept[0].filename().string(), std::regex(R"(\d{8}-\d{6}-config\.yaml)")))
      << kept[0];
  EXPECT_EQ(read_file(kept[0]), "autoplay: false\n# my rig\n");
  expect_reset_done();
  EXPECT_FALSE(config_->autoplay()) << "the running program keeps its configuration until restarted";
}

TEST_F(ConfigReset, replaces_only_config_yaml_and_keeps_every_other_file_of_the_user) {
  // A damaged configuration beside everything a user cannot get back.
  write_file(beatforge_dir() / "config.yaml", "fixtures: [\n  - name: PAR\n    universe: {\n");
  config_->set_config_path(beatforge_dir() / "config.yaml");
  const std::map<std::string, std::string> user_files = {
      {"secrets.json", "{\"anthropic_api_key\": \"sk-ant-saved\"}"},
      {"user_prefs.json", "{\"telemetry\": false}"},
      {"midi_map.json", "{\"notes\": {\"36\": \"blackout\"}}"},
      {".first_run_done", ""},
      {"server.pid", "4242"},
      {"server.port", "17873"},
      {"config.yaml.lock", ""},
      {"fixtures/custom.yaml", "name: My PAR\n"},
      {"catalog_cache/index.json", "[]"},
  };
  for (const auto& [name, text] : user_files) write_file(beatforge_dir() / name, text);

  EXPECT_EQ(call("POST", "/api/config/reset").status, 200);
  expect_reset_done();
  const auto kept = backups();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), "fixtures: [\n  - name: PAR\n    universe: {\n");
  for (const auto& [name, text] : user_files) {
    ASSERT_TRUE(fs::exists(beatforge_dir() / name)) << name;
    EXPECT_EQ(read_file(beatforge_dir() / name), text) << name;
  }
}

TEST_F(ConfigReset, backs_up_a_file_given_on_the_command_line_too) {
  const fs::path elsewhere = home_.path() / "show" / "club.yaml";
  write_file(elsewhere, "autoplay: true\n# club\n");
  config_->load_permissive(elsewhere);
  config_->set_config_path(elsewhere);
  EXPECT_EQ(call("POST", "/api/config/reset").status, 200);
  const auto kept = backups();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].filename().string().ends_with("-club.yaml"));
  EXPECT_EQ(read_file(kept[0]), "autoplay: true\n# club\n");
  EXPECT_EQ(read_file(elsewhere), "autoplay: true\n# club\n");
  expect_reset_done();
}

TEST_F(ConfigReset, failed_bootstrap_answers_500_and_keeps_the_notifications) {
  std::ofstream(beatforge_dir()) << "not a folder";  // a file where the folder belongs
  const Answer a = call("POST", "/api/config/reset");
  EXPECT_EQ(a.status, 500);
  const std::string error = a.body["error"];
  EXPECT_TRUE(error.starts_with("Bootstrap failed: ")) << error;
  EXPECT_GT(error.size(), std::string("Bootstrap failed: ").size());
  EXPECT_EQ(state_->get_notifications().size(), 2u);
  EXPECT_TRUE(state_->recent_log(10).empty());
}

// ---- permissions -------------------------------------------------------------------

TEST_F(ApiRoutes, permissions_state_reports_first_run_and_platform) {
  struct Case {
    Platform platform;
    bool first_run;
    std::string name;
  } cases[] = {{Platform::Darwin, true, "darwin"}, {Platform::Win32, false, "win32"}, {Platform::Linux, false, "linux"}};
  for (const Case& c : cases) {
    Router router;
    auto context = std::make_shared<AppContext>();
    context->set_first_run(c.first_run, nullptr);
    register_routes(router, RouteDeps{state_, config_, context, c.platform, {}}, nullptr);
    Request request;
    request.method = "GET";
    request.path = "/api/permissions/state";
    EXPECT_EQ(Json::parse(router.dispatch(request).body), (Json{{"first_run", c.first_run}, {"platform", c.name}}));
  }
}

TEST_F(ApiRoutes, open_settings_starts_open_with_the_pane_url_on_macos_only) {
  std::vector<std::vector<std::string>> started;
  std::string start_error;
  starter_ = [&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return start_error;
  };
  const std::string mic = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  const std::string lan = "x-apple.systempreferences:com.apple.preference.security?Privacy_LocalNetwork";
  struct Case {
    Platform platform;
    std::string body;
    std::string start_error;
    int status;
    Json answer;
    std::string url;  // empty: nothing started
  } cases[] = {
      {Platform::Linux, R"({"pane": "microphone"})", "", 400, Json{{"ok", false}, {"error", "macOS only"}}, ""},
      {Platform::Win32, "", "", 400, Json{{"ok", false}, {"error", "macOS only"}}, ""},
      {Platform::Darwin, "", "", 200, Json{{"ok", true}}, mic},
      {Platform::Darwin, "garbage", "", 200, Json{{"ok", true}}, mic},
      {Platform::Darwin, R"({"pane": "local_network"})", "", 200, Json{{"ok", true}}, lan},
      {Platform::Darwin, R"({"pane": "camera; rm -rf ~"})", "", 400,
       Json{{"ok", false}, {"error", "unknown pane: camera; rm -rf ~"}}, ""},
      {Platform::Darwin, R"({"pane": "microphone"})", "No such file or directory", 500,
       Json{{"ok", false}, {"error", "No such file or directory"}}, mic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    started.clear();
    start_error = c.start_error;
    Router router;
    register_routes(router, RouteDeps{state_, config_, context_, c.platform, starter_}, nullptr);
    Request request;
    request.method = "POST";
    request.path = "/api/permissions/open-settings";
    request.body = c.body;
    const Response response = router.dispatch(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(Json::parse(response.body), c.answer);
    if (c.url.empty()) {
      EXPECT_TRUE(started.empty());
    } else {
      EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"open", c.url}}));
    }
  }
}

TEST(StartDetached, reports_a_program_that_cannot_start) {
  EXPECT_FALSE(api_permissions::start_detached({"/nonexistent/bf-no-such-program"}).empty());
  EXPECT_FALSE(api_permissions::start_detached({}).empty());
  EXPECT_EQ(api_permissions::start_detached({"true"}), "");
}

TEST_F(ApiRoutes, continue_runs_the_callback_once_attached) {
  EXPECT_EQ(call("POST", "/api/permissions/continue").body, (Json{{"ok", true}, {"noop", true}}));

  context_->set_first_run(true, []() -> Json { throw std::runtime_error("gate broke"); });
  Answer a = call("POST", "/api/permissions/continue");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, (Json{{"ok", false}, {"error", "gate broke"}}));
  EXPECT_TRUE(context_->first_run());

  int calls = 0;
  context_->set_first_run(true, [&calls] {
    ++calls;
    return Json{{"ok", true}, {"marker", "written"}};
  });
  a = call("POST", "/api/permissions/continue");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"ok", true}, {"marker", "written"}}));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(context_->first_run());
  EXPECT_EQ(call("GET", "/api/permissions/state").body["first_run"], false);

  context_->set_first_run(true, [] { return Json::object(); });
  EXPECT_EQ(call("POST", "/api/permissions/continue").body, (Json{{"ok", true}}));
}

// ---- diagnostics -------------------------------------------------------------------

TEST_F(ApiRoutes, diagnostics_hold_exactly_the_listed_fields) {
  use_config(
      "fixtures:\n  - name: A\n    address: 1\n  - name: B\n    address: 9\n"
      "dmx:\n  nodes:\n    - ip: 10.1.2.3\n      universe: 0\n"
      "govee:\n  devices:\n    - sku: H6159\n"
      "director:\n  api_key: sk-ant-diag-secret\n");
  set_pref("telemetry_anon_id", "anon-123");
  state_->start_time.store(wall_now() - 42.7);
  for (int i = 0; i < 250; ++i) state_->log_event("entry " + std::to_string(i));
  platform_ = Platform::Darwin;

  const Answer a = call("GET", "/api/help/diagnostics");
  EXPECT_EQ(a.status, 200);
  std::vector<std::string> keys;
  for (const auto& item : a.body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "os", "arch", "early_access", "uptime_seconds", "anon_id",
                                            "config_summary", "log_tail", "audio_library_log"}));
  EXPECT_TRUE(a.body["audio_library_log"].is_array());
  EXPECT_EQ(a.body["os"], "darwin");
  EXPECT_FALSE(a.body["arch"].get<std::string>().empty());
  EXPECT_GE(a.body["uptime_seconds"].get<long long>(), 42);
  EXPECT_EQ(a.body["anon_id"], "anon-123");
  EXPECT_EQ(a.body["config_summary"],
            (Json{{"fixture_count", 2}, {"govee_count", 1}, {"dmx_present", true}}));
  ASSERT_EQ(a.body["log_tail"].size(), 200u);
  EXPECT_EQ(a.body["log_tail"][0], "[0] entry 50");
  EXPECT_EQ(a.body["log_tail"][199], "[0] entry 249");
  EXPECT_EQ(a.raw.find("sk-ant-diag-secret"), std::string::npos);
  EXPECT_EQ(a.raw.find("10.1.2.3"), std::string::npos);
}

TEST_F(ApiRoutes, diagnostics_degrade_without_start_time_preferences_or_file) {
  platform_ = Platform::Win32;
  const Json body = call("GET", "/api/help/diagnostics").body;
  EXPECT_EQ(body["os"], "windows");
  EXPECT_EQ(body["uptime_seconds"], 0);
  EXPECT_EQ(body["anon_id"], "");
  EXPECT_EQ(body["config_summary"], (Json{{"fixture_count", 0}, {"govee_count", 0}, {"dmx_present", false}}));
  EXPECT_EQ(body["log_tail"], Json::array());
}

TEST_F(ApiRoutes, diagnostics_log_tail_hides_network_addresses) {
  state_->log_event("DMX: Universe 0 \u2192 192.168.1.50");
  state_->log_event("  Art-Net node 10.0.0.7 did not respond to ArtPoll.");
  state_->log_event("Version 1.2.3 ready");
  state_->log_event("Govee H6159 woken over BLE a4:C1:38:0D:22:FF");
  const Json tail = call("GET", "/api/help/diagnostics").body["log_tail"];
  EXPECT_EQ(tail, (Json::array({"[0] DMX: Universe 0 \u2192 <ip>", "[0]   Art-Net node <ip> did not respond to ArtPoll.",
                                "[0] Version 1.2.3 ready", "[0] Govee H6159 woken over BLE <mac>"})));
}

// ---- shared helpers ----------------------------------------------------------------

TEST(ApiBodies, lenient_reader_reads_anything_but_an_object_as_empty) {
  struct Case {
    std::string body;
    Json expected;
  } cases[] = {
      {"", Json::object()},        {"   ", Json::object()},      {"{oops", Json::object()},
      {"null", Json::object()},    {"[1, 2]", Json::object()},  {"\"text\"", Json::object()},
      {R"({"a": 1})", Json{{"a", 1}}},
  };
  for (const Case& c : cases) {
    Request request;
    request.body = c.body;
    EXPECT_EQ(read_body_lenient(request), c.expected) << c.body;
  }
}

TEST(ApiBodies, strict_reader_refuses_wrong_type_and_malformed_json) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    int status;  // 0: accepted
    Json expected;
  } cases[] = {
      {std::nullopt, R"({"a": 1})", 415, {}},
      {"text/plain", R"({"a": 1})", 415, {}},
      {"application/x-www-form-urlencoded", "a=1", 415, {}},
      {"application/json", "{oops", 400, {}},
      {"application/json", "", 400, {}},
      {"application/json", "null", 0, Json::object()},
      {"Application/JSON; charset=utf-8", R"({"a": 1})", 0, Json{{"a", 1}}},
      {"application/merge-patch+json", "[1]", 0, Json::array({1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)") + " " + c.body);
    Request request;
    if (c.content_type) request.headers.emplace_back("content-type", *c.content_type);
    request.body = c.body;
    if (c.status == 0) {
      EXPECT_EQ(read_body_strict(request), c.expected);
    } else {
      try {
        read_body_strict(request);
        ADD_FAILURE() << "accepted";
      } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), c.status);
      }
    }
  }
}

TEST(ApiHelpers, resolve_config_path_needs_a_loaded_file) {
  BeatforgeConfig config;
  try {
    resolve_config_path(config);
    ADD_FAILURE() << "no error";
  } catch (const NoConfigFileError& e) {
    EXPECT_STREQ(e.what(), "No config file loaded");
  }
  config.set_config_path("/tmp/x/config.yaml");
  EXPECT_EQ(resolve_config_path(config), fs::path("/tmp/x/config.yaml"));
}

TEST(ApiHelpers, canonical_fixtures_compare_by_content_not_key_order) {
  const Json a = Json::parse(R"([{"name": "A", "address": 1, "channel_map": {"1": "red", "2": "green"}}])");
  const Json same = Json::parse(R"([{"channel_map": {"2": "green", "1": "red"}, "address": 1.0, "name": "A"}])");
  const Json other_value = Json::parse(R"([{"name": "A", "address": 2, "channel_map": {"1": "red", "2": "green"}}])");
  const Json two = Json::parse(R"([{"name": "A"}, {"name": "B"}])");
  const Json two_swapped = Json::parse(R"([{"name": "B"}, {"name": "A"}])");
  EXPECT_EQ(canonical_fixtures(a), canonical_fixtures(same));
  EXPECT_NE(canonical_fixtures(a), canonical_fixtures(other_value));
  EXPECT_NE(canonical_fixtures(two), canonical_fixtures(two_swapped));
  EXPECT_EQ(canonical_fixtures(Json(nullptr)), Json::array());

  Json copy = canonical_fixtures(a);
  copy[0]["channel_map"]["1"] = "blue";
  EXPECT_EQ(a[0]["channel_map"]["1"], "red") << "a deep copy";
}

TEST(ApiHelpers, reload_helpers_answer_none_when_absent_or_failing) {
  AppContext context;
  BeatforgeConfig config;
  using Try = std::function<std::optional<Json>()>;
  const Try tries[] = {[&] { return try_hot_reload(context, config); }, [&] { return try_govee_reload(context); },
                       [&] { return try_dmx_reload(context); }, [&] { return try_director_reload(context); }};
  for (const Try& attempt : tries) EXPECT_EQ(attempt(), std::nullopt);

  auto failing = []() -> Json { throw std::runtime_error("reload broke"); };
  context.set_fixtures_reload(failing);
  context.set_govee_reload(failing);
  context.set_dmx_reload(failing);
  context.set_director_reload(failing);
  for (const Try& attempt : tries) EXPECT_EQ(attempt(), std::nullopt);

  context.set_fixtures_reload([] { return Json{{"ok", false}, {"live", false}}; });
  context.set_govee_reload([] { return Json{{"ok", true}, {"count", 2}}; });
  context.set_dmx_reload([] { return Json{{"ok", true}, {"live", true}}; });
  context.set_director_reload([] { return Json{{"ok", true}, {"backend", "claude"}}; });
  const Json expected[] = {Json{{"ok", false}, {"live", false}}, Json{{"ok", true}, {"count", 2}},
                           Json{{"ok", true}, {"live", true}}, Json{{"ok", true}, {"backend", "claude"}}};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(tries[i](), expected[i]) << i;
  EXPECT_EQ(context.fixtures_running_snapshot(), std::nullopt) << "a failed reload records nothing";
}

TEST_F(ApiRoutes, restart_pending_follows_the_file_against_the_running_rig) {
  EXPECT_FALSE(restart_pending(*context_, *config_)) << "no file";
  const fs::path path = use_config("fixtures: []\n");
  EXPECT_FALSE(restart_pending(*context_, *config_)) << "empty file, nothing running";

  write_file(path, "fixtures:\n  - name: Par\n    address: 1\n    role: wash  # front\n");
  EXPECT_TRUE(restart_pending(*context_, *config_));

  context_->set_fixtures_reload([] { return Json{{"ok", true}, {"live", true}}; });
  EXPECT_EQ(try_hot_reload(*context_, *config_), (Json{{"ok", true}, {"live", true}}));
  EXPECT_FALSE(restart_pending(*context_, *config_)) << "the reload recorded the file's fixtures";

  write_file(path, "fixtures:\n  - role: wash\n    address: 1\n    name: Par\n");
  EXPECT_FALSE(restart_pending(*context_, *config_)) << "key order alone is no change";

  write_file(path, "fixtures:\n  - name: Par\n    address: 5\n    role: wash\n");
  EXPECT_TRUE(restart_pending(*context_, *config_));
}

TEST(OutputPauseGuard, pauses_a_playing_engine_and_resumes_even_after_a_failure) {
  ShowState state;
  state.set_engine_playing(true);
  bool seen_inside = true;
  bool yielded = false;
  try {
    auto guard = engine_output_paused(state, "RDM discovery");
    yielded = guard.was_playing();
    seen_inside = state.engine_playing();
    throw std::runtime_error("discovery failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(yielded);
  EXPECT_FALSE(seen_inside);
  EXPECT_TRUE(state.engine_playing());
  const auto log = state.recent_log(10);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].message, "Output paused \u2014 RDM discovery");
  EXPECT_EQ(log[0].rgb, (Rgb{200, 200, 120}));
  EXPECT_EQ(log[1].message, "Output resumed");
  EXPECT_EQ(log[1].rgb, (Rgb{120, 220, 140}));
}

TEST(OutputPauseGuard, entered_stopped_changes_and_logs_nothing) {
  ShowState state;
  state.set_engine_playing(false);
  {
    auto guard = engine_output_paused(state, "re-patching");
    EXPECT_FALSE(guard.was_playing());
  }
  EXPECT_FALSE(state.engine_playing());
  EXPECT_TRUE(state.recent_log(10).empty());
}

// ---- MIDI ------------------------------------------------------------------------

class MidiRoutes : public ApiRoutes {
 protected:
  fs::path map_file() const { return beatforge_dir() / MIDI_MAP_FILE; }
  // A running listener in the holder, as the boot leaves it.
  std::shared_ptr<MidiListener> attach_listener() {
    midi_->inputs = {"pad:out"};
    MidiListenerOptions o;
    o.system = midi_;
    o.dir = beatforge_dir();
    o.out = [](const std::string&) {};
    auto listener = std::make_shared<MidiListener>(state_, o);
    EXPECT_TRUE(listener->start());
    auto holder = std::make_shared<Subsystems>();
    holder->midi_listener.set(listener);
    context_->attach_engine(holder, std::make_shared<Event>());
    return listener;
  }
};

TEST_F(MidiRoutes, without_a_listener_status_shows_the_file_or_the_defaults_and_learn_is_refused) {
  const Answer status = call("GET", "/api/midi/status");
  EXPECT_EQ(status.body["connected"], false);
  EXPECT_EQ(status.body["device_name"], "");
  EXPECT_EQ(status.body["mapping"], mapping_json(default_midi_map()));
  EXPECT_EQ(status.body["recent_messages"], Json::array());
  EXPECT_TRUE(status.body["learning"].is_null());
  EXPECT_EQ(status.body["actions"].size(), 12U);
  EXPECT_EQ(status.body["actions"]["blackout"],
            (Json{{"label", "Blackout (panic)"}, {"kind", "momentary"},
                  {"tooltip", "Instantly black out all output. Tap again to release."}}));

  const Answer dance = call("POST", "/api/midi/learn", R"({"action": "dance"})");
  EXPECT_EQ(dance.status, 400);
  EXPECT_EQ(dance.body, (Json{{"ok", false}, {"error", "Unknown action: 'dance'"}}));
  const Answer no_listener = call("POST", "/api/midi/learn", R"({"action": " blackout "})");
  EXPECT_EQ(no_listener.status, 503);
  EXPECT_EQ(no_listener.body, (Json{{"ok", false}, {"error", "MIDI listener not running"}}));
  EXPECT_EQ(call("DELETE", "/api/midi/learn").body, (Json{{"ok", true}}));

  // Clearing writes the mapping in effect without the action; it survives a restart.
  const Answer cleared = call("DELETE", "/api/midi/mapping/engine_stop");
  MidiMapping expected = default_midi_map();
  expected.notes.erase(39);
  EXPECT_EQ(cleared.body, (Json{{"ok", true}, {"mapping", mapping_json(expected)}}));
  EXPECT_EQ(load_mapping(beatforge_dir()), expected);
  EXPECT_EQ(call("DELETE", "/api/midi/mapping/dance").status, 400);

  const Answer restored = call("POST", "/api/midi/mapping/restore_defaults");
  EXPECT_EQ(restored.body, (Json{{"ok", true}, {"mapping", mapping_json(default_midi_map())}}));
  EXPECT_FALSE(fs::exists(map_file()));
}

TEST_F(MidiRoutes, with_a_listener_learn_clear_and_restore_act_on_the_running_mapping) {
  auto listener = attach_listener();
  EXPECT_EQ(call("POST", "/api/midi/learn", R"({"action": "full_flash"})").body,
            (Json{{"ok", true}, {"armed", "full_flash"}}));
  Json status = call("GET", "/api/midi/status").body;
  EXPECT_EQ(status["learning"], "full_flash");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["device_name"], "pad:out");
  const std::uint8_t cc[] = {0xB0, 20, 64};
  listener->dispatch(cc, 3);
  status = call("GET", "/api/midi/status").body;
  EXPECT_TRUE(status["learning"].is_null());
  EXPECT_EQ(status["mapping"]["cc"]["20"], "full_flash");
  EXPECT_EQ(status["recent_messages"].back()["number"], 20);

  const Answer cleared = call("DELETE", "/api/midi/mapping/engine_stop");
  EXPECT_FALSE(cleared.body["mapping"]["notes"].contains("39"));
  EXPECT_EQ(load_mapping(beatforge_dir()), listener->get_mapping());
  EXPECT_EQ(call("POST", "/api/midi/mapping/restore_defaults").body["mapping"], mapping_json(default_midi_map()));
  EXPECT_EQ(listener->get_mapping(), default_midi_map());
  EXPECT_FALSE(fs::exists(map_file()));
  listener->stop();
}

TEST_F(MidiRoutes, ports_leave_out_our_own_and_config_reads_and_writes_the_midi_section) {
  midi_->inputs = {"Beatforge:Beatforge input", "pad:out"};
  midi_->outputs = {"pad:in", "Beatforge-01:Beatforge output"};
  EXPECT_EQ(call("GET", "/api/midi/ports").body,
            (Json{{"input", {"pad:out"}}, {"output", {"pad:in"}}, {"connected", false}}));

  use_config("# my rig\nmidi:\n  enabled: true\n  input_port: Launchpad\n");
  EXPECT_EQ(call("GET", "/api/midi/config").body,
            (Json{{"enabled", true}, {"input_port", "Launchpad"}, {"output_port", "auto"}}));
  const std::vector<std::pair<std::string, std::string>> json{{"content-type", "application/json"}};
  struct Case {
    std::string body;
    Json expected;
  } cases[] = {
      {R"({"enabled": true, "input_port": "  ", "output_port": " nano "})",
       Json{{"enabled", true}, {"input_port", "auto"}, {"output_port", "nano"}}},
      {"{}", Json{{"enabled", false}, {"input_port", "auto"}, {"output_port", "auto"}}},
      {R"({"enabled": "false", "input_port": null})",
       Json{{"enabled", false}, {"input_port", "auto"}, {"output_port", "auto"}}},
  };
  for (const auto& c : cases) {
    const Answer put = call("PUT", "/api/midi/config", c.body, json);
    EXPECT_EQ(put.body, (Json{{"ok", true}, {"restart_required", true}})) << c.body;
    EXPECT_EQ(call("GET", "/api/midi/config").body, c.expected) << c.body;
  }
}

}  // namespace
}  // namespace beatforge::web
