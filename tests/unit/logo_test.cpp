#include "shell/logo.h"

#include <gtest/gtest.h>

namespace beatforge {
namespace {

TEST(Logo, grid_is_five_even_rows_with_gaps_between_letters) {
  const LogoGrid grid = build_logo_grid("BE");
  ASSERT_EQ(grid.size(), 5u);
  for (const auto& row : grid) EXPECT_EQ(row.size(), 4u + 2u + 4u);
  // The gap columns are empty in every row; filled cells show their own letter.
  for (const auto& row : grid) {
    EXPECT_FALSE(row[4].filled);
    EXPECT_FALSE(row[5].filled);
    for (size_t c = 0; c < row.size(); ++c) {
      if (row[c].filled) EXPECT_EQ(row[c].ch, c < 4 ? 'B' : 'E');
      else EXPECT_EQ(row[c].ch, ' ');
    }
  }
}

TEST(Logo, letters_without_a_glyph_take_three_empty_columns_and_lower_case_finds_the_upper_glyph) {
  EXPECT_EQ(build_logo_grid("B?E")[0].size(), 4u + 2u + 3u + 4u);
  EXPECT_EQ(build_logo_grid("?")[0].size(), 3u);
  const LogoGrid lower = build_logo_grid("b");
  ASSERT_EQ(lower[0].size(), 4u);
  EXPECT_EQ(lower[0][0].ch, 'b');
}

TEST(Logo, every_letter_of_the_brand_has_a_glyph) {
  const LogoGrid& grid = logo_grid();
  size_t width = 0;
  for (char c : std::string(LOGO_TEXT)) width += build_logo_grid(std::string(1, c))[0].size();
  EXPECT_EQ(grid[0].size(), width + 2 * (std::string(LOGO_TEXT).size() - 1));
  for (char c : std::string(LOGO_TEXT)) {
    const size_t w = build_logo_grid(std::string(1, c))[0].size();
    EXPECT_TRUE(w == 4 || w == 5) << c;
  }
}

TEST(Logo, frame_colours_run_diagonally_and_advance_with_the_tick) {
  const Json frame = render_web_logo_frame(0);
  ASSERT_EQ(frame.size(), 5u);
  for (const auto& row : frame) EXPECT_EQ(row.size(), frame[0].size());
  // The top-left cell of the B is filled: hue 0 is red at saturation 0.85.
  EXPECT_EQ(frame[0][0], (Json{{"char", "B"}, {"color", "rgb(255,38,38)"}}));
  EXPECT_EQ(frame[0][3], (Json{{"char", " "}, {"color", ""}}));
  // Column 1, row 0 at tick 0: hue 0.015 -> r 255, g = (0.15 + 0.85 * 0.09) * 255 = 57.5 -> 57.
  EXPECT_EQ(frame[0][1]["color"], "rgb(255,57,38)");
  // 125 ticks make one full turn of the wheel.
  EXPECT_EQ(render_web_logo_frame(125)[0][0]["color"], "rgb(255,38,38)");
  EXPECT_NE(render_web_logo_frame(40)[0][0]["color"], "rgb(255,38,38)");
}

}  // namespace
}  // namespace beatforge
