#include <gtest/gtest.h>

#include <cmath>

#include "config/user_prefs.h"
#include "core/director_params.h"
#include "core/state.h"
#include "director/base.h"
#include "director/claude.h"
#include "director/decision.h"
#include "director/personalities.h"
#include "director/prompt.h"
#include "support/fake_http.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"

namespace beatforge {
namespace {

using test::FakeHttpServer;

// ---- decisions -------------------------------------------------------------------------

TEST(DirectorDecision, replies_become_complete_clamped_decisions) {
  const Json previous = [] {
    Json p = default_director_params();
    p["frost_amount"] = 0.7;
    p["strobe_multiplier"] = 1.4;
    p["movement_multiplier"] = 2.0;
    return p;
  }();
  struct Case {
    const char* what;
    Json reply;
    const char* key;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"above the range", Json{{"strobe_multiplier", 3.7}}, "strobe_multiplier", 2.0},
      {"below the range", Json{{"movement_multiplier", 0.1}}, "movement_multiplier", 0.3},
      {"number as text", Json{{"par_wash_speed", " 0.002 "}}, "par_wash_speed", 0.002},
      {"boolean as number", Json{{"iris_response", true}}, "iris_response", 1.0},
      {"null keeps the default", Json{{"iris_response", nullptr}}, "iris_response", 0.5},
      {"a list keeps the default", Json{{"iris_response", Json::array({1})}}, "iris_response", 0.5},
      {"missing returns to the default", Json::object(), "frost_amount", 0.0},
      {"NaN text keeps the last good value", Json{{"strobe_multiplier", "nan"}}, "strobe_multiplier", 1.4},
      {"infinite text keeps the last good value", Json{{"movement_multiplier", "-inf"}}, "movement_multiplier", 2.0},
      {"overflowing text keeps the last good value", Json{{"movement_multiplier", "1e999"}}, "movement_multiplier", 2.0},
      {"mood upper-cased and cut", Json{{"mood", "full send now please"}}, "mood", "FULL SEND NO"},
      {"missing mood is empty", Json::object(), "mood", ""},
      {"note cut to 600", Json{{"note", std::string(1000, 'n')}}, "note", std::string(600, 'n')},
      {"note without control characters", Json{{"note", "<b>drop</b>\x1b[2J\r\nnow"}}, "note", "<b>drop</b>[2Jnow"},
      {"colour without hash", Json{{"mood_color", "ff4400"}}, "mood_color", ""},
      {"short colour", Json{{"mood_color", "#ff44"}}, "mood_color", ""},
      {"colour trimmed", Json{{"mood_color", " #FF4400 "}}, "mood_color", "#FF4400"},
      {"emotion lower-cased", Json{{"emotion", "Ecstatic"}}, "emotion", "ecstatic"},
      {"unknown emotion", Json{{"emotion", "happy"}}, "emotion", "default"},
      {"emotion letters only", Json{{"emotion", "focused!!"}}, "emotion", "focused"},
  };
  for (const Case& c : cases) {
    const Json d = validate_params(c.reply, previous);
    EXPECT_EQ(d[c.key], c.expected) << c.what;
    EXPECT_EQ(d.size(), 16u) << c.what;
    for (const auto& spec : DIRECTOR_NUMERIC_PARAMS) {
      const double v = d[std::string(spec.key)].get<double>();
      EXPECT_TRUE(std::isfinite(v) && v >= spec.lo && v <= spec.hi) << c.what << " " << spec.key;
    }
  }
  // An overflowing JSON number in the reply text itself.
  const Json parsed = parse_json_response(R"({"strobe_multiplier": 1e999})");
  EXPECT_EQ(validate_params(parsed, previous)["strobe_multiplier"], 1.4);
  EXPECT_THROW(validate_params(Json::array({1, 2}), previous), DirectorError);
}

TEST(DirectorDecision, reply_text_is_read_with_or_without_a_code_fence) {
  struct Case {
    const char* text;
    Json expected;
  };
  for (const Case& c : {Case{"```json\n{\"mood\": \"FIRE\"}\n```", Json{{"mood", "FIRE"}}},
                        Case{"\n\n  {\"a\": 1}  \n\n", Json{{"a", 1}}},
                        Case{"```\n{\"a\": 2}", Json{{"a", 2}}},
                        Case{R"({"note": "1e999 \" -2e999", "b": -1e999, "c": [1.5e3]})",
                             Json{{"note", "1e999 \" -2e999"}, {"b", "-inf"}, {"c", Json::array({1500.0})}}}}) {
    EXPECT_EQ(parse_json_response(c.text), c.expected) << c.text;
  }
  struct Bad {
    const char* text;
    bool json_parse;
  };
  for (const Bad& b : {Bad{"```{\"a\": 1}", false}, Bad{"Sure! Here is the JSON", true}, Bad{"{\"a\": 1", true}}) {
    try {
      parse_json_response(b.text);
      ADD_FAILURE() << b.text;
    } catch (const DirectorError& e) {
      EXPECT_EQ(e.is_json_parse(), b.json_parse) << b.text;
    }
  }
}

// ---- prompt and snapshot ----------------------------------------------------------------

TEST(DirectorPrompt, slots_are_filled_and_the_personality_line_comes_and_goes) {
  const std::string plain = build_system_prompt(15, "");
  EXPECT_NE(plain.find("Every 15 seconds"), std::string::npos);
  EXPECT_EQ(plain.find("{interval}"), std::string::npos);
  EXPECT_EQ(plain.find("{personality}"), std::string::npos);
  EXPECT_EQ(plain.find("Personality directive"), std::string::npos);
  EXPECT_EQ(plain, build_system_prompt(15, ""));  // identical call to call: cacheable
  const std::string closing =
      "IMPORTANT: Return ONLY valid JSON, no markdown, no code fences, no explanation. Every parameter field must be "
      "present, even if unchanged from current_params.";
  EXPECT_EQ(plain.substr(plain.size() - closing.size()), closing);

  PersonalityManager personalities;
  const std::string hype = build_system_prompt(15, personalities.activate("hype")->prompt);
  EXPECT_NE(hype.find("\nPersonality directive: This is a high-energy"), std::string::npos);
  EXPECT_EQ(build_system_prompt(15, personalities.activate("default")->prompt), plain);
}

TEST(DirectorPrompt, the_snapshot_rounds_the_summary_and_fills_what_is_missing) {
  const Json summary{{"show_time_seconds", 125.7}, {"avg_bass", 0.123456}, {"recent_beats", Json::array({4, 5})},
                     {"lull_pct", 12.345},        {"buildup_factor", 0.456}};
  const Json params = default_director_params();
  const Json s = build_snapshot(summary, 3, params);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"call_number", "show_time_seconds", "avg_bass", "avg_mids", "avg_highs",
                                            "beats_last_interval", "superbeats_last_interval", "lull_pct",
                                            "buildup_factor", "current_params"}));
  EXPECT_EQ(s["call_number"], 3);
  EXPECT_EQ(s["show_time_seconds"], 125);
  EXPECT_EQ(s["avg_bass"], 0.123);
  EXPECT_EQ(s["avg_mids"], 0.0);
  EXPECT_EQ(s["beats_last_interval"], Json::array({4, 5, 0}));
  EXPECT_EQ(s["superbeats_last_interval"], 0);
  EXPECT_EQ(s["lull_pct"], 12.3);
  EXPECT_EQ(s["buildup_factor"], 0.46);
  EXPECT_EQ(s["current_params"], params);
}

TEST(Personalities, the_list_starts_with_default_and_never_shows_a_prompt) {
  PersonalityManager m;
  const Json all = m.list_all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["id"], "default");
  for (const Json& p : all) {
    EXPECT_FALSE(p.contains("prompt"));
    EXPECT_EQ(p["fingerprint"].size(), 8u);
  }
  EXPECT_EQ(all[1], (Json{{"id", "hype"}, {"name", "Hype"}, {"glyph", "\u26a1"}, {"accent", "#ff44a8"},
                          {"voice", "Pushing every drop hard. Hunting for peaks."},
                          {"fingerprint", {{"strobe", 0.9}, {"movement", 0.85}, {"color_shifts", 0.85},
                                           {"restraint", 0.15}, {"zoom", 0.85}, {"iris", 0.85}, {"frost", 0.1},
                                           {"warmth", 0.6}}}}));
  EXPECT_EQ(m.activate("party"), nullptr);
  EXPECT_EQ(m.activate("HYPE"), nullptr);  // callers lower-case
  EXPECT_EQ(m.active_id(), "default");
  EXPECT_EQ(m.activate("underground")->name, "Underground");
  EXPECT_EQ(m.active_id(), "underground");
}

TEST(ClaudeBackendName, the_second_part_of_the_model_id_names_the_backend) {
  EXPECT_EQ(claude_backend_name("claude-haiku-4-5-20251001"), "Claude (haiku)");
  EXPECT_EQ(claude_backend_name("claude-sonnet-4-5"), "Claude (sonnet)");
  EXPECT_EQ(claude_backend_name("mymodel"), "Claude (mymodel)");
  EXPECT_EQ(claude_backend_name("claude-"), "Claude ()");
}

// ---- the loop ----------------------------------------------------------------------------

struct FakeBackend : DirectorBackend {
  std::vector<Json> snapshots;
  std::vector<std::string> prompts;
  std::function<Json()> reply = [] { return Json{{"mood", "FIRE"}, {"note", "go"}, {"strobe_multiplier", 1.5}}; };
  std::string label = "Fake (one)";
  Json get_direction(const Json& snapshot, const std::string& prompt) override {
    snapshots.push_back(snapshot);
    prompts.push_back(prompt);
    return reply();
  }
  std::string name() const override { return label; }
};

struct EventSink : TelemetrySink {
  std::vector<std::string> events;
  void track(const std::string& e, const Json&) override { events.push_back(e); }
  void track_error(const std::string&, const std::string&, const Json&) override {}
  void shutdown() override {}
};

class DirectorLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->last_user_interaction.store(START);
    set_telemetry_instance(sink_);
  }
  void TearDown() override { set_telemetry_instance(nullptr); }

  std::shared_ptr<LightingDirector> make() {
    DirectorOptions options;
    options.now = [this] { return clock_; };
    options.prefs_dir = dir_.path();
    return std::make_shared<LightingDirector>(state_, backend_, options);
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& e : state_->recent_log(100)) out.push_back(e.message);
    return out;
  }
  static Json summary(double lull) { return Json{{"avg_bass", 0.5}, {"lull_pct", lull}}; }

  // The show's start: the last interaction before anyone touched the dashboard.
  static constexpr double START = 100.0;
  test::TempDir dir_;
  double clock_ = START;
  std::shared_ptr<ShowState> state_ = std::make_shared<ShowState>();
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<EventSink> sink_ = std::make_shared<EventSink>();
};

TEST_F(DirectorLoop, a_cycle_sends_each_summary_once_and_stores_the_checked_decision) {
  auto d = make();
  d->run_cycle();  // no summary yet: nothing counted or sent
  EXPECT_EQ(d->call_count(), 0);
  d->update_metrics(summary(10));
  d->run_cycle();
  d->run_cycle();  // the same summary again: not sent twice
  ASSERT_EQ(backend_->snapshots.size(), 1u);
  EXPECT_EQ(backend_->snapshots[0]["call_number"], 1);
  EXPECT_EQ(d->get_params()["strobe_multiplier"], 1.5);
  EXPECT_EQ(state_->director_mood(), "FIRE");
  EXPECT_EQ(state_->director_numeric_params().strobe_multiplier, 1.5);
  EXPECT_EQ(log().back(), "\U0001F3AC Director #1: go");
  EXPECT_EQ(sink_->events, std::vector<std::string>{"director.first_call_succeeded"});
  d->update_metrics(summary(10));
  d->run_cycle();
  EXPECT_EQ(backend_->snapshots[1]["call_number"], 2);
  EXPECT_EQ(backend_->snapshots[1]["current_params"]["strobe_multiplier"], 1.5);
  EXPECT_EQ(sink_->events.size(), 1u);  // first call reported once per installation
}

TEST_F(DirectorLoop, silence_sleeps_once_and_music_wakes_her) {
  auto d = make();
  for (int i = 0; i < 10; ++i) {
    d->update_metrics(summary(80.0));
    d->run_cycle();
  }
  EXPECT_EQ(state_->director_mood(), "SLEEPING");
  EXPECT_EQ(log(), std::vector<std::string>{"\U0001F3AC Director sleeping (silence)"});
  EXPECT_TRUE(backend_->snapshots.empty());
  d->update_metrics(summary(79.9));
  d->run_cycle();
  EXPECT_EQ(backend_->snapshots.size(), 1u);
  EXPECT_EQ(log()[1], "\U0001F3AC Director waking up");
}

TEST_F(DirectorLoop, a_failed_call_keeps_the_last_decision_and_says_why) {
  auto d = make();
  d->update_metrics(summary(10));
  d->run_cycle();
  struct Case {
    std::function<Json()> reply;
    std::string line;
    std::string last_error;
  };
  const std::vector<Case> cases = {
      {[]() -> Json { throw DirectorError(DirectorError::JSON_PARSE_KIND, "unexpected end"); },
       "Director: bad JSON (unexpected end)", "bad JSON (unexpected end)"},
      {[]() -> Json { throw DirectorError("RateLimitError", "slow down"); }, "Director: RateLimitError: slow down",
       "RateLimitError: slow down"},
      {[] { return Json::array({1}); }, "Director: InvalidDecision: the reply is not a JSON object",
       "InvalidDecision: the reply is not a JSON object"},
      {[]() -> Json { throw std::runtime_error("boom"); }, "Director: runtime_error: boom", "runtime_error: boom"},
  };
  for (const Case& c : cases) {
    backend_->reply = c.reply;
    d->update_metrics(summary(10));
    d->run_cycle();
    EXPECT_EQ(log().back(), c.line);
    EXPECT_EQ(state_->director_last_error.get(), c.last_error);
    EXPECT_EQ(state_->director_mood(), "FIRE");
    EXPECT_EQ(d->get_params()["strobe_multiplier"], 1.5);
    EXPECT_FALSE(state_->director_pending.load());
  }
  EXPECT_EQ(d->call_count(), 5);
}

TEST_F(DirectorLoop, a_missing_key_is_logged_once_per_backend) {
  auto d = make();
  backend_->reply = []() -> Json { throw DirectorError("AuthenticationError", NO_API_KEY_MESSAGE); };
  for (int i = 0; i < 3; ++i) {
    d->update_metrics(summary(10));
    d->run_cycle();
  }
  EXPECT_EQ(log(), std::vector<std::string>{"Director: AuthenticationError: no API key"});
  auto replacement = std::make_shared<FakeBackend>();
  replacement->label = "Fake (two)";
  replacement->reply = backend_->reply;
  d->set_backend(replacement);
  d->update_metrics(summary(10));
  d->run_cycle();
  EXPECT_EQ(log().size(), 2u);
  EXPECT_EQ(d->backend_name(), "Fake (two)");
  EXPECT_EQ(state_->director_last_error.get(), "AuthenticationError: no API key");
}

TEST_F(DirectorLoop, the_idle_check_warns_then_pauses_and_presence_re_arms_it) {
  set_pref("idle_threshold_seconds", 1800, dir_.path());
  auto d = make();
  auto at = [&](double since_start) {
    clock_ = START + since_start;
    d->run_idle_check();
  };
  at(1499);
  EXPECT_TRUE(state_->get_notifications().empty());
  at(1500);
  EXPECT_EQ(state_->get_notifications().size(), 1u);
  at(1550);  // warned once per idle stretch
  EXPECT_EQ(sink_->events, std::vector<std::string>{"director.idle_warned"});
  note_presence(*state_, "click_dashboard", START + 1600);
  at(1800);
  EXPECT_EQ(state_->director_paused_reason.get(), "");
  at(3100);  // the ping re-armed the warning
  EXPECT_EQ(sink_->events.back(), "director.idle_warned");
  at(3400);
  EXPECT_EQ(state_->director_paused_reason.get(), "idle");
  EXPECT_EQ(sink_->events.back(), "director.idle_paused");
  // Presence clears the pause and both notices; a second ping only refreshes the time.
  EXPECT_TRUE(note_presence(*state_, "click_dashboard", START + 3500));
  EXPECT_EQ(state_->director_paused_reason.get(), "");
  EXPECT_TRUE(state_->get_notifications().empty());
  EXPECT_FALSE(note_presence(*state_, "click_dashboard", START + 3600));
  EXPECT_EQ(sink_->events.back(), "director.idle_resumed");
}

TEST_F(DirectorLoop, thresholds_from_the_environment_and_damaged_preferences) {
  struct Case {
    const char* env;  // null: unset
    Json pref;
    long long expected;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, 5400}, {nullptr, 0, 0},      {nullptr, "lots", 5400}, {nullptr, Json::array(), 5400},
      {"abc", 1800, 5400},      {"0", 1800, 0},       {"-1", 1800, -1},        {"1800", 7200, 1800},
  };
  for (const Case& c : cases) {
    if (c.env) ::setenv("BEATFORGE_IDLE_THRESHOLD_SECONDS", c.env, 1);
    else ::unsetenv("BEATFORGE_IDLE_THRESHOLD_SECONDS");
    set_pref("idle_threshold_seconds", c.pref, dir_.path());
    EXPECT_EQ(idle_threshold_seconds(dir_.path()), c.expected) << (c.env ? c.env : "-") << " " << c.pref;
  }
  ::unsetenv("BEATFORGE_IDLE_THRESHOLD_SECONDS");
  set_pref("idle_threshold_seconds", 0, dir_.path());
  auto d = make();
  clock_ = 1e6;
  d->run_idle_check();
  EXPECT_EQ(state_->director_paused_reason.get(), "");
}

TEST_F(DirectorLoop, a_marathon_holds_the_idle_pause_until_it_ends) {
  auto d = make();
  state_->marathon_until.store(43200);
  clock_ = 40000;
  d->run_idle_check();
  EXPECT_TRUE(sink_->events.empty());
  clock_ = 13 * 3600;
  d->run_idle_check();
  EXPECT_EQ(state_->marathon_until.load(), 0.0);
  EXPECT_EQ(state_->director_paused_reason.get(), "idle");
  EXPECT_EQ(sink_->events, (std::vector<std::string>{"director.marathon_expired", "director.idle_paused"}));
}

TEST_F(DirectorLoop, a_user_pause_and_the_idle_pause_are_separate) {
  auto d = make();
  d->pause();
  EXPECT_FALSE(state_->director_enabled.load());
  clock_ = 6000;
  d->run_idle_check();
  EXPECT_EQ(state_->director_paused_reason.get(), "idle");
  d->resume();
  EXPECT_TRUE(state_->director_enabled.load());
  EXPECT_EQ(state_->director_paused_reason.get(), "idle");  // resume alone does not clear it
}

TEST_F(DirectorLoop, stop_during_the_warm_up_ends_the_thread_before_any_cycle) {
  auto d = make();
  d->update_metrics(summary(10));
  d->start();
  EXPECT_TRUE(state_->director_enabled.load());
  EXPECT_EQ(state_->director_backend.get(), "Fake (one)");
  d->stop();
  EXPECT_FALSE(state_->director_enabled.load());
  EXPECT_EQ(d->call_count(), 0);
  EXPECT_EQ(log().front(), "\U0001F3AC AI Director online (Fake (one), every 15s)");
}

// ---- the Anthropic backend against a local fake of the Messages API -------------------------

class ClaudeMessages : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("BEATFORGE_ANTHROPIC_BASE_URL", api_.url().c_str(), 1); }
  void TearDown() override { ::unsetenv("BEATFORGE_ANTHROPIC_BASE_URL"); }
  static std::string reply_with_text(const std::string& text) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}.dump();
  }
  FakeHttpServer api_;
};

TEST_F(ClaudeMessages, a_call_sends_the_prompt_as_cacheable_and_the_snapshot_as_the_user_message) {
  api_.answer(200, reply_with_text("```json\n{\"mood\": \"FIRE\"}\n```"));
  ClaudeBackend backend("claude-haiku-4-5-20251001", std::string("sk-ant-test-key"));
  const Json snapshot{{"call_number", 1}, {"note", "caf\u00e9"}};
  EXPECT_EQ(backend.get_direction(snapshot, "the prompt"), (Json{{"mood", "FIRE"}}));
  const auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-ant-test-key");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  const Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body["model"], "claude-haiku-4-5-20251001");
  EXPECT_EQ(body["max_tokens"], 300);
  EXPECT_EQ(body["system"], Json::parse(R"([{"type": "text", "text": "the prompt",
                                             "cache_control": {"type": "ephemeral"}}])"));
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["messages"][0]["content"], "{\n  \"call_number\": 1,\n  \"note\": \"caf\\u00e9\"\n}");
}

TEST_F(ClaudeMessages, each_failure_has_its_kind_and_never_the_key_or_a_page) {
  struct Case {
    int status;
    std::string body;
    std::string kind;
    std::string message;
  };
  const auto error = [](const char* message) {
    return Json{{"type", "error"}, {"error", {{"type", "x"}, {"message", message}}}}.dump();
  };
  const std::vector<Case> cases = {
      {400, error("bad request"), "BadRequestError", "bad request"},
      {401, error("invalid x-api-key"), "AuthenticationError", "invalid x-api-key"},
      {403, error("forbidden"), "PermissionDeniedError", "forbidden"},
      {404, error("no such model"), "NotFoundError", "no such model"},
      {429, error("rate limited"), "RateLimitError", "rate limited"},
      {500, error("oops"), "InternalServerError", "oops"},
      {529, error("overloaded"), "InternalServerError", "overloaded"},
      {502, "<html><body>Bad gateway sk-ant-test-key</body></html>", "InternalServerError", "HTTP 502"},
      {409, "{}", "APIStatusError", "HTTP 409"},
      {200, R"({"content": [{"type": "tool_use"}]})", "InvalidReply", "the reply has no text block"},
      {200, reply_with_text("{\"mood\": "), DirectorError::JSON_PARSE_KIND, ""},
      {200, std::string(2 * 1024 * 1024, ' '), "APIConnectionError", "too_large"},
  };
  ClaudeBackend backend("claude-haiku-4-5-20251001", std::string("sk-ant-test-key"));
  for (const Case& c : cases) {
    api_.answer(c.status, c.body);
    try {
      backend.get_direction(Json::object(), "p");
      ADD_FAILURE() << c.status;
    } catch (const DirectorError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.status;
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.status;
      }
      EXPECT_EQ(std::string(e.what()).find("sk-ant"), std::string::npos);
    }
  }
}

TEST_F(ClaudeMessages, without_a_key_nothing_is_sent) {
  ::unsetenv("ANTHROPIC_API_KEY");
  ClaudeBackend backend("claude-haiku-4-5-20251001", std::nullopt);
  try {
    backend.get_direction(Json::object(), "p");
    ADD_FAILURE();
  } catch (const DirectorError& e) {
    EXPECT_EQ(e.kind(), "AuthenticationError");
    EXPECT_EQ(std::string(e.what()), NO_API_KEY_MESSAGE);
  }
  EXPECT_EQ(api_.count(), 0u);
}

TEST_F(ClaudeMessages, a_stalled_call_is_aborted_by_cancel_and_a_closed_port_is_a_connection_error) {
  api_.stall();
  ClaudeBackend backend("claude-haiku-4-5-20251001", std::string("k"), /*timeout_seconds=*/600);
  std::string kind;
  std::thread call([&] {
    try {
      backend.get_direction(Json::object(), "p");
    } catch (const DirectorError& e) {
      kind = e.kind();
    }
  });
  ASSERT_TRUE(test::wait_until([&] { return api_.count() == 1; }));
  backend.cancel();
  call.join();
  EXPECT_EQ(kind, "APIConnectionError");

  int closed = 0;
  {
    FakeHttpServer gone;
    closed = gone.port();
  }
  ::setenv("BEATFORGE_ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + std::to_string(closed)).c_str(), 1);
  ClaudeBackend fresh("m", std::string("k"), 1.0);
  try {
    fresh.get_direction(Json::object(), "p");
    ADD_FAILURE();
  } catch (const DirectorError& e) {
    EXPECT_EQ(e.kind(), "APIConnectionError");
  }
}

}  // namespace
}  // namespace beatforge
