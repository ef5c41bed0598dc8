/*
 * Checks how parsed configuration data becomes fixtures and profiles, and how each kind of bad
 * input is handled. Most rig tests pass JSON text or small literals through
 * build_fixture_instances and compare the resulting channels, positions and warning lines. Faults
 * inside a channel map cost at most that key or value, an entry without a channel map is skipped,
 * and a legacy reference or invalid address stops the whole load with FixtureLoadError. The later
 * tests cover single profile documents, the fixed vocabularies, and loading from files and
 * folders.
 */
#include "fixtures/loader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/yaml.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

// Collects the loader's messages in order, so tests can compare exact texts and also prove that
// nothing was reported.
struct Captured {
  std::vector<std::string> lines;
  LineSink sink() {
    // The returned function captures this object by address, so the Captured must stay alive and
    // in place for as long as the sink is used.
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// Includes an address because the loader throws without a valid one, which would hide what the
// channel map does.
Json entry_with(const Json& channel_map) {
  return Json{{"name", "Fx"}, {"address", 1}, {"channel_map", channel_map}};
}

// Loads a one-entry rig and returns its channels. An empty result can mean that the entry itself
// was skipped, so callers assert the size before indexing. Messages go to out when it is given and
// are otherwise dropped with the local.
std::vector<ChannelDef> channels_of(const Json& channel_map, Captured* out = nullptr) {
  Captured local;
  Captured& c = out ? *out : local;
  auto rig = build_fixture_instances(Json::array({entry_with(channel_map)}), c.sink());
  if (rig.size() != 1) return {};
  return rig[0].profile.channel_map;
}

TEST(FixtureLoader, channel_numbers_from_text_and_number_keys_in_file_order) {
  // Parsed YAML gives text keys whatever the file wrote; both forms become numbers.
  const Json map = Json::parse(R"({"3": "rgb_b", "1": "dimmer", " 2 ": "rgb_r"})");
  // The result follows the order of the keys in the document, 3, 1, 2, and is not sorted by
  // number. The spaces around " 2 " are ignored.
  const auto chs = channels_of(map);
  ASSERT_EQ(chs.size(), 3U);
  EXPECT_EQ(chs[0].number, 3);
  EXPECT_EQ(chs[0].type, "rgb_b");
  EXPECT_EQ(chs[1].number, 1);
  EXPECT_EQ(chs[2].number, 2);
}

TEST(FixtureLoader, short_form_takes_every_default_and_no_type_check) {
  Captured out;
  // A braced list of pairs that each start with text becomes a JSON object, so this is a
  // two-channel map. "sparkle" is no known type, yet the short form accepts it without a warning,
  // unlike the long form.
  const auto chs = channels_of(Json{{"1", "dimmer"}, {"2", "sparkle"}}, &out);
  ASSERT_EQ(chs.size(), 2U);
  const ChannelDef& d = chs[0];
  EXPECT_EQ(d.type, "dimmer");
  EXPECT_EQ(d.range, (ChannelRange{0, 255}));
  EXPECT_EQ(d.default_value, 0);
  // The monostate alternative means that no positions were given, which differs from an empty map
  // or a count of 0.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(d.positions));
  EXPECT_EQ(d.step, 1);
  EXPECT_EQ(d.threshold, 0.0);
  EXPECT_EQ(d.open_value, 0);
  EXPECT_EQ(d.rotate_start, 0);
  EXPECT_EQ(d.trigger_value, 0);
  EXPECT_FALSE(d.invert);
  EXPECT_EQ(chs[1].type, "sparkle");
  EXPECT_TRUE(out.lines.empty());
}

TEST(FixtureLoader, long_form_reads_every_field) {
  // Channels 2 and 3 use the two forms of positions: a map from start value to label, and a plain
  // count. Channel 5 leaves out its type.
  const Json map = Json::parse(R"({
    "1": {"type": "prism", "range": [10, 200], "default": 5, "threshold": 0.4, "open": 20,
          "rotate_start": 128, "invert": true},
    "2": {"type": "color_wheel", "positions": {"0": "open", "16": "red", "32": "blue"}},
    "3": {"type": "gobo_wheel", "positions": 12, "step": 10},
    "4": {"type": "reset", "trigger_value": 200},
    "5": {"range": [1, 2]}
  })");
  const auto chs = channels_of(map);
  ASSERT_EQ(chs.size(), 5U);
  EXPECT_EQ(chs[0].range, (ChannelRange{10, 200}));
  EXPECT_EQ(chs[0].default_value, 5);
  EXPECT_DOUBLE_EQ(chs[0].threshold, 0.4);
  EXPECT_EQ(chs[0].open_value, 20);
  EXPECT_EQ(chs[0].rotate_start, 128);
  EXPECT_TRUE(chs[0].invert);
  // The text keys become whole numbers, so the map can be compared by DMX value.
  EXPECT_EQ(std::get<PositionMap>(chs[1].positions), (PositionMap{{0, "open"}, {16, "red"}, {32, "blue"}}));
  EXPECT_EQ(std::get<int>(chs[2].positions), 12);
  EXPECT_EQ(chs[2].step, 10);
  EXPECT_EQ(chs[3].trigger_value, 200);
  EXPECT_EQ(chs[4].type, "unused") << "type defaults to unused";
}

TEST(FixtureLoader, field_values_that_are_not_what_they_should_be) {
  // Each case describes channel 1 in full and gives the three values expected after loading; what
  // labels a failure.
  struct Case {
    std::string what;
    Json channel;
    ChannelRange range;
    int default_value;
    bool invert;
  };
  // Numbers written as text are accepted and reals are cut toward zero, so 5.9 becomes 5 and 250.2
  // becomes 250. Whole numbers of five thousand million are held to plus or minus 1,000,000,000,
  // but 1e300 cannot be read as a whole number, so that range falls back to 0-255. Nothing here
  // makes the load fail.
  const std::vector<Case> cases = {
      {"range not a list", Json{{"type", "dimmer"}, {"range", 200}}, {0, 255}, 0, false},
      {"range of one element", Json{{"type", "dimmer"}, {"range", Json::array({10})}}, {0, 255}, 0, false},
      {"range of text", Json{{"type", "dimmer"}, {"range", Json::array({"a", "b"})}}, {0, 255}, 0, false},
      {"range as whole-number text", Json{{"type", "dimmer"}, {"range", Json::array({"5", "250"})}}, {5, 250}, 0, false},
      {"range of reals truncates", Json{{"type", "dimmer"}, {"range", Json::array({5.9, 250.2})}}, {5, 250}, 0, false},
      {"huge numbers are kept in bounds", Json{{"type", "dimmer"}, {"range", Json::array({-5'000'000'000LL, 5'000'000'000LL})}},
       {-1'000'000'000, 1'000'000'000}, 0, false},
      {"a range too large to read gives the full range", Json{{"type", "dimmer"}, {"range", Json::array({0, 1e300})}}, {0, 255}, 0,
       false},
      {"default as text", Json{{"type", "function"}, {"default", "7"}}, {0, 255}, 7, false},
      {"default not a number", Json{{"type", "function"}, {"default", "seven"}}, {0, 255}, 0, false},
      {"invert \"no\" reads as a person means it", Json{{"type", "dimmer"}, {"invert", "no"}}, {0, 255}, 0, false},
      {"invert \"Yes\" likewise", Json{{"type", "dimmer"}, {"invert", "Yes"}}, {0, 255}, 0, true},
      {"invert 0 is false", Json{{"type", "dimmer"}, {"invert", 0}}, {0, 255}, 0, false},
      {"a channel that is neither text nor a map", Json(5), {0, 255}, 0, false},
  };
  for (const auto& c : cases) {
    // The size check comes first because a dropped channel would leave chs[0] out of bounds; even
    // the bare number 5 must give one channel with defaults.
    const auto chs = channels_of(Json{{"1", c.channel}});
    ASSERT_EQ(chs.size(), 1U) << c.what;
    EXPECT_EQ(chs[0].range, c.range) << c.what;
    EXPECT_EQ(chs[0].default_value, c.default_value) << c.what;
    EXPECT_EQ(chs[0].invert, c.invert) << c.what;
  }
}

TEST(FixtureLoader, positions_forms_and_dropped_keys) {
  Captured out;
  // Channel 1 mixes good and bad position keys; the others try a zero count, an empty map and text
  // that is neither a map nor a number.
  const Json map = Json::parse(R"({
    "1": {"type": "color_wheel", "positions": {"0": "open", "red": "x", "16.5": "y", "32": 7}},
    "2": {"type": "gobo_wheel", "positions": 0},
    "3": {"type": "gobo_wheel", "positions": {}},
    "4": {"type": "led_select", "positions": "many"}
  })");
  const auto chs = channels_of(map, &out);
  ASSERT_EQ(chs.size(), 4U);
  // A bad key loses only its own position. The value 7 under key 32 is kept as the text "7".
  EXPECT_EQ(std::get<PositionMap>(chs[0].positions), (PositionMap{{0, "open"}, {32, "7"}}));
  // Zero stays a count and an empty map stays a map; only the unreadable "many" ends up as no
  // positions, and it does so without a warning.
  EXPECT_EQ(std::get<int>(chs[1].positions), 0);
  EXPECT_TRUE(std::get<PositionMap>(chs[2].positions).empty());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(chs[3].positions));
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "[FixtureLoader] Warning: position 'red' is not a whole number ch1, dropped",
                           "[FixtureLoader] Warning: position '16.5' is not a whole number ch1, dropped",
                       }));
}

TEST(FixtureLoader, unknown_long_form_type_is_kept_with_a_warning) {
  Captured out;
  // An unknown type in the long form is reported but not replaced, so the channel keeps its number
  // and the type as written.
  const auto chs = channels_of(Json{{"4", Json{{"type", "laser"}}}}, &out);
  ASSERT_EQ(chs.size(), 1U);
  EXPECT_EQ(chs[0].type, "laser");
  EXPECT_EQ(out.lines, (std::vector<std::string>{"[FixtureLoader] Warning: unknown channel type 'laser' ch4"}));
}

TEST(FixtureLoader, channel_keys_that_are_not_channel_numbers_are_skipped) {
  Captured out;
  // Channel numbers start at 1, so zero, negative and non-numeric keys each lose their channel
  // with a warning, and the valid key 2 still loads.
  const auto chs = channels_of(Json{{"abc", "dimmer"}, {"0", "strobe"}, {"-2", "pan"}, {"2", "tilt"}}, &out);
  ASSERT_EQ(chs.size(), 1U);
  EXPECT_EQ(chs[0].number, 2);
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{
                "[FixtureLoader] Warning: channel number 'abc' is not a whole number from 1 up, skipped",
                "[FixtureLoader] Warning: channel number '0' is not a whole number from 1 up, skipped",
                "[FixtureLoader] Warning: channel number '-2' is not a whole number from 1 up, skipped",
            }));
}

TEST(FixtureLoader, entry_fields_and_defaults) {
  // The four entries are a complete one, one with most fields missing and its address as text, one
  // with a numeric name and zero channels, and one that carries both a profile key and a channel
  // map.
  const Json entries = Json::parse(R"([
    {"name": "Front Wash", "address": 1, "universe": 2, "role": "mid_wash", "category": "par",
     "manufacturer": "Acme", "channels": 4, "stamped_from": "acme_par", "rdm_uid": "7a70:00000001",
     "channel_map": {"1": "dimmer", "2": "rgb_r", "3": "rgb_g", "4": "rgb_b"}},
    {"address": "17", "channel_map": {"1": "dimmer", "7": "strobe"}},
    {"name": 42, "address": 30, "channels": 0, "channel_map": {"1": "dimmer", "7": "strobe"}},
    {"name": "Ref", "address": 40, "profile": "something", "channel_map": {"2": "dimmer"}}
  ])");
  const auto rig = build_fixture_instances(entries, [](const std::string&) {});
  ASSERT_EQ(rig.size(), 4U);
  EXPECT_EQ(rig[0].name, "Front Wash");
  EXPECT_EQ(rig[0].profile.name, "Front Wash");
  EXPECT_EQ(rig[0].address, 1);
  EXPECT_EQ(rig[0].universe, 2);
  EXPECT_EQ(rig[0].role, "mid_wash");
  EXPECT_EQ(rig[0].profile.category, "par");
  EXPECT_EQ(rig[0].profile.manufacturer, "Acme");
  EXPECT_EQ(rig[0].profile.channels, 4);
  EXPECT_TRUE(rig[0].profile.has_rgb());

  // A missing name is built from the entry's 1-based place in the list.
  EXPECT_EQ(rig[1].name, "Fixture 2");
  EXPECT_EQ(rig[1].address, 17);
  EXPECT_EQ(rig[1].universe, 0);
  EXPECT_EQ(rig[1].role, "ambient");
  EXPECT_EQ(rig[1].profile.category, "other");
  EXPECT_EQ(rig[1].profile.manufacturer, "");
  // Channels 1 and 7 are mapped, so the footprint is 7 rather than the number of mapped channels,
  // 2.
  EXPECT_EQ(rig[1].profile.channels, 7) << "footprint from the highest channel";

  // A name that is a number in the file is turned into text instead of being refused.
  EXPECT_EQ(rig[2].name, "42");
  EXPECT_EQ(rig[2].profile.channels, 7) << "channels 0 counts as not given";

  EXPECT_EQ(rig[3].name, "Ref") << "a profile key beside a channel map loads normally";
  EXPECT_EQ(rig[3].profile.channels, 2);
}

TEST(FixtureLoader, pan_and_tilt_start_centred) {
  const Json entries = Json::parse(R"([
    {"name": "A", "address": 1, "channel_map": {"1": {"type": "pan", "range": [0, 170]}, "2": "tilt",
                                                 "3": {"type": "pan", "range": [0, 10]}}},
    {"name": "B", "address": 9, "channel_map": {"1": {"type": "tilt", "range": [0, 99]}}},
    {"name": "C", "address": 19, "channel_map": {"1": {"type": "pan", "range": [-7, 0]}}},
    {"name": "D", "address": 29, "channel_map": {"1": "dimmer"}}
  ])");
  const auto rig = build_fixture_instances(entries, [](const std::string&) {});
  ASSERT_EQ(rig.size(), 4U);
  // The middle of 0-170 is 85. The fixture's second pan channel, with range 0-10, would give 5, so
  // the first one decides.
  EXPECT_EQ(rig[0].pan_target, 85);
  EXPECT_DOUBLE_EQ(rig[0].pan_pos, 85.0);
  // The short form has the range 0-255, and half of 255 is rounded down to 127. This differs from
  // the 128 used when the channel is absent.
  EXPECT_EQ(rig[0].tilt_target, 127);
  EXPECT_DOUBLE_EQ(rig[0].tilt_pos, 127.0);
  EXPECT_DOUBLE_EQ(rig[1].pan_pos, 128.0) << "tilt but no pan keeps pan at 128";
  EXPECT_EQ(rig[1].pan_target, 128);
  EXPECT_EQ(rig[1].tilt_target, 49);
  // Half of -7 is -3.5, which floors to -4; plain C++ integer division would cut it to -3.
  EXPECT_EQ(rig[2].pan_target, -4) << "floor division";
  EXPECT_DOUBLE_EQ(rig[3].pan_pos, 128.0);
  EXPECT_DOUBLE_EQ(rig[3].tilt_pos, 128.0);
}

TEST(FixtureLoader, entries_without_a_channel_map_are_skipped_with_a_line) {
  Captured out;
  // Covers a missing, empty, list-shaped and null channel map, and an entry that is not a map at
  // all. Only the fifth entry is usable.
  const Json entries = Json::parse(R"([
    {"name": "No map", "address": 1},
    {"address": 2, "channel_map": {}},
    {"name": "List map", "address": 3, "channel_map": ["dimmer"]},
    "just text",
    {"name": "Kept", "address": 5, "channel_map": {"1": "dimmer"}},
    {"name": null, "address": 6, "channel_map": null}
  ])");
  const auto rig = build_fixture_instances(entries, out.sink());
  ASSERT_EQ(rig.size(), 1U);
  EXPECT_EQ(rig[0].name, "Kept");
  // Numbers count places in the input, including skipped entries, so the last line says #6. A
  // missing or null name is shown as a question mark.
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "[FixtureLoader] Skipping fixture #1 (No map): no channel_map",
                           "[FixtureLoader] Skipping fixture #2 (?): no channel_map",
                           "[FixtureLoader] Skipping fixture #3 (List map): no channel_map",
                           "[FixtureLoader] Skipping fixture #4 (?): no channel_map",
                           "[FixtureLoader] Skipping fixture #6 (?): no channel_map",
                       }));
}

TEST(FixtureLoader, legacy_profile_reference_stops_the_load) {
  // The first entry is valid, but the second has a profile reference and no channel map, so the
  // call throws instead of returning a partial rig.
  const Json entries = Json::parse(R"([
    {"name": "Ok", "address": 1, "channel_map": {"1": "dimmer"}},
    {"name": "Old Par", "address": 5, "profile": "generic_par"}
  ])");
  try {
    build_fixture_instances(entries, [](const std::string&) {});
    // Reached only if nothing was thrown; without it a load that wrongly succeeds would pass
    // unnoticed.
    FAIL() << "expected FixtureLoadError";
  } catch (const FixtureLoadError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Fixture #2 (Old Par) uses the legacy `profile: <id>` reference format. Delete "
              "~/.beatforge/config.yaml and re-run Beatforge to regenerate from the new template, then re-add "
              "your fixtures from the Fixtures tab.");
  }
  // The error does not depend on the entry having a name.
  EXPECT_THROW(build_fixture_instances(Json::parse(R"([{"address": 1, "profile": "x"}])"), [](const std::string&) {}), FixtureLoadError);
}

TEST(FixtureLoader, missing_or_invalid_address_stops_the_load) {
  // Missing, non-numeric and null addresses share one message. Text as such is not the problem,
  // since an address of "17" loads in the entry test.
  for (const char* text : {R"([{"name": "A", "channel_map": {"1": "dimmer"}}])",
                           R"([{"name": "A", "address": "one", "channel_map": {"1": "dimmer"}}])",
                           R"([{"name": "A", "address": null, "channel_map": {"1": "dimmer"}}])"}) {
    try {
      build_fixture_instances(Json::parse(text), [](const std::string&) {});
      // Records the failure without leaving the function, so the remaining inputs are still tried.
      ADD_FAILURE() << "expected FixtureLoadError for " << text;
    } catch (const FixtureLoadError& e) {
      EXPECT_EQ(std::string(e.what()), "Fixture #1 (A) has no valid address");
    }
  }
}

TEST(FixtureLoader, rig_that_is_not_a_list_is_empty) {
  // A null value, as when the config has no fixtures, and an object both give an empty rig without
  // an exception.
  EXPECT_TRUE(build_fixture_instances(Json(), [](const std::string&) {}).empty());
  EXPECT_TRUE(build_fixture_instances(Json::object(), [](const std::string&) {}).empty());
}

TEST(FixtureProfile, profile_document_fields_and_defaults) {
  // The stated 14 channels exceed the highest mapped channel, 8, and must be kept. Channel 4 is
  // left unmapped.
  const Json doc = Json::parse(R"({"name": "Spot 250", "manufacturer": "Acme", "channels": 14,
    "category": "moving_head", "rdm_model_ids": ["1234"],
    "channel_map": {"1": "pan", "2": "pan_fine", "3": "tilt", "5": "gobo_wheel", "6": "strobe",
                    "7": "color_wheel", "8": "pan"}})");
  const FixtureProfile p = profile_from_data(doc, "spot_250", [](const std::string&) {});
  EXPECT_EQ(p.name, "Spot 250");
  EXPECT_EQ(p.manufacturer, "Acme");
  EXPECT_EQ(p.channels, 14);
  EXPECT_EQ(p.category, "moving_head");
  ASSERT_EQ(p.channel_map.size(), 7U);
  // Types are matched whole, so pan_fine is not returned as a pan, and the two results keep their
  // order in the map.
  const auto pans = p.get_channels_by_type("pan");
  ASSERT_EQ(pans.size(), 2U);
  EXPECT_EQ(pans[0]->number, 1);
  EXPECT_EQ(pans[1]->number, 8);
  EXPECT_TRUE(p.has_movement());
  EXPECT_TRUE(p.has_gobo());
  EXPECT_TRUE(p.has_strobe());
  EXPECT_TRUE(p.has_color_wheel());
  EXPECT_FALSE(p.has_rgb());
  EXPECT_FALSE(p.has_channel_type("dimmer"));

  // An empty document is accepted: the id passed in becomes the name, and with no map to measure
  // the channel count stays 0.
  const FixtureProfile bare = profile_from_data(Json::object(), "my_par", [](const std::string&) {});
  EXPECT_EQ(bare.name, "my_par");
  EXPECT_EQ(bare.manufacturer, "");
  EXPECT_EQ(bare.channels, 0);
  EXPECT_EQ(bare.category, "other");
  EXPECT_TRUE(bare.channel_map.empty());
  EXPECT_FALSE(bare.has_movement());
}

TEST(FixtureProfile, channel_types_vocabulary) {
  EXPECT_EQ(CHANNEL_TYPES.size(), 36U);
  for (std::size_t i = 0; i < CHANNEL_TYPES.size(); ++i) {
    // The enum value of each type must equal its place in CHANNEL_TYPES. A type added to one and
    // not at the same place in the other breaks this lookup.
    EXPECT_EQ(static_cast<std::size_t>(channel_kind(CHANNEL_TYPES[i])), i) << CHANNEL_TYPES[i];
  }
  // Lookup is case-sensitive, and names outside the vocabulary map to the single kind other.
  EXPECT_EQ(channel_kind("Dimmer"), ChannelKind::other);
  EXPECT_FALSE(is_channel_type("laser"));
  EXPECT_EQ(ROLES[0], "bass_mover");
  EXPECT_EQ(ROLES[3], "ambient");
  EXPECT_EQ(CATEGORIES.size(), 7U);
}

TEST(FixtureLoader, yaml_rig_with_text_and_number_keys) {
  // The same path as a real config: YAML text is parsed, then its fixtures list is loaded. Quoted
  // and bare channel keys are mixed in one map and must come out alike.
  const Json config = parse_yaml(R"(fixtures:
  - name: Front Wash
    address: 1
    universe: 0
    role: mid_wash
    category: par
    channels: 4
    stamped_from: generic_rgb_par
    channel_map:
      "1": dimmer
      "2": rgb_r
      3: rgb_g
      4: {type: rgb_b, range: [0, 200], invert: yes}
)");
  const auto rig = build_fixture_instances(config["fixtures"], [](const std::string&) {});
  ASSERT_EQ(rig.size(), 1U);
  const auto& chs = rig[0].profile.channel_map;
  ASSERT_EQ(chs.size(), 4U);
  // The file lists channels 1 to 4 in order, so index i holds channel i + 1.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(chs[static_cast<std::size_t>(i)].number, i + 1);
  EXPECT_EQ(chs[2].type, "rgb_g");
  EXPECT_EQ(chs[3].range, (ChannelRange{0, 200}));
  EXPECT_TRUE(chs[3].invert);
  EXPECT_EQ(rig[0].role, "mid_wash");
}

// The unnamed stream closes at the end of the statement, so the loader that runs next sees the
// complete file.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(FixtureLoader, load_profile_from_a_file) {
  test::TempDir dir;
  // There is no name key, so the name must come from the file name without its extension. The
  // position key x is there to be dropped.
  write_file(dir.path() / "spot_7.yaml", R"(manufacturer: Acme
channels: 3
category: moving_head
rdm_model_ids: ["0x1234"]
channel_map:
  1: pan
  2: tilt
  3: {type: gobo_wheel, positions: {0: open, 16: dots, x: bad}, step: 16}
)");
  Captured out;
  const FixtureProfile p = load_profile(dir.path() / "spot_7.yaml", out.sink());
  EXPECT_EQ(p.name, "spot_7") << "name defaults to the file name";
  EXPECT_EQ(p.manufacturer, "Acme");
  EXPECT_EQ(p.channels, 3);
  EXPECT_EQ(p.category, "moving_head");
  ASSERT_EQ(p.channel_map.size(), 3U);
  // Only the whole-number positions survive, and the warning names channel 3 by its number rather
  // than its index, 2.
  EXPECT_EQ(std::get<PositionMap>(p.channel_map[2].positions), (PositionMap{{0, "open"}, {16, "dots"}}));
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{"[FixtureLoader] Warning: position 'x' is not a whole number ch3, dropped"}));

  const auto missing = dir.path() / "nope.yaml";
  try {
    // Called without a sink, which shows that the argument is optional.
    load_profile(missing);
    FAIL() << "expected an error";
  } catch (const FixtureLoadError& e) {
    EXPECT_EQ(std::string(e.what()), "Fixture profile not found: " + missing.string());
  }
  // The bracket is never closed. A syntax error reaches the caller as YamlError, while a missing
  // file is reported as FixtureLoadError.
  write_file(dir.path() / "broken.yaml", "channel_map: [1, 2\n");
  EXPECT_THROW(load_profile(dir.path() / "broken.yaml"), YamlError);
}

TEST(FixtureLoader, load_profiles_dir_in_name_order_skipping_underscores_and_failures) {
  test::TempDir dir;
  // Written before a_head so that the expected order, a_head then b_par, cannot come merely from
  // the order of creation.
  write_file(dir.path() / "b_par.yaml", "name: B Par\nchannel_map: {1: dimmer}\n");
  write_file(dir.path() / "a_head.yaml", "channel_map: {1: pan, 2: tilt}\n");
  write_file(dir.path() / "_catalog_index.yaml", "name: not a profile\n");
  write_file(dir.path() / "c_bad.yaml", "name: [unclosed\n");
  write_file(dir.path() / "d_list.yaml", "- 1\n- 2\n");
  write_file(dir.path() / "readme.txt", "not yaml\n");
  Captured out;
  const auto profiles = load_profiles_dir(dir.path(), out.sink());
  std::vector<std::string> ids;
  for (const auto& [id, p] : profiles) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a_head", "b_par"}));
  EXPECT_EQ(profiles.at("a_head").name, "a_head");
  EXPECT_EQ(profiles.at("b_par").name, "B Par");
  // Exactly two messages: the broken and the non-map file are reported and do not stop the others,
  // while the underscore file and the text file are passed over silently.
  ASSERT_EQ(out.lines.size(), 2U);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the parser's own wording free.
  EXPECT_EQ(out.lines[0].rfind("[FixtureLoader] Error loading c_bad.yaml: ", 0), 0U) << out.lines[0];
  EXPECT_EQ(out.lines[1], "[FixtureLoader] Error loading d_list.yaml: Fixture profile is not a mapping: " +
                              (dir.path() / "d_list.yaml").string());

  // A folder that does not exist gives an empty result rather than an exception.
  EXPECT_TRUE(load_profiles_dir(dir.path() / "missing", out.sink()).empty());
}

}  // namespace
}  // namespace beatforge
