// The real capture paths against a user-space PulseAudio with a null sink, started here:
// parec on the sink's monitor and PortAudio through the ALSA pulse device both deliver
// frames while a file plays; with no audio server at all the engine fails cleanly.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <regex>
#include <thread>

#include "audio/engine.h"
#include "audio/pipewire.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

void require(const char* program, const char* package) {
  if (!find_executable(program)) FAIL() << program << " is missing: install the Debian package '" << package << "'";
}

bool wait_until(const std::function<bool()>& condition, double seconds) {
  const double deadline = mono_now() + seconds;
  while (mono_now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class PulseNullSink : public ::testing::Test {
 protected:
  void SetUp() override {
    require("pulseaudio", "pulseaudio");
    require("pactl", "pulseaudio-utils");
    require("parec", "pulseaudio-utils");
    require("sox", "sox");
    // Everything of this server lives in our own runtime directory and HOME.
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("PULSE_SERVER");
    std::string error;
    server_ = ChildProcess::spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                   "--load=module-native-protocol-unix",
                                   "--load=module-null-sink sink_name=bf_null "
                                   "sink_properties=device.description=BF_Null",
                                   "--load=module-always-sink"},
                                  error);
    ASSERT_TRUE(server_) << "pulseaudio did not start: " << error;
    ASSERT_TRUE(wait_until([] { return run_process({"pactl", "info"}, 5.0).ok(); }, 20.0))
        << "pulseaudio never answered";
    track_ = home_.path() / "track.wav";
    ASSERT_TRUE(run_process({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", track_.string(), "synth", "30",
                             "sine", "990.5", "vol", "0.5"},
                            60.0)
                    .ok());
  }

  void TearDown() override {
    if (player_) player_->terminate(2.0);
    if (server_) server_->terminate(5.0);
  }

  void play_track() {
    std::string error;
    player_ = ChildProcess::spawn({"paplay", "--device=bf_null", track_.string()}, error);
    ASSERT_TRUE(player_) << error;
  }

  test::TempDir runtime_;
  test::TempDir home_;
  std::filesystem::path track_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> player_;
};

TEST_F(PulseNullSink, parec_monitor_capture_delivers_frames) {
  ASSERT_EQ(find_monitor_source(), "bf_null.monitor");
  play_track();
  std::vector<std::string> lines;
  AudioBackends backends = default_audio_backends();
  backends.out = [&](const std::string& l) { lines.push_back(l); };
  AudioEngine engine({}, backends);
  ASSERT_TRUE(engine.start()) << engine.last_error().value_or("");
  EXPECT_EQ(engine.get_device_name(), "PipeWire: bf_null.monitor");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "  Using PipeWire/PulseAudio monitor (parec)");
  EXPECT_TRUE(wait_until([&] { return engine.frames_analyzed() >= 30 && engine.last_signal_ts() > 0.0; }, 30.0))
      << "frames: " << engine.frames_analyzed();
  engine.stop();
  EXPECT_FALSE(engine.running());
}

TEST_F(PulseNullSink, portaudio_stream_through_alsa_pulse_delivers_frames) {
  play_track();
  AudioEngineConfig config;
  config.backend = "device:pulse";  // the ALSA plug-in device: not the monitor path
  AudioBackends backends = default_audio_backends();
  backends.out = [](const std::string&) {};
  AudioEngine engine(config, backends);
  ASSERT_TRUE(engine.start()) << engine.last_error().value_or("");
  EXPECT_EQ(engine.get_device_name(), "pulse");
  EXPECT_TRUE(wait_until([&] { return engine.frames_analyzed() >= 30 && engine.last_signal_ts() > 0.0; }, 30.0))
      << "frames: " << engine.frames_analyzed();
  engine.stop();
}

TEST(NoAudioServer, engine_fails_with_last_error_and_nothing_crashes) {
  test::TempDir runtime;
  test::TempDir home;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  setenv("PULSE_SERVER", "unix:/nonexistent/bf-no-server", 1);
  setenv("JACK_NO_START_SERVER", "1", 1);
  std::vector<std::string> lines;
  AudioBackends backends = default_audio_backends();
  backends.out = [&](const std::string& l) { lines.push_back(l); };
  AudioEngine engine({}, backends);
  EXPECT_FALSE(engine.start());
  EXPECT_FALSE(engine.running());
  ASSERT_TRUE(engine.last_error().has_value());
  EXPECT_EQ(engine.last_error()->rfind("Failed to open audio stream (device=default, backend=auto): ", 0), 0U)
      << *engine.last_error();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[lines.size() - 2], "[AudioEngine] " + *engine.last_error());
  EXPECT_EQ(lines.back().rfind("[AudioEngine] No audio input: start PulseAudio or PipeWire", 0), 0U) << lines.back();
  EXPECT_EQ(engine.last_signal_ts(), 0.0);
  engine.stop();
}

}  // namespace
}  // namespace beatforge

namespace beatforge {
namespace {

// The real program on the monitor of the sink a track plays into: the headless status line
// shows the music's bands.
TEST_F(PulseNullSink, headless_show_follows_the_music_on_the_monitor) {
  play_track();
  std::string error;
  auto app = ChildProcess::spawn({BEATFORGE_BIN, "--no-window", "--no-web", "--no-dmx"}, error);
  ASSERT_TRUE(app) << error;
  std::string out;
  const double deadline = mono_now() + 40.0;
  // A whole status line whose mids value is above zero.
  auto mids_seen = [&] {
    static const std::regex line(R"(uptime=\S+ mood=.* bass=\d+\.\d\d mids=(\d+\.\d\d) highs=\d+\.\d\d\n)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
      if (std::stod((*it)[1].str()) > 0.0) return true;
    }
    return false;
  };
  char c = 0;
  while (!mids_seen() && mono_now() < deadline &&
         app->read_full(&c, 1, [&] { return mono_now() < deadline; }) == 1) {
    out.push_back(c);
  }
  EXPECT_NE(out.find("Using PipeWire/PulseAudio monitor (parec)"), std::string::npos) << out;
  EXPECT_TRUE(mids_seen()) << out;
  app->terminate(10.0);
  EXPECT_EQ(app->exit_code(), 0);
}

}  // namespace
}  // namespace beatforge
