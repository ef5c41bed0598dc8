/*
 * Checks the small helpers around the app's start: the dashboard address, autoplay, the permission
 * gate, the output pause and a few parsed values. Most tests pass literal inputs to one function.
 * The two permission tests build a callback over a shared Subsystems and a marker folder, run it
 * once, then look at the gate and the reply. The telemetry instance is process-wide, so the test
 * that installs a recorder also takes it out.
 */
#include "runtime/app.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/bootstrap.h"
#include "core/constants.h"
#include "core/state.h"
#include "runtime/subsystem_init.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"

namespace beatforge {
namespace {

TEST(App, dashboard_url_uses_localhost_for_loopback_and_wildcard_hosts) {
  EXPECT_EQ(dashboard_url("127.0.0.1", 17873), "http://localhost:17873");
  EXPECT_EQ(dashboard_url("0.0.0.0", 17874), "http://localhost:17874");
  EXPECT_EQ(dashboard_url("", 5000), "http://localhost:5000");
  EXPECT_EQ(dashboard_url("10.1.2.3", 5000), "http://10.1.2.3:5000");
}

TEST(App, autoplay_off_stops_the_engine_with_a_log_line) {
  ShowState on;
  apply_autoplay(on, true);
  EXPECT_TRUE(on.engine_playing());
  EXPECT_TRUE(on.recent_log(10).empty());

  ShowState off;
  apply_autoplay(off, false);
  EXPECT_FALSE(off.engine_playing());
  // ASSERT rather than EXPECT, because the next line indexes the first entry and an empty log
  // would be read out of bounds.
  ASSERT_EQ(off.recent_log(10).size(), 1U);
  EXPECT_EQ(off.recent_log(1)[0].message, "Autoplay off \u2014 engine stopped. Click Play to start.");
}

TEST(App, permission_gate_waits_only_on_a_first_macos_run_with_dashboard_and_no_smoke) {
  struct Case {
    Platform platform;
    bool smoke, dashboard, first_run, waits;
  };
  // The first row is the one that waits. Each later row changes a single input of it (smoke,
  // dashboard, first run, then the platform twice), so a failing row names the condition that
  // broke.
  const std::vector<Case> cases = {
      {Platform::Darwin, false, true, true, true},  {Platform::Darwin, true, true, true, false},
      {Platform::Darwin, false, false, true, false}, {Platform::Darwin, false, true, false, false},
      {Platform::Linux, false, true, true, false},  {Platform::Win32, false, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission_gate_waits(c.platform, c.smoke, c.dashboard, c.first_run), c.waits)
        << platform_name(c.platform) << c.smoke << c.dashboard << c.first_run;
  }
}

// Keeps tracked events in call order and drops errors.
struct RecordingTelemetry : TelemetrySink {
  void track(const std::string& e, const Json& p) override { events.push_back({e, p}); }
  void track_error(const std::string&, const std::string&, const Json&) override {}
  void shutdown() override {}
  std::vector<std::pair<std::string, Json>> events;
};

TEST(App, permission_continue_writes_marker_opens_gate_and_reports) {
  test::TempDir home;
  const auto dir = home.path() / ".beatforge";
  auto subs = std::make_shared<Subsystems>();
  auto telemetry = std::make_shared<RecordingTelemetry>();
  set_telemetry_instance(telemetry);

  EXPECT_TRUE(is_first_run(dir));
  auto result = make_permission_continue_callback(subs, dir)();
  // Removed before the assertions, so an ASSERT that returns early can't leave the recorder
  // installed for later tests.
  set_telemetry_instance(nullptr);

  EXPECT_EQ(result, (Json{{"ok", true}}));
  EXPECT_TRUE(subs->permission_gate.is_set());
  EXPECT_FALSE(is_first_run(dir));
  ASSERT_EQ(telemetry->events.size(), 1U);
  EXPECT_EQ(telemetry->events[0].first, "permissions.acknowledged");
  EXPECT_EQ(telemetry->events[0].second, (Json{{"platform", "darwin"}}));
}

TEST(App, permission_continue_opens_gate_even_when_marker_cannot_be_written) {
  test::TempDir home;
  const auto blocker = home.path() / "file";
  { std::ofstream(blocker) << "x"; }
  auto subs = std::make_shared<Subsystems>();
  // The marker folder would sit below a regular file, so it can't be created. The reply must still
  // be ok and the gate open, or startup would stay waiting.
  auto result = make_permission_continue_callback(subs, blocker / "sub")();
  EXPECT_EQ(result["ok"], true);
  EXPECT_TRUE(subs->permission_gate.is_set());
}

TEST(App, output_pause_latch_never_returns_once_lifted) {
  Subsystems subs;
  EXPECT_FALSE(subs.output_paused());
  subs.pause_output("Config validation errors at startup");
  EXPECT_TRUE(subs.output_paused());
  EXPECT_EQ(subs.output_paused_reason(), "Config validation errors at startup");
  subs.unpause_output();
  EXPECT_FALSE(subs.output_paused());
  EXPECT_EQ(subs.output_paused_reason(), "");
  // A second pause after the lift has no effect: the latch works once per Subsystems.
  subs.pause_output("node lost");
  EXPECT_FALSE(subs.output_paused());
}

TEST(App, early_access_values) {
  for (const char* on : {"1", "true", "TRUE", "Yes"}) EXPECT_TRUE(parse_early_access(on)) << on;
  for (const char* off : {"0", "false", "no", "", "enabled"}) EXPECT_FALSE(parse_early_access(off)) << off;
  // A null pointer, as getenv returns for an unset variable, counts as off.
  EXPECT_FALSE(parse_early_access(nullptr));
}

TEST(App, version_comes_from_the_build) { EXPECT_EQ(app_version(), "0.1.0"); }

}  // namespace
}  // namespace beatforge
