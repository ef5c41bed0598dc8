// The first-run RDM scan on a real configuration file and catalog folder, the walk replaced
// by what OLA's dummy responders report.
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "core/state.h"
#include "fixtures/config_io.h"
#include "govee/config_io.h"
#include "govee/discovery.h"
#include "fixtures/stamp.h"
#include "runtime/first_run.h"
#include "support/config_home.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

// Builds one answer of the RDM walk. A footprint and start address of 0 stand for a responder that
// reports no address of its own.
DiscoveredFixture responder(std::string uid, std::string model, int footprint, int start, int model_id = 0) {
  DiscoveredFixture f;
  f.uid = std::move(uid);
  f.manufacturer = "Open Lighting Project";
  f.model = std::move(model);
  f.dmx_footprint = footprint;
  f.dmx_start_address = start;
  f.device_model_id = model_id;
  f.source_node_ip = "10.250.0.2";
  return f;
}

class FirstRun : public ::testing::Test {
 protected:
  // The catalog object already exists when this runs, since members are built before SetUp. The
  // profile is found only because the catalog reads its folder later than its constructor.
  void SetUp() override {
    // A maker text the RDM labels do not contain: only the model name matches.
    std::ofstream(catalog_.path() / "ola-moving-light.yaml")
        << "name: OLA Moving Light\nmanufacturer: OLA\nchannels: 17\ncategory: moving_head\n"
           "channel_map:\n  1: pan\n  2: tilt\n  3: dimmer\n";
  }
  // Only the version line is added here, so the text passed in must bring its own setup_completed
  // and fixtures keys where a test needs them.
  void use(const std::string& yaml) { home_.use_config(config_, "config_version: 4\n" + yaml); }
  void run(bool no_dmx = false, bool no_govee = false) {
    FirstRunOptions options;
    options.no_dmx = no_dmx;
    options.no_govee = no_govee;
    options.govee_scan = [this](double) {
      // Counted before the throw, so a scan that fails still counts as one that ran.
      ++govee_scans_;
      if (govee_fails_) throw GoveeScanError("receive failed");
      return lights_;
    };
    // The order matters: the call is counted and its addresses kept, then during_walk_ may change
    // the file, and only then are the answers returned. That places the change between the start
    // of the scan and the moment its results are used.
    options.discover = [this](const std::vector<std::string>& ips) {
      ++walks_;
      asked_ = ips;
      if (during_walk_) during_walk_();
      return found_;
    };
    _first_run_autodiscover(state_, config_, catalog_obj_, options);
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& e : state_.recent_log(20)) out.push_back(e.message);
    return out;
  }

  test::ConfigHome home_;
  test::TempDir catalog_;
  // Uses catalog_.path(), so catalog_ has to be declared above it. The second folder is never
  // created here, which leaves the overlay empty.
  Catalog catalog_obj_{CatalogDirs{catalog_.path(), catalog_.path() / "no-overlay"}};
  ShowState state_;
  BeatforgeConfig config_;
  std::vector<DiscoveredFixture> found_;
  // Empty unless a test sets it, and the walk calls it only when it is set.
  std::function<void()> during_walk_;
  std::vector<std::string> asked_;
  int walks_ = 0;
  std::vector<GoveeScanEntry> lights_;
  int govee_scans_ = 0;
  bool govee_fails_ = false;
};

TEST_F(FirstRun, answering_fixtures_are_written_known_addresses_first_and_setup_is_completed) {
  use("setup_completed: false\ndmx:\n  enabled: auto\n  nodes:\n    - {ip: 10.250.0.2, universe: 0}\nfixtures: []\n");
  // As OLA's responders: footprint-0 ones report no address and must not pile up at 1.
  found_ = {responder("7A70:FFFFFF00", "Dummy Model", 5, 1), responder("7A70:FFFFFF01", "OLA Dimmer", 0, 0),
            responder("7A70:FFFFFF02", "OLA Moving Light", 17, 10), responder("7A70:FFFFFF03", "", 12, 30)};
  // With both maker and model empty the entry can only be named after its uid, as "RDM
  // 7A70:FFFFFF03".
  found_[3].manufacturer = "";
  run();
  // Exactly the one configured node was passed to the walk.
  EXPECT_EQ(asked_, std::vector<std::string>{"10.250.0.2"});
  const Json entries = fixtures_io::read_fixtures(home_.config_file());
  ASSERT_EQ(entries.size(), 4u);
  struct Row {
    std::string name, uid;
    int address, channels;
    std::string role;
  };
  // Fixtures with an address keep it and come first, in the order found. The dimmer reports 0
  // channels and is stored with 1. Its address follows from the others: they hold 1 to 5, 10 to 26
  // and 30 to 41, so the lowest free channel is 6.
  const std::vector<Row> expected = {
      {"Dummy Model", "7A70:FFFFFF00", 1, 5, "ambient"},
      {"OLA Moving Light", "7A70:FFFFFF02", 10, 17, "bass_mover"},
      {"RDM 7A70:FFFFFF03", "7A70:FFFFFF03", 30, 12, "ambient"},
      {"OLA Dimmer", "7A70:FFFFFF01", 6, 1, "ambient"},  // the first free slot after the placed ones
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i]["name"], expected[i].name) << i;
    EXPECT_EQ(entries[i]["rdm_uid"], expected[i].uid) << i;
    EXPECT_EQ(entries[i]["address"], expected[i].address) << i;
    EXPECT_EQ(entries[i]["channels"], expected[i].channels) << i;
    EXPECT_EQ(entries[i]["role"], expected[i].role) << i;
    EXPECT_EQ(entries[i]["rdm_source_node_ip"], "10.250.0.2") << i;
  }
  // The one profile match. It also explains the role bass_mover, while the three unmatched
  // fixtures get ambient.
  EXPECT_EQ(entries[1]["stamped_from"], "ola-moving-light");
  EXPECT_TRUE(config_.setup_completed());
  // A second configuration reads the file from disk, which shows that setup_completed was saved
  // and not merely set in memory, and that the written entries pass validation.
  BeatforgeConfig fresh;
  fresh.load_permissive(home_.config_file());
  EXPECT_TRUE(fresh.setup_completed());
  EXPECT_TRUE(fresh.collect_validation_errors().empty());
  EXPECT_EQ(config_.fixtures().size(), 4u);  // the running configuration adopted the file
  const auto notices = state_.get_notifications();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Auto-added 4 DMX fixtures from RDM");
  EXPECT_EQ(notices[0].detail,
            "4 fixtures added to config.yaml \u2014 1 auto-matched to a profile. 3 added as Custom (edit in DMX Fixtures "
            "to pick a profile). Restart Beatforge to take effect.");
  // The counts in the notice and in the log must agree: 1 matched and 3 custom make the 4 saved.
  EXPECT_EQ(log().back(), "RDM auto-populate: saved 4 fixture(s) (1 matched, 3 custom).");
}

TEST_F(FirstRun, no_answer_writes_nothing_and_the_scan_runs_again_next_start) {
  use("setup_completed: false\nfixtures: []\n");
  // The whole text is compared afterwards, so even a rewrite with the same meaning but another
  // layout would fail.
  const std::string before = home_.file_text();
  run();
  // asked_ is empty from the start, so this count is what proves that a walk took place with no
  // addresses.
  EXPECT_EQ(walks_, 1);
  EXPECT_TRUE(asked_.empty());  // no node configured: broadcast
  EXPECT_EQ(home_.file_text(), before);
  // The flag has to stay false, because a completed setup stops the scan at the next start.
  EXPECT_FALSE(config_.setup_completed());
  EXPECT_EQ(log().back(),
            "RDM scan: no fixtures responded (cheap/budget gear often doesn't implement RDM \u2014 add manually from the "
            "DMX Fixtures tab).");
}

TEST_F(FirstRun, a_fixture_added_while_the_scan_runs_is_kept_and_nothing_is_written) {
  use("setup_completed: false\nfixtures: []\n");
  found_ = {responder("7A70:FFFFFF00", "Dummy Model", 5, 1)};
  // The user's fixture lands in the file after the scan began with an empty list. It uses address
  // 1, the same as the responder, so writing the results blindly would lose it or overlap it.
  during_walk_ = [this] {
    fixtures_io::write_fixtures(home_.config_file(),
                                Json::array({{{"name", "Mine"}, {"address", 1}, {"role", "ambient"}, {"channel_map", {{"1", "dimmer"}}}}}));
  };
  run();
  const Json entries = fixtures_io::read_fixtures(home_.config_file());
  // The scan result is dropped as a whole: it is neither merged with the user's entry nor placed
  // at another address.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], "Mine");
  EXPECT_FALSE(config_.setup_completed());
}

TEST_F(FirstRun, no_scan_when_it_is_not_wanted) {
  // Each case spoils one condition of a setup that would otherwise be scanned: setup already
  // completed, DMX switched off as quoted text, a fixture already listed, or the no_dmx option.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"setup_completed: true\nfixtures: []\n", false},
      {"setup_completed: false\ndmx:\n  enabled: \"false\"\nfixtures: []\n", false},
      {"setup_completed: false\nfixtures:\n  - {name: A, address: 1, role: ambient, channel_map: {1: dimmer}}\n", false},
      {"setup_completed: false\nfixtures: []\n", true},  // --no-dmx
  };
  for (const auto& [yaml, no_dmx] : cases) {
    use(yaml);
    run(no_dmx);
    // walks_ is never reset in the loop, so a walk in one case would fail the later ones as well.
    // The printed yaml of the first failure is the one to look at.
    EXPECT_EQ(walks_, 0) << yaml;
  }
}


TEST_F(FirstRun, govee_lights_that_answer_are_listed_with_their_macs_and_govee_enabled) {
  // DMX is off, so setup can only be completed by the Govee lights here. The quoted "yes" counts
  // as on.
  use("setup_completed: false\ndmx:\n  enabled: false\ngovee:\n  enabled: \"yes\"\n  devices: []\n");
  // The second light answers without a MAC.
  lights_ = {{"H6076", "10.0.0.5", "A4:C1:38:11:22:33"}, {"H6008", "10.0.0.6", std::nullopt}};
  run();
  const Json govee = govee_io::read_govee(home_.config_file());
  // The comparison is exact: "yes" has become a real true, a light without a MAC gets no ble_id
  // key at all, and the addresses the lights answered from are not saved.
  EXPECT_EQ(govee, Json::parse(R"({"enabled": true, "devices": [
    {"sku": "H6076", "name": "H6076", "role": "ambient", "ble_id": "A4:C1:38:11:22:33"},
    {"sku": "H6008", "name": "H6008", "role": "ambient"}]})"));
  EXPECT_TRUE(config_.setup_completed());
  EXPECT_TRUE(config_.govee()["devices"].is_array());  // the running configuration took the file
  EXPECT_EQ(config_.govee()["devices"].size(), 2u);
  const auto notices = state_.get_notifications();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].key, "first_run_govee_scan");
  EXPECT_EQ(notices[0].title, "Auto-added 2 Govee lights");
  EXPECT_EQ(notices[0].detail, "2 devices saved to config.yaml and Govee enabled. Restart Beatforge to take effect.");
  EXPECT_EQ(notices[0].actions, Json::parse(R"([{"id": "open_govee_tab", "label": "Open Govee"}])"));
  EXPECT_EQ(log().back(), "Govee auto-populate: saved 2 device(s) (restart to take effect).");
}

TEST_F(FirstRun, the_govee_scan_runs_only_when_govee_is_on_nothing_is_listed_and_not_switched_off) {
  struct Case {
    const char* name;
    std::string govee;
    bool no_govee;
    int scans;
  };
  // lights_ stays empty throughout, so even the one case that scans finds nothing and setup must
  // remain open. A missing govee section counts as off, and a listed light stops the scan although
  // Govee is on.
  const std::vector<Case> cases = {
      {"absent: off", "", false, 0},
      {"off", "govee:\n  enabled: false\n", false, 0},
      {"off as text", "govee:\n  enabled: \"false\"\n", false, 0},
      {"on, a light listed", "govee:\n  enabled: true\n  devices:\n    - {sku: H6076}\n", false, 0},
      {"--no-govee", "govee:\n  enabled: true\n", true, 0},
      {"on", "govee:\n  enabled: true\n", false, 1},
  };
  for (const Case& c : cases) {
    // The expected number is per case, so the count starts again each time.
    govee_scans_ = 0;
    use("setup_completed: false\ndmx:\n  enabled: false\n" + c.govee);
    run(false, c.no_govee);
    EXPECT_EQ(govee_scans_, c.scans) << c.name;
    EXPECT_FALSE(config_.setup_completed()) << c.name << ": nothing found, the scan runs again next start";
  }
}

TEST_F(FirstRun, a_failed_govee_scan_is_logged_and_leaves_the_file_alone) {
  use("setup_completed: false\ndmx:\n  enabled: false\ngovee:\n  enabled: true\n");
  const std::string before = home_.file_text();
  govee_fails_ = true;
  run();
  // The text of the thrown error is appended to a fixed prefix, and the error itself does not
  // leave the first-run step.
  EXPECT_EQ(log().back(), "First-run Govee scan failed: receive failed");
  EXPECT_EQ(home_.file_text(), before);
}

}  // namespace
}  // namespace beatforge
