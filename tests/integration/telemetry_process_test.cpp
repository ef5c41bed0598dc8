// The real beatforge binary's usage telemetry against a local fake of the analytics service.
// Runs inside a private network namespace (tests/socketio/run_in_netns.sh): the dashboard has
// its usual port and nothing can leave the machine.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "core/json.h"
#include "platform/http_fetch.h"
#include "support/child_process.h"
#include "support/fake_http.h"
#include "support/shell.h"
#include "support/show_process.h"

namespace beatforge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ChildProcess;
using test::FakeHttpServer;

const std::string SECRET_DEVICE = "My Secret Mixer";
const std::string SECRET_KEY = "sk-ant-api03-SECRETKEYSECRETKEYSECRETKEY-0123";

// HOME with a configuration whose audio input names the user's own device, and the opt-in
// answer (none: not asked yet).
struct Home {
  test::TempDir dir;
  explicit Home(std::optional<bool> opted_in) {
    const fs::path user = dir.path() / ".beatforge";
    fs::create_directories(user);
    std::ofstream(user / "config.yaml") << "config_version: 4\nautoplay: true\nsetup_completed: true\n"
                                           "audio:\n  backend: \"device:" + SECRET_DEVICE + "\"\n"
                                           "dmx:\n  enabled: false\nfixtures: []\n";
    if (opted_in) std::ofstream(user / "user_prefs.json") << Json{{"telemetry_opt_in", *opted_in}}.dump();
  }
};

struct Show {
  std::unique_ptr<ChildProcess> process;
  Show(const Home& home, const std::string& analytics_host)
      : process(test::start_show(home.dir.path().string(), {},
                                 {{"BEATFORGE_ANALYTICS_HOST", analytics_host},
                                  {"BEATFORGE_ANALYTICS_TOKEN", "test-token"},
                                  {"ANTHROPIC_API_KEY", SECRET_KEY}})) {}
  ChildProcess* operator->() { return process.get(); }
};

FetchResult post(const std::string& path, const Json& body) { return test::dashboard_call("POST", path, body); }

// What the page and its user do during a show: switch tabs, hit a script error, quit.
void use_the_dashboard() {
  EXPECT_EQ(post("/api/telemetry/event", Json{{"event", "nav.tab_switched"}, {"properties", {{"tab", "audio"}}}}).status,
            200);
  EXPECT_EQ(post("/api/telemetry/exception", Json{{"name", "TypeError"}, {"message", "boom"}}).status, 200);
}

std::vector<std::string> event_names(const FakeHttpServer& service) {
  std::vector<std::string> names;
  for (const auto& request : service.seen()) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body["batch"].is_array()) continue;
    for (const Json& event : body["batch"]) names.push_back(event.value("event", ""));
  }
  return names;
}

bool has_thread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (test::read_file(task.path() / "comm").rfind(name, 0) == 0) return true;
  }
  return false;
}

TEST(TelemetryProcess, a_whole_show_of_a_user_who_declined_sends_nothing) {
  FakeHttpServer service;
  service.answer(200, R"({"status": 1})");
  Home home(false);
  Show run(home, service.url());
  use_the_dashboard();
  EXPECT_EQ(post("/api/app/quit", Json::object()).status, 200);
  EXPECT_EQ(run->wait(20s), 0);
  EXPECT_EQ(service.count(), 0u);
}

TEST(TelemetryProcess, an_opted_in_show_reports_its_events_but_never_the_users_names_or_key) {
  FakeHttpServer service;
  service.answer(200, R"({"status": 1})");
  Home home(true);
  Show run(home, service.url());
  use_the_dashboard();
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(20s), 0);
  const auto names = event_names(service);
  for (const char* expected : {"app.session_start", "feature.used", "nav.tab_switched", "$exception"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  bool audio_reported = false;
  for (const auto& request : service.seen()) {
    EXPECT_EQ(request.path, "/batch/");
    EXPECT_EQ(request.body.find(SECRET_DEVICE), std::string::npos);
    EXPECT_EQ(request.body.find("SECRETKEY"), std::string::npos);
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body["api_key"], "test-token");
    for (const Json& event : body["batch"]) {
      const Json& p = event["properties"];
      EXPECT_TRUE(std::regex_match(event["distinct_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
      EXPECT_EQ(p["platform"], "linux");
      EXPECT_EQ(p["$geoip_disable"], true);
      if (p.value("stage", "") == "audio" || p.value("name", "") == "audio_input") {
        audio_reported = true;
        EXPECT_EQ(p["backend"], "device");
      }
    }
  }
  EXPECT_TRUE(audio_reported) << "the audio input (or its failure) is reported with the backend's kind";
}

TEST(TelemetryProcess, opted_in_without_an_analytics_address_no_client_is_ever_created) {
  Home home(true);
  Show run(home, "");
  use_the_dashboard();
  EXPECT_FALSE(has_thread(run->pid(), "beatforge-analy"));  // the client's worker (names are cut at 15)
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(20s), 0);
}

TEST(TelemetryProcess, a_service_that_never_answers_cannot_hold_the_exit) {
  FakeHttpServer service;
  service.stall();
  Home home(true);
  Show run(home, service.url());
  use_the_dashboard();
  ASSERT_TRUE(has_thread(run->pid(), "beatforge-analy"));
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(20s), 0);
  const std::string out = run->out();
  const auto seconds = test::shutdown_step_seconds(out, "telemetry");
  ASSERT_TRUE(seconds.has_value()) << out;
  // The step's promise to the user: about 2 s at most, whatever the service does.
  EXPECT_LT(*seconds, 2.5) << out;
}

}  // namespace
}  // namespace beatforge
