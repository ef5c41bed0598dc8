/*
 * Checks the bytes RoleEngine sends and the way it moves heads, using fixtures built in memory
 * instead of files. A test loads a Frame of band values into a FrameState, calls process_frame or
 * update_movement, then reads the result from the UniverseManager or from engine.fixtures(). Rule
 * tables go through run_table and render, which builds a new engine for each row, so rows share no
 * state and may be reordered. Movement tests instead keep one engine across several updates,
 * because positions and targets carry over between calls, and many of them script the random
 * source to make targets predictable.
 */
#include "fixtures/roles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/state.h"
#include "support/frame_values.h"

namespace beatforge {
namespace {

// Used as an input for intensity, hue, lull and multipliers. The expected results are ordinary
// numbers, since NaN compares unequal even to itself.
const double NaN = std::nan("");

using Frame = test::FrameValues;

void load(FrameState& fs, const Frame& f) { test::load_frame(fs, f); }

// Leaves the channel number unset so that fixture() can assign it from the position in the list.
ChannelDef channel(std::string type, ChannelRange range = {}) {
  ChannelDef ch;
  ch.type = std::move(type);
  ch.range = range;
  return ch;
}

// Takes and returns the channel by value so that these helpers nest. Rows often pick a non-zero
// default so that sending the default can be told apart from sending 0.
ChannelDef with_default(ChannelDef ch, int value) {
  ch.default_value = value;
  return ch;
}

ChannelDef inverted(ChannelDef ch) {
  ch.invert = true;
  return ch;
}

// Positions holds a count, a map of DMX values to names, or nothing (std::monostate). The step
// spaces out counted positions: 12 positions with step 10 cover 0, 10, up to 110.
ChannelDef with_positions(ChannelDef ch, Positions positions, int step = 1) {
  ch.positions = std::move(positions);
  ch.step = step;
  return ch;
}

ChannelDef prism(double threshold, int open, int rotate_start, ChannelRange range = {}) {
  ChannelDef ch = channel("prism", range);
  ch.threshold = threshold;
  ch.open_value = open;
  ch.rotate_start = rotate_start;
  return ch;
}

// Builds a fixture whose profile carries the channels directly. The defaults put channel 1 at
// address 1 of universe 0, which is where most tests read back.
FixtureInstance fixture(std::string name, std::string role, std::vector<ChannelDef> channels, int address = 1,
                        int universe = 0) {
  FixtureInstance fx;
  fx.name = std::move(name);
  fx.role = std::move(role);
  fx.address = address;
  fx.universe = universe;
  int number = 0;
  for (auto& ch : channels) {
    // A channel without a number follows its predecessor and an explicit number is kept, so 0, 5,
    // 0 becomes 1, 5, 6.
    if (ch.number == 0) ch.number = number + 1;
    number = ch.number;
  }
  // Reads fx.name because the name parameter has already been moved from.
  fx.profile.name = fx.name;
  fx.profile.channel_map = std::move(channels);
  // This is the number of the last channel, not the size of the list, so explicit numbers must
  // ascend for it to cover the whole footprint.
  fx.profile.channels = number;
  return fx;
}

const PositionMap THREE_COLOURS = {{0, "open"}, {16, "red"}, {32, "blue"}};

// One fixture whose channel 1 is the channel under test (and channel 2 a gobo wheel
// when asked, so the hard-bass rule can engage); returns what channel 1 sends.
int render(const ChannelDef& ch, const std::string& role, const Frame& f, const DirectorParams& params = {},
           bool with_gobo = false) {
  std::vector<ChannelDef> channels{ch};
  // Set on the copy, so the table row stays untouched and the result is at channel 1 whatever
  // number the row carried.
  channels[0].number = 1;
  if (with_gobo) {
    ChannelDef gobo = with_positions(channel("gobo_wheel"), 8, 16);
    gobo.number = 2;
    channels.push_back(gobo);
  }
  auto universes = std::make_shared<UniverseManager>();
  RoleEngine engine({fixture("Test", role, channels)}, universes);
  FrameState fs;
  load(fs, f);
  engine.process_frame(fs, params);
  return universes->get_channel(0, 1, 1);
}

// One table row. An empty params entry means default DirectorParams, and the what text is printed
// when the row fails.
struct RuleCase {
  std::string what;
  ChannelDef ch;
  std::string role;
  Frame frame;
  DirectorParams params;
  int expected;
};

// Uses EXPECT rather than ASSERT so that one failing row does not hide the results of the rows
// after it.
void run_table(const std::vector<RuleCase>& cases, bool with_gobo = false) {
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.ch, c.role, c.frame, c.params, with_gobo), c.expected) << c.what;
  }
}

// Bands are ordered bass, mids, highs. Bass and highs stay at intensity 0.5 and hue 0, so varying
// the arguments changes what a mid role sees while the other bands hold still.
Frame mids(double intensity, double hue = 0.0) {
  Frame f;
  f.smoothed = {0.5, intensity, 0.5};
  f.hue = {0.0, hue, 0.0};
  return f;
}

// Puts a beat in one band and leaves the other bands at their defaults. Energy is 1 minus lull in
// these tests, so lull 0.5 means energy 0.5.
Frame beat_on(int band, double beat, double lull = 0.0) {
  Frame f;
  f.beat[static_cast<std::size_t>(band)] = beat;
  f.lull = lull;
  return f;
}

// Gives all bands the same values and sets par_hue as well, so that roles without a band, which
// use the mean or par_hue, get a known input.
Frame everything(double intensity, double hue, double lull = 0.0) {
  Frame f;
  f.smoothed = {intensity, intensity, intensity};
  f.hue = {hue, hue, hue};
  f.par_hue = hue;
  f.lull = lull;
  return f;
}

DirectorParams strobe_x(double m) {
  DirectorParams p;
  p.strobe_multiplier = m;
  return p;
}

// Both ambient and unknown roles map to -1, so the band alone does not separate them. The
// intensity table shows where they differ: ambient ignores the dark zone and takes a square root,
// the others do neither.
TEST(RoleEngine, role_band_map) {
  EXPECT_EQ(role_band("bass_mover"), 0);
  EXPECT_EQ(role_band("mid_wash"), 1);
  EXPECT_EQ(role_band("high_accent"), 2);
  EXPECT_EQ(role_band("ambient"), -1);
  EXPECT_EQ(role_band("spotlight"), -1);
}

// Levels are scaled into the channel's range and truncated: 0.5 gives 127.5 and sends 127, and in
// the range 10 to 110 it gives 10 + 50 = 60. Ambient at mean 0.25 takes the root 0.5 and sends
// 127, while another band-less role sends 63 from the plain 0.25.
TEST(RoleEngine, intensity_rules) {
  // Hue 0 lies outside the dark zone, so the dimmer rows that use this frame show intensity alone.
  // Hue 0.5 is dark and 0.42 is still lit.
  const Frame quiet_mids = mids(0.5);
  // Inversion mirrors the finished value, so 127 becomes 128 and a blacked-out dimmer sends 255,
  // which is dark on such a fixture. The strobe sends beat times multiplier: 0.7 gives 178, and
  // doubled it would be 357, so it stops at 255. The rows at beat 0.6 or 0.5 and at energy 0.5 pin
  // the limits as strict. Speed runs the other way from energy, from lo at lull 0 to hi at lull 1.
  run_table({
      {"dimmer follows the band", channel("dimmer"), "mid_wash", quiet_mids, {}, 127},
      {"dimmer within its range", channel("dimmer", {10, 110}), "mid_wash", quiet_mids, {}, 60},
      {"dark zone blacks out a banded dimmer", channel("dimmer"), "mid_wash", mids(0.5, 0.5), {}, 0},
      {"dark zone edge 0.42 stays lit", channel("dimmer"), "mid_wash", mids(0.5, 0.42), {}, 127},
      {"ambient is lit in the dark zone, sqrt of the mean", channel("dimmer"), "ambient", everything(0.25, 0.5), {},
       127},
      {"other roles are band-less but keep the dark zone", channel("dimmer"), "spotlight", everything(0.25, 0.5), {},
       0},
      {"other roles use the plain mean", channel("dimmer"), "spotlight", everything(0.25, 0.0), {}, 63},
      {"inverted dimmer mirrors within its range", inverted(channel("dimmer")), "mid_wash", quiet_mids, {}, 128},
      {"inverted dimmer is dark in the dark zone", inverted(channel("dimmer")), "mid_wash", mids(0.5, 0.5), {}, 255},
      {"NaN intensity sends 0", channel("dimmer"), "mid_wash", mids(NaN), {}, 0},
      {"NaN intensity on an inverted dimmer stays dark", inverted(channel("dimmer")), "mid_wash", mids(NaN), {},
       255},
      {"NaN hue counts as hue 0", channel("dimmer"), "mid_wash", mids(0.5, NaN), {}, 127},
      {"strobe at multiplier 2 is capped at hi", channel("strobe"), "bass_mover", beat_on(0, 0.7), strobe_x(2.0),
       255},
      {"strobe at multiplier 1", channel("strobe"), "bass_mover", beat_on(0, 0.7), {}, 178},
      {"strobe off at multiplier 0.1", channel("strobe"), "bass_mover", beat_on(0, 0.7), strobe_x(0.1), 0},
      {"strobe off at multiplier NaN", channel("strobe"), "bass_mover", beat_on(0, 0.7), strobe_x(NaN), 0},
      {"strobe needs beat above 0.6", channel("strobe"), "bass_mover", beat_on(0, 0.6), {}, 0},
      {"strobe needs energy above 0.5", channel("strobe"), "bass_mover", beat_on(0, 0.7, 0.5), {}, 0},
      {"strobe follows the role's band", channel("strobe"), "high_accent", beat_on(0, 0.7), {}, 0},
      {"ambient never strobes", channel("strobe"), "ambient", beat_on(0, 0.7), {}, 0},
      {"flash on a beat", channel("flash"), "bass_mover", beat_on(0, 0.7), {}, 153},
      {"flash needs beat above 0.5", channel("flash"), "bass_mover", beat_on(0, 0.5), {}, 0},
      {"flash needs energy above 0.5", channel("flash"), "bass_mover", beat_on(0, 0.7, 0.5), {}, 0},
      {"speed is fastest (lo) at full energy", channel("speed"), "mid_wash", everything(0.5, 0.0, 0.0), {}, 0},
      {"speed halfway at half energy", channel("speed"), "mid_wash", everything(0.5, 0.0, 0.5), {}, 127},
      {"speed sits at hi in a full lull", channel("speed", {10, 200}), "mid_wash", everything(0.5, 0.0, 1.0), {},
       200},
      {"speed ignores the invert flag", inverted(channel("speed")), "mid_wash", everything(0.5, 0.0, 0.0), {}, 0},
  });
}

// The RGB bytes match an HSV conversion at full value with saturation 0.9. Hue 0.25 gives red
// 0.55, green 1.0 and blue 0.1, hence 140, 255 and 25. Intensity is 0.1 in those rows, which shows
// that the dimmer level does not darken the colour.
TEST(RoleEngine, colour_rules) {
  // The white, amber and cold white rows carry default 9 but expect 0, so these channels are
  // actively switched off rather than left at their default.
  run_table({
      {"rgb_r at hue 0.25", channel("rgb_r"), "mid_wash", mids(0.1, 0.25), {}, 140},
      {"rgb_g at hue 0.25", channel("rgb_g"), "mid_wash", mids(0.1, 0.25), {}, 255},
      {"rgb_b at hue 0.25", channel("rgb_b"), "mid_wash", mids(0.1, 0.25), {}, 25},
      {"rgb keeps colour in the dark zone", channel("rgb_r"), "mid_wash", mids(0.5, 0.5), {}, 25},
      {"rgb_w off", with_default(channel("rgb_w"), 9), "mid_wash", mids(0.5), {}, 0},
      {"amber off", with_default(channel("color_amber"), 9), "mid_wash", mids(0.5), {}, 0},
      {"cold white off", with_default(channel("color_cw"), 9), "mid_wash", mids(0.5), {}, 0},
      {"ambient takes par_hue", channel("rgb_g"), "ambient", everything(0.5, 0.25), {}, 255},
      {"colour temperature centred", channel("color_temperature"), "ambient", everything(0.5, 0.0), {}, 127},
      {"colour temperature warm end",
       channel("color_temperature"),
       "ambient",
       everything(0.5, 0.0),
       [] {
         DirectorParams p;
         // The bias runs from -1 to 1 and is mapped to the range by (bias + 1) / 2, so -1 lands on
         // lo and 0 in the middle, at 127.
         p.cct_warm_cool_bias = -1.0;
         return p;
       }(),
       0},
      {"colour temperature within range",
       channel("color_temperature", {10, 20}),
       "ambient",
       everything(0.5, 0.0),
       [] {
         DirectorParams p;
         // 0.5 maps to 0.75 of the range, and 10 + 7.5 is truncated to 17.
         p.cct_warm_cool_bias = 0.5;
         return p;
       }(),
       17},
      {"colour temperature inverted",
       inverted(channel("color_temperature")),
       "ambient",
       everything(0.5, 0.0),
       [] {
         DirectorParams p;
         // The cool end would be 255, and the mirror turns it into 0.
         p.cct_warm_cool_bias = 1.0;
         return p;
       }(),
       0},
  });
}

// Convergence mixes the fixture's own hue with the bass hue before the other rules look at it.
// Halfway from 0.25 to 0 is hue 0.125, whose green is 0.775 and sends 197. The last row starts at
// a lit hue and ends at 0.5, so the dark zone is tested on the pulled hue.
TEST(RoleEngine, convergence_pulls_mids_and_highs_to_the_bass_hue) {
  auto frame = [](double conv, double own_hue, double bass_hue) {
    Frame f;
    f.hue = {bass_hue, own_hue, own_hue};
    // The ambient row reads this hue. It keeps green at 255 under full convergence, where a pulled
    // fixture would drop to 25.
    f.par_hue = own_hue;
    f.convergence = conv;
    return f;
  };
  run_table({
      {"full convergence gives the bass hue", channel("rgb_g"), "high_accent", frame(1.0, 0.25, 0.0), {}, 25},
      {"half way round the short side", channel("rgb_g"), "mid_wash", frame(0.5, 0.25, 0.0), {}, 197},
      {"0.01 is not above the threshold", channel("rgb_g"), "high_accent", frame(0.01, 0.25, 0.0), {}, 255},
      {"band-less fixtures are not pulled", channel("rgb_g"), "ambient", frame(1.0, 0.25, 0.0), {}, 255},
      {"a pull into the dark zone blacks the dimmer", channel("dimmer"), "mid_wash", frame(1.0, 0.25, 0.5), {}, 0},
  });
}

// The hue picks the position: the index is the hue times the number of positions, rounded down.
// With three map keys hue 0.5 gives index 1, the value 16, and with 12 steps of 10 hue 0.99 gives
// index 11, the value 110. Map keys are used in sorted order, so the LED map written as 100, 5, 50
// sends 50.
TEST(RoleEngine, wheel_and_selection_rules) {
  // Intensity and hue are both 0.5 here, so these rows cannot tell which one drives the wheel. The
  // rows with hue 0.99 and 0.25 settle that it is the hue.
  const Frame half = mids(0.5, 0.5);
  // Missing positions are handled per type: a colour wheel sends 0, a gobo wheel assumes 8
  // positions and an LED select sends its default. A count of zero or an empty map sends the
  // default on both wheels. An LED count spreads over the whole range instead of using the step,
  // so index 1 of 3 sits halfway, at 127.
  run_table({
      {"colour wheel map picks the sorted key at p", with_positions(channel("color_wheel"), THREE_COLOURS), "mid_wash",
       half, {}, 16},
      {"colour wheel count steps", with_positions(channel("color_wheel"), 12, 10), "mid_wash", mids(0.5, 0.99), {},
       110},
      {"colour wheel without positions sends 0", with_default(channel("color_wheel"), 5), "mid_wash", half, {}, 0},
      {"colour wheel count 0 sends its default", with_default(with_positions(channel("color_wheel"), 0, 10), 7),
       "mid_wash", half, {}, 7},
      {"colour wheel negative count sends its default",
       with_default(with_positions(channel("color_wheel"), -4, 10), 7), "mid_wash", half, {}, 7},
      {"colour wheel empty map sends its default",
       with_default(with_positions(channel("color_wheel"), PositionMap{}), 7), "mid_wash", half, {}, 7},
      {"gobo count steps", with_positions(channel("gobo_wheel"), 4, 32), "mid_wash", half, {}, 64},
      {"gobo map is driven as 8 positions", with_positions(channel("gobo_wheel"), THREE_COLOURS, 16), "mid_wash",
       half, {}, 64},
      {"gobo without positions has 8", with_positions(channel("gobo_wheel"), std::monostate{}, 10), "mid_wash",
       mids(0.5, 0.25), {}, 20},
      {"gobo count 0 sends its default", with_default(with_positions(channel("gobo_wheel"), 0, 16), 9), "mid_wash",
       half, {}, 9},
      {"gobo empty map sends its default", with_default(with_positions(channel("gobo_wheel"), PositionMap{}, 16), 9),
       "mid_wash", half, {}, 9},
      {"led select map", with_positions(channel("led_select"), PositionMap{{100, "c"}, {5, "a"}, {50, "b"}}),
       "mid_wash", half, {}, 50},
      {"led select count spans the range", with_positions(channel("led_select"), 3), "mid_wash", half, {}, 127},
      {"led select without positions sends its default", with_default(channel("led_select"), 4), "mid_wash", half,
       {}, 4},
      {"led select empty map sends its default",
       with_default(with_positions(channel("led_select"), PositionMap{}), 4), "mid_wash", half, {}, 4},
      {"beam follows the hue", channel("beam"), "mid_wash", mids(0.5, 0.25), {}, 63},
  });
}

// Zoom rests at the middle and opens with the bass beat: amount 1 and beat 0.5 reach 0.7 of the
// range, which is 178. Iris multiplies intensity by its response, so 0.5 times 0.5 sends 63. Frost
// grows as intensity falls, so 0.25 leaves 0.75 and sends 191.
TEST(RoleEngine, optics_and_effect_rules) {
  auto params = [](double zoom, double iris, double frost) {
    DirectorParams p;
    p.zoom_pulse_amount = zoom;
    p.iris_response = iris;
    p.frost_amount = frost;
    return p;
  };
  Frame bass_half = mids(0.5);
  // The beat is in the bass band while the zoom rows use high_accent, so a zoom that followed its
  // role's own band would stay at 127.
  bass_half.beat = {0.5, 0.0, 0.0};
  Frame bass_full = mids(0.5);
  bass_full.beat = {1.0, 0.0, 0.0};
  // The first prism row lands halfway between 10 and 200, at 105. With open 100 and rotate_start 0
  // halfway would be 50, below the open value, so 100 is sent. Rotation is also multiplied by
  // energy: 0.5 times 0.5 sends 63. The rows at exactly 0.3 and 0.4 show that rotation and effect
  // need more than their limit.
  run_table({
      {"zoom rests mid-range", channel("zoom"), "high_accent", bass_half, params(0, 0.5, 0), 127},
      {"zoom pulses with the bass for every role", channel("zoom"), "high_accent", bass_half, params(1, 0.5, 0), 178},
      {"zoom inverted", inverted(channel("zoom")), "high_accent", bass_half, params(1, 0.5, 0), 77},
      {"zoom clamped to hi", channel("zoom", {0, 100}), "high_accent", bass_full, params(2, 0.5, 0), 100},
      {"iris opens with intensity", channel("iris"), "mid_wash", mids(0.5), params(0, 0.5, 0), 63},
      {"iris fully open", channel("iris"), "mid_wash", mids(1.0), params(0, 1.0, 0), 255},
      {"iris inverted", inverted(channel("iris")), "mid_wash", mids(0.5), params(0, 0.5, 0), 192},
      {"no frost by default", channel("frost"), "mid_wash", mids(0.25), params(0, 0.5, 0), 0},
      {"frost in quiet passages", channel("frost"), "mid_wash", mids(0.25), params(0, 0.5, 1), 191},
      {"frost inverted", inverted(channel("frost")), "mid_wash", mids(0.25), params(0, 0.5, 1), 64},
      {"prism engages above its threshold", prism(0.3, 10, 200), "mid_wash", mids(0.5), {}, 105},
      {"prism off at or below its threshold", prism(0.5, 10, 200), "mid_wash", mids(0.5), {}, 0},
      {"prism off at low energy", prism(0.3, 10, 200), "mid_wash", everything(0.5, 0.0, 0.8), {}, 0},
      {"prism never below open", prism(0.3, 100, 0), "mid_wash", mids(0.5), {}, 100},
      {"rotation with intensity", channel("rotation"), "mid_wash", mids(0.5), {}, 127},
      {"rotation scaled by energy", channel("rotation"), "mid_wash", everything(0.5, 0.0, 0.5), {}, 63},
      {"rotation off at 0.3", channel("rotation"), "mid_wash", mids(0.3), {}, 0},
      {"effect above 0.4", channel("effect"), "mid_wash", mids(0.5), {}, 159},
      {"effect off at 0.4", channel("effect"), "mid_wash", mids(0.4), {}, 0},
      {"effect speed", channel("effect_speed"), "mid_wash", mids(0.5), {}, 127},
  });
}

// No update_movement runs in render, so pan and tilt show the resting position 128. The fine
// channels send 0 even with a default of 5.
TEST(RoleEngine, pass_through_and_movement_rules) {
  const Frame f = mids(0.5);
  ChannelDef reset = with_default(channel("reset"), 3);
  // The trigger differs from the default, so the row would fail if the engine ever sent the value
  // that sets off the reset.
  reset.trigger_value = 200;
  run_table({
      {"function sends its default", with_default(channel("function"), 42), "mid_wash", f, {}, 42},
      {"unused sends its default", with_default(channel("unused"), 0), "mid_wash", f, {}, 0},
      {"reset never sends its trigger", reset, "mid_wash", f, {}, 3},
      {"unknown types pass their default through", with_default(channel("laser_fx"), 17), "mid_wash", f, {}, 17},
      {"defaults above 255 are clamped", with_default(channel("function"), 300), "mid_wash", f, {}, 255},
      {"pan sends the position", channel("pan"), "bass_mover", f, {}, 128},
      {"tilt sends the position", channel("tilt"), "bass_mover", f, {}, 128},
      {"fine channels send 0", with_default(channel("pan_fine"), 5), "bass_mover", f, {}, 0},
  });
}

// The flash replaces the normal rules. The dimmer sends 255 even when it is inverted or its range
// ends at 200, whereas strobe, flash and iris stop at their own hi. Types without a flash value,
// such as gobo, zoom and frost, send their default, and so does a fine channel, which sends 0
// under the normal rules.
TEST(RoleEngine, superbeat_flashes_white_on_every_role) {
  // Hue 0.5 lies in the dark zone, so a dimmer at 255 proves that the flash goes past it.
  Frame sb = mids(0.5, 0.5);
  sb.superbeat = true;
  run_table({
      {"dimmer full, dark zone ignored", channel("dimmer"), "mid_wash", sb, {}, 255},
      {"no inversion", inverted(channel("dimmer", {0, 200})), "mid_wash", sb, {}, 255},
      {"ambient too", channel("dimmer"), "ambient", sb, {}, 255},
      {"strobe at 180", channel("strobe"), "mid_wash", sb, {}, 180},
      {"ambient strobes in a superbeat", channel("strobe"), "ambient", sb, {}, 180},
      {"strobe capped at hi", channel("strobe", {0, 100}), "mid_wash", sb, {}, 100},
      {"red full", channel("rgb_r"), "mid_wash", sb, {}, 255},
      {"green full", channel("rgb_g"), "mid_wash", sb, {}, 255},
      {"blue full", channel("rgb_b"), "mid_wash", sb, {}, 255},
      {"white full", channel("rgb_w"), "mid_wash", sb, {}, 255},
      {"colour wheel open", with_positions(channel("color_wheel"), THREE_COLOURS), "mid_wash", sb, {}, 0},
      {"prism with open 0 sends 64", prism(0.0, 0, 200), "mid_wash", sb, {}, 64},
      {"prism sends its open value", prism(0.0, 30, 200), "mid_wash", sb, {}, 30},
      {"pan keeps its position", channel("pan"), "mid_wash", sb, {}, 128},
      {"flash at hi", channel("flash", {0, 200}), "mid_wash", sb, {}, 200},
      {"speed at lo", channel("speed", {20, 200}), "mid_wash", sb, {}, 20},
      {"iris at hi", channel("iris", {0, 200}), "mid_wash", sb, {}, 200},
      {"uv off", with_default(channel("color_uv"), 9), "mid_wash", sb, {}, 0},
      {"fine channel default", with_default(channel("tilt_fine"), 5), "mid_wash", sb, {}, 5},
      {"gobo default", with_default(with_positions(channel("gobo_wheel"), 8, 16), 3), "mid_wash", sb, {}, 3},
      {"zoom default", with_default(channel("zoom"), 2), "mid_wash", sb, {}, 2},
      {"frost default", with_default(channel("frost"), 1), "mid_wash", sb, {}, 1},
  });
  // A manual flash (dashboard, MIDI) is the same white flash.
  Frame manual = mids(0.5, 0.5);
  // The superbeat flag is left alone, so these rows show that the manual flag is enough by itself.
  manual.manual_flash = true;
  run_table({
      {"manual flash: dimmer full", channel("dimmer"), "mid_wash", manual, {}, 255},
      {"manual flash: red full", channel("rgb_r"), "mid_wash", manual, {}, 255},
      {"manual flash: strobe at 180", channel("strobe"), "ambient", manual, {}, 180},
  });
}

Frame heavy_bass(std::int64_t tick = 0) {
  Frame f;
  f.tick = tick;
  f.smoothed = {0.8, 0.2, 0.2};
  f.beat = {0.5, 0.0, 0.0};
  f.hue = {0.5, 0.5, 0.5};
  return f;
}

// The rule needs three things together: the bass_mover role, a gobo wheel on the same fixture and
// a heavy bass frame. The first table meets all three, and the checks after it take one away at a
// time.
TEST(RoleEngine, hard_bass_rule_for_a_bass_mover_with_a_gobo) {
  const Frame hb = heavy_bass();
  // A zoom channel stands in for the types the hard-bass rule does not name. It sends its default
  // 4 here, where the normal zoom rule would rest near the middle.
  ChannelDef gobo_default = with_default(channel("zoom"), 4);
  run_table(
      {
          {"pan keeps its position", channel("pan"), "bass_mover", hb, {}, 128},
          {"fine channel 0", with_default(channel("pan_fine"), 5), "bass_mover", hb, {}, 0},
          {"speed at lo", channel("speed", {20, 200}), "bass_mover", hb, {}, 20},
          {"dimmer full, no inversion, no dark zone", inverted(channel("dimmer")), "bass_mover", hb, {}, 255},
          {"strobe at hi", channel("strobe", {0, 200}), "bass_mover", hb, {}, 200},
          {"colour wheel open", with_positions(channel("color_wheel"), THREE_COLOURS), "bass_mover", hb, {}, 0},
          {"prism scaled by the bass", prism(0.0, 10, 0), "bass_mover", hb, {}, 186},
          {"red full", channel("rgb_r"), "bass_mover", hb, {}, 255},
          {"white keeps its default", with_default(channel("rgb_w"), 7), "bass_mover", hb, {}, 7},
          {"iris at hi", channel("iris", {0, 200}), "bass_mover", hb, {}, 200},
          {"frost at lo", channel("frost", {30, 200}), "bass_mover", hb, {}, 30},
          {"anything else sends its default", gobo_default, "bass_mover", hb, {}, 4},
      },
      /*with_gobo=*/true);

  Frame smoothed_at_075 = heavy_bass();
  // Exactly on the limit, which must be exceeded. The normal dimmer rule then sends 0.75 of 255,
  // which is 191.
  smoothed_at_075.smoothed[0] = 0.75;
  // Moves the bass out of the dark zone, so that the normal rule gives 191 rather than 0.
  smoothed_at_075.hue[0] = 0.0;
  Frame beat_at_04 = heavy_bass();
  beat_at_04.beat[0] = 0.4;
  Frame superbeat = heavy_bass();
  // Both rules apply to this frame. The strobe tells them apart, because the flash sends 180 and
  // hard bass would send hi, 255.
  superbeat.superbeat = true;
  run_table(
      {
          {"bass smoothed 0.75 is not heavy", channel("dimmer"), "bass_mover", smoothed_at_075, {}, 191},
          {"bass beat 0.4 is not heavy", channel("dimmer"), "bass_mover", beat_at_04, {}, 0},  // hue 0.5: dark
          {"only for bass movers", channel("dimmer"), "mid_wash", hb, {}, 0},
          {"superbeat takes precedence", channel("strobe"), "bass_mover", superbeat, {}, 180},
      },
      /*with_gobo=*/true);
  EXPECT_EQ(render(channel("dimmer"), "bass_mover", hb), 0) << "no gobo wheel: normal rules (dark zone)";
}

// The position is tick / 3 in whole numbers, modulo 8, times the step. Tick 23 gives 7 and sends
// 112, and tick 24 gives 8, wraps to 0 and sends 0.
TEST(RoleEngine, hard_bass_gobo_steps_every_third_tick) {
  struct Case {
    std::int64_t tick;
    int expected;
  };
  for (const auto& c : std::vector<Case>{{0, 0}, {1, 0}, {2, 0}, {3, 16}, {5, 16}, {6, 32}, {23, 112}, {24, 0}}) {
    auto universes = std::make_shared<UniverseManager>();
    // The channel under test is itself the gobo wheel that lets the rule engage. A new engine per
    // tick shows that the position comes from the tick and not from a count of earlier frames.
    RoleEngine engine({fixture("Head", "bass_mover", {with_positions(channel("gobo_wheel"), 8, 16)})}, universes);
    FrameState fs;
    load(fs, heavy_bass(c.tick));
    engine.process_frame(fs, DirectorParams{});
    EXPECT_EQ(universes->get_channel(0, 1, 1), c.expected) << "tick " << c.tick;
  }
  // A positions map drives 8 positions; a count of 0 sends the default.
  auto universes = std::make_shared<UniverseManager>();
  RoleEngine engine({fixture("Head", "bass_mover",
                             {with_positions(channel("gobo_wheel"), THREE_COLOURS, 10),
                              with_default(with_positions(channel("gobo_wheel"), 0, 10), 6)})},
                    universes);
  FrameState fs;
  // 27 / 3 is 9, which wraps to position 1, so the mapped wheel sends one step of 10.
  load(fs, heavy_bass(27));
  engine.process_frame(fs, DirectorParams{});
  EXPECT_EQ(universes->get_channel(0, 1, 1), 10);
  EXPECT_EQ(universes->get_channel(0, 1, 2), 6);
}

// Here the params come in as a JSON map rather than a DirectorParams. Missing entries take their
// defaults: strobe multiplier 1 sends 178 and iris response 0.5 sends 127.
TEST(RoleEngine, director_params_map_defaults_and_nan) {
  auto universes = std::make_shared<UniverseManager>();
  RoleEngine engine({fixture("Strobe", "bass_mover", {channel("strobe"), channel("iris")})}, universes);
  FrameState fs;
  Frame f = beat_on(0, 0.7);
  // Full bass intensity makes the iris byte depend on iris_response alone.
  f.smoothed = {1.0, 0.0, 0.0};
  load(fs, f);
  engine.process_frame(fs, Json());  // absent map: defaults
  EXPECT_EQ(universes->get_channel(0, 1, 1), 178);
  EXPECT_EQ(universes->get_channel(0, 1, 2), 127);
  // NaN in the map falls back to the default multiplier 1, so the strobe still sends 178. A NaN
  // placed directly in DirectorParams turns the strobe off instead, as the intensity table shows.
  engine.process_frame(fs, Json{{"strobe_multiplier", NaN}, {"iris_response", 1.0}});
  EXPECT_EQ(universes->get_channel(0, 1, 1), 178);
  EXPECT_EQ(universes->get_channel(0, 1, 2), 255);
  engine.process_frame(fs, Json{{"strobe_multiplier", 2.0}});
  EXPECT_EQ(universes->get_channel(0, 1, 1), 255);
}

// A random source that records what it was asked and answers from a script.
struct ScriptedRandom {
  std::vector<std::pair<int, int>> asked;
  std::vector<int> answers;
  std::size_t next = 0;
  // The returned function keeps a pointer to this object, so the object must stay in place and
  // outlive the engine. The tests declare it before the engine for that reason.
  RoleEngine::RandomInt source() {
    return [this](int lo, int hi) {
      asked.emplace_back(lo, hi);
      // When the script runs out the answer is lo, which is still a value inside the requested
      // bounds. The request has been recorded either way.
      return next < answers.size() ? answers[next++] : lo;
    };
  }
};

// Pan comes before tilt, so scripted answers are read in that order.
FixtureInstance head(ChannelRange pan = {}, ChannelRange tilt = {}) {
  return fixture("Head", "bass_mover", {channel("pan", pan), channel("tilt", tilt)});
}

// The bounds match a margin of 8 percent of the range, truncated, at both ends: 0 to 255 is drawn
// from 20 to 235, and 0 to 100 from 8 to 92.
TEST(RoleEngine, movement_draws_targets_inside_the_margins) {
  ScriptedRandom rnd;
  rnd.answers = {228, 28};
  RoleEngine engine({head({0, 255}, {0, 100})}, std::make_shared<UniverseManager>(), rnd.source());
  FrameState fs;
  load(fs, beat_on(0, 0.31));
  engine.update_movement(fs, 1.0);
  ASSERT_EQ(rnd.asked, (std::vector<std::pair<int, int>>{{20, 235}, {8, 92}}));
  const auto fx = engine.fixtures()[0];
  EXPECT_EQ(fx.pan_target, 228);
  EXPECT_EQ(fx.tilt_target, 28);
  // At full energy one update covers a fifth of the way to the target, so 128 towards 228 moves by
  // 20. The position therefore nears its target in ever smaller steps.
  EXPECT_DOUBLE_EQ(fx.pan_pos, 128.0 + 100.0 * 0.2);
  EXPECT_DOUBLE_EQ(fx.tilt_pos, 128.0 - 100.0 * 0.2);
}

// Two draws mean one for pan and one for tilt. The beat must exceed 0.3 in the bass band and the
// energy must exceed 0.2, so lull 0.8 draws nothing while 0.79 draws both.
TEST(RoleEngine, movement_new_targets_only_on_a_bass_beat_with_energy) {
  struct Case {
    std::string what;
    Frame frame;
    std::size_t draws;
  };
  const std::vector<Case> cases = {
      {"bass beat above 0.3", beat_on(0, 0.31), 2},
      {"bass beat at 0.3", beat_on(0, 0.3), 0},
      {"a mids beat does not move heads", beat_on(1, 0.9), 0},
      {"energy 0.2 is too low", beat_on(0, 0.9, 0.8), 0},
      {"energy just above 0.2", beat_on(0, 0.9, 0.79), 2},
  };
  for (const auto& c : cases) {
    ScriptedRandom rnd;
    RoleEngine engine({head()}, std::make_shared<UniverseManager>(), rnd.source());
    FrameState fs;
    load(fs, c.frame);
    engine.update_movement(fs);
    EXPECT_EQ(rnd.asked.size(), c.draws) << c.what;
  }
}

// The target is 100 away from the start, so the expected pan reads directly as a percentage: 20 at
// full energy, 40 with multiplier 2 and 14 at half energy. A lull of 1 or more, or NaN in either
// input, leaves the head at 128.
TEST(RoleEngine, movement_speed_by_energy_and_multiplier) {
  struct Case {
    double lull;
    double multiplier;
    double expected_pan;
  };
  for (const auto& c : std::vector<Case>{{0.0, 1.0, 148.0}, {0.0, 2.0, 168.0}, {0.5, 1.0, 142.0},
                                         {1.0, 1.0, 128.0}, {1.5, 1.0, 128.0}, {NaN, 1.0, 128.0},
                                         {0.0, NaN, 128.0}}) {
    ScriptedRandom rnd;
    RoleEngine engine({head()}, std::make_shared<UniverseManager>(), rnd.source());
    // First tick: draw a target of 228 at full energy without moving (multiplier 0).
    rnd.answers = {228, 128};
    FrameState fs;
    load(fs, beat_on(0, 0.9));
    engine.update_movement(fs, 0.0);
    // This frame has no beat, so the second update keeps the target 228 and changes nothing but
    // the position. Loading it must replace the beat of the first frame, or a new target would be
    // drawn.
    Frame f;
    f.lull = c.lull;
    load(fs, f);
    engine.update_movement(fs, c.multiplier);
    EXPECT_DOUBLE_EQ(engine.fixtures()[0].pan_pos, c.expected_pan) << c.lull << " x" << c.multiplier;
  }
}

TEST(RoleEngine, movement_frozen_at_full_lull) {
  ScriptedRandom rnd;
  rnd.answers = {200, 60};
  auto universes = std::make_shared<UniverseManager>();
  FixtureInstance fx = fixture("Head", "bass_mover", {channel("pan"), channel("tilt"), channel("speed")});
  RoleEngine engine({fx}, universes, rnd.source());
  FrameState fs;
  load(fs, beat_on(0, 0.9));
  engine.update_movement(fs, 0.0);  // targets set, no motion yet
  // The beat is still strong, so it is the lull alone that must stop both the draws and the
  // motion.
  Frame lull = beat_on(0, 0.9, 1.0);
  load(fs, lull);
  // Many updates with a high multiplier would expose even a small drift per step.
  for (int i = 0; i < 30; ++i) engine.update_movement(fs, 2.5);
  EXPECT_EQ(rnd.asked.size(), 2U) << "no new targets in a lull";
  EXPECT_DOUBLE_EQ(engine.fixtures()[0].pan_pos, 128.0);
  EXPECT_DOUBLE_EQ(engine.fixtures()[0].tilt_pos, 128.0);
  // The pan and tilt bytes come from the positions kept by update_movement, so this shows the
  // frozen heads on the wire as well.
  engine.process_frame(fs, DirectorParams{});
  EXPECT_EQ(universes->get_channel(0, 1, 1), 128);
  EXPECT_EQ(universes->get_channel(0, 1, 2), 128);
  EXPECT_EQ(universes->get_channel(0, 1, 3), 255) << "speed sits at hi";
}

// A range whose lo is above its hi gets no draw and the axis keeps its target, while the other
// axis of the same head is still drawn.
TEST(RoleEngine, movement_guards_odd_ranges_and_skips_static_fixtures) {
  ScriptedRandom rnd;
  std::vector<FixtureInstance> rig = {
      head({200, 100}, {0, 255}),                                     // pan upside down: keeps its target
      fixture("Par", "bass_mover", {channel("dimmer")}),              // no movement: skipped
      fixture("Tilt only", "bass_mover", {channel("tilt", {0, 100})})  // only tilt drawn
  };
  RoleEngine engine(rig, std::make_shared<UniverseManager>(), rnd.source());
  FrameState fs;
  load(fs, beat_on(0, 0.9));
  engine.update_movement(fs);
  // The first pair is the tilt of the head with the reversed pan and the second is the tilt-only
  // fixture. A draw for the reversed pan would appear in front of them.
  EXPECT_EQ(rnd.asked, (std::vector<std::pair<int, int>>{{20, 235}, {8, 92}}));
  EXPECT_EQ(engine.fixtures()[0].pan_target, 128);
}

// No random source is passed, so the engine uses its own. Eight percent of the range 50 to 60
// truncates to 0, so the narrow tilt may use its full width.
TEST(RoleEngine, default_random_source_stays_inside_the_margins) {
  RoleEngine engine({head({0, 100}, {50, 60})}, std::make_shared<UniverseManager>());
  FrameState fs;
  load(fs, beat_on(0, 0.9));
  // The frame keeps its beat, so new targets are drawn on every update. One draw could land inside
  // the bounds by luck.
  for (int i = 0; i < 200; ++i) {
    engine.update_movement(fs);
    const auto fx = engine.fixtures()[0];
    ASSERT_GE(fx.pan_target, 8);
    ASSERT_LE(fx.pan_target, 92);
    ASSERT_GE(fx.tilt_target, 50);
    ASSERT_LE(fx.tilt_target, 60);
  }
}

TEST(RoleEngine, fixtures_can_be_copied_while_the_engine_thread_moves_heads) {
  // This source returns the lower bound 20, so pan can only travel from 128 down towards 20. Any
  // copy outside that span would be a torn or inconsistent read.
  RoleEngine engine({head()}, std::make_shared<UniverseManager>(), [](int lo, int) { return lo; });
  FrameState fs;
  load(fs, beat_on(0, 0.9));
  std::thread engine_thread([&] {
    for (int i = 0; i < 2000; ++i) engine.update_movement(fs, 1.0);
  });
  // The result is gathered in a flag and checked after the join. Leaving the test early with an
  // ASSERT would destroy a thread that is still joinable, which ends the program.
  bool inside = true;
  for (int i = 0; i < 2000; ++i) {
    const double pan = engine.fixtures()[0].pan_pos;
    inside = inside && pan >= 20.0 && pan <= 128.0;
  }
  engine_thread.join();
  EXPECT_TRUE(inside);
  // The distance shrinks by a fifth per update, so after 2000 updates practically nothing remains
  // of the first 108.
  EXPECT_NEAR(engine.fixtures()[0].pan_pos, 20.0, 1e-6);
}

// Addresses count from 1 and frame indexes from 0. Address 511 puts the two channels at indexes
// 510 and 511, the last slots of universe 2. Address 0 puts channel 1 before the first slot, so
// nothing is written.
TEST(RoleEngine, writes_at_address_and_universe_and_drops_slots_outside) {
  auto universes = std::make_shared<UniverseManager>();
  std::vector<FixtureInstance> rig = {
      fixture("A", "ambient", {with_default(channel("function"), 11), with_default(channel("function"), 12)}, 511, 2),
      fixture("B", "ambient", {with_default(channel("function"), 13)}, 0, 0),
  };
  RoleEngine engine(rig, universes);
  FrameState fs;
  // The FrameState is used without loading a frame, because function channels send their default
  // whatever the music does.
  engine.process_frame(fs, DirectorParams{});
  const DmxFrame u2 = universes->get_frame(2);
  EXPECT_EQ(u2[510], 11);
  EXPECT_EQ(u2[511], 12);
  const DmxFrame u0 = universes->get_frame(0);
  for (auto b : u0) EXPECT_EQ(b, 0);
}

// Snapshot keys are the names in lower case with an underscore for each space, so "Side  Beam"
// gets two. Names that collide share one entry, and the later fixture's values win. The same holds
// inside a fixture: the second function channel replaces the first, and a channel of type "role"
// replaces the role text.
TEST(RoleEngine, snapshot_keys_values_and_collisions) {
  auto universes = std::make_shared<UniverseManager>();
  std::vector<FixtureInstance> rig = {
      fixture("Front Wash", "ambient", {with_default(channel("function"), 1)}, 1),
      fixture("Side  Beam", "mid_wash",
              {with_default(channel("function"), 300), with_default(channel("unused"), 5),
               with_default(channel("function"), 7)},
              10),
      fixture("front wash", "high_accent", {with_default(channel("unused"), 2)}, 20),
      fixture("Edge", "ambient", {with_default(channel("function"), 9)}, 512),
      fixture("Odd", "ambient", {with_default(channel("role"), 4)}, 30),
  };
  // Channel 2 of Edge lies past slot 512.
  rig[3].profile.channel_map.push_back(with_default(channel("unused"), 9));
  rig[3].profile.channel_map.back().number = 2;
  RoleEngine engine(rig, universes);
  FrameState fs;
  engine.process_frame(fs, DirectorParams{});
  const Json expected = Json::parse(R"({
    "front_wash": {"name": "front wash", "role": "high_accent", "unused": 2},
    "side__beam": {"name": "Side  Beam", "role": "mid_wash", "function": 7, "unused": 5},
    "edge": {"name": "Edge", "role": "ambient", "function": 9, "unused": 0},
    "odd": {"name": "Odd", "role": 4}
  })");
  // Compare as unordered maps of maps, then check the order separately.
  const Json snap = engine.get_dmx_snapshot();
  // nlohmann::json sorts object keys, so parsing both sides again makes this comparison blind to
  // order.
  EXPECT_EQ(nlohmann::json::parse(snap.dump()), nlohmann::json::parse(expected.dump()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap.items()) keys.push_back(k);
  // The colliding fixture comes third in the rig, yet its entry keeps the first place, so a
  // replaced value does not move its key.
  EXPECT_EQ(keys, (std::vector<std::string>{"front_wash", "side__beam", "edge", "odd"}));
  std::vector<std::string> side_keys;
  for (const auto& [k, v] : snap["side__beam"].items()) side_keys.push_back(k);
  // The function key holds the value of channel 3 but stays where channel 1 put it, ahead of
  // unused.
  EXPECT_EQ(side_keys, (std::vector<std::string>{"name", "role", "function", "unused"}));
}

}  // namespace
}  // namespace beatforge
