// The sync routes over a real configuration file, with the real reload restarting the real
// OS2L server on free loopback ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "config/config.h"
#include "core/state.h"
#include "runtime/app.h"
#include "runtime/subsystem_init.h"
#include "runtime/sync_boot.h"
#include "support/loopback_tcp.h"
#include "support/shell.h"
#include "support/config_home.h"
#include "support/route_call.h"
#include "sync/config_io.h"
#include "sync/sync_system.h"
#include "web/api_routes.h"

namespace beatforge::web {
namespace {

// A loopback port nobody listens on now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  const int fd = test::connect_loopback_tcp(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

class SyncRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.use_config(*config_, "config_version: 4\nsetup_completed: true\n# the rig's sync\nsync:\n  os2l:\n"
                               "    enabled: false\n");
    context_->attach_engine(subsystems_, std::make_shared<Event>());
    RouteDeps deps{state_, config_, context_, Platform::Linux};
    deps.user_dir = home_.prefs_dir();
    register_routes(router_, deps, nullptr);
  }
  void TearDown() override {
    if (auto sync = subsystems_->sync.get()) sync->stop();
  }
  test::Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return test::call_route(router_, method, target, body);
  }
  void attach_reload(bool no_sync = false) {
    context_->set_sync_reload([this, no_sync] { return _reload_sync(state_, *config_, *subsystems_, no_sync); });
  }

  test::ConfigHome home_;
  std::shared_ptr<ShowState> state_ = std::make_shared<ShowState>();
  std::shared_ptr<BeatforgeConfig> config_ = std::make_shared<BeatforgeConfig>();
  std::shared_ptr<AppContext> context_ = std::make_shared<AppContext>();
  std::shared_ptr<Subsystems> subsystems_ = std::make_shared<Subsystems>();
  Router router_;
};

TEST_F(SyncRoutes, without_the_sync_part_the_status_says_so_and_shows_the_files_settings_and_taps_are_refused) {
  const auto status = call("GET", "/api/sync");
  EXPECT_EQ(status.body["enabled"], false);
  EXPECT_EQ(status.body["source"], "onsets");
  EXPECT_EQ(status.body["settings"]["os2l"]["enabled"], false);
  EXPECT_EQ(status.body["settings"]["os2l"]["port"], 9996);
  const auto tap = call("POST", "/api/sync/tap");
  EXPECT_EQ(tap.status, 409);
  EXPECT_EQ(tap.body["ok"], false);
}

TEST_F(SyncRoutes, bad_changes_are_refused_with_the_reason_and_leave_the_file_alone) {
  const std::string before = home_.file_text();
  const struct {
    const char* body;
    const char* says;
  } cases[] = {
      {R"({"beat_source": "midi"})", "beat_source must be auto, audio, os2l or onsets"},
      {R"({"os2l": {"port": 0}})", "OS2L port must be a whole number from 1 to 65535"},
      {R"({"os2l": {"port": "9996"}})", "OS2L port must be a whole number from 1 to 65535"},
      {R"({"os2l": {"enabled": "yes"}})", "OS2L enabled must be true or false"},
      {R"({"os2l": {"commands": {"1": "blackout"}}})", "OS2L command 1: 'blackout' is not a fader"},
      {R"({"os2l": {"commands": {"one": "strobe_multiplier"}}})", "OS2L command id 'one' is not a whole number"},
      {R"({"os2l": {"host": "0.0.0.0"}})", "Unknown OS2L setting: 'host'"},
      {R"({"os2l": []})", "OS2L must be a map"},
      {R"({"osc": {"port": 70000}})", "OSC port must be a whole number from 1 to 65535"},
      {R"({"osc": {"listen_lan": 1}})", "OSC listen_lan must be true or false"},
      {R"({"osc": {"commands": {}}})", "Unknown OSC setting: 'commands'"},
      {R"({"output_delay_ms": 1001})", "output_delay_ms must be a number of milliseconds from -100 to 1000"},
      {R"({"output_delay_ms": -101})", "output_delay_ms must be a number of milliseconds from -100 to 1000"},
      {R"({"output_delay_ms": "250"})", "output_delay_ms must be a number of milliseconds from -100 to 1000"},
      {R"({"volume": 3})", "Unknown sync setting: 'volume'"},
      {R"([1])", "The body must be a JSON object"},
  };
  for (const auto& c : cases) {
    const auto answer = call("PUT", "/api/sync/config", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(answer.body.value("error", ""), c.says) << c.body;
  }
  EXPECT_EQ(home_.file_text(), before);
}

TEST_F(SyncRoutes, a_change_is_written_keeping_the_file_and_applied_live_on_the_new_port) {
  // Without the reload attached the file changes and a restart is asked for.
  auto answer = call("PUT", "/api/sync/config", R"({"beat_source": "os2l", "os2l": {"listen_lan": false}})");
  EXPECT_EQ(answer.body["restart_required"], true);
  EXPECT_EQ(sync_io::read_sync(home_.config_file()).beat_source, "os2l");
  EXPECT_NE(home_.file_text().find("# the rig's sync"), std::string::npos);

  attach_reload();
  const int first = free_port();
  answer = call("PUT", "/api/sync/config",
                R"({"os2l": {"enabled": true, "port": )" + std::to_string(first) +
                    R"(, "commands": {"3": "strobe_multiplier"}}})");
  ASSERT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(answer.body["live"], true);
  EXPECT_EQ(answer.body["sync"]["os2l"]["listening"], true);
  EXPECT_EQ(answer.body["sync"]["settings"]["os2l"]["commands"], (Json{{"3", "strobe_multiplier"}}));
  EXPECT_EQ(answer.body["sync"]["settings"]["beat_source"], "os2l");
  EXPECT_TRUE(accepts(first));

  const int second = free_port();
  answer = call("PUT", "/api/sync/config", R"({"os2l": {"port": )" + std::to_string(second) + "}}");
  EXPECT_EQ(answer.body["sync"]["os2l"]["port"], second);
  EXPECT_TRUE(accepts(second));
  EXPECT_FALSE(accepts(first));

  EXPECT_EQ(call("POST", "/api/sync/tap").body["ok"], true);
  EXPECT_EQ(call("GET", "/api/sync").body["enabled"], true);

  // A delay edited in the file by hand comes with the next applied change.
  std::ofstream(home_.config_file(), std::ios::app) << "show:\n  output_delay_ms: 120\n";
  answer = call("PUT", "/api/sync/config", R"({"beat_source": "auto"})");
  EXPECT_EQ(answer.body["sync"]["output"]["delay_ms"], 120.0);
  EXPECT_EQ(state_->output_delay_ms.load(), 120.0);
}

TEST_F(SyncRoutes, the_output_delay_alone_is_applied_at_once_without_restarting_the_servers) {
  attach_reload();
  const int port = free_port();
  ASSERT_EQ(call("PUT", "/api/sync/config", R"({"os2l": {"enabled": true, "port": )" + std::to_string(port) + "}}").status,
            200);
  const auto running = subsystems_->sync.get();
  const int deck = test::connect_loopback_tcp(port);
  ASSERT_GE(deck, 0);
  ASSERT_TRUE(test::wait_until([&] { return running->status()["os2l"]["clients"].size() == 1; }));

  const auto answer = call("PUT", "/api/sync/config", R"({"output_delay_ms": 250})");
  ASSERT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(answer.body["live"], true);
  EXPECT_EQ(answer.body["sync"]["output"]["applied_ms"], 250.0);
  EXPECT_EQ(answer.body["sync"]["settings"]["output_delay_ms"], 250.0);
  EXPECT_EQ(state_->output_delay_ms.load(), 250.0);
  EXPECT_EQ(subsystems_->sync.get(), running) << "the servers were restarted";
  EXPECT_EQ(running->status()["os2l"]["clients"].size(), 1U) << "the DJ software was dropped";
  EXPECT_NE(home_.file_text().find("show:\n  output_delay_ms: 250"), std::string::npos) << home_.file_text();
  ::close(deck);
}

TEST_F(SyncRoutes, with_no_sync_on_the_command_line_a_change_waits_for_a_restart) {
  attach_reload(true);
  const auto answer = call("PUT", "/api/sync/config", R"({"beat_source": "onsets"})");
  EXPECT_EQ(answer.body["live"], false);
  EXPECT_EQ(answer.body["restart_required"], true);
  EXPECT_EQ(answer.body["error"], "Sync is off for this run (started with --no-sync)");
  EXPECT_EQ(sync_io::read_sync(home_.config_file()).beat_source, "onsets");
  // The output delay is the show's, sync or not.
  const auto delay = call("PUT", "/api/sync/config", R"({"output_delay_ms": -40})");
  EXPECT_EQ(delay.body["live"], true);
  EXPECT_EQ(state_->output_delay_ms.load(), -40.0);
  EXPECT_EQ(delay.body["sync"]["output"]["applied_ms"], 0.0) << "no clock to serve an advance";
}

}  // namespace
}  // namespace beatforge::web
