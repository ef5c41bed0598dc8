// The real beatforge binary's AI director against the fake Anthropic Messages API program
// (which checks each request as the service does), with music from the example kick loop. Runs inside a private network namespace
// (tests/socketio/run_in_netns.sh).
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "core/json.h"
#include "support/messages_api.h"
#include "support/shell.h"
#include "support/show_process.h"

namespace beatforge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ChildProcess;
using test::FakeMessagesApi;

const std::string KEY = "sk-ant-api03-director-process-test-0000";

const Json DECISION{{"hue_offset_bass", 0.1}, {"strobe_multiplier", 1.5}, {"mood", "fire"},
                    {"note", "<b>markup</b> stays text"}, {"mood_color", "#ff4a1a"}, {"emotion", "Hype!"}};

struct Home {
  test::TempDir dir;
  Home() {
    const fs::path user = dir.path() / ".beatforge";
    fs::create_directories(user);
    std::ofstream(user / "config.yaml") << "config_version: 4\nautoplay: true\nsetup_completed: true\n"
                                           "dmx:\n  enabled: false\nfixtures: []\n"
                                           "director:\n  enabled: true\n  model: claude-haiku-4-5-20251001\n";
  }
};

std::unique_ptr<ChildProcess> start(const Home& home, const FakeMessagesApi& api) {
  return test::start_show(home.dir.path().string(), {"--audio-file", BEATFORGE_KICK},
                          {{"ANTHROPIC_API_KEY", KEY}, {"BEATFORGE_ANTHROPIC_BASE_URL", api.url()}});
}

Json director_state() {
  const FetchResult r = test::dashboard_call("GET", "/api/director");
  return r.success() ? Json::parse(r.body, nullptr, false) : Json();
}

TEST(DirectorProcess, a_decision_from_the_service_reaches_the_show) {
  FakeMessagesApi api(BEATFORGE_FAKE_MESSAGES_API);
  ASSERT_TRUE(api.command({{"decision", DECISION}}));
  Home home;
  auto show = start(home, api);
  // The first call comes after the warm-up and the first music summary (about 15 s of audio).
  ASSERT_TRUE(test::wait_until([] { return director_state().value("mood", "") == "FIRE"; }, 90s))
      << show->out() << director_state().dump();
  const Json d = director_state();
  EXPECT_EQ(d["backend"], "Claude (haiku)");
  EXPECT_EQ(d["note"], "<b>markup</b> stays text");
  EXPECT_EQ(d["emotion"], "hype");
  EXPECT_EQ(d["params"]["strobe_multiplier"], 1.5);
  EXPECT_EQ(d["params"]["mood_color"], "#ff4a1a");

  const auto seen = api.requests();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/v1/messages");
  EXPECT_EQ(seen[0]["headers"]["x-api-key"], KEY);
  EXPECT_EQ(seen[0]["headers"]["anthropic-version"], "2023-06-01");
  const Json body = Json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(body["system"][0]["cache_control"], (Json{{"type", "ephemeral"}}));
  const Json snapshot = Json::parse(body["messages"][0]["content"].get<std::string>());
  EXPECT_EQ(snapshot["call_number"], 1);
  EXPECT_GT(snapshot["avg_bass"].get<double>(), 0.0);  // the kick loop was heard
  // The key never reaches the log.
  const FetchResult log = test::dashboard_call("GET", "/api/log?limit=500");
  EXPECT_EQ(log.body.find(KEY), std::string::npos);

  show->signal(SIGTERM);
  EXPECT_EQ(show->wait(20s), 0);
}

TEST(DirectorProcess, a_stalled_call_does_not_hold_the_exit) {
  FakeMessagesApi api(BEATFORGE_FAKE_MESSAGES_API);
  ASSERT_TRUE(api.command({{"stall", true}}));
  Home home;
  auto show = start(home, api);
  ASSERT_TRUE(test::wait_until([&] { return !api.requests().empty(); }, 90s)) << show->out();
  show->signal(SIGTERM);
  EXPECT_EQ(show->wait(20s), 0);
  const std::string out = show->out();
  const auto seconds = test::shutdown_step_seconds(out, "director");
  ASSERT_TRUE(seconds.has_value()) << out;
  // The call in flight is aborted, not waited out (the service would answer after 20 s).
  EXPECT_LT(*seconds, 1.0) << out;
}

}  // namespace
}  // namespace beatforge
