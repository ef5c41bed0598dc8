// The catalog converter on real fixture definitions (tests/data/qxf, from qlcplus-data
// 4.12.6) and on small hand-written ones that show one fault each.
#include <gtest/gtest.h>

#include <algorithm>

#include "convert.h"
#include "fixtures/loader.h"
#include "config/yaml.h"
#include "writer.h"

namespace beatforge::catalog {
namespace {

QxfDefinition real(const std::string& file) { return load_qxf(std::string(QXF_DATA_DIR) + "/" + file); }

// The reference points into def, so def must outlive it. An unknown name throws, which fails the
// test with the name in the message.
const QxfMode& mode_named(const QxfDefinition& def, const std::string& name) {
  const auto it = std::find_if(def.modes.begin(), def.modes.end(), [&](const auto& m) { return m.name == name; });
  if (it == def.modes.end()) throw std::runtime_error("no mode " + name);
  return *it;
}

// A dropped mode throws with its reason, so a test that expects a profile fails with that reason
// instead of reading an empty optional.
ConvertedMode converted(const QxfDefinition& def, const std::string& mode) {
  auto outcome = convert_mode(def, mode_named(def, mode));
  if (!outcome.mode) throw std::runtime_error("dropped: " + outcome.dropped_because);
  return *outcome.mode;
}

// Takes the channel number counted from 1, so channel 1 is entry 0. at() throws for a number
// outside the map, 0 included.
const ChannelDef& channel(const ConvertedMode& mode, int number) { return mode.channel_map.at(number - 1); }

// A definition with one mode holding the given channels in order.
QxfDefinition one_mode(const std::string& type, std::vector<QxfChannel> channels) {
  // The channels are moved into def here, so the loop below must read def.channels and not the
  // emptied parameter.
  QxfDefinition def{"Maker", "Model", type, std::move(channels), {}};
  QxfMode mode{"Only", {}};
  for (const auto& ch : def.channels) mode.channels.push_back(ch.name);
  def.modes.push_back(mode);
  return def;
}

// The capability list stays empty, so the preset name is what tells the converter the channel's
// role.
QxfChannel preset(const std::string& name, const std::string& p) { return {name, p, "", 0, "", {}}; }

// A "function" channel carries one default value. Here that is 20, the first value of the open
// range, because resting at 0 would leave the shutter closed.
TEST(CatalogConvert, shutter_closed_at_zero_is_held_open_as_a_pass_through) {
  const auto mac = converted(real("Martin-MAC250-Entour.qxf"), "16 Bt (16 Bit Mode)");
  EXPECT_EQ(channel(mac, 1).type, "function");
  EXPECT_EQ(channel(mac, 1).default_value, 20);  // "Shutter open" 20-49; 0-19 is closed
  EXPECT_EQ(mac.category, "moving_head");
  EXPECT_EQ(mac.name, "MAC250 Entour (16 Bt (16 Bit Mode))");
  EXPECT_EQ(channel(mac, 2).type, "dimmer");
  EXPECT_EQ(channel(mac, 10).type, "pan");
  EXPECT_EQ(channel(mac, 11).type, "pan_fine");
  EXPECT_EQ(channel(mac, 14).type, "speed");  // pan/tilt speed "Fast -> slow" 3-242, not tracking or blackout
  EXPECT_EQ(channel(mac, 14).range, (ChannelRange{3, 242}));
}

// A wheel with an int in positions is described by a count and a step, so position i sends i times
// the step. The converter has to pick both from slots of unequal width.
TEST(CatalogConvert, uneven_gobo_wheels_get_the_step_that_reaches_the_most_static_gobos) {
  const auto mac = converted(real("Martin-MAC250-Entour.qxf"), "16 Bt (16 Bit Mode)");
  // Open 0-4, gobos 5-10, 11-15, 16-20, 21-25, 26-30, 31-35, 36-42: no step hits all eight;
  // 6 hits seven (0, 6 ... 36), every one a static gobo.
  const auto& wheel = channel(mac, 4);
  EXPECT_EQ(wheel.type, "gobo_wheel");
  // The seventh position is 6 * 6 = 36, inside 36-42. The slot 31-35 is the one passed over, since
  // 30 still falls in 26-30.
  EXPECT_EQ(std::get<int>(wheel.positions), 7);
  EXPECT_EQ(wheel.step, 6);
  // Evenly spaced 8 wide, open listed twice (0-7, 88-95): eleven gobos, no repeat of open.
  const auto& second = channel(mac, 7);
  // Eleven positions of 8 run from 0 to 80. A twelfth would send 88, where open is listed again.
  EXPECT_EQ(std::get<int>(second.positions), 11);
  EXPECT_EQ(second.step, 8);
  // A wheel whose only static slot is open is no wheel to step through: held open.
  QxfChannel small{"Gobo", "", "Gobo", 0, "", {{0, 9, "", "Open"}, {10, 255, "", "Gobo 1 shake"}}};
  // The dimmer is listed first, so the wheel is channel 2.
  const auto def = one_mode("Moving Head", {preset("Dimmer", "IntensityDimmer"), small});
  EXPECT_EQ(channel(converted(def, "Only"), 2).type, "function");
  EXPECT_EQ(channel(converted(def, "Only"), 2).default_value, 0);
}

// Colour slots are kept as a map from the value sent to the slot's name, unlike the gobo wheel's
// count and step. std::get throws if the converter chose the other form.
TEST(CatalogConvert, colour_wheel_lists_its_static_colours_and_prism_engages_past_off) {
  const auto mac = converted(real("Martin-MAC250-Entour.qxf"), "16 Bt (16 Bit Mode)");
  const auto& colours = std::get<PositionMap>(channel(mac, 3).positions);
  EXPECT_EQ(colours.at(0), "White");
  EXPECT_EQ(colours.at(77), "Red 301");
  EXPECT_EQ(colours.count(217), 0u);  // continuous rotation is not a slot
  const auto& prism = channel(mac, 9);
  EXPECT_EQ(prism.type, "prism");
  // The prism engages at the first value past its off range.
  EXPECT_EQ(prism.open_value, 20);  // 0-19 "Prism off"
  EXPECT_EQ(prism.rotate_start, 89);
}

// The type list is compared whole, so a missing, extra or reordered channel fails as well as a
// wrong type.
TEST(CatalogConvert, led_par_maps_its_emitters_dimmer_and_a_strobe_open_at_zero) {
  const auto par = converted(real("Chauvet-SlimPAR-56.qxf"), "7-Ch");
  EXPECT_EQ(par.category, "par");
  EXPECT_EQ(par.channels, 7);
  std::vector<std::string> types;
  for (const auto& ch : par.channel_map) types.push_back(ch.type);
  EXPECT_EQ(types, (std::vector<std::string>{"rgb_r", "rgb_g", "rgb_b", "function", "strobe", "function", "dimmer"}));
  // The strobe range begins at 16, one past the idle capability, so strobe values never land in
  // the part that does nothing.
  EXPECT_EQ(channel(par, 5).range, (ChannelRange{16, 255}));  // 0-15 "No function": open when idle
}

// The drop is checked for each mode the definition has, along with the reason given for it.
TEST(CatalogConvert, fog_machines_are_left_out) {
  const auto smoke = real("Generic-Generic-Smoke.qxf");
  for (const auto& mode : smoke.modes) {
    const auto outcome = convert_mode(smoke, mode);
    EXPECT_FALSE(outcome.mode) << mode.name;
    EXPECT_EQ(outcome.dropped_because, "fog machine");
  }
}

// Pan and tilt only move the head; with no dimmer, colour or shutter channel there is nothing to
// light up.
TEST(CatalogConvert, modes_that_cannot_emit_light_are_dropped) {
  const auto def = one_mode("Scanner", {preset("Pan", "PositionPan"), preset("Tilt", "PositionTilt")});
  const auto outcome = convert_mode(def, def.modes[0]);
  EXPECT_FALSE(outcome.mode);
  EXPECT_EQ(outcome.dropped_because, "cannot emit light");
}

// The fallback has two visible effects: the channel is held at 0, inside "Open" 0-9, and a note
// records which value did not fit.
TEST(CatalogConvert, a_strobe_whose_values_land_outside_its_capabilities_falls_back_to_open) {
  // Strobe only above 200: the superbeat's 180 would land on "Lamp off".
  QxfChannel shutter{"Shutter", "", "Shutter", 0, "",
                     {{0, 9, "ShutterOpen", "Open"}, {10, 199, "LampOff", "Lamp off"}, {200, 255, "StrobeSlowToFast", "Strobe"}}};
  const auto def = one_mode("Color Changer", {preset("Dimmer", "IntensityDimmer"), shutter});
  const auto mode = converted(def, "Only");
  EXPECT_EQ(channel(mode, 2).type, "function");
  EXPECT_EQ(channel(mode, 2).default_value, 0);
  // Asserted because the next line indexes the note.
  ASSERT_EQ(mode.notes.size(), 1u);
  EXPECT_NE(mode.notes[0].find("strobe would send 180"), std::string::npos) << mode.notes[0];
}

// The counterpart of the fallback above: with no open value to hold, turning this channel into a
// fixed one would keep the fixture dark. The range starts at 6, just past "No flash" 0-5, and no
// note is left.
TEST(CatalogConvert, a_flash_only_channel_stays_a_strobe_dark_between_flashes) {
  // No open setting at all: the fixture gives light only while strobing, so it strobes on beats.
  QxfChannel flash{"Strobe rate", "", "Shutter", 0, "",
                   {{0, 5, "ShutterClose", "No flash"}, {6, 255, "StrobeSlowToFast", "Strobe rate 0-30 Hz"}}};
  const auto def = one_mode("Strobe", {preset("Intensity", "IntensityDimmer"), flash});
  const auto mode = converted(def, "Only");
  EXPECT_EQ(channel(mode, 2).type, "strobe");
  EXPECT_EQ(channel(mode, 2).range, (ChannelRange{6, 255}));
  EXPECT_TRUE(mode.notes.empty());
}

// Checks the converter's output against the source definition and not against expected numbers, so
// it covers modes that no other test spells out.
TEST(CatalogConvert, every_value_sent_fits_its_source_in_the_real_definitions) {
  for (const char* file : {"Martin-MAC250-Entour.qxf", "Chauvet-SlimPAR-56.qxf"}) {
    const auto def = real(file);
    for (const auto& qmode : def.modes) {
      const auto outcome = convert_mode(def, qmode);
      // A dropped mode has no channel map and so sends nothing to check.
      if (!outcome.mode) continue;
      const auto sent = values_sent(outcome.mode->channel_map);
      // The values sent, the converted channel map and the mode's channel names run in parallel:
      // index i is the same channel in all three, and i + 1 is the number shown on failure.
      for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto* source = def.channel(qmode.channels[i]);
        for (int v : sent[i])
          EXPECT_TRUE(value_fits(outcome.mode->channel_map[i].type, v, *source))
              << file << " " << qmode.name << " ch" << i + 1 << " value " << v;
      }
    }
  }
}

// A round trip: the converted mode is written as template text, parsed as YAML and loaded as a
// profile, then compared field by field. A field the writer leaves out or the loader reads
// differently shows up as a mismatch.
TEST(CatalogConvert, template_reads_back_as_the_converted_profile) {
  const auto mac = converted(real("Martin-MAC250-Entour.qxf"), "16 Bt (16 Bit Mode)");
  SourcePackage package;
  package.version = "4.12.6";
  const auto text = template_text(mac, package, "fixtures/Martin/Martin-MAC250-Entour.qxf", "16 Bt (16 Bit Mode)");
  // rfind with position 0 can only match at the start, so this demands that the attribution be the
  // first thing in the text.
  EXPECT_EQ(text.rfind("# Converted and modified from qlcplus-data 4.12.6: fixtures/Martin/Martin-MAC250-Entour.qxf", 0), 0u);
  std::vector<std::string> lines;
  // The callback collects what the loader reports; an empty list means it read the template
  // without remark.
  const auto profile = profile_from_data(parse_yaml(text), "x", [&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(profile.name, mac.name);
  // Asserted because the loop indexes both maps by the same i.
  ASSERT_EQ(profile.channel_map.size(), mac.channel_map.size());
  for (std::size_t i = 0; i < mac.channel_map.size(); ++i) {
    const auto& a = profile.channel_map[i];
    const auto& b = mac.channel_map[i];
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.range, b.range);
    EXPECT_EQ(a.default_value, b.default_value);
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.step, b.step);
    EXPECT_EQ(a.open_value, b.open_value);
    EXPECT_EQ(a.rotate_start, b.rotate_start);
  }
}

// Slugs are lower case with dashes for spaces; a plus is spelled out ("Profile+" gives
// "profile-plus") and brackets vanish ("(v2)" gives "v2").
TEST(CatalogConvert, ids_and_holders) {
  EXPECT_EQ(slug("American DJ") + "-" + slug("Mega Par Profile+") + "-" + slug("7-Channel (v2)"),
            "american-dj-mega-par-profile-plus-7-channel-v2");
  const std::string copyright =
      "Format: x\n\nFiles: *\nCopyright: Anders Thomsen\n           2012-2018, Massimo Callegari <m@example>\n"
      "License: Apache-2.0\n\nFiles: debian/*\nCopyright: Someone Else\nLicense: Apache-2.0\n";
  EXPECT_EQ(copyright_holders(copyright),
            (std::vector<std::string>{"Anders Thomsen", "2012-2018, Massimo Callegari <m@example>"}));
}

}  // namespace
}  // namespace beatforge::catalog
