// MIDI against a real JACK server (dummy driver) and a fake pad on it: the real binary obeys
// the pad, learns from the dashboard's routes and lights band pads; a stalled server never
// holds up the show or its stop. The director toggle runs through the real RtMidi path too.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/state.h"
#include "midi/listener.h"
#include "midi/midi_system.h"
#include "runtime/subsystem_init.h"
#include "runtime/tick_loop.h"
#include "support/child_process.h"
#include "support/jack_rig.h"
#include "support/shell.h"
#include "support/show_process.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::run;
using test::wait_until;

// The fake controller: commands on its stdin, what it says in a log file.
class FakePad {
 public:
  FakePad(const std::string& server, const fs::path& log) : log_(log) {
    ::signal(SIGPIPE, SIG_IGN);  // a pad that died fails the test instead of killing it
    const std::string command = "JACK_DEFAULT_SERVER=" + server + " JACK_NO_START_SERVER=1 exec " +
                                BEATFORGE_FAKE_PAD + " pad " + log.string() + " 2>>" + log.string();
    pipe_ = ::popen(command.c_str(), "w");
  }
  ~FakePad() {
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  bool ready() const { return wait_until([&] { return said().find("ready\n") != std::string::npos; }); }
  std::string said() const { return test::read_file(log_); }
  // Sends a line and waits for its acknowledgement.
  bool send(const std::string& line) {
    const auto before = count("sent\n");
    std::fprintf(pipe_, "%s\n", line.c_str());
    std::fflush(pipe_);
    return wait_until([&] { return count("sent\n") > before; });
  }
  std::size_t count(const std::string& needle) const {
    const std::string text = said();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  fs::path log_;
  FILE* pipe_ = nullptr;
};

class MidiOnJack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = test::start_jack_rig(BEATFORGE_RIGS_DIR, rig_.path(), error);
    ASSERT_FALSE(server_.empty()) << error;
    ::setenv("JACK_DEFAULT_SERVER", server_.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    // Music from a file: the show never captures through the audio library (which would also
    // find this JACK server).
    kick_ = (home_.path() / "kick.wav").string();
    const test::CommandResult sox = run("sox -n -r 44100 -c 1 -b 16 " + kick_ + " synth 0.1 sine 60 vol 0.9 pad 0 0.4 repeat 11");
    ASSERT_EQ(sox.status, 0) << "sox is missing or failed (Debian package 'sox'): " << sox.out;
  }
  void TearDown() override {
    if (app_ && app_->running()) {
      app_->signal(SIGKILL);
      app_->wait(5s);
    }
    pad_.reset();
    test::stop_jack_rig(BEATFORGE_RIGS_DIR, rig_.path());
  }

  void start_pad() {
    pad_ = std::make_unique<FakePad>(server_, rig_.path() / "pad.log");
    ASSERT_TRUE(pad_->ready()) << pad_->said();
  }

  // The program headless with MIDI on; DMX off (this test runs outside a network namespace).
  void start_app(const std::string& midi_yaml = "") {
    fs::create_directories(home_.path() / ".beatforge");
    std::ofstream(home_.path() / ".beatforge" / "config.yaml")
        << "config_version: 4\nmidi:\n  enabled: true\n  input_port: auto\n  output_port: auto\n" << midi_yaml;
    fs::remove(home_.path() / ".beatforge" / "server.port");
    app_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{BEATFORGE_BIN, "--no-window", "--no-terminal", "--no-dmx", "--no-director",
                                 "--no-govee", "--audio-file", kick_},
        std::map<std::string, std::string>{{"HOME", home_.path().string()},
                                           {"XDG_RUNTIME_DIR", home_.path().string()},
                                           {"JACK_DEFAULT_SERVER", server_},
                                           {"JACK_NO_START_SERVER", "1"}});
    ASSERT_TRUE(wait_until([&] { return port() > 0; })) << app_->out() << app_->err();
    ASSERT_TRUE(wait_until([&] { return logged("Beatforge started! Have a great show."); })) << app_->out();
  }

  int port() const {
    const std::string text = test::read_file(home_.path() / ".beatforge" / "server.port");
    return text.empty() ? 0 : std::stoi(text);
  }
  Json api(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::string command = "curl -s -m 5 -X " + method + " 'http://127.0.0.1:" + std::to_string(port()) + path + "'";
    if (!body.empty()) command += " -H 'Content-Type: application/json' --data '" + body + "'";
    const test::CommandResult r = run(command);
    return Json::parse(r.out, nullptr, false);
  }
  std::vector<std::string> log() const { return test::log_messages(api("GET", "/api/log?limit=500")); }
  bool logged(const std::string& line) const {
    const auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // JACK makes a new connection at its next cycle: messages sent before then are lost. Touches
  // an unmapped knob until the program has seen one.
  void wait_until_connected() {
    ASSERT_TRUE(wait_until([&] {
      pad_->send("cc 100 1");
      return wait_until([&] {
        const Json status = api("GET", "/api/midi/status");
        return status.is_object() && status.contains("recent_messages") && !status["recent_messages"].empty();
      }, 500ms);
    })) << "the program never heard the pad";
  }

  bool stop_app() {
    app_->signal(SIGTERM);
    return app_->wait(20s) == std::optional<int>(0);
  }

  test::TempDir rig_;
  test::TempDir home_;
  std::string server_;
  std::string kick_;
  std::unique_ptr<FakePad> pad_;
  std::unique_ptr<test::ChildProcess> app_;
};

TEST_F(MidiOnJack, pads_drive_the_show_and_a_fader_sets_its_director_value) {
  start_pad();
  start_app();
  ASSERT_TRUE(logged("MIDI connected: pad:out")) << app_->out();
  EXPECT_TRUE(logged("MIDI: listener started"));
  wait_until_connected();

  struct Step {
    std::string line;
    std::string expect_log;
  } steps[] = {
      {"note 36 100", "\u2B1B BLACKOUT"},
      {"note 36 100", "\u2B1B Blackout released (Blackout)"},
      {"note 37 90", "\u26A1 MANUAL FLASH"},
      {"note 39 90", "\u25A0 ENGINE STOPPED"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(pad_->send(s.line));
    EXPECT_TRUE(wait_until([&] { return logged(s.expect_log); })) << s.line << " never gave " << s.expect_log;
  }
  EXPECT_TRUE(wait_until([&] { return api("GET", "/api/engine/state").value("running", true) == false; }));

  ASSERT_TRUE(pad_->send("cc 1 127"));
  EXPECT_TRUE(wait_until([&] {
    return api("GET", "/api/state")["midi"].value("last_action", "") == "strobe_multiplier=2.00";
  }));
  const Json status = api("GET", "/api/midi/status");
  EXPECT_EQ(status["device_name"], "pad:out");
  EXPECT_EQ(status["recent_messages"].back(), (Json{{"type", "cc"}, {"number", 1}, {"value", 127},
                                                    {"ts", status["recent_messages"].back()["ts"]}}));
  const Json ports = api("GET", "/api/midi/ports");
  EXPECT_EQ(ports["input"], Json::array({"pad:out"})) << "our own ports are never listed";
  // The pad's two ports are two JACK clients: the second one is renamed "pad-01".
  EXPECT_EQ(ports["output"], Json::array({"pad-01:in"}));
  EXPECT_TRUE(stop_app()) << app_->err();
}

TEST_F(MidiOnJack, a_learned_control_is_saved_and_kept_after_a_restart) {
  start_pad();
  start_app();
  wait_until_connected();
  EXPECT_EQ(api("POST", "/api/midi/learn", R"({"action": "full_flash"})"), (Json{{"ok", true}, {"armed", "full_flash"}}));
  ASSERT_TRUE(pad_->send("cc 20 64"));
  const fs::path map = home_.path() / ".beatforge" / "midi_map.json";
  ASSERT_TRUE(wait_until([&] { return test::read_file(map).find("\"20\": \"full_flash\"") != std::string::npos; }))
      << test::read_file(map);
  EXPECT_TRUE(logged("MIDI Learn: cc 20 \u2192 full_flash"));
  ASSERT_TRUE(stop_app());

  start_app();
  wait_until_connected();
  EXPECT_EQ(api("GET", "/api/midi/status")["mapping"]["cc"]["20"], "full_flash");
  ASSERT_TRUE(pad_->send("cc 20 127"));  // a pad's action on a knob does nothing
  ASSERT_TRUE(pad_->send("note 36 100"));
  EXPECT_TRUE(wait_until([&] { return logged("\u2B1B BLACKOUT"); }));
  EXPECT_FALSE(logged("\u26A1 MANUAL FLASH"));
  EXPECT_TRUE(stop_app());
}

TEST_F(MidiOnJack, band_pads_glow_on_the_controller_and_go_dark_at_the_stop) {
  start_pad();
  start_app("  band_pads: [40, 41, 42]\n");
  ASSERT_TRUE(logged("\U0001F3B9 MIDI output: pad-01:in")) << app_->out();
  // Every band pad is refreshed ten times a second, and the kick makes the bass pad pulse.
  EXPECT_TRUE(wait_until([&] {
    const std::string said = pad_->said();
    std::set<std::string> bass_levels;
    for (auto at = said.find("recv 90 28 "); at != std::string::npos; at = said.find("recv 90 28 ", at + 1)) {
      bass_levels.insert(said.substr(at + 11, 2));
    }
    return bass_levels.size() >= 3 && pad_->count("recv 90 29 ") >= 3 && pad_->count("recv 90 2a ") >= 3;
  })) << pad_->said();
  ASSERT_TRUE(stop_app());
  // JACK hands the last messages over at its next cycle, after the program may have gone.
  for (const char* off : {"recv 80 28 00\n", "recv 80 29 00\n", "recv 80 2a 00\n"}) {
    EXPECT_TRUE(wait_until([&] { return pad_->said().find(off) != std::string::npos; })) << off << pad_->said();
  }
}

TEST_F(MidiOnJack, a_stalled_midi_server_holds_up_neither_the_show_nor_the_stop) {
  start_pad();
  std::string scenes = "  band_pads: [40, 41, 42]\n  scene_pads:\n";
  for (int n = 50; n < 110; ++n) scenes += "    \"" + std::to_string(n) + "\": scene " + std::to_string(n) + "\n";
  start_app(scenes);
  std::string jackd = test::read_file(rig_.path() / "jackd.pid");
  while (!jackd.empty() && jackd.back() == '\n') jackd.pop_back();
  ASSERT_EQ(run("kill -STOP " + jackd).status, 0);
  // Long enough for the client's buffers to fill (about 4 s of LED updates).
  const auto stalled_until = std::chrono::steady_clock::now() + 8s;
  int flashes = 0;
  while (std::chrono::steady_clock::now() < stalled_until) {
    api("POST", "/api/action/flash");
    ++flashes;
    std::this_thread::sleep_for(500ms);
  }
  std::size_t seen = 0;
  for (const auto& line : log()) seen += line == "\u26A1 MANUAL FLASH";
  EXPECT_GE(seen, static_cast<std::size_t>(flashes - 1)) << "the tick loop stalled with the MIDI server";
  app_->signal(SIGTERM);
  const auto status = app_->wait(20s);
  run("kill -CONT " + jackd);
  ASSERT_TRUE(status.has_value()) << "the stop hung on the stalled MIDI server";
  EXPECT_EQ(*status, 0);
}

TEST_F(MidiOnJack, with_only_our_own_ports_auto_opens_nothing) {
  start_app();
  EXPECT_NE(app_->out().find("[MIDI] No MIDI input ports found"), std::string::npos) << app_->out();
  EXPECT_FALSE(api("GET", "/api/midi/status").value("connected", true));
  EXPECT_EQ(api("POST", "/api/midi/learn", R"({"action": "blackout"})"),
            (Json{{"ok", false}, {"error", "MIDI listener not running"}}));
  EXPECT_TRUE(stop_app());
}

TEST_F(MidiOnJack, without_any_midi_system_the_show_runs_and_the_routes_say_so) {
  server_ = "bf-no-such-server";  // neither this JACK server nor an ALSA sequencer exists
  start_app();
  EXPECT_NE(app_->out().find("[MIDI] MIDI input disabled"), std::string::npos) << app_->out();
  EXPECT_EQ(api("GET", "/api/midi/ports"),
            (Json{{"input", Json::array()}, {"output", Json::array()}, {"connected", false}}));
  const Json status = api("GET", "/api/midi/status");
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["mapping"]["notes"], (Json{{"36", "blackout"}, {"37", "full_flash"}, {"39", "engine_stop"}}));
  EXPECT_EQ(api("POST", "/api/midi/learn", R"({"action": "blackout"})")["error"], "MIDI listener not running");
  EXPECT_EQ(app_->err().find("jack"), std::string::npos) << app_->err();
  EXPECT_TRUE(stop_app());
}

// The director pad through the real MIDI path: the listener posts the toggle, the tick loop
// pauses and resumes whatever director sits in the holder.
TEST_F(MidiOnJack, the_director_pad_pauses_then_resumes_the_director) {
  start_pad();
  struct Director : DirectorControl {
    std::atomic<bool> paused{false};
    bool is_paused() const override { return paused; }
    void pause() override { paused = true; }
    void resume() override { paused = false; }
    void update_metrics(const Json&) override {}
    void stop() override {}
  };
  test::TempDir dir;
  std::ofstream(dir.path() / "midi_map.json") << R"({"notes": {"44": "vexa_toggle"}})";
  auto state = std::make_shared<ShowState>();
  auto holder = std::make_shared<Subsystems>();
  auto director = std::make_shared<Director>();
  holder->director.set(director);
  MidiListenerOptions o;
  o.system = make_rtmidi_system();
  o.dir = dir.path();
  o.out = [](const std::string&) {};
  auto listener = std::make_shared<MidiListener>(state, o);
  ASSERT_TRUE(listener->start());
  ASSERT_TRUE(wait_until([&] {  // JACK connects at its next cycle
    pad_->send("cc 100 1");
    return wait_until([&] { return !listener->recent_messages().empty(); }, 500ms);
  }));
  TickLoop loop(state, holder, {});
  for (bool expect_paused : {true, false}) {
    ASSERT_TRUE(pad_->send("note 44 100"));
    EXPECT_TRUE(wait_until([&] {
      loop.run_pass();
      return director->paused.load() == expect_paused;
    }));
  }
  std::vector<std::string> lines;
  for (const auto& e : state->recent_log(20)) lines.push_back(e.message);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Vexa paused (MIDI)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Vexa resumed (MIDI)"), lines.end());
  listener->stop();
}

}  // namespace
}  // namespace beatforge
