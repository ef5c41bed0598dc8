#include "core/delay_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace beatforge {
namespace {

TEST(DelayLine, gives_back_what_was_made_the_delay_ago_and_nothing_before) {
  DelayLine<int> line;
  std::vector<std::optional<int>> out;
  // Values made every 100 ms, held back 250 ms.
  for (int i = 0; i < 8; ++i) out.push_back(line.push_and_take(i * 0.1, i, 0.25));
  EXPECT_EQ(out, (std::vector<std::optional<int>>{std::nullopt, std::nullopt, std::nullopt, 0, 1, 2, 3, 4}));
}

TEST(DelayLine, a_shorter_delay_catches_up_at_once_and_the_capacity_bounds_the_memory) {
  DelayLine<int> line(4);
  for (int i = 0; i < 10; ++i) line.push_and_take(i * 0.1, i, 10.0);
  EXPECT_EQ(line.push_and_take(1.0, 10, 0.15), 8) << "the newest value old enough";
  EXPECT_EQ(line.push_and_take(1.1, 11, 0.0), 11);
  line.clear();
  EXPECT_TRUE(line.empty());
}

}  // namespace
}  // namespace beatforge
