/*
 * Checks how UniverseManager turns an address and a channel into a slot of a universe's frame,
 * converts values, creates universes and routes them to nodes. Each test starts with a fresh
 * manager, so the universes it sees come from its own calls. Writes are read back through
 * get_channel or through frames.
 */
#include "dmx/universe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace beatforge {
namespace {

TEST(UniverseManager, set_channel_addresses_and_converts_values) {
  struct Case {
    int address;
    int channel;
    double value;
    int index;  // -1: nothing written
    int stored;
  };
  // Address and channel both count from 1, so index = address + channel - 2: 10 and 3 give 11,
  // while 512 and 2 give 512, one past the last slot, and nothing is written. Fractions are cut,
  // not rounded (254.9 gives 254), the result is held to 0..255, and NaN becomes 0.
  const std::vector<Case> cases = {
      {1, 1, 255, 0, 255},     {10, 3, 7, 11, 7},      {512, 1, 9, 511, 9},     {512, 2, 9, -1, 0},
      {0, 1, 9, -1, 0},        {1, 1, 255.9, 0, 255},  {1, 1, 254.9, 0, 254},   {1, 1, -1.5, 0, 0},
      {1, 1, -0.7, 0, 0},      {1, 1, 1000, 0, 255},   {1, 1, std::nan(""), 0, 0},
      {1, 1, std::numeric_limits<double>::infinity(), 0, 255},
  };
  for (const auto& c : cases) {
    UniverseManager m;
    m.set_channel(0, c.address, c.channel, c.value);
    DmxFrame f = m.get_frame(0);
    int nonzero = 0;
    for (auto b : f) nonzero += b != 0;
    // A stored 0 looks the same as an untouched slot, so both cases ask for a frame of zeroes.
    if (c.index < 0 || c.stored == 0) {
      EXPECT_EQ(nonzero, 0) << c.address << "/" << c.channel << "=" << c.value;
    } else {
      EXPECT_EQ(f[static_cast<std::size_t>(c.index)], c.stored) << c.address << "/" << c.channel << "=" << c.value;
      EXPECT_EQ(nonzero, 1);
    }
  }
}

TEST(UniverseManager, reads_create_universes_but_blackout_and_node_lookup_do_not) {
  UniverseManager m;
  EXPECT_EQ(m.get_channel(7, 1, 1), 0);
  // An address past the end of the frame reads as 0 instead of failing.
  EXPECT_EQ(m.get_channel(7, 600, 1), 0);
  m.blackout(9);
  EXPECT_FALSE(m.get_node_ip(8).has_value());
  EXPECT_EQ(m.active_universes(), (std::vector<int>{7}));
}

TEST(UniverseManager, add_universe_keeps_contents_and_reroutes) {
  UniverseManager m;
  m.ensure_universe(0);
  m.set_channel(0, 1, 1, 42);
  m.add_universe(0, "10.0.0.5");
  EXPECT_EQ(m.get_channel(0, 1, 1), 42);
  EXPECT_EQ(m.get_node_ip(0), "10.0.0.5");
  m.add_universe(0, "10.0.0.6");
  EXPECT_EQ(m.get_node_ip(0), "10.0.0.6");
  // Ensuring a universe that already exists must not reset its node address.
  m.ensure_universe(0);
  EXPECT_EQ(m.get_node_ip(0), "10.0.0.6");
}

TEST(UniverseManager, active_universes_sorted_and_blackout_all_zeroes_every_buffer) {
  UniverseManager m;
  // Created out of order, so the sorted result can't come from insertion order.
  for (int u : {3, 0, 1}) m.set_channel(u, 1, 1, 100);
  EXPECT_EQ(m.active_universes(), (std::vector<int>{0, 1, 3}));
  m.blackout(3);
  EXPECT_EQ(m.get_channel(3, 1, 1), 0);
  EXPECT_EQ(m.get_channel(1, 1, 1), 100);
  m.blackout_all();
  for (const auto& [u, frame] : m.get_all_frames()) {
    for (auto b : frame) ASSERT_EQ(b, 0) << u;
  }
}

TEST(UniverseManager, frame_copy_does_not_follow_later_writes) {
  UniverseManager m;
  m.set_channel(0, 1, 1, 1);
  DmxFrame before = m.get_frame(0);
  m.set_channel(0, 1, 1, 2);
  EXPECT_EQ(before[0], 1);
  EXPECT_EQ(m.get_frame(0)[0], 2);
}

}  // namespace
}  // namespace beatforge
