// The Govee boot step and reload on a real holder and configuration file; the LAN scan
// answers from a list and the controllers' commands are recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "core/state.h"
#include "runtime/govee_boot.h"
#include "runtime/subsystem_init.h"
#include "support/config_home.h"

namespace beatforge {
namespace {

// Bulb has no ble_id, so only two ids can be woken. Rope is missing from the default scan answers,
// which gives 2 of 3 found.
const std::string LIGHTS =
    "govee:\n  enabled: true\n  devices:\n"
    "    - {sku: H6076, name: Floor, ble_id: 'AA:01'}\n"
    "    - {sku: H6008, name: Bulb}\n"
    "    - {sku: H61A0, name: Rope, ble_id: 'AA:03'}\n";

class GoveeBoot : public ::testing::Test {
 protected:
  // One record per controller created, in creation order.
  struct Created {
    std::vector<GoveeCommand> sent;
    // A controller counts as shut down when the last thing it sent is the post-show colour. One
    // that has sent nothing, or has sent anything after that colour, does not count.
    bool shut_down() const {
      return !sent.empty() && sent.back().payload == color_payload(GOVEE_POST_SHOW_COLOR);
    }
  };

  GoveeBootHooks hooks() {
    GoveeBootHooks h;
    h.scan = [this](double) {
      // Counted before the throw, so failed scans are included.
      ++scans_;
      if (scan_fails_) throw GoveeScanError("receive failed");
      return answers_;
    };
    h.wake = [this](const std::vector<std::string>& ids) { woken_ = ids; };
    // Runs once for each controller being built, so the size of created_ is the number of
    // controllers so far.
    h.controller_options = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      created_.push_back(std::make_shared<Created>());
      GoveeControllerOptions o;
      // Each sink holds its own record by shared pointer, so a controller keeps writing to its own
      // entry while later ones are added to created_.
      o.sink.send = [this, record = created_.back()](std::vector<GoveeCommand> batch) {
        std::lock_guard<std::mutex> lock(mutex_);
        record->sent.insert(record->sent.end(), batch.begin(), batch.end());
      };
      // Health scans find nothing and are spaced far apart, so they stay out of the recorded
      // commands.
      o.scanner = [](double) { return std::vector<GoveeScanEntry>{}; };
      o.health_scan_interval = 3600.0;
      return o;
    };
    return h;
  }
  void boot(const std::string& yaml) {
    home_.use_config(config_, "config_version: 4\n" + yaml);
    // Boot is handed the govee section directly, whereas a reload goes through the configuration
    // and its file.
    start_govee(state_, subsystems_, config_.govee(), hooks());
  }
  Json reload(const std::string& yaml, bool no_govee = false) {
    home_.use_config(config_, "config_version: 4\n" + yaml);
    return _reload_govee(state_, config_, subsystems_, no_govee, hooks());
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& e : state_.recent_log(20)) out.push_back(e.message);
    return out;
  }
  std::size_t driven() const {
    auto c = subsystems_.govee_controller.get();
    // No controller counts as 0 lights, so tests can ask without first checking whether one is
    // running.
    return c ? c->device_bands().size() : 0;
  }

  test::ConfigHome home_;
  ShowState state_;
  BeatforgeConfig config_;
  Subsystems subsystems_;
  // The first answer carries the ble_id of Floor. The second has none, which leaves its sku as the
  // only thing it shares with the listed Bulb.
  std::vector<GoveeScanEntry> answers_ = {{"H6076", "10.0.0.1", "AA:01"}, {"H6008", "10.0.0.2", std::nullopt}};
  bool scan_fails_ = false;
  int scans_ = 0;
  std::vector<std::string> woken_;
  // Guards created_ and the records in it, because commands may be sent from other threads while a
  // test is reading.
  std::mutex mutex_;
  std::vector<std::shared_ptr<Created>> created_;
};

TEST_F(GoveeBoot, found_lights_are_driven_and_missing_ones_reported) {
  boot(LIGHTS);
  // Waking uses every listed id, including that of Rope, which does not answer afterwards.
  EXPECT_EQ(woken_, (std::vector<std::string>{"AA:01", "AA:03"}));
  EXPECT_EQ(driven(), 2u);
  const auto lines = log();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Govee: 2/3 devices found");
  EXPECT_EQ(lines[1], "  Rope (H61A0): not found");
  // Only the start of the line is compared, since rfind with position 0 matches nowhere else. The
  // light appears under its model name, not under the name Floor from the file.
  EXPECT_EQ(lines[2].rfind("Govee bands: RGBIC Floor Lamp=", 0), 0u) << lines[2];
  const auto notices = state_.get_notifications();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].key, "govee_unreachable");
  EXPECT_EQ(notices[0].level, "warn");
  EXPECT_EQ(notices[0].title, "Govee: some devices unreachable");
  EXPECT_EQ(notices[0].detail,
            "Can't reach 1 of 3 Govee devices: Rope (H61A0). Trick that usually wakes them up: in the Govee Home "
            "app, toggle LAN Control off and back on.");
  // Start-up: on, black, full brightness for each driven light.
  EXPECT_EQ(created_.at(0)->sent.size(), 6u);
}

TEST_F(GoveeBoot, none_found_is_reported_without_a_controller_and_a_failed_scan_is_logged) {
  // With no answer at all the notice drops the "1 of 3" count and names every listed light.
  answers_.clear();
  boot(LIGHTS);
  EXPECT_EQ(driven(), 0u);
  EXPECT_EQ(state_.get_notifications().at(0).detail,
            "Can't reach Govee devices: Floor (H6076), Bulb (H6008), Rope (H61A0). Trick that usually wakes them up: "
            "in the Govee Home app, toggle LAN Control off and back on.");

  // The same start with a throwing scan: the error becomes a log line and does not leave
  // start_govee.
  scan_fails_ = true;
  boot(LIGHTS);
  EXPECT_EQ(log().back(), "Govee init failed: receive failed");
}

TEST_F(GoveeBoot, nothing_is_scanned_when_govee_is_off_or_no_light_is_listed) {
  // Three ways to have nothing to do: no govee section, an empty device list, and a listed light
  // with Govee off as quoted text. scans_ is not reset, so 0 at the end covers all three.
  for (const std::string& yaml : {std::string(""), std::string("govee:\n  enabled: true\n  devices: []\n"),
                                 std::string("govee:\n  enabled: 'off'\n  devices:\n    - {sku: H6076}\n")}) {
    boot(yaml);
  }
  EXPECT_EQ(scans_, 0);
  EXPECT_EQ(driven(), 0u);
}

TEST_F(GoveeBoot, reload_results_and_what_runs_after_each) {
  struct Case {
    const char* name;
    std::string yaml;
    bool scan_fails;
    Json result;
    std::size_t driven_after;
    bool old_shut_down;
  };
  // The first three replace or end the running controller, which must then send its post-show
  // colour. A failed scan is the exception: it reports an error and leaves the old controller
  // driving its 2 lights.
  const std::vector<Case> cases = {
      {"lights found", LIGHTS, false, {{"ok", true}, {"count", 2}}, 2, true},
      {"disabled", "govee:\n  enabled: false\n" , false, {{"ok", true}, {"count", 0}}, 0, true},
      {"no lights listed", "govee:\n  enabled: true\n", false, {{"ok", true}, {"count", 0}}, 0, true},
      {"scan failed: the running lights stay", LIGHTS, true,
       {{"ok", false}, {"count", 0}, {"error", "Discovery failed: receive failed"}}, 2, false},
  };
  for (const Case& c : cases) {
    boot(LIGHTS);  // a running controller to replace, its lights on the page
    // A made-up device is put on the page so that the empty list checked below proves the status
    // was cleared.
    state_.update_hardware_status(std::nullopt, Json{{"configured", true}, {"devices", Json::array({"stamped"})}});
    // Taken after the boot, so index before - 1 is the controller that the reload has to replace.
    // A new one would be added behind it.
    const std::size_t before = created_.size();
    // Set only after the boot, which needs a working scan, and cleared again after the reload for
    // the next pass.
    scan_fails_ = c.scan_fails;
    EXPECT_EQ(reload(c.yaml), c.result) << c.name;
    scan_fails_ = false;
    EXPECT_EQ(driven(), c.driven_after) << c.name;
    EXPECT_EQ(created_.at(before - 1)->shut_down(), c.old_shut_down) << c.name;
    if (c.driven_after == 0) {
      EXPECT_EQ(state_.govee_status(), (Json{{"configured", false}, {"devices", Json::array()}})) << c.name;
    }
  }
  // The last case left 2 lights running. A scan that works but finds nothing is still ok, and
  // unlike a failed scan it ends the old controller.
  answers_.clear();
  EXPECT_EQ(reload(LIGHTS), (Json{{"ok", true}, {"count", 0}}));
  EXPECT_EQ(driven(), 0u);
  EXPECT_EQ(log().back(), "Govee reload: 0/3 devices found");

  BeatforgeConfig pathless;
  EXPECT_EQ(_reload_govee(state_, pathless, subsystems_, false, hooks()),
            (Json{{"ok", false}, {"count", 0}, {"error", "No config path"}}));
}

TEST_F(GoveeBoot, reload_with_no_govee_starts_nothing_and_says_why) {
  // The file has Govee on with three lights, but the no_govee argument wins before any scan is
  // made.
  const Json r = reload(LIGHTS, true);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["count"], 0);
  EXPECT_EQ(driven(), 0u);
  EXPECT_EQ(scans_, 0);
}

TEST_F(GoveeBoot, concurrent_reloads_leave_one_controller_running_and_shut_down_every_other) {
  home_.use_config(config_, "config_version: 4\n" + LIGHTS);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([this] { _reload_govee(state_, config_, subsystems_, false, hooks()); });
  for (auto& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every reload finds the same two lights and builds a controller, so there must be four
    // records.
    ASSERT_EQ(created_.size(), 4u);
    // Exactly one may be without the post-show colour. Two would mean that a replaced controller
    // was dropped without being shut down.
    EXPECT_EQ(std::count_if(created_.begin(), created_.end(), [](const auto& c) { return !c->shut_down(); }), 1);
  }
  // Runs after the block above has released mutex_, because shutting down sends through the sink,
  // which takes the same lock. It also has to happen before the fixture is destroyed: mutex_ and
  // created_ are declared after subsystems_ and so go first.
  subsystems_.govee_controller.get()->shutdown();
}

}  // namespace
}  // namespace beatforge
