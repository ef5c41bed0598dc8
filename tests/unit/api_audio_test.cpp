/*
 * Sends requests to the audio routes inside the test process and compares the answer with what the
 * engine, the fake audio library, the show state and the saved files hold afterwards. A test first
 * sets up the configuration and, where needed, a running engine; call() then registers the routes
 * on first use and passes the request to the router. The engine lives in the application context,
 * where the test and the routes reach the same object. The platform is handed over at
 * registration, so a test that changes it has to register again on a new router.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "audio/engine.h"
#include "audio_fakes.h"
#include "config/config.h"
#include "config/user_prefs.h"
#include "core/state.h"
#include "platform/clock.h"
#include "runtime/app.h"
#include "support/config_home.h"
#include "support/route_call.h"
#include "web/api_routes.h"

namespace beatforge::web {
namespace {

namespace fs = std::filesystem;

using test::Answer;

// The audio routes over a fake audio library, a real show state, configuration record and
// application context, with HOME in a fresh folder.
class AudioRoutes : public ::testing::Test {
 protected:
  // The two inputs let tests tell selectors apart: "auto" opens the monitor, index 0, and
  // "device:USB" opens the mixer, index 1.
  void SetUp() override {
    host_->list = {test::input(0, "Monitor of Built-in Audio", "ALSA"), test::input(1, "USB Mixer", "ALSA")};
  }

  // An engine on the fake library, started on "auto" (the monitor input), as the boot leaves it.
  std::shared_ptr<AudioEngine> running_engine() {
    AudioBackends backends;
    backends.host = host_;
    backends.platform = Platform::Linux;
    // Swallows the engine's messages so they don't mix with the test output.
    backends.out = [](const std::string&) {};
    auto engine = std::make_shared<AudioEngine>(AudioEngineConfig{}, backends);
    EXPECT_TRUE(engine->start());
    // The context shares ownership, so the engine stays alive even when a test ignores the
    // returned pointer.
    context_->set_audio_engine(engine);
    return engine;
  }

  // Routes are registered on the first call and not in SetUp, which leaves a test time to change
  // the platform or start an engine. registered_ is a plain bool, so the first call must not run
  // on several threads at once.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    if (!registered_) {
      RouteDeps deps{state_, config_, context_, platform_};
      deps.user_dir = home_.prefs_dir();
      // The lambdas read the fixture's members when they are called, so later changes to them are
      // seen.
      deps.audio_host = [this] { return host_; };
      deps.monitor_available = [this] { return monitor_; };
      register_routes(router_, deps, context_->audio_engine());
      registered_ = true;
    }
    return test::call_route(router_, method, path, body);
  }

  // Declared first, so the home folder is in place before the other members are built and outlives
  // them.
  test::ConfigHome home_;
  std::shared_ptr<test::FakeHost> host_ = std::make_shared<test::FakeHost>();
  bool monitor_ = true;
  Platform platform_ = Platform::Linux;
  std::shared_ptr<ShowState> state_ = std::make_shared<ShowState>();
  std::shared_ptr<BeatforgeConfig> config_ = std::make_shared<BeatforgeConfig>();
  std::shared_ptr<AppContext> context_ = std::make_shared<AppContext>();
  Router router_;
  bool registered_ = false;
};

// No engine runs here, so the device name is put into the state by hand. The answer takes the
// selector from the configuration and the current device from that state.
TEST_F(AudioRoutes, devices_answer_the_selector_the_inputs_and_the_platform) {
  home_.use_config(*config_, "audio:\n  backend: \"device:USB\"\n");
  state_->audio_device_name.store("USB Mixer");
  const Answer a = call("GET", "/api/audio/devices");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["backend"], "device:USB");
  EXPECT_EQ(a.body["current_device"], "USB Mixer");
  EXPECT_EQ(a.body["os"], "linux");
  EXPECT_EQ(a.body["pipewire_monitor_available"], true);
  // Asserted because the lines below index the list.
  ASSERT_EQ(a.body["devices"].size(), 2u);
  EXPECT_EQ(a.body["devices"][0]["name"], "Monitor of Built-in Audio");
  EXPECT_EQ(a.body["devices"][0]["recommended"], true);
}

// monitor_ stays true for the three cases, so the false on macOS and Windows comes from the
// platform alone.
TEST_F(AudioRoutes, monitor_is_offered_only_on_linux) {
  struct Case {
    Platform platform;
    const char* os;
    bool monitor;
  } cases[] = {{Platform::Linux, "linux", true}, {Platform::Darwin, "mac", false}, {Platform::Win32, "win", false}};
  for (const Case& c : cases) {
    platform_ = c.platform;
    // A new router and a cleared flag make the next call register the routes again with this
    // case's platform.
    router_ = Router();
    registered_ = false;
    const Answer a = call("GET", "/api/audio/devices");
    EXPECT_EQ(a.body["os"], c.os);
    EXPECT_EQ(a.body["pipewire_monitor_available"], c.monitor) << c.os;
  }
}

TEST_F(AudioRoutes, backend_switch_without_an_engine_saves_for_the_next_start) {
  home_.use_config(*config_, "# my show\naudio:\n  backend: auto  # picked by hand\n");
  // A backend of nothing but spaces counts as missing, and the request is refused before the file
  // is touched.
  const Answer blank = call("POST", "/api/audio/backend", R"({"backend": "   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body["error"], "Missing 'backend' field");
  EXPECT_NE(home_.file_text().find("backend: auto"), std::string::npos) << "nothing written";

  // The spaces around the name are trimmed before it is saved. With no engine to restart, hot_swap
  // is false and there is no device name.
  const Answer a = call("POST", "/api/audio/backend", R"({"backend": " jack "})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"status", "ok"}, {"backend", "jack"}, {"hot_swap", false}, {"device_name", nullptr}}));
  EXPECT_NE(home_.file_text().find("# my show"), std::string::npos) << "the rest of the file is kept";
  // Read into a separate record, so this proves what is on disk; config_ below is the one in
  // memory.
  BeatforgeConfig reread;
  reread.load_permissive(home_.config_file());
  EXPECT_EQ(reread.audio()["backend"], "jack");
  EXPECT_EQ(config_->audio()["backend"], "jack") << "the running record follows";
}

// use_config is not called, so the request is valid but there is no file to save it in.
TEST_F(AudioRoutes, backend_switch_without_a_config_file_writes_nothing) {
  const Answer a = call("POST", "/api/audio/backend", R"({"backend": "jack"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "No config file loaded to write to");
}

TEST_F(AudioRoutes, backend_switch_restarts_the_running_engine_on_the_new_input_keeping_its_gain_control) {
  home_.use_config(*config_, "audio:\n  backend: auto\n");
  auto engine = running_engine();
  // Audio is fed first so that the gain control has something to adapt to; comparing baselines
  // that had never moved would prove little.
  const auto block = std::vector<float>(1470, 0.3f);
  for (int i = 0; i < 10; ++i) host_->last_callback(block.data(), block.size(), 1);
  // The blocks are analysed apart from the callback, so the test waits for ten frames, but for at
  // most ten seconds so that a stalled engine can't hang it.
  const double deadline = mono_now() + 10.0;
  while (engine->frames_analyzed() < 10 && mono_now() < deadline) std::this_thread::yield();
  // Taken before the switch, to be compared with the baseline after the restart.
  const Triple agc = engine->agc_baseline();

  const Answer a = call("POST", "/api/audio/backend", R"({"backend": "device:USB"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"status", "ok"}, {"backend", "device:USB"}, {"hot_swap", true}, {"device_name", "USB Mixer"}}));
  // The last input opened is index 1, the USB Mixer in the fixture's list.
  EXPECT_EQ(host_->opened.back(), std::optional<int>(1));
  EXPECT_EQ(state_->audio_device_name.get(), "USB Mixer");
  EXPECT_TRUE(engine->running());
  // An engine that began afresh on the new input would lose the level it had settled on.
  EXPECT_EQ(engine->agc_baseline(), agc);
}

TEST_F(AudioRoutes, backend_that_opens_nothing_is_saved_and_the_failure_reported) {
  home_.use_config(*config_, "audio:\n  backend: auto\n");
  auto engine = running_engine();
  // Set after the engine has started, so the first opening succeeds and the one made by the switch
  // fails.
  host_->open_error = "Device unavailable";
  const Answer a = call("POST", "/api/audio/backend", R"({"backend": "device:USB"})");
  EXPECT_EQ(a.status, 500);
  // The answer is an error, yet the choice is kept: the configuration holds the new backend while
  // the engine stays stopped and does not return to the old input.
  EXPECT_EQ(a.body["status"], "saved");
  EXPECT_EQ(a.body["hot_swap"], false);
  EXPECT_NE(a.body["error"].get<std::string>().find("Engine failed to start with new backend: "), std::string::npos);
  EXPECT_EQ(config_->audio()["backend"], "device:USB");
  EXPECT_FALSE(engine->running());
  // Asks for just the newest entry, which must be the report of this failure.
  const auto log = state_->recent_log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.back().message.rfind("Audio backend swap failed: Engine failed to start with new backend", 0), 0u);
}

// The three routes that stop or use the engine, fired together, take turns: each answers and
// the engine ends up running on the switched-to input.
TEST_F(AudioRoutes, switch_refresh_and_calibration_fired_together_each_answer) {
  home_.use_config(*config_, "audio:\n  backend: auto\n");
  auto engine = running_engine();
  call("GET", "/api/state");  // registers the routes before the threads race
  for (int round = 0; round < 5; ++round) {
    // Even rounds go to the mixer and odd ones back to "auto". The engine starts on "auto", so
    // each round asks for a real change of input.
    const std::string target = round % 2 == 0 ? "device:USB" : "auto";
    // Each thread writes its own answer, and they are read only after the joins, so the answers
    // need no lock.
    Answer switched, refreshed, calibrated;
    std::thread a([&] { switched = call("POST", "/api/audio/backend", R"({"backend": ")" + target + R"("})"); });
    std::thread b([&] { refreshed = call("POST", "/api/mac-audio/refresh-devices"); });
    std::thread c([&] { calibrated = call("POST", "/api/mac-audio/calibrate"); });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(switched.status, 200) << switched.body.dump();
    EXPECT_EQ(refreshed.status, 200) << refreshed.body.dump();
    EXPECT_EQ(calibrated.status, 200) << calibrated.body.dump();
    EXPECT_TRUE(engine->running());
    // Whatever order the three ran in, the refresh and the calibration must not bring back the
    // input from before the switch.
    EXPECT_EQ(engine->backend(), target);
  }
}

// The routes are registered by the first request, before an engine exists, and the second request
// still finds the one started in between. The engine must therefore be looked up per request.
TEST_F(AudioRoutes, calibration_needs_an_engine_and_plays_the_tone_on_it) {
  const Answer none = call("POST", "/api/mac-audio/calibrate");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, (Json{{"success", false}, {"error", "No audio engine running"}}));
  running_engine();
  const Answer a = call("POST", "/api/mac-audio/calibrate");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["tone_played"], true);
  // Playing the tone and hearing it are reported apart: the tone was played once, but success
  // needs input.
  EXPECT_EQ(a.body["success"], false) << "nothing feeds the fake input";
  EXPECT_EQ(host_->played, 1);
}

// Hours are held between 0 and 720. A missing field means 24, while an explicit null is refused.
// Numeric text such as "2.5" is accepted, but "nan" is refused even though it can be parsed as a
// floating-point value.
TEST_F(AudioRoutes, snooze_clamps_hours_and_refuses_what_is_not_a_number) {
  struct Case {
    std::string body;
    int status;
    double hours;  // answered, when 200
  } cases[] = {
      {R"({})", 200, 24.0},           {R"({"hours": 1000})", 200, 720.0}, {R"({"hours": -5})", 200, 0.0},
      {R"({"hours": "2.5"})", 200, 2.5}, {R"({"hours": "x"})", 400, 0},      {R"({"hours": "nan"})", 400, 0},
      {R"({"hours": null})", 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The route reads the clock itself, so the exact end is unknown; it must lie between the times
    // taken before and after the call, each plus the hours. For 2.5 hours that adds 9000 seconds.
    const double before = wall_now();
    const Answer a = call("POST", "/api/mac-audio/snooze", c.body);
    ASSERT_EQ(a.status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(a.body["hours"], c.hours);
    // Read back from the preferences folder, so the answer is checked against what was stored. The
    // fallback of -1 would fail the checks below.
    const double until = get_pref_number("mac_audio_snooze_until", -1, home_.prefs_dir());
    EXPECT_EQ(a.body["snooze_until"], until);
    EXPECT_GE(until, before + c.hours * 3600.0);
    EXPECT_LE(until, wall_now() + c.hours * 3600.0);
  }
}

// The text "false" must count as false, although it is a non-empty string. Both kinds of snooze
// make snoozed true; dismiss_forever tells them apart, and unsnooze ends either one.
TEST_F(AudioRoutes, snoozed_for_ever_until_unsnoozed_and_yes_no_text_read_as_meant) {
  EXPECT_EQ(call("GET", "/api/mac-audio/health").body["snoozed"], false);
  call("POST", "/api/mac-audio/snooze", R"({"forever": "false"})");  // a 24-hour snooze, not for ever
  Json health = call("GET", "/api/mac-audio/health").body;
  EXPECT_EQ(health["dismiss_forever"], false);
  EXPECT_EQ(health["snoozed"], true);
  call("POST", "/api/mac-audio/unsnooze");
  EXPECT_EQ(call("GET", "/api/mac-audio/health").body["snoozed"], false);

  EXPECT_EQ(call("POST", "/api/mac-audio/snooze", R"({"forever": true})").body,
            (Json{{"status", "ok"}, {"forever", true}}));
  health = call("GET", "/api/mac-audio/health").body;
  EXPECT_EQ(health["snoozed"], true);
  EXPECT_EQ(health["dismiss_forever"], true);
  EXPECT_EQ(health["is_macos"], false);
  EXPECT_EQ(call("POST", "/api/mac-audio/unsnooze").body, (Json{{"status", "ok"}}));
  EXPECT_EQ(call("GET", "/api/mac-audio/health").body["snoozed"], false);
}

// A body without the field means dismissed, so an empty object is enough to close the wizard. Text
// is turned into a real boolean before it is stored, which the last read confirms.
TEST_F(AudioRoutes, wizard_dismissal_is_stored_as_a_truth_value) {
  EXPECT_EQ(call("GET", "/api/audio/wizard-dismissed").body, (Json{{"dismissed", false}}));
  EXPECT_EQ(call("POST", "/api/audio/wizard-dismissed", "{}").body, (Json{{"ok", true}, {"dismissed", true}}));
  EXPECT_EQ(call("GET", "/api/audio/wizard-dismissed").body["dismissed"], true);
  EXPECT_EQ(call("POST", "/api/audio/wizard-dismissed", R"({"dismissed": "false"})").body["dismissed"], false);
  EXPECT_EQ(call("GET", "/api/audio/wizard-dismissed").body["dismissed"], false);
}

TEST_F(AudioRoutes, refresh_restarts_a_running_engine_and_reports_a_failing_library) {
  auto engine = running_engine();
  const Answer a = call("POST", "/api/mac-audio/refresh-devices");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["refreshed"], true);
  EXPECT_EQ(host_->refreshed, 1);
  EXPECT_TRUE(engine->running());
  // Nothing set the name in the state beforehand, so it comes from the restart, which opened the
  // monitor again.
  EXPECT_EQ(state_->audio_device_name.get(), "Monitor of Built-in Audio");

  // From here the fake library fails on refresh, while the engine is still running from the first
  // part.
  host_->refresh_error = "Host error";
  const Answer failed = call("POST", "/api/mac-audio/refresh-devices");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, (Json{{"status", "error"}, {"error", "PortAudio refresh failed: Host error"}}));
  EXPECT_TRUE(engine->running()) << "the engine that ran before runs again";
}

}  // namespace
}  // namespace beatforge::web
