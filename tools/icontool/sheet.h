// The contact sheet: every master icon at its own size, its name and
// dimensions under it in the 8 x 8 font, rows filled left to right.
#pragma once

#include <string>
#include <vector>

#include "icons/icn_format.h"
#include "icontool/png_io.h"

namespace icontool {

inline constexpr int kSheetMargin = 8;  // around the sheet
inline constexpr int kSheetGap = 12;    // between cells, both ways
inline constexpr int kLabelGap = 3;     // between an icon and its name
inline constexpr int kLabelLine = 10;   // from one label line to the next
inline constexpr int kBrokenSize = 32;  // the box that stands for an unreadable icon

struct SheetEntry {
  std::string name;
  std::optional<glyph::icons::Icon> icon;  // nothing: the file cannot be drawn
  std::string caption;                     // "16x16", or why it is broken
};

struct Cell {
  int x = 0, y = 0;           // top-left of the icon
  int width = 0, height = 0;  // the icon (or the broken box)
  int label_y = 0;            // the name's line; the caption is one line lower
};

struct SheetLayout {
  int width = 0, height = 0;
  std::vector<Cell> cells;  // one per entry, in order
};

// Cells flow left to right and wrap before they would pass `max_width`; a
// sheet is widened for an icon wider than that on its own.
SheetLayout layout_sheet(const std::vector<SheetEntry>& entries, int max_width = 640);

picture::Indexed draw_sheet(const std::vector<SheetEntry>& entries, const SheetLayout& layout);

}  // namespace icontool
