/*
 * Checks the Govee light code without a network, from the JSON text sent to a light up to matching
 * configured lights with scan answers. Controller tests hand GoveeController a recording sink, a
 * fake scanner and a hand-set clock through ControllerRig, then compare the payloads each address
 * received. Scan tests feed parse_scan_reply single datagrams, and drive collect_scan_replies with
 * TimedSocket, whose receive call moves the clock that the scan reads. GoveeScanGate is passed
 * along with each collection, and ending it stops scans for good. Matching and discovery tests
 * need no socket, as they take answers or a scan function directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "govee/catalog.h"
#include "govee/control.h"
#include "govee/discovery.h"

namespace beatforge {
namespace {

using namespace std::chrono_literals;

// ---- payloads ----

TEST(GoveePayload, commands_are_byte_exact) {
  // Whole strings are compared, so key order and spacing count as well as values. Out-of-range
  // input is clamped: -4 becomes 0 and 300 becomes 255 in a colour, while brightness is held to
  // 0..100, so 150 gives 100 and -5 gives 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {turn_payload(true), R"({"msg": {"cmd": "turn", "data": {"value": 1}}})"},
      {turn_payload(false), R"({"msg": {"cmd": "turn", "data": {"value": 0}}})"},
      {color_payload({255, 200, 120}),
       R"({"msg": {"cmd": "colorwc", "data": {"color": {"r": 255, "g": 200, "b": 120}, "colorTemInKelvin": 0}}})"},
      {color_payload({-4, 300, 7}),
       R"({"msg": {"cmd": "colorwc", "data": {"color": {"r": 0, "g": 255, "b": 7}, "colorTemInKelvin": 0}}})"},
      {brightness_payload(150), R"({"msg": {"cmd": "brightness", "data": {"value": 100}}})"},
      {brightness_payload(-5), R"({"msg": {"cmd": "brightness", "data": {"value": 0}}})"},
      {scan_request_payload(), R"({"msg": {"cmd": "scan", "data": {"account_topic": "reserve"}}})"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

// ---- controller ----

GoveeDevice light(const std::string& name, const std::string& ip, const std::string& sku = "H6076") {
  // An empty address leaves d.ip unset, which is how the tests describe a light that is configured
  // but was not found.
  GoveeDevice d;
  d.sku = sku;
  d.name = name;
  if (!ip.empty()) d.ip = ip;
  return d;
}

// Stands in for everything the controller reaches outside itself. The callbacks made by options()
// capture this, so a rig must be declared before its controller and stay in place while the
// controller lives. The mutex guards sent, and the clock and scan counter are atomic, because
// health scans run while the test thread reads and changes them.
struct ControllerRig {
  std::mutex mutex;
  std::vector<GoveeCommand> sent;
  int flushes = 0;
  std::atomic<double> now{0.0};
  std::atomic<int> scans{0};
  std::function<std::vector<GoveeScanEntry>()> answers = [] { return std::vector<GoveeScanEntry>{}; };

  GoveeControllerOptions options(std::uint64_t seed = 7) {
    GoveeControllerOptions o;
    o.sink.send = [this](std::vector<GoveeCommand> batch) {
      std::lock_guard<std::mutex> lock(mutex);
      sent.insert(sent.end(), batch.begin(), batch.end());
    };
    o.sink.flush = [this] { ++flushes; };
    o.scanner = [this](double) {
      auto a = answers();
      // Counted after answers() returns, so a scan that throws is not counted. A rise in scans
      // therefore means a scan that delivered its answers.
      ++scans;
      return a;
    };
    o.clock = [this] { return now.load(); };
    o.seed = seed;
    return o;
  }
  // Keeps the order of sending and returns a copy, so a test can compare it after the lock is
  // released.
  std::vector<std::string> payloads_to(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : sent)
      if (c.ip == ip) out.push_back(c.payload);
    return out;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
  }
};

std::vector<GoveeDevice> lights(int n) {
  std::vector<GoveeDevice> out;
  for (int i = 0; i < n; ++i) out.push_back(light("L" + std::to_string(i), "10.0.0." + std::to_string(i + 1)));
  return out;
}

// Five connected lights on three bands must split 2, 2 and 1 for each of the 20 seeds. The counts
// are sorted because the seed may decide which band gets the single light. The light without an
// address sits in the middle of the list, so dropping it must not disturb those after it.
TEST(GoveeController, bands_are_spread_evenly_and_only_connected_lights_are_driven) {
  ControllerRig rig;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    auto devices = lights(5);
    devices.insert(devices.begin() + 2, light("Absent", ""));
    GoveeController c(devices, rig.options(seed));
    ASSERT_EQ(c.devices().size(), 5u);
    auto bands = c.device_bands();
    std::vector<long> counts;
    for (int b = 0; b < 3; ++b) counts.push_back(std::count(bands.begin(), bands.end(), b));
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<long>{1, 2, 2})) << "seed " << seed;
  }
  GoveeController one(lights(1), rig.options());
  ASSERT_EQ(one.device_bands().size(), 1u);
  EXPECT_LE(one.device_bands()[0], 2);

  // With no reachable light the controller still constructs, reports itself as not configured, and
  // its startup sends nothing.
  GoveeController none({light("Absent", "")}, rig.options());
  EXPECT_EQ(none.status_snapshot(), (Json{{"configured", false}, {"devices", Json::array()}}));
  none.startup();
  EXPECT_EQ(rig.count(), 0u);
}

// The comparison is ordered: on, then black, then full brightness. Raising brightness before the
// black went out could flash whatever colour the light last showed.
TEST(GoveeController, startup_turns_each_light_on_black_at_full_brightness) {
  ControllerRig rig;
  GoveeController c(lights(2), rig.options());
  c.startup();
  for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
    EXPECT_EQ(rig.payloads_to(ip), (std::vector<std::string>{turn_payload(true), color_payload({0, 0, 0}),
                                                             brightness_payload(100)}));
  }
  c.shutdown();
}

// The expected bands are worked out from the starting layout, so the test does not depend on which
// light the seed puts where. Each step sets the clock first, because update_activity and
// reroll_quiet_devices read the time from it.
TEST(GoveeController, quiet_band_lights_move_to_the_least_crowded_active_band_with_a_cooldown) {
  ControllerRig rig;
  // Find a seed that puts lights on all three bands, then follow it.
  auto devices = lights(6);
  GoveeController c(devices, rig.options(3));
  const std::vector<int> start = c.device_bands();
  std::vector<std::string> log;
  auto record = [&](const std::string& name, const std::string& from, const std::string& to) {
    log.push_back(name + " " + from + "->" + to);
  };
  rig.now = 0.6;
  c.update_activity({0.0, 0.4, 0.0});  // mids heard at 0.6
  rig.now = 2.5;
  c.update_activity({0.0, 0.0, 0.4});  // highs heard at 2.5
  // At 3.5 bass has been silent for 3.5 s, mids for 2.9 s and highs for 1.0 s. Only bass counts as
  // quiet, so mids and highs are both possible targets.
  rig.now = 3.5;                       // bass last heard at 0 (creation): quiet
  c.reroll_quiet_devices(record);
  // Two per band: the first bass light goes to mids (a tie goes to the lower band), the second to highs.
  std::vector<int> expected = start;
  std::vector<std::string> expected_log;
  // Mids and highs start with two lights each, so the tie sends the first bass light to mids. That
  // makes it 3 against 2, and the second goes to highs.
  int to = BAND_MIDS;
  for (std::size_t i = 0; i < start.size(); ++i) {
    if (start[i] != BAND_BASS) continue;
    expected[i] = to;
    expected_log.push_back(devices[i].name + " bass->" + GOVEE_BAND_NAMES[to]);
    to = BAND_HIGHS;
  }
  EXPECT_EQ(c.device_bands(), expected);
  EXPECT_EQ(log, expected_log);

  // Mids go quiet at 3.7: the lights that were on mids move to highs, the ones moved there
  // 0.2 s ago stay (cooldown).
  log.clear();
  // Mids were last heard at 0.6, so their silence is now 3.1 s, just past the limit that 2.9 s had
  // not reached. Highs are the one active band left.
  rig.now = 3.7;
  c.update_activity({0.0, 0.0, 0.4});
  c.reroll_quiet_devices(record);
  std::vector<int> after = expected;
  // Tests start and not expected: a light that arrived on mids in the previous step is still
  // cooling down and has to stay there.
  for (std::size_t i = 0; i < start.size(); ++i)
    if (start[i] == BAND_MIDS) after[i] = BAND_HIGHS;
  EXPECT_EQ(c.device_bands(), after);
  EXPECT_EQ(log.size(), 2u);

  // Silence everywhere: nobody moves.
  log.clear();
  // Highs were last heard at 3.7, which is 16.3 s ago, so no band is active and there is nowhere
  // to move to.
  rig.now = 20.0;
  c.reroll_quiet_devices(record);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(c.device_bands(), after);
}

// An even spread puts one of the three lights on each band, and only mids are heard, so two lights
// must move. The callback throws on its first call; all three ending on mids shows that the
// exception neither undid that move nor prevented the second.
TEST(GoveeController, a_throwing_log_does_not_stop_the_moves) {
  ControllerRig rig;
  GoveeController c(lights(3), rig.options());
  rig.now = 3.5;
  c.update_activity({0.0, 0.5, 0.0});
  c.reroll_quiet_devices([](const std::string&, const std::string&, const std::string&) { throw std::runtime_error("x"); });
  const auto bands = c.device_bands();
  EXPECT_EQ(std::count(bands.begin(), bands.end(), BAND_MIDS), 3);
}

// Calls 1, 3 and 5 are held back, and 2, 4 and 6 may send. Six equal calls thus give one payload
// per light, at call 2, since calls 4 and 6 change nothing. Six different reds give the first
// light 2, 4 and 6. A list with one colour leaves the second light without any payload.
TEST(GoveeController, colours_go_out_on_every_second_call_and_only_when_changed) {
  const Rgb red{255, 0, 0}, blue{0, 0, 255};
  struct Case {
    const char* name;
    std::vector<std::vector<Rgb>> calls;
    std::vector<std::string> to_first;  // what the first light receives
    std::size_t to_second;
  };
  const std::vector<Case> cases = {
      {"same colour every call", std::vector<std::vector<Rgb>>(6, {red, red}), {color_payload(red)}, 1},
      {"a new colour every call", {{{1, 0, 0}}, {{2, 0, 0}}, {{3, 0, 0}}, {{4, 0, 0}}, {{5, 0, 0}}, {{6, 0, 0}}},
       {color_payload({2, 0, 0}), color_payload({4, 0, 0}), color_payload({6, 0, 0})}, 0},
      {"a shorter list leaves the rest", {{red}, {blue}}, {color_payload(blue)}, 0},
  };
  for (const Case& c : cases) {
    // A new rig and controller for each case, since both the call parity and the last colour sent
    // carry over between updates.
    ControllerRig rig;
    GoveeController controller(lights(2), rig.options());
    for (const auto& colors : c.calls) controller.update(colors);
    EXPECT_EQ(rig.payloads_to("10.0.0.1"), c.to_first) << c.name;
    EXPECT_EQ(rig.payloads_to("10.0.0.2").size(), c.to_second) << c.name;
  }
}

// Follows one controller through a held-back update, a forced black, shutdown and late calls.
// force skips the every-second-call rule but still drops a colour the light already has, which is
// why two forced blacks leave a single payload.
TEST(GoveeController, forced_black_goes_out_at_once_deduplicated_and_nothing_after_shutdown) {
  ControllerRig rig;
  GoveeController c(lights(2), rig.options());
  c.update({{9, 9, 9}, {9, 9, 9}});    // an odd call: held back
  c.force({{0, 0, 0}, {0, 0, 0}});     // Stop on an odd call still darkens the lights
  c.force({{0, 0, 0}, {0, 0, 0}});     // already black: nothing more
  EXPECT_EQ(rig.payloads_to("10.0.0.1"), std::vector<std::string>{color_payload({0, 0, 0})});
  EXPECT_EQ(c.get_colors(), (std::vector<Rgb>{{0, 0, 0}, {0, 0, 0}}));

  // Shutdown leaves the lights in the post-show colour and flushes the sink once, so that last
  // colour is not left waiting in a queue.
  c.shutdown();
  EXPECT_EQ(rig.payloads_to("10.0.0.2").back(), color_payload(GOVEE_POST_SHOW_COLOR));
  EXPECT_EQ(rig.flushes, 1);
  const std::size_t after_shutdown = rig.count();
  // Four calls, because a single update would be held back anyway and prove nothing; calls 2 and 4
  // would normally send.
  for (int i = 0; i < 4; ++i) c.update({{1, 2, 3}, {1, 2, 3}});  // a tick still holding it
  c.force({{0, 0, 0}, {0, 0, 0}});
  c.shutdown();
  EXPECT_EQ(rig.count(), after_shutdown);
  // The forced black after shutdown must not change the stored colours either, so they still read
  // as the post-show colour.
  EXPECT_EQ(c.get_colors(), (std::vector<Rgb>{GOVEE_POST_SHOW_COLOR, GOVEE_POST_SHOW_COLOR}));
  EXPECT_EQ(c.status_snapshot(), (Json{{"configured", false}, {"devices", Json::array()}}));
}

// Scans repeat in the background on real time, while the ages they produce come from the rig's
// clock. The first scan throws and is not counted, so if that failure ended the scanning, the
// waits below would time out.
TEST(GoveeController, health_follows_the_scans_and_a_failed_scan_is_skipped) {
  ControllerRig rig;
  std::atomic<bool> first_answers{true};
  std::atomic<int> calls{0};
  rig.answers = [&] {
    if (calls++ == 0) throw std::runtime_error("no network");
    std::vector<GoveeScanEntry> a;
    if (first_answers) a.push_back({"H6076", "10.0.0.1", std::nullopt});
    return a;
  };
  rig.now = 1.0;  // creation: both lights count as alive now
  auto options = rig.options();
  options.health_scan_interval = 0.001;
  GoveeController c(lights(2), options);
  c.startup();
  // n is captured by value because the returned predicate outlives this call's parameter; the rig
  // is captured by reference and outlives both.
  auto scans_after = [&](int n) { return [&, n] { return rig.scans.load() >= n; }; };
  // Polls against the real steady clock, since the rig's clock stands still during the wait. After
  // 10 s it gives up and returns false, so a stuck scanner fails the test instead of hanging it.
  auto wait_for = [](const std::function<bool()>& ready) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (ready()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  rig.now = 10.0;
  // One scan may already be running when the clock moves. Waiting for two more counts guarantees
  // that the second started after the change.
  const int seen = rig.scans;
  ASSERT_TRUE(wait_for(scans_after(seen + 2)));  // a whole scan ran at 10 s
  first_answers = false;
  // The same margin again: a scan that still heard the first light has been dealt with before the
  // clock moves to 25, so it cannot stamp the light at that later time.
  const int later = rig.scans;
  ASSERT_TRUE(wait_for(scans_after(later + 2)));  // and one that no longer hears it
  // The first light last answered at 10, so its age is 15 s and it still counts as responding. The
  // second never answered and is measured from creation at 1, which gives 24 s and is too long.
  rig.now = 25.0;
  const Json s = c.status_snapshot();
  EXPECT_EQ(s["configured"], true);
  EXPECT_EQ(s["devices"][0]["responding"], true);
  EXPECT_EQ(s["devices"][0]["last_ack_age_ms"], 15000);
  EXPECT_EQ(s["devices"][1], (Json{{"ip", "10.0.0.2"}, {"name", "L1"}, {"responding", false}, {"last_ack_age_ms", 24000}}));
  c.shutdown();
}

// The three lights take one branch each. The known SKU wins over the name "Floor" even in lower
// case, an unknown SKU falls back to the name, and an empty name falls back to the SKU itself.
TEST(GoveeController, band_summary_names_each_light_by_product_then_name_then_sku) {
  ControllerRig rig;
  auto devices = std::vector<GoveeDevice>{light("Floor", "10.0.0.1", "h6076"), light("Desk", "10.0.0.2", "H9999"),
                                          light("", "10.0.0.3", "H1234")};
  GoveeController c(devices, rig.options());
  const auto bands = c.device_bands();
  auto up = [](int b) { return to_upper_ascii(GOVEE_BAND_NAMES[b]); };
  EXPECT_EQ(c.band_summary(), "RGBIC Floor Lamp=" + up(bands[0]) + ", Desk=" + up(bands[1]) + ", H1234=" + up(bands[2]));
}

// ---- catalog ----

TEST(GoveeCatalog, product_names_by_trimmed_upper_case_sku) {
  // Lookup ignores case and surrounding blanks. An unknown, empty or blank SKU gives no value, not
  // an empty name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" h6076 ", "RGBIC Floor Lamp"}, {"H61A0", "Neon LED Rope Light"}, {"H6047", "DreamView Gaming Strip"},
      {"H0000", std::nullopt},         {"", std::nullopt},               {"   ", std::nullopt},
  };
  for (const auto& [sku, name] : cases) EXPECT_EQ(product_name_for(sku), name) << "'" << sku << "'";
}

// ---- scan replies ----

std::string reply(const std::string& data) { return R"({"msg": {"cmd": "scan", "data": )" + data + "}}"; }

TEST(GoveeScan, replies_are_read_or_skipped) {
  using Entry = std::optional<GoveeScanEntry>;
  const std::vector<std::pair<std::string, Entry>> cases = {
      {reply(R"({"ip": "192.168.1.23", "device": " A4:C1:38:11:22:33 ", "sku": "H6076"})"),
       GoveeScanEntry{"H6076", "192.168.1.23", "A4:C1:38:11:22:33"}},
      {reply(R"({"ip": "192.168.1.24", "sku": "H6008"})"), GoveeScanEntry{"H6008", "192.168.1.24", std::nullopt}},
      {reply(R"({"ip": "192.168.1.24", "sku": "H6008", "device": "  "})"),
       GoveeScanEntry{"H6008", "192.168.1.24", std::nullopt}},
      {reply(R"({"ip": "127.0.0.5", "sku": "H6008"})"), GoveeScanEntry{"H6008", "127.0.0.5", std::nullopt}},
      {reply(R"({"ip": "10.0.0.9", "sku": "H60\u001b[2J76"})"), GoveeScanEntry{"H60[2J76", "10.0.0.9", std::nullopt}},
      {reply(R"({"ip": "10.0.0.9", "sku": ")" + std::string(100, 'X') + "\"}"),
       GoveeScanEntry{std::string(32, 'X'), "10.0.0.9", std::nullopt}},
      {reply(R"({"sku": "H6076"})"), std::nullopt},
      {reply(R"({"ip": "10.0.0.9"})"), std::nullopt},
      {reply(R"({"ip": "", "sku": "H6076"})"), std::nullopt},
      {reply(R"({"ip": 167772169, "sku": "H6076"})"), std::nullopt},
      {reply(R"({"ip": "239.255.255.250", "sku": "H6076"})"), std::nullopt},
      {reply(R"({"ip": "255.255.255.255", "sku": "H6076"})"), std::nullopt},
      {reply(R"({"ip": "0.1.2.3", "sku": "H6076"})"), std::nullopt},
      {reply(R"({"ip": "light.local", "sku": "H6076"})"), std::nullopt},
      {reply(R"({"ip": "10.0.0.300", "sku": "H6076"})"), std::nullopt},
      {reply("null"), std::nullopt},
      {reply(R"("x")"), std::nullopt},
      {R"({"msg": null})", std::nullopt},
      {R"({"other": 1})", std::nullopt},
      {"[1, 2]", std::nullopt},
      {"not json {", std::nullopt},
  };
  for (const auto& [datagram, expected] : cases) EXPECT_EQ(parse_scan_reply(datagram), expected) << datagram;
  // Non-ASCII letters survive the clean-up that removes control characters. This reply has no
  // "cmd" and is still read.
  EXPECT_EQ(parse_scan_reply(R"({"msg": {"data": {"ip": "10.0.0.9", "sku": "H60\u00e9"}}})")->sku, "H60\u00e9");
}

// Datagrams arriving at given times; the clock moves only while the scan waits.
class TimedSocket final : public DatagramSocket {
 public:
  struct Arrival {
    double at;
    std::string text;
    bool error = false;
  };
  std::deque<Arrival> arrivals;
  double now = 0.0;
  int read = 0;

  bool send_to(std::span<const std::uint8_t>, const Endpoint&) override { return true; }
  // Plays one step of waiting. If nothing arrives within the time-out, the clock jumps by the
  // whole time-out; otherwise it moves to the arrival. From 0.8 with 2.0 s to wait, an arrival at
  // 2.5 is delivered and the clock reads 2.5, while one at 3.0 would be a time-out.
  ReceiveStatus receive(std::span<std::uint8_t> buffer, double timeout, Datagram& out) override {
    if (arrivals.empty() || arrivals.front().at > now + timeout) {
      now += timeout;
      return ReceiveStatus::timeout;
    }
    Arrival a = arrivals.front();
    arrivals.pop_front();
    // max keeps the clock from running backwards when a datagram was already due before this call.
    now = std::max(now, a.at);
    if (a.error) return ReceiveStatus::error;
    ++read;
    // A text longer than the buffer is cut to fit, as a UDP read would do.
    out.size = std::min(a.text.size(), buffer.size());
    std::copy_n(a.text.begin(), out.size, buffer.begin());
    return ReceiveStatus::ok;
  }
};

// With no MAC the "device" key is left out altogether instead of being sent empty.
std::string answer(const std::string& ip, const std::string& sku, const std::string& mac = "") {
  return reply(R"({"ip": ")" + ip + R"(", "sku": ")" + sku + "\"" + (mac.empty() ? "" : R"(, "device": ")" + mac + "\"") + "}");
}

// Answers come back in order of first arrival. Strips with one SKU but different MACs are both
// kept, and lights without a MAC are told apart by address.
TEST(GoveeScan, answers_are_collected_once_each_and_junk_is_skipped) {
  TimedSocket socket;
  GoveeScanGate gate;
  socket.arrivals = {
      {0.1, "garbage that is not json"},
      {0.2, answer("10.0.0.1", "H619A", "AA:01")},
      {0.3, answer("10.0.0.2", "H619A", "AA:02")},       // same SKU, another strip
      {0.4, answer("10.0.0.1", "H619A", "AA:01")},       // the first one again
      {0.5, R"({"msg": "nonsense"})"},
      {0.6, answer("10.0.0.3", "H6008")},                // old firmware, no MAC
      {0.7, answer("10.0.0.4", "H6008")},                // another one
      {0.8, answer("10.0.0.3", "H6008")},                // the same one again
      {2.5, answer("10.0.0.5", "H6076", "AA:05")},       // 1.7 s after the last: still within the time-out
      {5.0, answer("10.0.0.6", "H6076", "AA:06")},       // 2.5 s of quiet before it: the scan is over
  };
  // The clock callback reads the socket's own time, so the deadlines advance just as receive lets
  // time pass and the test needs no real waiting.
  const auto found = collect_scan_replies(socket, 2.0, [&] { return socket.now; }, gate);
  EXPECT_EQ(found, (std::vector<GoveeScanEntry>{{"H619A", "10.0.0.1", "AA:01"},
                                                {"H619A", "10.0.0.2", "AA:02"},
                                                {"H6008", "10.0.0.3", std::nullopt},
                                                {"H6008", "10.0.0.4", std::nullopt},
                                                {"H6076", "10.0.0.5", "AA:05"}}));
}

// Two limits for a network that does not fall silent. The slow stream has gaps of 0.5 s, shorter
// than the 1.0 s time-out, so only the total limit of 2.0 s can end it. In the flood the clock
// stays at 0, so only the datagram count can. Repeats of one light use up that count too.
TEST(GoveeScan, a_steady_stream_ends_at_twice_the_timeout_or_after_256_datagrams) {
  GoveeScanGate gate;
  TimedSocket slow;  // one every 0.5 s, forever
  for (int i = 0; i < 100; ++i) slow.arrivals.push_back({0.5 * i, answer("10.0.0.1", "H6076")});
  collect_scan_replies(slow, 1.0, [&] { return slow.now; }, gate);
  EXPECT_LE(slow.now, 2.0 + 0.1);

  TimedSocket flood;  // 300 at once
  for (int i = 0; i < 300; ++i) flood.arrivals.push_back({0.0, answer("10.0.0.1", "H6076")});
  collect_scan_replies(flood, 1.0, [&] { return flood.now; }, gate);
  EXPECT_EQ(flood.read, GOVEE_SCAN_MAX_DATAGRAMS);
}

TEST(GoveeScan, a_socket_error_fails_the_scan_and_an_ended_gate_stops_it) {
  GoveeScanGate gate;
  TimedSocket broken;
  // The good answer before the error is not returned: the failure replaces the whole result.
  broken.arrivals = {{0.1, answer("10.0.0.1", "H6076")}, {0.2, "", true}};
  EXPECT_THROW(collect_scan_replies(broken, 1.0, [&] { return broken.now; }, gate), GoveeScanError);

  // From here the gate stays ended, so the order of the two halves matters. Collection returns
  // empty although an answer is due at 0.1, while asking for a turn throws.
  gate.end();
  TimedSocket waiting;
  waiting.arrivals = {{0.1, answer("10.0.0.1", "H6076")}};
  EXPECT_TRUE(collect_scan_replies(waiting, 1.0, [&] { return waiting.now; }, gate).empty());
  EXPECT_THROW(GoveeScanGate::Turn turn(gate), GoveeScanError);
}

TEST(GoveeScan, a_waiting_scan_gives_up_when_the_gate_ends) {
  GoveeScanGate gate;
  // Holds the turn until the test ends, so the waiter can finish only because the gate ended, not
  // because its turn came.
  std::optional<GoveeScanGate::Turn> holder(std::in_place, gate);
  std::atomic<bool> gave_up{false};
  std::thread waiter([&] {
    try {
      GoveeScanGate::Turn turn(gate);
    } catch (const GoveeScanError&) {
      gave_up = true;
    }
  });
  // It does not matter whether the waiter is already blocked or has yet to ask: a turn requested
  // from an ended gate throws too.
  gate.end();
  waiter.join();
  EXPECT_TRUE(gave_up);
}

// ---- matching ----

TEST(GoveeDiscovery, configured_lights_match_by_mac_else_by_first_answer_of_their_sku) {
  const std::vector<GoveeScanEntry> answers = {
      {"H619A", "10.0.0.1", "AA:01"}, {"H619A", "10.0.0.2", "AA:02"}, {"H6008", "10.0.0.3", std::nullopt}};
  const Json configs = Json::parse(R"([
    {"sku": "H619A", "name": "Left", "ble_id": "AA:02"},
    {"sku": "H619A", "name": "Right", "ble_id": "AA:01", "role": "accent"},
    {"sku": "H619A", "ble_id": "AA:09"},
    {"sku": "H619A"},
    {"sku": " H6008 ", "name": ""},
    {"sku": "H6076"}
  ])");
  const auto devices = match_devices(configs, answers);
  struct Row {
    std::string name;
    std::optional<std::string> ip, ble_id;
    std::string role;
  };
  const std::vector<Row> expected = {
      {"Left", "10.0.0.2", "AA:02", "ambient"},
      {"Right", "10.0.0.1", "AA:01", "accent"},
      {"H619A", std::nullopt, "AA:09", "ambient"},  // its MAC did not answer, though its SKU did
      {"H619A", "10.0.0.1", "AA:01", "ambient"},    // no MAC configured: the first of its SKU, with its MAC
      {"H6008", "10.0.0.3", std::nullopt, "ambient"},
      {"H6076", std::nullopt, std::nullopt, "ambient"},
  };
  ASSERT_EQ(devices.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(devices[i].name, expected[i].name) << i;
    EXPECT_EQ(devices[i].ip, expected[i].ip) << i;
    EXPECT_EQ(devices[i].ble_id, expected[i].ble_id) << i;
    EXPECT_EQ(devices[i].role, expected[i].role) << i;
  }
}

// The fake scan and wake functions record their calls. Entries without a MAC add nothing to the
// wake list.
TEST(GoveeDiscovery, wakes_the_configured_macs_first_and_refuses_an_entry_without_sku_before_scanning) {
  std::vector<std::string> woken;
  int scans = 0;
  auto scan = [&](double) {
    ++scans;
    return std::vector<GoveeScanEntry>{{"H6076", "10.0.0.1", "AA:01"}};
  };
  auto wake = [&](const std::vector<std::string>& ids) { woken = ids; };
  const auto devices = discover_devices(Json::parse(R"([{"sku": "H6076", "ble_id": "AA:01"}, {"sku": "H6008"}])"),
                                        3.0, scan, wake);
  EXPECT_EQ(woken, std::vector<std::string>{"AA:01"});
  EXPECT_EQ(devices.at(0).ip, "10.0.0.1");

  woken.clear();
  discover_devices(Json::parse(R"([{"sku": "H6008"}])"), 3.0, scan, wake);
  EXPECT_TRUE(woken.empty());
  EXPECT_EQ(scans, 2);
  // The bad entry is second on purpose. The scan count staying at 2 shows that the whole list is
  // checked before any scan starts.
  EXPECT_THROW(discover_devices(Json::parse(R"([{"sku": "H6008"}, {"name": "no sku"}])"), 3.0, scan, wake),
               std::invalid_argument);
  EXPECT_EQ(scans, 2);
}

}  // namespace
}  // namespace beatforge
