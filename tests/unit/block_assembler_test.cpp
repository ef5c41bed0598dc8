#include "audio/block_assembler.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace beatforge {
namespace {

// Whatever the periods, blocks come out whole, in order, with every sample once; the rest waits.
TEST(BlockAssembler, periods_of_any_size_become_whole_blocks_in_order) {
  struct Case {
    std::vector<std::size_t> periods;
    std::size_t blocks;
  };
  const std::vector<Case> cases = {
      {{5, 5, 5}, 3},         // period = block
      {{2, 2, 2, 2, 2}, 2},   // small periods, 10 of 15 frames
      {{12}, 2},              // one period holding two blocks and a rest
      {{3, 9, 1, 4}, 3},      // odd sizes straddling blocks
      {{4}, 0},               // not yet a block
  };
  for (const auto& c : cases) {
    BlockAssembler assembler(5, 2);
    std::vector<float> seen;
    std::size_t blocks = 0;
    float next = 0.0f;
    for (std::size_t period : c.periods) {
      std::vector<float> in(period * 2);
      for (auto& v : in) v = next++;
      assembler.push(in.data(), period, [&](const float* block, std::size_t frames, int channels) {
        EXPECT_EQ(frames, 5u);
        EXPECT_EQ(channels, 2);
        seen.insert(seen.end(), block, block + frames * 2);
        ++blocks;
      });
    }
    EXPECT_EQ(blocks, c.blocks);
    std::vector<float> expected(c.blocks * 10);
    std::iota(expected.begin(), expected.end(), 0.0f);
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
}  // namespace beatforge
