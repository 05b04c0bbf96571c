// The local console: a model of the PC's 80 x 25 text screen. Cells hold
// code page 437 bytes and attributes (background * 16 + foreground). The
// door's panels and the kit's local echo write here; a SysopTerminal draws it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace doorkit {

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

class Screen {
 public:
  static constexpr int kCols = 80;
  static constexpr int kRows = 25;

  Screen();

  // Text window, rows top..bottom (1-based, full width). Positions given to
  // gotoxy() are relative to the window's top-left corner.
  void set_window(int top, int bottom);
  // Moves the window's bottom edge, keeping the cursor where it is on the
  // screen and the text in the window where it is. When the cursor's row
  // would fall outside, the text scrolls up until that row is the last.
  void resize_window(int bottom);
  int window_top() const { return top_; }
  int window_bottom() const { return bottom_; }

  void set_text_colour(int colour);  // 0-15 (bit 4 and up: blink, kept in bit 7)
  void set_background(int colour);   // 0-7
  void set_attr(uint8_t attr) { attr_ = attr; }
  uint8_t attr() const { return attr_; }

  // Clears the window in the current attribute; cursor to its top-left.
  void clear_window();
  // Clears all 25 rows in the current attribute; cursor to (1, 1).
  void clear_all();

  // Cursor, window-relative, 1-based, column first. Out-of-window values are
  // clamped.
  void gotoxy(int col, int row);
  int cursor_col() const { return col_; }  // window-relative
  int cursor_row() const { return row_; }  // window-relative
  int cursor_screen_row() const { return top_ + row_ - 1; }

  // Writes bytes at the cursor in the current attribute. CR, LF, BEL and BS
  // act as controls; every other byte is a glyph. Wraps at column 80 and
  // scrolls the window.
  void write(std::string_view bytes);
  // Writes at a screen position with an attribute, outside the window rules
  // (status area). Clips at column 80; cursor untouched.
  void put_at(int col, int row, std::string_view bytes, uint8_t attr);

  const Cell& cell(int col, int row) const { return cells_[(row - 1) * kCols + (col - 1)]; }
  // The characters of a screen row, as CP437 bytes.
  std::string row_text(int row) const;

  // Bumped on every change, so a view can tell when to redraw.
  uint64_t version() const { return version_; }
  bool cursor_visible() const { return cursor_visible_; }
  void set_cursor_visible(bool v) {
    cursor_visible_ = v;
    ++version_;
  }

 private:
  void scroll_window();
  std::array<Cell, std::size_t{kCols} * kRows> cells_{};
  int top_ = 1, bottom_ = kRows;
  int col_ = 1, row_ = 1;
  uint8_t attr_ = 0x07;
  uint64_t version_ = 0;
  bool cursor_visible_ = true;
};

// UTF-8 text of a CP437 byte. Every byte, 0x00-0x1F included, maps to a
// printable character, so nothing can reach a terminal as a control.
std::string_view cp437_to_utf8(uint8_t byte);

// Bytes that draw `screen` on an ANSI/UTF-8 terminal, its top-left cell at
// the terminal's (1 + col_offset, 1 + row_offset). With `previous`, only the
// cells that changed are drawn. Only the first `rows` rows are drawn, and
// the cursor is kept on them.
std::string render_screen(const Screen& screen, const Screen* previous, int col_offset = 0,
                          int row_offset = 0, int rows = Screen::kRows);

}  // namespace doorkit
