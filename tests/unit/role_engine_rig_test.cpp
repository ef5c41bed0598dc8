// A small rig driven through a fixed sequence of frames: the exact universe bytes and
// snapshot of each step, from the loader's entries to the universe.
#include <gtest/gtest.h>

#include <vector>

#include "core/state.h"
#include "fixtures/loader.h"
#include "fixtures/roles.h"
#include "support/frame_values.h"

namespace beatforge {
namespace {

// Channel keys count from 1, so a channel lands on address + key - 1: key 8 of Spot at address 10
// is slot 17. Slots 9, 18 and 19 belong to no fixture and must stay 0. The tilt range of 200 is
// why the test expects tilt targets within 16 to 184, while pan gets 20 to 235.
const char* RIG = R"([
  {"name": "Front Par L", "address": 1, "role": "mid_wash", "category": "par",
   "channel_map": {"1": "dimmer", "2": "rgb_r", "3": "rgb_g", "4": "rgb_b"}},
  {"name": "Front Par R", "address": 5, "role": "ambient", "category": "par",
   "channel_map": {"1": "dimmer", "2": "rgb_r", "3": "rgb_g", "4": "rgb_b"}},
  {"name": "Spot", "address": 10, "role": "bass_mover", "category": "moving_head",
   "channel_map": {"1": "pan", "2": "pan_fine", "3": {"type": "tilt", "range": [0, 200]}, "4": "tilt_fine",
                   "5": "dimmer", "6": {"type": "gobo_wheel", "positions": 8, "step": 16},
                   "7": {"type": "color_wheel", "positions": {"0": "open", "16": "red", "32": "blue"}},
                   "8": "strobe"}},
  {"name": "Strobe", "address": 20, "role": "high_accent", "category": "effect",
   "channel_map": {"1": "strobe", "2": "dimmer"}}
])";

struct Step {
  const char* what;
  test::FrameValues frame;
  // Index i holds slot i + 1: the two pars fill 1-4 and 5-8, the moving head 10-17 and the strobe
  // 20-21.
  std::vector<int> slots_1_to_21;
};

// The injected picker replaces random targets with a fixed list, pan before tilt on each draw, so
// every byte is reproducible.
TEST(RoleEngineRig, golden_sequence) {
  const auto rig = build_fixture_instances(Json::parse(RIG), [](const std::string&) {});
  ASSERT_EQ(rig.size(), 4U);
  auto universes = std::make_shared<UniverseManager>();
  std::vector<int> targets = {200, 50, 60, 150};  // pan, tilt of the two bass beats
  std::size_t next = 0;
  RoleEngine engine(rig, universes, [&](int lo, int hi) {
    EXPECT_EQ(lo, next % 2 == 0 ? 20 : 16);
    EXPECT_EQ(hi, next % 2 == 0 ? 235 : 184);
    return targets.at(next++);
  });

  // clang-format off
  const std::vector<Step> steps = {
      {"quiet music", {0, {0.2, 0.4, 0.1}, {0, 0, 0}, {0.0, 0.25, 0.5}, 0.1, 0.0, 0.0, false},
       {102, 140, 255, 25,   123, 255, 163, 25,   0,
        127, 0, 100, 0, 51, 0, 0, 0,   0, 0,   0, 0}},
      {"heavy bass hit with convergence", {1, {0.9, 0.5, 0.7}, {0.8, 0.0, 0.7}, {0.1, 0.25, 0.9}, 0.1, 0.0, 0.5, false},
       {127, 243, 255, 25,   213, 255, 163, 25,   0,
        141, 0, 90, 0, 255, 0, 0, 255,   0, 0,   178, 178}},
      {"hard bass: the gobo steps on tick 4", {4, {0.9, 0.5, 0.7}, {0.5, 0.0, 0.2}, {0.1, 0.25, 0.9}, 0.1, 0.0, 0.5,
       false},
       {127, 243, 255, 25,   213, 255, 163, 25,   0,
        125, 0, 102, 0, 255, 16, 0, 255,   0, 0,   0, 178}},
      {"superbeat", {5, {0.9, 0.5, 0.7}, {0.2, 0.0, 0.2}, {0.1, 0.25, 0.9}, 0.1, 0.0, 0.5, true},
       {255, 255, 255, 255,   255, 255, 255, 255,   0,
        112, 0, 111, 0, 255, 0, 0, 180,   0, 0,   180, 255}},
      {"full lull in the dark zone", {6, {0.05, 0.05, 0.05}, {0, 0, 0}, {0.5, 0.5, 0.5}, 0.5, 1.0, 0.0, false},
       {0, 25, 255, 255,   57, 25, 255, 255,   0,
        112, 0, 111, 0, 0, 64, 16, 0,   0, 0,   0, 0}},
  };
  // clang-format on

  FrameState fs;
  // Engine and frame state carry over between steps, so reordering or inserting one changes the
  // rows after it. Pan, for example, covers a fifth of the remaining distance each step: 127 + 0.2
  // * (200 - 127) = 141.6, sent as 141, then 125.28 on the way to 60, sent as 125.
  for (const auto& s : steps) {
    test::load_frame(fs, s.frame);
    engine.update_movement(fs, 1.0);
    engine.process_frame(fs, Json::object());
    const DmxFrame frame = universes->get_frame(0);
    std::vector<int> slots(frame.begin(), frame.begin() + 21);
    EXPECT_EQ(slots, s.slots_1_to_21) << s.what;
    // ASSERT ends the test at the first stray byte instead of reporting hundreds of slots.
    for (std::size_t i = 21; i < frame.size(); ++i) ASSERT_EQ(frame[i], 0) << s.what << " slot " << i + 1;
  }
  // A fifth draw would already throw in targets.at(), so this check catches too few: together they
  // demand exactly four.
  EXPECT_EQ(next, targets.size());

  // These values repeat the last row of the table, this time keyed by fixture and channel type.
  const Json expected = Json::parse(R"({
    "front_par_l": {"name": "Front Par L", "role": "mid_wash", "dimmer": 0, "rgb_r": 25, "rgb_g": 255, "rgb_b": 255},
    "front_par_r": {"name": "Front Par R", "role": "ambient", "dimmer": 57, "rgb_r": 25, "rgb_g": 255, "rgb_b": 255},
    "spot": {"name": "Spot", "role": "bass_mover", "pan": 112, "pan_fine": 0, "tilt": 111, "tilt_fine": 0,
             "dimmer": 0, "gobo_wheel": 64, "color_wheel": 16, "strobe": 0},
    "strobe": {"name": "Strobe", "role": "high_accent", "strobe": 0, "dimmer": 0}
  })");
  EXPECT_EQ(dump_json(engine.get_dmx_snapshot()), dump_json(expected));
}

}  // namespace
}  // namespace beatforge
