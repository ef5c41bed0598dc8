// The fixture command-line tool's commands through its entry function: exact texts, exit
// statuses and what reaches config.yaml, with answers from a string and a catalog folder of
// the test's own.
#include "fixtures/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/yaml.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

namespace fs = std::filesystem;

// One run's exit status with its two streams kept apart, so a test can compare normal output
// exactly and look for usage errors in err alone.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Each test starts from a three-profile catalog and an empty rig. run() builds a new environment
// per call, so the files under dir_ are what one command in a test leaves for the next.
class FixtureCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // std::ofstream does not create parent folders and write() does not check for failure, so both
    // folders must exist before the first write.
    fs::create_directories(catalog());
    fs::create_directories(user());
    // Mixes short and long channel forms. The default of 255 on channel 8 lets the add test see
    // that long-form fields reach the config.
    write(catalog() / "acme-par.yaml",
          "name: Acme PAR\nmanufacturer: Acme\nchannels: 8\ncategory: par\nchannel_map:\n  1: dimmer\n"
          "  2: rgb_r\n  3: rgb_g\n  4: rgb_b\n  5: {type: strobe, default: 0}\n  6: function\n  7: function\n"
          "  8: {type: function, default: 255}\n");
    // Channel 2 is written before channel 1 on purpose: the show test expects the map printed in
    // numeric order.
    write(catalog() / "acme-spot.yaml",
          "name: Acme Spot\nmanufacturer: ACME Lighting\nchannels: 4\ncategory: moving_head\nchannel_map:\n"
          "  2: tilt\n  1: pan\n  3: dimmer\n  4: {type: strobe, default: 12}\n");
    // It has no manufacturer, which the list test expects as a dash, and it claims 12 channels
    // while naming only two of them.
    write(catalog() / "zeta-bar.yaml",
          "name: Zeta Bar\nchannels: 12\ncategory: strip\nchannel_map:\n  1: dimmer\n  12: strobe\n");
    config("fixtures: []\n");
  }

  fs::path catalog() const { return dir_.path() / "catalog"; }
  fs::path user() const { return dir_.path() / "home" / ".beatforge"; }
  fs::path config_file() const { return user() / "config.yaml"; }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next command reads it.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // Overwrites the rig completely, including anything an earlier run() added, and supplies the
  // version line so callers pass only the fixtures part.
  void config(const std::string& fixtures) { write(config_file(), "config_version: 4\n" + fixtures); }
  std::string file_text() const {
    std::ifstream in(config_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Parses the file again on each call, so assertions see what a command wrote rather than a
  // cached copy.
  Json fixtures() const { return load_yaml_file(config_file())["fixtures"]; }

  // Feeds answers as the tool's input, one line per prompt. When the text runs out, further reads
  // meet end of input, which is how these tests imitate a closed terminal.
  Outcome run(const std::vector<std::string>& args, const std::string& answers = "") {
    std::istringstream in(answers);
    std::ostringstream out, err;
    FixtureCliEnv env;
    // The environment holds plain pointers to these local streams, so it must not be used after
    // run() returns.
    env.in = &in;
    env.out = &out;
    env.err = &err;
    env.user_dir = user();
    env.builtin_catalog = catalog();
    const int status = run_fixture_cli(args, env);
    return {status, out.str(), err.str()};
  }

  test::TempDir dir_;
};

// Three 8-channel fixtures on an empty universe are placed back to back: 1, then 1 + 8 = 9, then 9
// + 8 = 17.
TEST_F(FixtureCli, add_with_every_flag_writes_the_block_and_says_so) {
  const Outcome r = run({"add", "--profile", "acme-par", "--count", "3", "--universe", "0", "--role", "mid_wash", "--yes"});
  EXPECT_EQ(r.status, 0);
  // Without --address the start is asked; closed input takes "auto".
  EXPECT_EQ(r.out,
            "Starting DMX address [auto]: \n"
            "\nPreview:\n"
            "  - \"Acme PAR #1\"  stamped_from=acme-par addr=A1 role=mid_wash uni=0\n"
            "  - \"Acme PAR #2\"  stamped_from=acme-par addr=A9 role=mid_wash uni=0\n"
            "  - \"Acme PAR #3\"  stamped_from=acme-par addr=A17 role=mid_wash uni=0\n"
            "\n\u2713 Added 3 fixture(s) to " + config_file().string() + "\n"
            "    - \"Acme PAR #1\"  (acme-par, A1, mid_wash)\n"
            "    - \"Acme PAR #2\"  (acme-par, A9, mid_wash)\n"
            "    - \"Acme PAR #3\"  (acme-par, A17, mid_wash)\n"
            "\nRestart `beatforge` for the new fixtures to take effect.\n");
  const Json written = fixtures();
  ASSERT_EQ(written.size(), 3u);
  // Index 2 is the third fixture. Its channel numbers are text keys once the file is parsed, hence
  // "8" below.
  EXPECT_EQ(written[2]["address"], 17);
  EXPECT_EQ(written[2]["channel_map"]["8"]["default"], 255);
}

TEST_F(FixtureCli, the_wizard_asks_again_until_answers_fit) {
  // The two fixtures occupy 1-8 and 13-20, leaving a gap of only four slots at 9-12. An 8-channel
  // fixture placed automatically must therefore start at 21.
  config("fixtures:\n  - {name: A, address: 1, channels: 8, channel_map: {1: dimmer}}\n"
         "  - {name: B, address: 13, channels: 8, channel_map: {1: dimmer}}\n");
  // Picker number 1 (acme-par, sorted by id), then count 65, abc, 1; universe default;
  // address auto; role "lead" then the default; yes.
  const Outcome r = run({"add", "--manufacturer", "acme"}, "1\n65\nabc\n1\n\n\nlead\n\ny\n");
  EXPECT_EQ(r.status, 0) << r.out;
  // The filter "acme" finds both "Acme" and "ACME Lighting", so it ignores case and matches part
  // of the name. The search text runs unbroken from the heading to the prompt, which also proves
  // that Zeta Bar is not offered.
  EXPECT_NE(r.out.find("\nAvailable fixtures:\n\n"
                       "  [ 1]  Acme             8ch  Acme PAR  (acme-par)\n"
                       "  [ 2]  ACME Lighting    4ch  Acme Spot  (acme-spot)\n"
                       "\nPick a number or type an id (or 'q' to quit): "),
            std::string::npos)
      << r.out;
  // 65 is a number but over the limit, while abc below is not a number at all; each has its own
  // message and both lead to the same question again.
  EXPECT_NE(r.out.find("How many do you have [1]:   Out of range. Must be 1-64.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Expected a whole number between 1 and 64.\n"), std::string::npos);
  // The blank answers for universe and address accept the defaults, so three prompts stand on one
  // line before the rejected "lead".
  EXPECT_NE(r.out.find("Universe [0]: Starting DMX address [auto]: Role (bass_mover | mid_wash | high_accent | ambient) "
                       "[ambient]:   Must be one of: bass_mover | mid_wash | high_accent | ambient\n"),
            std::string::npos)
      << r.out;
  // The 8-channel block does not fit between 9 and 12: it goes after the second fixture.
  EXPECT_NE(r.out.find("\"Acme PAR\"  stamped_from=acme-par addr=A21 role=ambient uni=0"), std::string::npos);
  // Two fixtures were there already and the wizard added one. With a count of 1 the name gets no
  // "#1" suffix.
  EXPECT_EQ(fixtures().size(), 3u);
}

TEST_F(FixtureCli, wizard_endings_that_add_nothing) {
  const std::string before = file_text();
  // Only the end of the output is compared, since the picker and the earlier prompts come before
  // it.
  struct Case {
    std::vector<std::string> args;
    std::string answers;
    int status;
    std::string tail;  // how the output ends
  };
  // Declining, quitting or naming an unknown profile ends with status 0; a block that cannot fit
  // ends with 1. In the last case 3 × 12 = 36 channels from 490 would reach 525, past 512. In the
  // case before it, three blank lines accept universe, address and role, and "no" answers the
  // confirmation.
  const std::vector<Case> cases = {
      {{"add"}, "q\n", 0, "(or 'q' to quit): Nothing added.\n"},
      {{"add"}, "9\n", 0, "Out of range: 9\nNothing added.\n"},
      {{"add"}, "ghost\n", 0, "Unknown profile: ghost\nNothing added.\n"},
      {{"add"}, "", 0, "(or 'q' to quit): \nUnknown profile: \nNothing added.\n"},  // input closed
      {{"add", "--profile", "acme-spot"}, "", 0, "Write these to config.yaml? [y/N]: \nNothing added.\n"},
      {{"add", "--profile", "acme-spot", "--count", "2"}, "\n\n\nno\n", 0,
       "Write these to config.yaml? [y/N]: Nothing added.\n"},
      {{"add", "--profile", "zeta-bar", "--count", "3", "--address", "490", "--yes"}, "", 1,
       "Cannot fit 3 \u00d7 12ch starting at 490 on universe 0 (max 512).\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args, c.answers);
    EXPECT_EQ(r.status, c.status) << c.answers << r.out;
    // Must stop the test on failure: the sizes are unsigned, so subtracting a longer tail would
    // wrap around and make substr throw.
    ASSERT_GE(r.out.size(), c.tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << r.out;
  }
  // Wall takes 1-500, leaving 12 slots. One bar would fit there, but two need 24 in a row, so
  // automatic placement fails with status 1 and the rig keeps its single entry.
  config("fixtures:\n  - {name: Wall, address: 1, channels: 500, channel_map: {1: dimmer}}\n");
  const Outcome full = run({"add", "--profile", "zeta-bar", "--count", "2", "--yes"}, "\n");
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.out.find("Cannot fit 24ch fixture on universe 0 (only 512 channels/universe).\n"), std::string::npos);
  EXPECT_EQ(fixtures().size(), 1u);
  config("fixtures: []\n");
  EXPECT_EQ(file_text(), before);
}

TEST_F(FixtureCli, an_address_outside_the_universe_is_asked_again) {
  // The first two blanks accept count and universe. Then 0, 513 and ten are refused in turn, 100
  // is taken, and the last blank accepts the role. The --yes flag removes the final confirmation.
  const Outcome r = run({"add", "--profile", "acme-spot", "--yes"}, "\n\n0\n513\nten\n100\n\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Starting DMX address [auto]:   Out of range. Must be 1-512.\n"
                       "Starting DMX address [auto]:   Out of range. Must be 1-512.\n"
                       "Starting DMX address [auto]:   Expected a whole number between 1 and 512.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(fixtures()[0]["address"], 100);
}

TEST_F(FixtureCli, listing_and_showing_profiles) {
  // Both filters must hold: the manufacturer alone would also match Acme PAR, and the category
  // narrows it to the spot.
  Outcome r = run({"list", "--manufacturer", "ACME", "--category", "moving_head"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n1 fixture profile(s):\n\n"
                   "  id                               manufacturer    chan  category       name\n"
                   "  " + std::string(88, '-') + "\n"
                   "  acme-spot                        ACME Lighting    4ch  [moving_head]  Acme Spot\n");
  r = run({"list"});
  EXPECT_NE(r.out.find("  zeta-bar                         \u2014               12ch  [strip]  Zeta Bar\n"),
            std::string::npos)
      << r.out;
  // The catalog has a "par" category, yet "Par" finds nothing: unlike the manufacturer filter,
  // this one is case-sensitive. An empty result is reported with status 1.
  r = run({"list", "--category", "Par"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "No profiles matched those filters.\n");

  // The user's own profiles join the list unless --catalog-only.
  fs::create_directories(user() / "fixtures");
  write(user() / "fixtures" / "mine.yaml", "name: Mine\nchannels: 1\nchannel_map:\n  1: dimmer\n");
  // The spaces on both sides pin the match to the lower-case id column, so the display name "Mine"
  // cannot satisfy it.
  EXPECT_NE(run({"list"}).out.find("  mine "), std::string::npos);
  EXPECT_EQ(run({"list", "--catalog-only"}).out.find("  mine "), std::string::npos);

  // Channels appear as 1 to 4 although the file lists tilt first, and the default is shown beside
  // the strobe that sets it.
  r = run({"show", "acme-spot"});
  EXPECT_EQ(r.out, "\nAcme Spot\n  Profile id:   acme-spot\n  Manufacturer: ACME Lighting\n  Channels:     4\n"
                   "  Category:     moving_head\n  Channel map:\n      1: pan\n      2: tilt\n      3: dimmer\n"
                   "      4: strobe default=12\n");
  r = run({"show", "ghost"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unknown profile: ghost\nRun `beatforge-fixture list` to see available profiles.\n");
}

TEST_F(FixtureCli, deleting_by_position_or_unique_name) {
  config("fixtures:\n  - {name: Wash, address: 1, channels: 4, channel_map: {1: dimmer}}\n"
         "  - {name: Spot, address: 5, channels: 4, channel_map: {1: dimmer}}\n"
         "  - {name: Wash, address: 9, channels: 4, channel_map: {1: dimmer}}\n");
  // A name shared by two fixtures deletes nothing. The whole rig is listed with arrows on the
  // matches, so the user can choose a position.
  Outcome r = run({"delete", "Wash"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Multiple fixtures named 'Wash'. Use an index instead:\n   1: Wash \u2190\n   2: Spot\n   3: Wash \u2190\n");
  r = run({"delete", "Nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "No fixture found at 'Nobody'.\nUse `beatforge-fixture list-configured` or pick a 1-based index.\n");
  // A number is taken as a 1-based position, so 2 means Spot. Refusing is a normal ending with
  // status 0 and leaves all three entries.
  r = run({"delete", "2"}, "n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Delete \"Spot\" at index 2? [y/N]: Cancelled.\n");
  EXPECT_EQ(fixtures().size(), 3u);
  r = run({"delete", "Spot"}, "yes\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Delete \"Spot\" at index 2? [y/N]: \u2713 Deleted \"Spot\" from " + config_file().string() +
                       "\nRestart `beatforge` for the change to take effect.\n");
  // Positions shift after each deletion. With two entries left, 3 is out of range, while 2 is
  // valid and leaves one.
  EXPECT_EQ(run({"delete", "3", "--yes"}).status, 1);  // two left now
  EXPECT_EQ(run({"delete", "2", "--yes"}).status, 0);
  EXPECT_EQ(fixtures().size(), 1u);
  config("fixtures: []\n");
  EXPECT_EQ(run({"delete", "1"}).out, "No fixtures configured; nothing to delete.\n");
}

TEST_F(FixtureCli, editing_fields_and_restamping) {
  // Found has no stamped_from, so it counts as custom. Par names its template but holds only 2
  // channels and one map entry, which makes the effect of re-stamping visible.
  config("fixtures:\n"
         "  - {name: Found, address: 20, channels: 12, rdm_uid: '7a70:1', channel_map: {1: dimmer}}\n"
         "  - {name: Par, address: 1, channels: 2, role: ambient, stamped_from: acme-par, channel_map: {1: dimmer}}\n");
  Outcome r = run({"edit", "1", "--restamp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Fixture 'Found' is custom \u2014 nothing to re-stamp from.\n");
  r = run({"edit", "Found"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Nothing to change. Pass --name/--address/--universe/--role or --restamp.\n");

  // The fixture is looked up by its old name, while the confirmation already uses the new one.
  r = run({"edit", "Found", "--name", "Stage left", "--address", "40", "--universe", "2", "--role", "high_accent"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\u2713 Updated \"Stage left\" (name='Stage left', address=40, universe=2, role=high_accent)\n"
                   "Restart `beatforge` for the change to take effect.\n");
  EXPECT_EQ(fixtures()[0]["channels"], 12);  // the RDM fixture keeps its 12 slots
  EXPECT_EQ(fixtures()[0]["rdm_uid"], "7a70:1");

  // Re-stamping copies from the catalog profile: the channel count goes from 2 to 8 and the map
  // from one entry to eight.
  r = run({"edit", "2", "--restamp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\u2713 Updated \"Par\" (channel_map re-stamped from acme-par)\n"
                   "Restart `beatforge` for the change to take effect.\n");
  EXPECT_EQ(fixtures()[1]["channels"], 8);
  EXPECT_EQ(fixtures()[1]["channel_map"].size(), 8u);

  // Without its template the same command, which has just succeeded, must fail with a message that
  // names the profile id.
  fs::remove(catalog() / "acme-par.yaml");
  r = run({"edit", "2", "--restamp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Re-stamp failed: No template in catalog: acme-par\n");
}

TEST_F(FixtureCli, listing_the_configured_rig) {
  // The second entry has nothing but a channel map, so the listing must fill in placeholders and
  // defaults. The loader refuses an entry without an address, but this command still shows it.
  config("fixtures:\n  - {name: Par, address: 1, universe: 1, channels: 8, role: mid_wash, stamped_from: acme-par,"
         " channel_map: {1: dimmer}}\n  - {channel_map: {1: dimmer}}\n");
  const Outcome r = run({"list-configured"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n2 fixture(s) in " + config_file().string() + ":\n\n"
                   "   1: Par  [acme-par]  u1 addr 1 8ch  role=mid_wash\n"
                   "   2: ?  [custom]  u0 addr ? ?ch  role=ambient\n");
  config("fixtures: []\n");
  EXPECT_EQ(run({"list-configured"}).out, "No fixtures configured.\n");
}

TEST_F(FixtureCli, usage_errors_and_a_missing_configuration) {
  // Each argument list is malformed in its own way: no command, an unknown one, values out of
  // range, an unknown role or flag, a missing id. These give status 2 and write to err, whereas
  // failures while running a valid command give 1 and write to out.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"bogus"}, {"add", "--count", "65"}, {"add", "--role", "lead"},
                                             {"edit", "1", "--address", "0"}, {"add", "--universe", "64"},
                                             {"list", "--nope"}, {"show"}}) {
    const Outcome r = run(args);
    // The label guards against the empty argument list, where args[0] would be out of bounds.
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(r.err.find("beatforge-fixture: error: "), std::string::npos);
  }
  EXPECT_EQ(run({"--help"}).status, 0);
  // Removing the file makes both commands fail with status 1; only add goes on to tell the user
  // how to create it.
  fs::remove(config_file());
  Outcome r = run({"add", "--profile", "acme-par", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Config file not found: " + config_file().string() +
                       ". Run `beatforge` once to bootstrap your config.\n");
  r = run({"list-configured"});
  EXPECT_EQ(r.out, "Config file not found: " + config_file().string() + "\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace beatforge
