// The real beatforge binary: command line, smoke mode and stopping on signals.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "support/child_process.h"

namespace beatforge {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;

// Anchored at the end of the output: the line must be the last thing printed, newline included.
const std::regex STOPPED_LINE(R"((^|\n)  Beatforge stopped in \d+\.\d\ds\. See you next show\.\n$)");

struct Instance {
  TempDir home;
  // Declared after home, so it is destroyed first, while the directory the program runs in still
  // exists.
  std::unique_ptr<ChildProcess> process;
  explicit Instance(std::vector<std::string> args, std::optional<std::filesystem::path> home_dir = std::nullopt) {
    // DMX stays off: outside a network namespace a test never polls the LAN.
    args.insert(args.begin(), {BEATFORGE_BIN, "--no-dmx"});
    // Both variables point to the same test directory, which keeps the user's own configuration
    // and runtime sockets out of the run. A home_dir passed in belongs to the caller and must
    // outlive the instance.
    const std::string h = home_dir ? home_dir->string() : home.path().string();
    process = std::make_unique<ChildProcess>(
        args, std::map<std::string, std::string>{{"HOME", h}, {"XDG_RUNTIME_DIR", h}});
  }
  ChildProcess& operator*() { return *process; }
  ChildProcess* operator->() { return process.get(); }
};

TEST(AppProcess, help_shows_description_and_every_option) {
  Instance app({"--help"});
  // A process still running at the time limit gives an empty status, which is not equal to 0, so a
  // hang fails here as well.
  ASSERT_EQ(app->wait(20s), 0);
  const std::string out = app->out();
  EXPECT_NE(out.find("Beatforge \u2014 AI-powered reactive lighting for DJs and DMX"), std::string::npos);
  for (const char* option : {"--config", "-c", "--reset-config", "--reset-app-state", "--no-terminal", "--no-web",
                             "--no-window", "--no-govee", "--no-director", "--no-dmx", "--no-midi", "--smoke"}) {
    EXPECT_NE(out.find(option), std::string::npos) << option;
  }
  EXPECT_NE(out.find("Disable DMX output"), std::string::npos);
}

TEST(AppProcess, unknown_option_prints_usage_on_stderr_and_exits_2) {
  Instance app({"--strobe-everything"});
  ASSERT_EQ(app->wait(20s), 2);
  EXPECT_NE(app->err().find("beatforge"), std::string::npos);
  EXPECT_NE(app->err().find("--strobe-everything"), std::string::npos);
  // An empty stdout shows that the message went to stderr alone.
  EXPECT_EQ(app->out(), "");
}

TEST(AppProcess, smoke_runs_quietly_and_exits_0_after_thirty_seconds) {
  Instance app({"--smoke"});
  // The limit is there to catch a hang; the length of the run itself is not measured.
  const auto status = app->wait(90s);
  ASSERT_TRUE(status.has_value()) << "still running after 90 s";
  EXPECT_EQ(*status, 0) << app->err();
  const std::string out = app->out();
  EXPECT_TRUE(std::regex_search(out, STOPPED_LINE)) << out;
  EXPECT_EQ(out.find("uptime="), std::string::npos) << "smoke implies --no-terminal";
  EXPECT_EQ(out.find("Dashboard:"), std::string::npos);
}

TEST(AppProcess, sigterm_during_start_runs_the_shutdown_and_exits_0) {
  // A fresh HOME: the configuration is bootstrapped first, long before the engine boots, so
  // a signal sent on the bootstrap's line lands in the middle of start-up.
  Instance app({"--no-web"});
  ASSERT_TRUE(app->wait_for_output(
      [](const std::string& out) { return out.find("  Initializing config at ") != std::string::npos; }, 20s))
      << app->out();
  app->signal(SIGTERM);
  ASSERT_EQ(app->wait(20s), 0) << app->err();
  // Together with exit code 0 this line shows that the program handled the signal; a process
  // killed by it would never print its farewell.
  EXPECT_TRUE(std::regex_search(app->out(), STOPPED_LINE)) << app->out();
}

TEST(AppProcess, headless_run_prints_status_line_and_stops_on_either_signal) {
  for (int sig : {SIGINT, SIGTERM}) {
    // Each signal gets a new process with its own empty home, so the second round is a first start
    // too.
    Instance app({"--no-web", "--no-window"});
    ASSERT_TRUE(app->wait_for_output(
        [](const std::string& out) {
          return std::regex_search(out, std::regex(R"(\[\d\d:\d\d:\d\d\] uptime=0:00 mood=)" "\u2014" R"( bass=0\.00 mids=0\.00 highs=0\.00\n)"));
        },
        20s))
        << app->out();
    EXPECT_EQ(app->out().find("Dashboard:"), std::string::npos) << "no dashboard address without a dashboard";
    app->signal(sig);
    ASSERT_EQ(app->wait(20s), 0) << "signal " << sig << ": " << app->err();
    EXPECT_TRUE(std::regex_search(app->out(), STOPPED_LINE)) << app->out();
  }
}

TEST(AppProcess, no_terminal_prints_no_status_line) {
  // An existing configuration: the first-start bootstrap lines are not what this checks.
  TempDir home;
  std::filesystem::create_directories(home.path() / ".beatforge");
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the program starts and reads it.
  std::ofstream(home.path() / ".beatforge" / "config.yaml") << "config_version: 4\n";
  Instance app({"--no-web", "--no-terminal"}, home.path());
  // The engine has booted once its audio start has answered (here: no audio server).
  ASSERT_TRUE(app->wait_for_output(
      [](const std::string& out) { return out.find("[AudioEngine] ") != std::string::npos; }, 20s))
      << app->out();
  // Stopping only after the engine has booted gives the missing status line below its meaning; a
  // program stopped earlier might not have reached the point of printing one.
  app->signal(SIGTERM);
  ASSERT_EQ(app->wait(20s), 0);
  // Subsystems may report on the console (no audio device here); the status line never shows.
  EXPECT_EQ(app->out().find("uptime="), std::string::npos) << app->out();
  // --no-terminal silences the status line but not the farewell.
  EXPECT_TRUE(std::regex_search(app->out(), STOPPED_LINE)) << app->out();
}

TEST(AppProcess, a_first_start_without_sound_prints_one_plain_hint_and_no_library_noise) {
  TempDir home;
  // No sound server reachable: neither PulseAudio nor a JACK server may answer.
  ChildProcess app({BEATFORGE_BIN, "--no-dmx", "--no-web", "--no-window"},
                   {{"HOME", home.path().string()},
                    {"XDG_RUNTIME_DIR", home.path().string()},
                    {"PULSE_SERVER", "unix:/nonexistent/bf-no-server"},
                    {"JACK_NO_START_SERVER", "1"}});
  ASSERT_TRUE(app.wait_for_output(
      [](const std::string& out) { return out.find("uptime=") != std::string::npos; }, 30s))
      << app.out() << app.err();
  app.signal(SIGTERM);
  ASSERT_EQ(app.wait(20s), 0) << app.err();
  // Read after the exit, so the checks below also cover what was printed during shutdown.
  const std::string out = app.out();
  ASSERT_NE(out.find("[AudioEngine] Failed to open audio stream"), std::string::npos) << out;
  const std::string hint = "[AudioEngine] No audio input: start PulseAudio or PipeWire";
  const auto first = out.find(hint);
  // Must stop the test on failure: npos + 1 wraps to 0, and the next search would start again from
  // the beginning.
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(hint, first + 1), std::string::npos) << "the hint appears once";
  // The search is case-sensitive, hence three spellings of one name. Both streams are searched in
  // full, so the program's own messages, the hint among them, may not contain these words either.
  for (const std::string& noise : {"ALSA lib", "jack", "JACK", "Jack"}) {
    EXPECT_EQ(app.err().find(noise), std::string::npos) << noise << " in stderr:\n" << app.err();
    EXPECT_EQ(out.find(noise), std::string::npos) << noise << " in stdout:\n" << out;
  }
}

}  // namespace
}  // namespace beatforge
