// The real capture paths against a user-space PulseAudio with a null sink, started here:
// parec on the sink's monitor and PortAudio through the ALSA pulse device both deliver
// frames while a file plays; with no audio server at all the engine fails cleanly.

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "audio/engine.h"
#include "audio/pipewire.h"
#include "audio/pulse_capture.h"
#include "config/config.h"
#include "core/state.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "runtime/app.h"
#include "support/jack_rig.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "web/api_routes.h"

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
    start_server();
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

  void start_server() {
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
  }

  // The server dies as a crashed one does, with no goodbye to its clients.
  void kill_server() {
    ::kill(server_->pid(), SIGKILL);
    server_->wait_exit(10.0);
    server_.reset();
    if (player_) player_->terminate(2.0);
    player_.reset();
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

// The monitor is read with libpulse by default, and with parec where that is what there is.
TEST_F(PulseNullSink, monitor_capture_through_libpulse_and_through_parec_delivers_frames) {
  ASSERT_EQ(find_monitor_source(), "bf_null.monitor");
  play_track();
  for (const char* method : {"libpulse", "parec"}) {
    SCOPED_TRACE(method);
    std::vector<std::string> lines;
    AudioBackends backends = default_audio_backends();
    if (std::string(method) == "parec") backends.monitor = parec_monitor_backend();
    backends.out = [&](const std::string& l) { lines.push_back(l); };
    AudioEngine engine({}, backends);
    std::atomic<std::size_t> largest_block{0};
    engine.set_block_observer([&](const CapturedBlock& b) {
      // Before the track sounds the monitor may hand nothing over: the engine's silence then.
      if (!b.silence && b.length > largest_block.load()) largest_block.store(b.length);
    });
    ASSERT_TRUE(engine.start()) << engine.last_error().value_or("");
    EXPECT_EQ(engine.get_device_name(), "PipeWire: bf_null.monitor");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("  Using PipeWire/PulseAudio monitor (") + method + ")");
    EXPECT_TRUE(wait_until([&] { return engine.frames_analyzed() >= 30 && engine.last_signal_ts() > 0.0; }, 30.0))
        << "frames: " << engine.frames_analyzed();
    engine.stop();
    EXPECT_FALSE(engine.running());
    // libpulse hands the music over in small fragments; parec in whole hops.
    if (std::string(method) == "libpulse") {
      EXPECT_LE(largest_block.load(), PULSE_FRAGMENT_FRAMES);
    }
  }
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

// The sound server crashes under a playing show and comes back (PipeWire restarts when an
// interface is plugged): the engine says so, the bands fall to silence instead of freezing, and
// the same monitor is read again once the server is back, through libpulse and through parec.
TEST_F(PulseNullSink, a_sound_server_that_restarts_under_the_show_is_followed_back) {
  for (const char* method : {"libpulse", "parec"}) {
    SCOPED_TRACE(method);
    if (!server_) start_server();
    play_track();
    AudioBackends backends = default_audio_backends();
    if (std::string(method) == "parec") backends.monitor = parec_monitor_backend();
    backends.out = [](const std::string&) {};
    AudioEngine engine({}, backends);
    std::mutex mutex;
    std::vector<std::pair<InputChange, std::string>> changes;
    engine.set_on_input_change([&](InputChange change, const std::string& detail) {
      std::lock_guard<std::mutex> lock(mutex);
      changes.emplace_back(change, detail);
    });
    std::atomic<double> level{-1.0};
    engine.set_on_frame([&](const Triple& bands) { level = bands[0] + bands[1] + bands[2]; });
    auto told = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return changes;
    };
    ASSERT_TRUE(engine.start()) << engine.last_error().value_or("");
    ASSERT_TRUE(wait_until([&] { return level.load() > 0.05; }, 30.0)) << "the track is heard";

    kill_server();
    ASSERT_TRUE(wait_until([&] { return !told().empty(); }, 10.0)) << "the loss is noticed";
    EXPECT_EQ(told().front().first, InputChange::lost);
    const auto frames = engine.frames_analyzed();
    EXPECT_TRUE(wait_until([&] { return engine.frames_analyzed() >= frames + 10 && level.load() == 0.0; }, 10.0))
        << "frames go on and fall silent; level " << level.load();

    start_server();
    play_track();
    ASSERT_TRUE(wait_until([&] { return told().size() >= 2; }, 20.0)) << "the server's return is noticed";
    EXPECT_EQ(told()[1], std::make_pair(InputChange::back, std::string("PipeWire: bf_null.monitor")));
    EXPECT_TRUE(wait_until([&] { return level.load() > 0.05; }, 20.0)) << "the track is heard again";
    engine.stop();
    kill_server();
  }
}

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
  EXPECT_NE(out.find("Using PipeWire/PulseAudio monitor (libpulse)"), std::string::npos) << out;
  EXPECT_TRUE(mids_seen()) << out;
  app->terminate(10.0);
  EXPECT_EQ(app->exit_code(), 0);
}

}  // namespace
}  // namespace beatforge

namespace beatforge {
namespace {

// The audio routes driving a real engine: PulseAudio's monitor (a track playing), a private
// JACK server with a metronome client, and ALSA's pulse device, all through PortAudio and parec.
class AudioRoutesOnRealInputs : public PulseNullSink {
 protected:
  // One JACK server and metronome for the suite: the audio library keeps its JACK connection
  // from one refresh to the next.
  static void SetUpTestSuite() {
    jack_dir_ = new test::TempDir();
    std::string error;
    const std::string name = test::start_jack_rig(BEATFORGE_RIGS_DIR, jack_dir_->path(), error);
    if (name.empty()) {
      jack_error_ = "JACK did not start (Debian package jackd2): " + error;
      return;
    }
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    metro_ = ChildProcess::spawn({"jack_metro", "-n", "metro", "-b", "240", "-f", "100", "-A", "0.8"}, error).release();
    if (metro_ == nullptr ||
        !test::wait_until([] { return test::run("jack_lsp").out.find("metro:") != std::string::npos; })) {
      jack_error_ = "the metronome never joined JACK (jack_metro, Debian package jackd2) " + error;
    }
  }

  static void TearDownTestSuite() {
    if (metro_ != nullptr) metro_->terminate(2.0);
    delete metro_;
    metro_ = nullptr;
    test::stop_jack_rig(BEATFORGE_RIGS_DIR, jack_dir_->path());
    delete jack_dir_;
    jack_dir_ = nullptr;
    unsetenv("JACK_DEFAULT_SERVER");
  }

  void SetUp() override {
    PulseNullSink::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(jack_error_.empty()) << jack_error_;
    // The audio library may have been set up before this server existed: the dashboard's recheck.
    portaudio_host()->refresh();

    config_path_ = home_.path() / "config.yaml";
    std::ofstream(config_path_) << "audio:\n  backend: auto\n";
    config_->load_permissive(config_path_);
    config_->set_config_path(config_path_);
    AudioBackends backends = default_audio_backends();
    backends.out = [](const std::string&) {};
    engine_ = std::make_shared<AudioEngine>(AudioEngineConfig{}, backends);
    RouteDeps deps{state_, config_, context_};
    deps.user_dir = home_.path();
    web::register_routes(router_, deps, engine_);
  }

  void TearDown() override {
    if (engine_) engine_->stop();
    PulseNullSink::TearDown();
  }

  Json post(const std::string& path, const std::string& body, int* status = nullptr) {
    web::Request request;
    request.method = "POST";
    request.path = request.target = path;
    request.body = body;
    request.headers.emplace_back("content-type", "application/json");
    const web::Response response = router_.dispatch(request);
    if (status != nullptr) *status = response.status;
    return Json::parse(response.body);
  }

  Json get(const std::string& path) {
    web::Request request;
    request.method = "GET";
    request.path = request.target = path;
    return Json::parse(router_.dispatch(request).body);
  }

  bool frames_flow() {
    const auto before = engine_->frames_analyzed();
    return wait_until([&] { return engine_->frames_analyzed() >= before + 15; }, 20.0);
  }

  using RouteDeps = web::RouteDeps;
  static inline test::TempDir* jack_dir_ = nullptr;
  static inline ChildProcess* metro_ = nullptr;
  static inline std::string jack_error_;
  std::filesystem::path config_path_;
  std::shared_ptr<ShowState> state_ = std::make_shared<ShowState>();
  std::shared_ptr<BeatforgeConfig> config_ = std::make_shared<BeatforgeConfig>();
  std::shared_ptr<AppContext> context_ = std::make_shared<AppContext>();
  std::shared_ptr<AudioEngine> engine_;
  web::Router router_;
};

TEST_F(AudioRoutesOnRealInputs, inputs_switch_live_between_the_monitor_jack_and_back) {
  play_track();
  ASSERT_TRUE(engine_->start()) << engine_->last_error().value_or("");
  ASSERT_EQ(engine_->get_device_name(), "PipeWire: bf_null.monitor");
  ASSERT_TRUE(frames_flow());

  const Json devices = get("/api/audio/devices");
  EXPECT_EQ(devices["pipewire_monitor_available"], true);
  bool metro_listed = false;
  for (const auto& d : devices["devices"]) metro_listed = metro_listed || d["name"] == "metro";
  EXPECT_TRUE(metro_listed) << devices.dump();

  int status = 0;
  Json a = post("/api/audio/backend", R"({"backend": "device:metro"})", &status);
  EXPECT_EQ(status, 200) << a.dump();
  EXPECT_EQ(a["hot_swap"], true);
  EXPECT_EQ(a["device_name"], "metro");
  EXPECT_EQ(state_->audio_device_name.get(), "metro");
  EXPECT_TRUE(frames_flow()) << "frames continue on the JACK input";
  EXPECT_TRUE(wait_until([&] { return engine_->seconds_since_signal().value_or(99) < 1.0; }, 20.0))
      << "the metronome is heard";

  a = post("/api/audio/backend", R"({"backend": "auto"})", &status);
  EXPECT_EQ(status, 200) << a.dump();
  EXPECT_EQ(a["device_name"], "PipeWire: bf_null.monitor");
  EXPECT_TRUE(frames_flow());

  // A selector that opens nothing on this system: saved, reported, the engine stays stopped.
  a = post("/api/audio/backend", R"({"backend": "wasapi-loopback"})", &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(a["status"], "saved");
  EXPECT_EQ(a["error"], "Engine failed to start with new backend: WASAPI loopback requested on non-Windows platform");
  BeatforgeConfig reread;
  reread.load_permissive(config_path_);
  EXPECT_EQ(reread.audio()["backend"], "wasapi-loopback");
  EXPECT_FALSE(engine_->running());
}

TEST_F(AudioRoutesOnRealInputs, calibration_tone_is_heard_on_the_monitor_and_not_on_a_silent_jack_input) {
  // Steady silence keeps the sink running, so only the tone can bring signal.
  std::string error;
  auto silence = ChildProcess::spawn({"pacat", "--device=bf_null", "/dev/zero"}, error);
  ASSERT_TRUE(silence) << error;
  ASSERT_TRUE(engine_->start()) << engine_->last_error().value_or("");
  ASSERT_TRUE(frames_flow());
  ASSERT_FALSE(engine_->seconds_since_signal().has_value()) << "silence has no signal";

  int status = 0;
  Json heard = post("/api/mac-audio/calibrate", "", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(heard["success"], true) << heard.dump();
  EXPECT_EQ(heard["tone_played"], true);

  // JACK's dummy capture ports carry silence, and the tone goes to PulseAudio.
  Json a = post("/api/audio/backend", R"({"backend": "device:system"})", &status);
  ASSERT_EQ(status, 200) << a.dump();
  ASSERT_TRUE(frames_flow());
  Json deaf = post("/api/mac-audio/calibrate", "", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(deaf["success"], false) << deaf.dump();
  EXPECT_EQ(deaf["tone_played"], true);
  silence->terminate(2.0);
}

}  // namespace
}  // namespace beatforge

namespace beatforge {
namespace {

// The audio library ends the process if it is restarted after its JACK server went away; the
// recheck is refused instead. Leaves the process's audio library unable to restart, so it comes
// last in this file (ctest runs each case in a process of its own anyway).
TEST(JackServerGone, device_recheck_is_refused_and_the_program_lives_on) {
  test::TempDir dir;
  std::string error;
  const std::string name = test::start_jack_rig(BEATFORGE_RIGS_DIR, dir.path(), error);
  ASSERT_FALSE(name.empty()) << error;
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  setenv("JACK_NO_START_SERVER", "1", 1);
  try {
    portaudio_host()->refresh();
  } catch (const PortAudioError& e) {
    GTEST_SKIP() << "an earlier case in this process left the audio library on a stopped JACK server: " << e.what();
  }
  bool system_listed = false;
  for (const auto& d : portaudio_host()->devices()) system_listed = system_listed || d.name == "system";
  ASSERT_TRUE(system_listed) << "the audio library did not connect to JACK";

  test::stop_jack_rig(BEATFORGE_RIGS_DIR, dir.path());
  try {
    portaudio_host()->refresh();
    ADD_FAILURE() << "the recheck went ahead";
  } catch (const PortAudioError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("the JACK server the audio library was connected to has stopped", 0), 0u)
        << e.what();
  }
  EXPECT_FALSE(portaudio_host()->devices().empty()) << "the old list is still there";
  unsetenv("JACK_DEFAULT_SERVER");
}

}  // namespace
}  // namespace beatforge
