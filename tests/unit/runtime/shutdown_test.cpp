/*
 * Checks how the program stops: the text of the timing lines, the handling of a step that throws,
 * and the order in which the subsystems go down. Small fakes stand in for the subsystems and
 * append their calls to one shared Recorder, so a single list shows the order across all of them.
 * The printed lines are collected separately and matched by pattern where they contain measured
 * times.
 */
#include "runtime/shutdown.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "core/state.h"
#include "runtime/subsystem_init.h"
#include "telemetry/telemetry.h"

namespace beatforge {
namespace {

// The limit itself belongs to the seconds form: 0.05 prints as 0.050s, while 0.049 prints as
// 49.0ms with the fast mark. Seconds are rounded to three decimals, so 1.23456 becomes 1.235.
TEST(Shutdown, step_timing_format_switches_at_fifty_milliseconds) {
  EXPECT_EQ(format_shutdown_timing("director", 0.05), "  [shutdown] director: 0.050s");
  EXPECT_EQ(format_shutdown_timing("director", 1.23456), "  [shutdown] director: 1.235s");
  EXPECT_EQ(format_shutdown_timing("audio_engine", 0.049), "  [shutdown] audio_engine: 49.0ms (fast)");
  EXPECT_EQ(format_shutdown_timing("audio_engine", 0.0), "  [shutdown] audio_engine: 0.0ms (fast)");
}

TEST(Shutdown, a_raising_step_is_reported_and_the_next_one_runs) {
  std::vector<std::string> lines;
  bool second_ran = false;
  run_shutdown_steps({{"director", [] { throw std::runtime_error("stuck"); }},
                      {"audio_engine", [&] { second_ran = true; }}},
                     [&](const std::string& l) { lines.push_back(l); });
  // The four lines are the error, the timing of the failed step, the timing of the second step and
  // the closing line. A step that throws is therefore still timed.
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0], "  [shutdown] director raised: stuck");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(  \[shutdown\] director: \d+\.\dms \(fast\))")));
  EXPECT_TRUE(second_ran);
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(  Beatforge stopped in \d+\.\d\ds\. See you next show\.)")))
      << lines[3];
}

struct Recorder {
  std::vector<std::string> calls;
};

// Blackout and stop are recorded under separate names, so the test can see that the lights go dark
// before the sender ends.
struct StopSender : DmxSender {
  StopSender(Recorder& r, std::string n) : rec(r), name(std::move(n)) {}
  void send_all() override {}
  void send_blackout_all() override { rec.calls.push_back(name + ".blackout"); }
  void stop() override { rec.calls.push_back(name + ".stop"); }
  Recorder& rec;
  std::string name;
};
struct StopDirector : DirectorControl {
  explicit StopDirector(Recorder& r) : rec(r) {}
  bool is_paused() const override { return false; }
  void pause() override {}
  void resume() override {}
  void update_metrics(const Json&) override {}
  void stop() override { rec.calls.push_back("director.stop"); }
  Recorder& rec;
};
struct StopAudio : AudioInput {
  explicit StopAudio(Recorder& r) : rec(r) {}
  Triple agc_baseline() const override { return {}; }
  double last_signal_ts() const override { return 0; }
  void stop() override { rec.calls.push_back("audio.stop"); }
  Recorder& rec;
};
struct StopDashboard : Stoppable {
  explicit StopDashboard(Recorder& r) : rec(r) {}
  void stop() override { rec.calls.push_back("web.stop"); }
  Recorder& rec;
};
struct StopTelemetry : TelemetrySink {
  explicit StopTelemetry(Recorder& r) : rec(r) {}
  void track(const std::string&, const Json&) override {}
  void track_error(const std::string&, const std::string&, const Json&) override {}
  void shutdown() override { rec.calls.push_back("telemetry.shutdown"); }
  Recorder& rec;
};

// sACN is installed before Art-Net but stops after it: the order comes from the shutdown code, not
// from the order of the set calls.
TEST(Shutdown, present_subsystems_stop_in_fixed_order_and_absent_ones_print_nothing) {
  Recorder rec;
  ShowState state;
  state.show_running.store(true);
  Subsystems subs;
  subs.sacn_sender.set(std::make_shared<StopSender>(rec, "sacn"));
  subs.artnet_sender.set(std::make_shared<StopSender>(rec, "artnet"));
  subs.audio_engine.set(std::make_shared<StopAudio>(rec));
  subs.director.set(std::make_shared<StopDirector>(rec));
  // The telemetry instance is global to the process and refers to the local rec, so it has to be
  // cleared again before this test returns.
  set_telemetry_instance(std::make_shared<StopTelemetry>(rec));

  std::vector<std::string> lines;
  _shutdown_subsystems(state, subs, std::make_shared<StopDashboard>(rec),
                       [&](const std::string& l) { lines.push_back(l); });
  set_telemetry_instance(nullptr);

  EXPECT_FALSE(state.show_running.load());
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"director.stop", "web.stop", "audio.stop", "artnet.blackout",
                                                 "artnet.stop", "sacn.blackout", "sacn.stop", "telemetry.shutdown"}));
  std::vector<std::string> labels;
  // The closing line lacks the [shutdown] prefix and is skipped. A step that threw would add a
  // label such as "director raised" and break the comparison.
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, std::regex(R"(  \[shutdown\] (.+): .*)"))) labels.push_back(m[1]);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"director", "web_dashboard", "audio_engine", "artnet (blackout+stop)",
                                              "sacn (blackout+stop)", "telemetry"}));
}

TEST(Shutdown, nothing_present_prints_only_the_closing_line) {
  ShowState state;
  Subsystems subs;
  std::vector<std::string> lines;
  _shutdown_subsystems(state, subs, nullptr, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 1U);
  // rfind with position 0 can match at the start only, which makes this a prefix test that leaves
  // out the measured time.
  EXPECT_EQ(lines[0].rfind("  Beatforge stopped in ", 0), 0U);
}

}  // namespace
}  // namespace beatforge
