#include <gtest/gtest.h>

#include "config/config.h"
#include "config/secrets.h"
#include "config/user_prefs.h"
#include "core/state.h"
#include "runtime/app.h"
#include "runtime/subsystem_init.h"
#include "support/config_home.h"
#include "support/route_call.h"
#include "telemetry/telemetry.h"
#include "web/api_routes.h"

namespace beatforge::web {
namespace {

using test::Answer;

// Records what the routes ask of the running director.
struct RecordingDirector : DirectorControl {
  std::vector<std::string> calls;
  bool paused = false;
  bool is_paused() const override { return paused; }
  void pause() override {
    paused = true;
    calls.push_back("pause");
  }
  void resume() override {
    paused = false;
    calls.push_back("resume");
  }
  void update_metrics(const Json&) override {}
  void set_personality(const std::string& addendum) override { calls.push_back("personality:" + addendum.substr(0, 12)); }
  void stop() override {}
};

struct EventSink : TelemetrySink {
  std::vector<std::pair<std::string, Json>> events;
  void track(const std::string& e, const Json& p) override { events.emplace_back(e, p); }
  void track_error(const std::string&, const std::string&, const Json&) override {}
  void shutdown() override {}
};

// The director and personality routes over a real show state, configuration file and holder,
// a recording director and a recording reload, with HOME in a fresh folder.
class DirectorRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("BEATFORGE_IDLE_THRESHOLD_SECONDS");
    context_->attach_engine(subsystems_, std::make_shared<Event>());
    subsystems_->director.set(director_);
    context_->set_director_reload([this] {
      ++reloads_;
      return Json{{"ok", true}};
    });
    set_telemetry_instance(sink_);
    RouteDeps deps{state_, config_, context_, Platform::Linux};
    deps.user_dir = home_.prefs_dir();
    register_routes(router_, deps, nullptr);
  }
  void TearDown() override { set_telemetry_instance(nullptr); }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return test::call_route(router_, method, path, body);
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& [e, p] : sink_->events) out.push_back(e);
    return out;
  }

  test::ConfigHome home_;
  std::shared_ptr<ShowState> state_ = std::make_shared<ShowState>();
  std::shared_ptr<BeatforgeConfig> config_ = std::make_shared<BeatforgeConfig>();
  std::shared_ptr<AppContext> context_ = std::make_shared<AppContext>();
  std::shared_ptr<Subsystems> subsystems_ = std::make_shared<Subsystems>();
  std::shared_ptr<RecordingDirector> director_ = std::make_shared<RecordingDirector>();
  std::shared_ptr<EventSink> sink_ = std::make_shared<EventSink>();
  Router router_;
  int reloads_ = 0;
};

TEST_F(DirectorRoutes, switching_off_writes_the_file_and_pauses_at_once_without_a_rebuild) {
  home_.use_config(*config_, "# my show\ndirector:\n  enabled: true\n  model: \"\"\n");
  EXPECT_EQ(call("PUT", "/api/director/config", R"({"enabled": "false"})").body, (Json{{"ok", true}}));
  EXPECT_NE(home_.file_text().find("enabled: false"), std::string::npos);
  EXPECT_NE(home_.file_text().find("# my show"), std::string::npos);
  EXPECT_EQ(director_->calls, std::vector<std::string>{"pause"});
  const std::string written = home_.file_text();
  call("PUT", "/api/director/config", R"({"enabled": false})");  // again: nothing to do
  EXPECT_EQ(home_.file_text(), written);
  EXPECT_EQ(director_->calls.size(), 1u);
  EXPECT_EQ(reloads_, 0);
  EXPECT_EQ(call("GET", "/api/director/config").body["active_path"], "disabled");
  call("PUT", "/api/director/config", R"({"enabled": true})");
  EXPECT_EQ(director_->calls.back(), "resume");
}

TEST_F(DirectorRoutes, a_new_model_is_written_and_rebuilds_the_backend_an_empty_one_changes_nothing) {
  home_.use_config(*config_, "director:\n  model: \"\"\n");
  call("PUT", "/api/director/config", R"({"model": "  "})");
  EXPECT_EQ(reloads_, 0);
  call("PUT", "/api/director/config", R"({"model": " claude-sonnet-4-5 "})");
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(call("GET", "/api/director/config").body["model"], "claude-sonnet-4-5");
}

TEST_F(DirectorRoutes, the_config_shows_the_key_only_masked_and_only_when_long) {
  home_.use_config(*config_, "director:\n  enabled: true\n");
  EXPECT_EQ(call("GET", "/api/director/config").body,
            (Json{{"enabled", true}, {"has_api_key", false}, {"api_key_masked", nullptr},
                  {"active_path", "needs_byok_key"}, {"model", "claude-haiku-4-5-20251001"}}));
  write_secret(ANTHROPIC_API_KEY_SECRET, "abc");
  Json c = call("GET", "/api/director/config").body;
  EXPECT_EQ(c["has_api_key"], true);
  EXPECT_EQ(c["api_key_masked"], nullptr);
  write_secret(ANTHROPIC_API_KEY_SECRET, "sk-ant-api03-abcdefghijkWXYZ");
  c = call("GET", "/api/director/config").body;
  EXPECT_EQ(c["api_key_masked"], "sk-ant-\u2026WXYZ");
  EXPECT_EQ(c["active_path"], "byok");
}

TEST_F(DirectorRoutes, held_parameters_are_set_released_and_refused_when_the_body_is_not_an_object) {
  struct Case {
    std::string body;
    int status;
    Json error;
  };
  for (const Case& c : {Case{"{}", 400, "No JSON body"}, Case{"null", 400, "No JSON body"}, Case{"0", 400, "No JSON body"},
                        Case{"[1]", 400, "The body must be a JSON object"},
                        Case{"\"x\"", 400, "The body must be a JSON object"}}) {
    const Answer a = call("POST", "/api/director/override", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  const Answer held = call("POST", "/api/director/override", R"({"strobe_multiplier": 0.5, "movement_multiplier": 9})");
  EXPECT_EQ(held.body["overrides"], (Json{{"strobe_multiplier", 0.5}, {"movement_multiplier", 9}}));
  EXPECT_EQ(state_->director_numeric_params().strobe_multiplier, 0.5);
  EXPECT_EQ(state_->director_numeric_params().movement_multiplier, 2.5);
  call("POST", "/api/director/override", R"({"strobe_multiplier": null})");
  EXPECT_EQ(state_->director_overrides(), (Json{{"movement_multiplier", 2.5}}));
  EXPECT_EQ(call("DELETE", "/api/director/override").body, (Json{{"status", "ok"}, {"overrides", Json::object()}}));
  EXPECT_EQ(state_->director_overrides(), Json::object());
}

TEST_F(DirectorRoutes, presence_resume_and_marathon_drive_the_idle_pause) {
  call("POST", "/api/director/interaction");  // not paused: only the time
  EXPECT_TRUE(sink_->events.empty());
  state_->director_paused_reason.store("idle");
  state_->push_notification("director-paused-idle", "warn", "Vexa paused");
  state_->push_notification("director-idle-warn", "info", "Still here?");
  EXPECT_EQ(call("POST", "/api/director/interaction").body, (Json{{"ok", true}}));
  EXPECT_EQ(state_->director_paused_reason.get(), "");
  EXPECT_TRUE(state_->get_notifications().empty());
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].second, (Json{{"resume_method", "click_dashboard"}}));

  EXPECT_EQ(call("POST", "/api/director/resume").body, (Json{{"ok", true}, {"was_paused", ""}}));
  EXPECT_EQ(sink_->events.size(), 1u);
  state_->director_paused_reason.store("idle");
  EXPECT_EQ(call("POST", "/api/director/resume").body, (Json{{"ok", true}, {"was_paused", "idle"}}));
  EXPECT_EQ(sink_->events.back().second, (Json{{"resume_method", "click_resume_button"}}));

  EXPECT_EQ(call("POST", "/api/director/marathon", R"({"enabled": false})").body,
            (Json{{"ok", true}, {"marathon_until", 0.0}}));
  const double until = call("POST", "/api/director/marathon", "{}").body["marathon_until"].get<double>();
  EXPECT_GT(until, 43000.0);
  call("POST", "/api/director/marathon", R"({"enabled": "no"})");
  EXPECT_EQ(state_->marathon_until.load(), 0.0);
  EXPECT_EQ(events(), (std::vector<std::string>{"director.idle_resumed", "director.idle_resumed",
                                                "director.marathon_enabled", "director.marathon_cancelled"}));
}

TEST_F(DirectorRoutes, the_idle_threshold_takes_only_the_offered_values) {
  struct Case {
    std::string body;
    int status;
    Json answer;
  };
  const std::vector<Case> cases = {
      {R"({"seconds": 900})", 400, Json{{"error", "invalid_threshold"}}},
      {R"({"seconds": "abc"})", 400, Json{{"error", "bad_request"}}},
      {R"({})", 400, Json{{"error", "invalid_threshold"}}},
      {R"({"seconds": "1800"})", 200, Json{{"ok", true}, {"seconds", 1800}}},
      {R"({"seconds": 7200.9})", 200, Json{{"ok", true}, {"seconds", 7200}}},
  };
  for (const Case& c : cases) {
    const Answer a = call("PUT", "/api/director/idle-threshold", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  EXPECT_EQ(call("GET", "/api/director/idle-threshold").body,
            (Json{{"seconds", 7200}, {"options", {0, 1800, 5400, 7200, 14400}}, {"env_override", nullptr}}));
  for (const auto& [env, expected] : {std::pair{"600", Json(600)}, std::pair{"-1", Json()}, std::pair{"abc", Json()}}) {
    ::setenv("BEATFORGE_IDLE_THRESHOLD_SECONDS", env, 1);
    EXPECT_EQ(call("GET", "/api/director/idle-threshold").body["env_override"], expected) << env;
  }
  ::unsetenv("BEATFORGE_IDLE_THRESHOLD_SECONDS");
  set_pref("idle_threshold_seconds", "lots", home_.prefs_dir());
  EXPECT_EQ(call("GET", "/api/director/idle-threshold").body["seconds"], 5400);
}

TEST_F(DirectorRoutes, a_personality_is_activated_saved_and_handed_to_the_director) {
  const Answer list = call("GET", "/api/personalities");
  EXPECT_EQ(list.body["active"], "default");
  EXPECT_EQ(list.body["personalities"].size(), 4u);
  const Answer hype = call("POST", "/api/personalities/activate", R"({"id": "HYPE "})");
  EXPECT_EQ(hype.body, (Json{{"ok", true}, {"active", "hype"}}));
  EXPECT_EQ(state_->active_personality.get(), "hype");
  EXPECT_EQ(get_pref("active_personality", nullptr, home_.prefs_dir()), "hype");
  EXPECT_EQ(director_->calls, std::vector<std::string>{"personality:This is a hi"});
  EXPECT_EQ(sink_->events.back(), std::make_pair(std::string("personality.changed"),
                                                 Json{{"from", "default"}, {"to", "hype"}}));
  const Answer unknown = call("POST", "/api/personalities/activate", R"({"id": "party"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, (Json{{"error", "unknown_personality"}, {"id", "party"}}));
  EXPECT_EQ(call("POST", "/api/personalities/activate", R"({"id": "  "})").body, (Json{{"error", "missing_id"}}));
  EXPECT_EQ(call("GET", "/api/personalities").body["active"], "hype");
}

TEST_F(DirectorRoutes, the_director_state_comes_from_the_show_state) {
  Json decision = default_director_params();
  decision["mood"] = "FIRE";
  state_->update_director("FIRE", "go", decision);
  state_->director_backend.store("Claude (haiku)");
  const Json d = call("GET", "/api/director").body;
  EXPECT_EQ(d["mood"], "FIRE");
  EXPECT_EQ(d["note"], "go");
  EXPECT_EQ(d["backend"], "Claude (haiku)");
  EXPECT_EQ(d["params"]["mood"], "FIRE");
}

}  // namespace
}  // namespace beatforge::web
