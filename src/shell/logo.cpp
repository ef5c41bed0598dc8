/*
 * Turns text into a grid of block-letter cells and colours that grid per tick as JSON for the web
 * page. build_logo_grid appends each glyph's columns to all rows in step, so the rows stay equally
 * long. render_web_logo_frame reads the cached grid and computes only the colours anew, so a frame
 * depends on nothing but its tick.
 */
#include "shell/logo.h"

#include <cctype>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "fixtures/color.h"

namespace beatforge {
namespace {

// '#' is a filled cell. Every glyph has five rows of one width (4 or 5).
const std::map<char, std::vector<std::string>>& font() {
  static const std::map<char, std::vector<std::string>> glyphs = {
      {'A', {" ## ", "#  #", "####", "#  #", "#  #"}},
      {'B', {"### ", "#  #", "### ", "#  #", "### "}},
      {'E', {"####", "#   ", "### ", "#   ", "####"}},
      {'F', {"####", "#   ", "### ", "#   ", "#   "}},
      {'G', {" ####", "#    ", "#  ##", "#   #", " ### "}},
      {'O', {" ## ", "#  #", "#  #", "#  #", " ## "}},
      {'R', {"### ", "#  #", "### ", "# # ", "#  #"}},
      {'T', {"#####", "  #  ", "  #  ", "  #  ", "  #  "}},
  };
  return glyphs;
}

constexpr int LETTER_GAP = 2;
constexpr int MISSING_GLYPH_WIDTH = 3;

}  // namespace

LogoGrid build_logo_grid(const std::string& text) {
  LogoGrid grid(LOGO_ROWS);
  for (size_t i = 0; i < text.size(); ++i) {
    const char letter = text[i];
    auto it = font().find(letter);
    // An exact match is tried first, then the upper-case form. The cast matters because toupper is
    // undefined for negative char values.
    if (it == font().end()) it = font().find(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
    if (it == font().end()) {
      // An unknown letter widens every row equally, keeping the columns aligned.
      for (auto& row : grid) row.insert(row.end(), MISSING_GLYPH_WIDTH, LogoCell{});
      continue;
    }
    for (int r = 0; r < LOGO_ROWS; ++r) {
      // The cell stores the letter as typed, so lower-case text is drawn with the upper-case shape
      // but filled with lower-case characters.
      for (char c : it->second[r]) grid[r].push_back(c == '#' ? LogoCell{letter, true} : LogoCell{});
      if (i + 1 < text.size()) grid[r].insert(grid[r].end(), LETTER_GAP, LogoCell{});
    }
  }
  return grid;
}

const LogoGrid& logo_grid() {
  // For BEATFORGE the glyphs take 38 columns and the eight gaps 16, so each row has 54 cells.
  static const LogoGrid grid = build_logo_grid(LOGO_TEXT);
  return grid;
}

Json render_web_logo_frame(long long tick) {
  Json rows = Json::array();
  const LogoGrid& grid = logo_grid();
  for (size_t r = 0; r < grid.size(); ++r) {
    Json row = Json::array();
    for (size_t c = 0; c < grid[r].size(); ++c) {
      const LogoCell& cell = grid[r][c];
      if (!cell.filled) {
        row.push_back(Json{{"char", " "}, {"color", ""}});
        continue;
      }
      // Hue wraps at 1.0: tick 100, column 10, row 2 gives 0.8 + 0.15 + 0.06 = 1.01, hence 0.01.
      // One row shifts the hue as far as two columns, which slants the bands.
      const double hue = std::fmod(static_cast<double>(tick) * 0.008 + static_cast<double>(c) * 0.015 +
                                       static_cast<double>(r) * 0.03,
                                   1.0);
      const Rgb rgb = hsv_to_rgb_bytes(hue, 0.85, 1.0);
      row.push_back(Json{{"char", std::string(1, cell.ch)}, {"color", fmt::format("rgb({},{},{})", rgb[0], rgb[1], rgb[2])}});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace beatforge
