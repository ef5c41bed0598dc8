/*
 * Checks that an edited fixture list can replace the one of a running rig without a restart.
 * run_rig leaves the state a boot would, with movement added; a test then rewrites the file and
 * calls _reload_fixtures, which finds the file through the path held by config_. The effect is
 * read back from the role engine, the published fixture list, the universes and the returned JSON.
 * A file that cannot be used has to leave the engine and the configuration as they were.
 */
#include "runtime/fixture_reload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "config/config.h"
#include "core/state.h"
#include "fixtures/loader.h"
#include "fixtures/roles.h"
#include "runtime/subsystem_init.h"
#include "support/config_home.h"

namespace beatforge {
namespace {

const char* const HEAD = "config_version: 4\nsetup_completed: true\n";

// Each mover takes three channels from its address, so address 4 covers 4 to 6. The tests choose
// their addresses with this in mind, either to avoid an overlap or to cause one.
std::string mover(const std::string& name, int address, int universe = 0) {
  return "  - {name: " + name + ", address: " + std::to_string(address) + ", universe: " + std::to_string(universe) +
         ", channels: 3, role: bass_mover, channel_map: {1: pan, 2: tilt, 3: dimmer}}\n";
}

class FixtureReload : public ::testing::Test {
 protected:
  // Gives config_ its file path. Without one a reload stops with "No config path".
  void SetUp() override { home_.use_config(*config_, std::string(HEAD) + "fixtures: []\n"); }

  // Changes only the file; config_ keeps the old fixtures until something loads it. The temporary
  // stream closes at the end of the statement, so the text is on disk before a reload can start.
  void write(const std::string& fixtures_yaml) { std::ofstream(home_.config_file()) << HEAD << fixtures_yaml; }

  // The running rig built from `yaml` as at boot, with movement the show has made.
  void run_rig(const std::string& fixtures_yaml) {
    write(fixtures_yaml);
    config_->load_permissive(home_.config_file());
    auto rig = build_fixture_instances(config_->fixtures());
    for (std::size_t i = 0; i < rig.size(); ++i) {
      // The values depend on the index, so movement copied to the wrong fixture would show: the
      // first gets pan 10.25 and tilt 200.5, the third 12.25 and 198.5.
      rig[i].pan_pos = 10.25 + static_cast<double>(i);
      rig[i].tilt_pos = 200.5 - static_cast<double>(i);
      rig[i].pan_target = 30 + static_cast<int>(i);
      rig[i].tilt_target = 220 - static_cast<int>(i);
    }
    // The list and the engine are set from the same rig, as both are checked after a reload.
    subsystems_->fixtures.set(std::make_shared<const std::vector<FixtureInstance>>(rig));
    subsystems_->role_engine.set(std::make_shared<RoleEngine>(rig, subsystems_->universes));
  }
  std::vector<FixtureInstance> running() const {
    // Needs a role engine in place, from run_rig or an earlier reload, since the cast result is
    // used without a null check.
    return std::dynamic_pointer_cast<RoleEngine>(subsystems_->role_engine.get())->fixtures();
  }

  test::ConfigHome home_;
  std::shared_ptr<ShowState> state_ = std::make_shared<ShowState>();
  std::shared_ptr<BeatforgeConfig> config_ = std::make_shared<BeatforgeConfig>();
  std::shared_ptr<Subsystems> subsystems_ = std::make_shared<Subsystems>();
};

TEST_F(FixtureReload, moving_one_fixture_keeps_every_others_movement_and_blacks_out_once) {
  run_rig("fixtures:\n" + mover("A", 1) + mover("B", 4) + mover("C", 1, 1));
  const auto before = running();
  // A holds channels 1 to 3 of universe 0, and B holds 4 to 6 before and 20 to 22 after the
  // reload. Only a blackout can therefore clear this value.
  subsystems_->universes->set_channel(0, 10, 1, 255);  // a channel no fixture will cover

  // B moves from 4 to 20 and D is new on universe 2, while A and C keep name, address and
  // universe.
  write("fixtures:\n" + mover("A", 1) + mover("B", 20) + mover("C", 1, 1) + mover("D", 1, 2));
  const Json result = _reload_fixtures(*state_, *config_, *subsystems_);
  EXPECT_EQ(result, (Json{{"ok", true}, {"live", true}, {"errors", Json::array()}, {"unpaused", false}}));

  const auto after = running();
  ASSERT_EQ(after.size(), 4u);
  // A and C sit at index 0 and 2 in both lists, so the same index can be used for before and
  // after.
  for (std::size_t old_i : {0u, 2u}) {
    const auto& was = before[old_i];
    const auto& now = after[old_i];
    EXPECT_EQ(now.name, was.name);
    EXPECT_EQ(now.pan_pos, was.pan_pos);
    EXPECT_EQ(now.tilt_pos, was.tilt_pos);
    EXPECT_EQ(now.pan_target, was.pan_target);
    EXPECT_EQ(now.tilt_target, was.tilt_target);
  }
  // B moved: a new fixture as at boot, like D.
  const auto fresh = build_fixture_instances(config_->fixtures());
  EXPECT_EQ(after[1].pan_pos, fresh[1].pan_pos);
  EXPECT_EQ(after[1].pan_target, fresh[1].pan_target);
  // Guards the two checks above: if the boot position happened to equal B's old one, they would
  // pass even with the movement carried over.
  EXPECT_NE(after[1].pan_pos, before[1].pan_pos);
  EXPECT_EQ(subsystems_->universes->get_channel(0, 10, 1), 0);
  EXPECT_EQ(subsystems_->universes->active_universes(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(subsystems_->fixtures.get()->size(), 4u);
  EXPECT_EQ(config_->fixtures().size(), 4u);  // the running record adopted the file
}

TEST_F(FixtureReload, a_file_that_cannot_be_used_changes_nothing) {
  run_rig("fixtures:\n" + mover("A", 1));
  // Kept to compare pointers later: the very same engine object must still be in place, not an
  // equal one built anew.
  const auto engine = subsystems_->role_engine.get();
  struct Case {
    std::string file;
    Json errors;
  };
  // A covers 1 to 3 and B covers 2 to 4, so they share 2 and 3. The clash is reported once from
  // each side, and the index field counts from 0 while the message counts from 1.
  const std::vector<Case> cases = {
      {"fixtures: [unclosed\n", Json()},  // a YAML error: one "yaml" error with the parser's text
      {"fixtures:\n" + mover("A", 1) + mover("B", 2),
       Json::array({Json{{"stage", "fixture"},
                         {"message", "Fixture #1 ('A') addr 1-3 overlaps #2 ('B') addr 2-4 on universe 0"},
                         {"index", 0},
                         {"name", "A"},
                         {"field", "address"}},
                    Json{{"stage", "fixture"},
                         {"message", "Fixture #2 ('B') addr 2-4 overlaps #1 ('A') addr 1-3 on universe 0"},
                         {"index", 1},
                         {"name", "B"},
                         {"field", "address"}}})},
  };
  for (const Case& c : cases) {
    write(c.file);
    const Json result = _reload_fixtures(*state_, *config_, *subsystems_);
    EXPECT_EQ(result["ok"], false) << c.file;
    EXPECT_EQ(result["live"], false);
    // The parser's wording is not pinned; only the number of errors and the stage are checked.
    if (c.errors.is_null()) {
      ASSERT_EQ(result["errors"].size(), 1u);
      EXPECT_EQ(result["errors"][0]["stage"], "yaml");
    } else {
      EXPECT_EQ(result["errors"], c.errors);
    }
    EXPECT_EQ(subsystems_->role_engine.get(), engine);
    EXPECT_EQ(config_->fixtures().size(), 1u);
  }
  BeatforgeConfig pathless;
  EXPECT_EQ(_reload_fixtures(*state_, pathless, *subsystems_),
            (Json{{"ok", false},
                  {"live", false},
                  {"errors", Json::array({Json{{"stage", "config"}, {"message", "No config path"}}})},
                  {"unpaused", false}}));
}

TEST_F(FixtureReload, a_fixed_file_lifts_the_start_up_output_pause) {
  // Sets up what a start with a broken file leaves behind: paused output and an error notice.
  subsystems_->pause_output("Config validation errors at startup");
  state_->push_notification("config_validation", "error", "Config has errors", "x");
  write("fixtures:\n" + mover("A", 1));
  const Json result = _reload_fixtures(*state_, *config_, *subsystems_);
  EXPECT_EQ(result["unpaused"], true);
  EXPECT_FALSE(subsystems_->output_paused());
  std::vector<std::string> keys;
  for (const auto& n : state_->get_notifications()) keys.push_back(n.key);
  // An exact list, so the old config_validation notice must be gone as well as the new one
  // present.
  EXPECT_EQ(keys, std::vector<std::string>{"config_fixed"});
  bool logged = false;
  for (const auto& e : state_->recent_log(20)) logged = logged || e.message == "Config fixed \u2014 output resumed.";
  EXPECT_TRUE(logged);
  // A second reload finds nothing paused and must not claim to have lifted a pause.
  EXPECT_EQ(_reload_fixtures(*state_, *config_, *subsystems_)["unpaused"], false);
}

TEST_F(FixtureReload, concurrent_reloads_end_on_the_files_content) {
  std::vector<std::thread> reloads;
  for (int version = 1; version <= 12; ++version) {
    std::string fixtures = "fixtures:\n";
    // Addresses go 1, 4, 7 and so on, three apart like the channels each mover uses, so no version
    // of the file has an overlap.
    for (int i = 0; i < version; ++i) fixtures += mover("F" + std::to_string(i), 1 + 3 * i);
    write(fixtures);
    // Each reload starts after its own version was written, so the last one is sure to see all 12
    // fixtures. An earlier reload must not publish an older list after it, which is why reading
    // the file and publishing the result have to happen as one step.
    reloads.emplace_back([this] { _reload_fixtures(*state_, *config_, *subsystems_); });
  }
  for (auto& t : reloads) t.join();
  EXPECT_EQ(running().size(), 12u);
  EXPECT_EQ(subsystems_->fixtures.get()->size(), 12u);
}

}  // namespace
}  // namespace beatforge
