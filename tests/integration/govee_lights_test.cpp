// Govee lights on a loopback network that carries multicast (ctest runs this inside
// tests/socketio/run_in_netns.sh --multicast): the real scan, the real controller with its sender
// thread under the tick loop, and the real binary, against fake lights that record what
// reaches them.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "core/state.h"
#include "fixtures/color.h"
#include "govee/control.h"
#include "govee/discovery.h"
#include "runtime/subsystem_init.h"
#include "runtime/tick_loop.h"
#include "support/child_process.h"
#include "support/fake_govee_lights.h"
#include "support/shell.h"
#include "support/show_process.h"

namespace beatforge {
namespace {

using namespace std::chrono_literals;
using test::FakeGoveeLights;

std::string light_ip(int n) { return "127.0.0." + std::to_string(10 + n); }

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(GoveeLan, a_scan_finds_twenty_lights_once_each) {
  std::vector<FakeGoveeLights::Light> lights;
  for (int i = 0; i < 20; ++i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "A4:C1:38:00:00:%02X", i);
    lights.push_back({light_ip(i), i < 2 ? "H619A" : "H60" + std::to_string(10 + i), mac});
  }
  lights[5].mac = "";           // old firmware
  lights[7].junk_first = true;  // something that is not JSON before its answer
  FakeGoveeLights fakes(lights);
  const auto found = scan_lan(GOVEE_SCAN_TIMEOUT);
  ASSERT_EQ(found.size(), 20u);
  std::set<std::string> ips;
  for (const auto& f : found) ips.insert(f.ip);
  EXPECT_EQ(ips.size(), 20u);
  for (const auto& f : found) {
    if (f.ip == light_ip(5)) {
      EXPECT_EQ(f.bt_mac, std::nullopt);
    }
    if (f.ip == light_ip(1)) {
      EXPECT_EQ(f.sku, "H619A");
    }
  }
}

// The real controller behind the tick loop: the commands it hands over are counted, so the
// test can wait until the fakes have all of them.
class GoveeShow : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_ = std::make_unique<FakeGoveeLights>(std::vector<FakeGoveeLights::Light>{
        {light_ip(0), "H6076", "AA:00"}, {light_ip(1), "H6008", "AA:01"}, {light_ip(2), "H61A0", "AA:02"}});
    const Json configs = Json::parse(R"([{"sku": "H6076", "ble_id": "AA:00"}, {"sku": "H6008", "ble_id": "AA:01"},
                                         {"sku": "H61A0", "ble_id": "AA:02"}])");
    const auto devices = discover_devices(configs, 1.0, [](double t) { return scan_lan(t); }, {});
    GoveeControllerOptions o;
    const GoveeCommandSink real = udp_command_sink();
    o.sink.send = [this, real](std::vector<GoveeCommand> batch) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const GoveeCommand& c : batch) last_[{c.ip, c.cmd}] = c.payload;
        handed_over_ += batch.size();
      }
      real.send(std::move(batch));
    };
    o.sink.flush = real.flush;
    o.clock = [this] { return now_.load(); };
    o.health_scan_interval = 0.05;
    o.health_scan_timeout = 0.2;
    o.health_dead_seconds = 1.0;
    controller_ = std::make_shared<GoveeController>(devices, o);
    controller_->startup();
    subs_->govee_controller.set(controller_);
    state_->set_engine_playing(true);
    // The start-up commands first: after them each light only gets colours, so the newest
    // datagram a light received is its colour.
    ASSERT_TRUE(delivered());
  }
  void TearDown() override { controller_->shutdown(); }

  // The newest command of each kind handed over for each light has reached it. The sender may
  // skip an older colour that a newer one replaced while it waited, and the replacement keeps
  // the older one's place in the line, so only the order within one kind is certain.
  bool delivered() {
    return test::wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [key, payload] : last_) {
        const auto got = fakes_->received(key.first);
        const std::string kind = "\"cmd\": \"" + key.second + "\"";
        const auto newest = std::find_if(got.rbegin(), got.rend(),
                                         [&](const std::string& p) { return p.find(kind) != std::string::npos; });
        if (newest == got.rend() || *newest != payload) return false;
      }
      return true;
    }, 10s);
  }
  std::size_t colour_commands(int light) {
    const auto all = fakes_->received(light_ip(light));
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const std::string& p) {
      return p.find("colorwc") != std::string::npos;
    }));
  }
  void pass(const Triple& smoothed) {
    state_->frame.smoothed.store(smoothed);
    state_->frame.beat_hue.store({0.0, 0.33, 0.66});
    loop_.run_pass();
    now_ = now_ + 1.0 / 30.0;
  }

  std::unique_ptr<FakeGoveeLights> fakes_;
  std::shared_ptr<ShowState> state_ = std::make_shared<ShowState>();
  std::shared_ptr<Subsystems> subs_ = std::make_shared<Subsystems>();
  TickLoop loop_{state_, subs_, TickLoopOptions{false, [this] { return now_.load(); }}};
  std::shared_ptr<GoveeController> controller_;
  std::mutex mutex_;
  std::size_t handed_over_ = 0;
  std::map<std::pair<std::string, std::string>, std::string> last_;  // (ip, cmd) -> newest payload handed over
  std::atomic<double> now_{100.0};
};

TEST_F(GoveeShow, colours_reach_each_light_at_most_every_second_frame_and_not_while_unchanged) {
  const std::size_t start = colour_commands(0);  // the start-up black
  for (int i = 0; i < 60; ++i) pass({0.2 + 0.01 * i, 0.3 + 0.01 * i, 0.4 + 0.01 * i});  // two seconds, always changing
  ASSERT_TRUE(delivered());
  for (int light = 0; light < 3; ++light) {
    EXPECT_GT(colour_commands(light), start);
    EXPECT_LE(colour_commands(light) - start, 30u) << "light " << light;  // 15 a second
  }
  const std::size_t before = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return handed_over_;
  }();
  for (int i = 0; i < 60; ++i) pass({0.8, 0.8, 0.8});
  ASSERT_TRUE(delivered());
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_LE(handed_over_ - before, 3u) << "one colour per light, then nothing while it stays";
}

TEST_F(GoveeShow, a_silent_band_moves_its_light_which_then_takes_its_new_band_colour) {
  const auto bands = controller_->device_bands();
  const auto bass = std::find(bands.begin(), bands.end(), BAND_BASS) - bands.begin();
  for (int i = 0; i < 4 * 30; ++i) pass({0.0, 0.7, 0.5});  // four seconds without bass
  const auto log = state_->recent_log(20);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& e) {
    return e.message.rfind("Govee gravitation: ", 0) == 0 && e.message.find("BASS\u2192MIDS") != std::string::npos;
  }));
  const auto moved = controller_->device_bands();
  EXPECT_NE(moved[bass], BAND_BASS);
  ASSERT_TRUE(delivered());
  const Rgb now_shown = controller_->get_colors()[bass];
  EXPECT_NE(now_shown, (Rgb{0, 0, 0}));
  EXPECT_EQ(fakes_->received(light_ip(static_cast<int>(bass))).back(), color_payload(now_shown));
}

TEST_F(GoveeShow, stop_blacks_every_light_at_once_even_on_a_held_back_frame) {
  pass({0.5, 0.5, 0.5});
  pass({0.6, 0.6, 0.6});
  ASSERT_TRUE(delivered());
  for (int light = 0; light < 3; ++light) ASSERT_NE(fakes_->received(light_ip(light)).back(), color_payload({0, 0, 0}));
  pass({0.7, 0.7, 0.7});
  pass({0.8, 0.8, 0.8});
  // Through the send divider the stop would be the fifth call: held back.
  state_->set_override("engine_stop", true);
  loop_.run_pass();
  ASSERT_TRUE(delivered());
  for (int light = 0; light < 3; ++light) {
    EXPECT_EQ(fakes_->received(light_ip(light)).back(), color_payload({0, 0, 0})) << light;
  }
  EXPECT_EQ(state_->govee_colors.get(), (std::vector<Rgb>(3, Rgb{0, 0, 0})));
}

TEST_F(GoveeShow, an_output_delay_of_250_ms_holds_every_colour_back_by_that_long) {
  state_->output_delay_ms.store(250.0);
  const auto bands = controller_->device_bands();
  const int light = static_cast<int>(std::find(bands.begin(), bands.end(), BAND_BASS) - bands.begin());
  const std::size_t start = colour_commands(light);
  // A louder bass each pass, 1/30 s apart: pass k's colour tells which pass made it.
  auto bass = [](int k) { return 0.3 + 0.05 * k; };
  auto colour_of_pass = [&](int k) { return color_payload(beat_color(bass(k), 0.0, true)); };
  for (int k = 0; k < 8; ++k) pass({bass(k), 0.0, 0.0});  // up to 233 ms: nothing is that old yet
  ASSERT_TRUE(delivered());
  EXPECT_EQ(colour_commands(light), start) << "a colour left before its 250 ms were up";
  for (int k = 8; k < 14; ++k) pass({bass(k), 0.0, 0.0});  // 267-433 ms: passes 0-5 are due
  ASSERT_TRUE(delivered());
  std::vector<std::string> colours;
  for (const std::string& p : fakes_->received(light_ip(light))) {
    if (p.find("colorwc") != std::string::npos) colours.push_back(p);
  }
  colours.erase(colours.begin(), colours.begin() + static_cast<long>(start));
  ASSERT_FALSE(colours.empty());
  std::set<std::string> due;
  for (int k = 0; k <= 5; ++k) due.insert(colour_of_pass(k));
  for (const std::string& c : colours) EXPECT_TRUE(due.count(c) == 1) << "a colour from a pass under 250 ms old: " << c;
  // The newest colour 250 ms old (the lights take every second frame).
  EXPECT_TRUE(colours.back() == colour_of_pass(5) || colours.back() == colour_of_pass(4)) << colours.back();
}

TEST_F(GoveeShow, a_light_that_goes_away_stops_responding) {
  fakes_->unplug(light_ip(1));
  // The health monitor runs on the real clock: let ours follow it.
  std::atomic<bool> running{true};
  std::thread clock([&] {
    while (running) {
      now_ = now_ + 0.01;
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_TRUE(test::wait_until([&] {
    const Json s = controller_->status_snapshot()["devices"];
    return s[0]["responding"] == true && s[1]["responding"] == false && s[2]["responding"] == true;
  }, 20s)) << controller_->status_snapshot().dump();
  running = false;
  clock.join();
}

// ---- the real binary ----

// The program with its dashboard (the namespace has its own port 17873); what it logged and
// raised is read through the API.
class GoveeProgram : public ::testing::Test {
 protected:
  std::unique_ptr<test::ChildProcess> start(const std::string& config_yaml) {
    const auto dir = home_.path() / ".beatforge";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.yaml") << config_yaml;
    auto app = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{BEATFORGE_BIN, "--no-dmx", "--no-window", "--no-midi", "--no-director",
                                 "--audio-file", BEATFORGE_KICK},
        std::map<std::string, std::string>{{"HOME", home_.path().string()}, {"XDG_RUNTIME_DIR", home_.path().string()}});
    EXPECT_TRUE(app->wait_for_output(
        [](const std::string& out) { return out.find("Dashboard: http://localhost:17873") != std::string::npos; }, 30s))
        << app->out() << app->err();
    return app;
  }
  static Json api(const std::string& path) {
    const FetchResult r = test::dashboard_call("GET", path);
    return r.success() ? Json::parse(r.body, nullptr, false) : Json();
  }
  static std::vector<std::string> log() { return test::log_messages(api("/api/log?limit=500")); }
  static bool logged(const std::function<bool(const std::string&)>& match) {
    return test::wait_until([&] {
      const auto lines = log();
      return std::any_of(lines.begin(), lines.end(), match);
    }, 30s);
  }
  static bool logged(const std::string& line) {
    return logged([&](const std::string& l) { return l == line; });
  }
  std::string config_file() { return test::read_file(home_.path() / ".beatforge" / "config.yaml"); }
  test::TempDir home_;
};

TEST_F(GoveeProgram, boots_the_found_lights_reports_the_absent_one_and_leaves_them_warm_white) {
  FakeGoveeLights fakes({{light_ip(0), "H6076", "AA:00"}, {light_ip(1), "H6008", ""}, {light_ip(2), "H61A0", "AA:02"}});
  auto app = start("config_version: 4\nsetup_completed: true\ngovee:\n  enabled: true\n  devices:\n"
                   "    - {sku: H6076, name: Floor, ble_id: 'AA:00'}\n"
                   "    - {sku: H6008, name: Bulb}\n"
                   "    - {sku: H61A0, name: Rope, ble_id: 'AA:02'}\n"
                   "    - {sku: H6199, name: TV, ble_id: 'AA:09'}\n");
  EXPECT_TRUE(logged("Govee: 3/4 devices found")) << joined(log());
  EXPECT_TRUE(logged("  TV (H6199): not found"));
  EXPECT_TRUE(logged([](const std::string& l) {
    return l.rfind("Govee bands: ", 0) == 0 && l.find("RGBIC Floor Lamp=") != std::string::npos;
  })) << joined(log());
  const Json notes = api("/api/notifications")["notifications"];
  ASSERT_TRUE(notes.is_array());
  const auto unreachable = std::find_if(notes.begin(), notes.end(), [](const Json& n) { return n["key"] == "govee_unreachable"; });
  ASSERT_NE(unreachable, notes.end()) << notes.dump();
  EXPECT_NE((*unreachable)["detail"].get<std::string>().find("Can't reach 1 of 4 Govee devices: TV (H6199)."),
            std::string::npos);
  // The music reaches the lights: colours after the start-up black.
  EXPECT_TRUE(test::wait_until([&] { return fakes.received(light_ip(0)).size() > 4; }, 20s));
  app->signal(SIGTERM);
  ASSERT_EQ(app->wait(30s), 0) << app->err();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(fakes.received(light_ip(i)).empty()) << i;
    EXPECT_EQ(fakes.received(light_ip(i)).back(), color_payload({255, 200, 120})) << i;
  }
}

TEST_F(GoveeProgram, a_first_run_lists_the_lights_that_answer) {
  FakeGoveeLights fakes({{light_ip(0), "H6076", "AA:00"}, {light_ip(1), "H6008", ""}});
  auto app = start("config_version: 4\nsetup_completed: false\ndmx:\n  enabled: false\ngovee:\n  enabled: true\n");
  EXPECT_TRUE(logged("Govee auto-populate: saved 2 device(s) (restart to take effect).")) << joined(log());
  const Json notes = api("/api/notifications")["notifications"];
  ASSERT_TRUE(notes.is_array());
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const Json& n) { return n["key"] == "first_run_govee_scan"; }))
      << notes.dump();
  app->signal(SIGTERM);
  ASSERT_EQ(app->wait(30s), 0) << app->err();
  const std::string file = config_file();
  EXPECT_NE(file.find("AA:00"), std::string::npos) << file;
  EXPECT_NE(file.find("sku: H6008"), std::string::npos) << file;
  EXPECT_NE(file.find("setup_completed: true"), std::string::npos) << file;
}

}  // namespace
}  // namespace beatforge
