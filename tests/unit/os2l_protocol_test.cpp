/*
 * Checks the two layers of the OS2L text protocol. Os2lStream cuts a byte stream into JSON objects
 * whatever the packet borders, and decode_os2l turns one such object into a typed beat, button or
 * command, or refuses it. The last test covers the names that tie buttons to show actions and the
 * feedback text sent back.
 */
#include "sync/os2l_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace beatforge {
namespace {

// The "evt" of each object the stream gives, fed in the given pieces.
std::vector<std::string> events(Os2lStream& stream, const std::vector<std::string>& pieces) {
  // One stream takes the pieces in order, so what is left of an unfinished object must carry over
  // from one feed to the next. An object without "evt" shows up as "?" and is not lost from the
  // count.
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    for (const Json& object : stream.feed(piece)) out.push_back(object.value("evt", "?"));
  }
  return out;
}

TEST(Os2lStream, cuts_objects_back_to_back_in_any_pieces_and_skips_what_is_not_one) {
  // Cut at 10, this text breaks inside the word "beat"; cut again at 30, it breaks just after the
  // quote that opens "pos".
  const std::string beat = R"({"evt":"beat","change":false,"pos":1,"bpm":128})";
  // Counting braces alone would end this object inside the name. The escaped quote must not end
  // the text either.
  const std::string braces = R"({"evt":"btn","name":"a}{\"b","state":"on","page":"x {y}"})";
  // Fed in two pieces, the first 3000 bytes are still under the limit, so the stream must give up
  // midway and yet find the beat that follows.
  const std::string big = "{\"evt\":\"big\",\"pad\":\"" + std::string(10 * 1024, 'x') + "\"}";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
    bool skipped;
  };
  const Case cases[] = {
      {"many in one packet", {beat + beat + "\r\n " + beat}, {"beat", "beat", "beat"}, false},
      {"split mid-object and mid-text", {beat.substr(0, 10), beat.substr(10, 20), beat.substr(30) + beat}, {"beat", "beat"}, false},
      {"one byte at a time", [&] {
         // The lambda runs on the spot and gives one string per character, the smallest pieces a
         // connection can deliver.
         std::vector<std::string> bytes;
         for (char c : beat) bytes.emplace_back(1, c);
         return bytes;
       }(), {"beat"}, false},
      {"braces and quotes inside text", {braces}, {"btn"}, false},
      {"junk before and between", {"hello" + beat + "]]]" + beat}, {"beat", "beat"}, true},
      {"not JSON inside braces", {R"({"evt": beat})" + beat}, {"beat"}, true},
      {"an object over 4 KiB", {big + beat}, {"beat"}, true},
      {"an object over 4 KiB in pieces", {big.substr(0, 3000), big.substr(3000) + beat}, {"beat"}, true},
  };
  for (const Case& c : cases) {
    // A new stream for each case, since skipped_any() tells of the stream's whole life. Line
    // breaks and spaces between objects do not count as skipped.
    Os2lStream stream;
    EXPECT_EQ(events(stream, c.pieces), c.expected) << c.name;
    EXPECT_EQ(stream.skipped_any(), c.skipped) << c.name;
  }
}

TEST(Os2lMessages, decode_beats_buttons_and_commands_and_refuse_the_malformed) {
  const auto beat = decode_os2l(Json::parse(R"({"evt":"beat","change":true,"pos":42,"bpm":127.5,"strength":0.8})"));
  // Checked before std::get, which throws when the variant holds another type.
  ASSERT_TRUE(beat && std::holds_alternative<Os2lBeat>(*beat));
  const auto& b = std::get<Os2lBeat>(*beat);
  EXPECT_TRUE(b.change);
  EXPECT_EQ(b.pos, 42);
  EXPECT_EQ(b.bpm, 127.5);
  EXPECT_EQ(b.strength, 0.8);
  // A beat without a strength counts as full strength, 1.0.
  EXPECT_EQ(std::get<Os2lBeat>(*decode_os2l(Json::parse(R"({"evt":"beat","pos":1,"bpm":120})"))).strength, 1.0);

  const auto button = decode_os2l(Json::parse(R"({"evt":"btn","name":"Blackout","state":"off","page":"FX"})"));
  ASSERT_TRUE(button && std::holds_alternative<Os2lButton>(*button));
  EXPECT_EQ(std::get<Os2lButton>(*button).name, "Blackout");
  EXPECT_FALSE(std::get<Os2lButton>(*button).on);
  EXPECT_EQ(std::get<Os2lButton>(*button).page, "FX");

  const auto command = decode_os2l(Json::parse(R"({"evt":"cmd","id":3,"param":150})"));
  ASSERT_TRUE(command && std::holds_alternative<Os2lCommand>(*command));
  EXPECT_EQ(std::get<Os2lCommand>(*command).id, 3);
  // The parameter is limited to 100, so the 150 sent above arrives as 100.
  EXPECT_EQ(std::get<Os2lCommand>(*command).param, 100.0);

  // Each text breaks one rule, such as a missing or negative bpm, a state other than on or off, a
  // button without a name, a command without a number, or an unknown or non-text "evt". Each must
  // give an empty result, not an exception.
  for (const char* bad : {R"({"evt":"beat","pos":1})", R"({"evt":"beat","bpm":"fast"})", R"({"evt":"beat","bpm":-5})",
                          R"({"evt":"btn","name":"blackout","state":"down"})", R"({"evt":"btn","state":"on"})",
                          R"({"evt":"cmd","id":"x","param":1})", R"({"evt":"cmd","id":1})", R"({"evt":"feedback"})",
                          R"({"evt":7})", R"({})"}) {
    EXPECT_FALSE(decode_os2l(Json::parse(bad))) << bad;
  }
}

// Case is ignored but spelling is not: "black out" with a space finds nothing.
TEST(Os2lMessages, button_names_map_to_the_momentary_actions_in_any_case) {
  EXPECT_EQ(os2l_button_action("BLACKOUT"), "blackout");
  EXPECT_EQ(os2l_button_action("Full_Flash"), "full_flash");
  EXPECT_EQ(os2l_button_action("vexa_toggle"), "vexa_toggle");
  EXPECT_FALSE(os2l_button_action("strobe_multiplier"));  // a fader, not a button
  EXPECT_FALSE(os2l_button_action("black out"));
  EXPECT_EQ(os2l_feedback("blackout", true), R"({"evt":"feedback","name":"blackout","state":"on"})");
}

}  // namespace
}  // namespace beatforge
