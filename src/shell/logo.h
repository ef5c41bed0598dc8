#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace beatforge {

inline constexpr const char* LOGO_TEXT = "BEATFORGE";
inline constexpr int LOGO_ROWS = 5;

// One cell of the logo grid: the character shown (a space when empty) and, for a filled
// cell, the letter it belongs to.
struct LogoCell {
  char ch = ' ';
  bool filled = false;
};

using LogoGrid = std::vector<std::vector<LogoCell>>;

// Lays out `text` in the 5-row block font: glyphs 4 or 5 columns wide, 2 empty columns
// between letters, 3 empty columns (and no gap) for a letter the font does not have.
LogoGrid build_logo_grid(const std::string& text);

// The grid of LOGO_TEXT, built once.
const LogoGrid& logo_grid();

// One frame of the animated logo: 5 rows of {"char", "color"}; filled cells get a rainbow
// hue that runs diagonally and advances 0.008 per tick.
Json render_web_logo_frame(long long tick = 0);

}  // namespace beatforge
