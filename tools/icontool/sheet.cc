/*
 * Builds a contact sheet in two passes: layout_sheet decides the sheet size and a cell for each
 * entry, then draw_sheet paints icons and labels at those places. Cells and entries are matched by
 * position, so both calls need the same entries in the same order. An entry without an icon gets a
 * crossed box of fixed size.
 */
#include "icontool/sheet.h"

#include <algorithm>

#include "ripterm/font8x8.h"

namespace icontool {

namespace {

constexpr uint8_t kBackground = 8;  // dark grey: black icon edges still show
constexpr uint8_t kNameColour = 15;
constexpr uint8_t kCaptionColour = 7;
constexpr uint8_t kBrokenColour = 12;

int label_width(const SheetEntry& e) {
  return static_cast<int>(std::max(e.name.size(), e.caption.size())) * 8;
}

// Clips at the right and bottom edges only, so x and y must not be negative.
void text(picture::Indexed& img, int x, int y, const std::string& s, uint8_t colour) {
  for (char c : s) {
    const uint8_t* g = ripterm::glyph8x8(static_cast<unsigned char>(c));
    for (int row = 0; row < 8; ++row)
      for (int col = 0; col < 8; ++col)
        if ((g[row] & (0x80 >> col)) && x + col < img.width && y + row < img.height)
          img.pixels[static_cast<size_t>(y + row) * img.width + x + col] = colour;
    x += 8;
  }
}

}  // namespace

SheetLayout layout_sheet(const std::vector<SheetEntry>& entries, int max_width) {
  SheetLayout out;
  int widest = 0;
  for (const SheetEntry& e : entries) {
    const int w = e.icon ? e.icon->width : kBrokenSize;
    widest = std::max(widest, std::max(w, label_width(e)));
  }
  // Never narrower than `max_width`, even for a few icons. A widest cell of 700 gives 700 + 2 * 8
  // = 716.
  out.width = std::max(max_width, widest + 2 * kSheetMargin);
  int x = kSheetMargin, y = kSheetMargin, row_height = 0;
  for (const SheetEntry& e : entries) {
    Cell c;
    c.width = e.icon ? e.icon->width : kBrokenSize;
    c.height = e.icon ? e.icon->height : kBrokenSize;
    const int cell_w = std::max(c.width, label_width(e));
    const int cell_h = c.height + kLabelGap + 2 * kLabelLine;
    // The first cell of a row never wraps, so no row stays empty. At width 640, cells 64 wide
    // start at 8, 84, up to 540; a ninth would start at 616 and end at 680, past 632, so it moves
    // down.
    if (x > kSheetMargin && x + cell_w > out.width - kSheetMargin) {
      x = kSheetMargin;
      y += row_height + kSheetGap;
      row_height = 0;
    }
    c.x = x;
    c.y = y;
    c.label_y = y + c.height + kLabelGap;
    out.cells.push_back(c);
    x += cell_w + kSheetGap;
    row_height = std::max(row_height, cell_h);
  }
  out.height = y + row_height + kSheetMargin;
  // Leaves room for the one line of text that draw_sheet puts on an empty sheet.
  if (entries.empty()) out.height = 2 * kSheetMargin + kLabelLine;
  return out;
}

picture::Indexed draw_sheet(const std::vector<SheetEntry>& entries, const SheetLayout& layout) {
  picture::Indexed img;
  img.width = layout.width;
  img.height = layout.height;
  img.pixels.assign(static_cast<size_t>(img.width) * img.height, kBackground);
  if (entries.empty()) text(img, kSheetMargin, kSheetMargin, "no icons", kNameColour);
  for (size_t i = 0; i < entries.size() && i < layout.cells.size(); ++i) {
    const SheetEntry& e = entries[i];
    const Cell& c = layout.cells[i];
    // Icon pixels are copied without clipping, so the cell must have the icon's own size and lie
    // inside the sheet, as layout_sheet arranges.
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        uint8_t colour;
        if (e.icon) {
          colour = e.icon->pixels[static_cast<size_t>(y) * e.icon->width + x];
        } else {
          // A box with a cross: something is there, and it cannot be drawn.
          const bool edge = x == 0 || y == 0 || x == c.width - 1 || y == c.height - 1;
          colour = edge || x == y || x == c.width - 1 - y ? kBrokenColour : kBackground;
        }
        img.pixels[static_cast<size_t>(c.y + y) * img.width + c.x + x] = colour;
      }
    }
    text(img, c.x, c.label_y, e.name, kNameColour);
    text(img, c.x, c.label_y + kLabelLine, e.caption, e.icon ? kCaptionColour : kBrokenColour);
  }
  return img;
}

}  // namespace icontool
