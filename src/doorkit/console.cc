#include "doorkit/console.h"

#include <algorithm>
#include <array>

#include "doorkit/colours.h"

namespace doorkit {

Screen::Screen() = default;

void Screen::set_window(int top, int bottom) {
  top = std::clamp(top, 1, kRows);
  bottom = std::clamp(bottom, 1, kRows);
  // An upside-down window is refused, as the PC's own console call does.
  if (top > bottom) return;
  top_ = top;
  bottom_ = bottom;
  col_ = 1;
  row_ = 1;
  ++version_;
}

void Screen::resize_window(int bottom) {
  bottom = std::clamp(bottom, top_, kRows);
  int row = cursor_screen_row();
  if (row > bottom) {
    bottom_ = row;
    for (; row > bottom; --row) scroll_window();
  }
  bottom_ = bottom;
  row_ = row - top_ + 1;
  ++version_;
}

void Screen::set_text_colour(int colour) {
  uint8_t blink = (colour & ~0x0F) != 0 ? 0x80 : 0x00;
  attr_ = static_cast<uint8_t>((attr_ & 0x70) | blink | (colour & 0x0F));
  ++version_;
}

void Screen::set_background(int colour) {
  attr_ = static_cast<uint8_t>((attr_ & 0x8F) | ((colour & 0x07) << 4));
  ++version_;
}

void Screen::clear_window() {
  for (int r = top_; r <= bottom_; ++r)
    for (int c = 1; c <= kCols; ++c) cells_[(r - 1) * kCols + (c - 1)] = Cell{' ', attr_};
  col_ = 1;
  row_ = 1;
  ++version_;
}

void Screen::clear_all() {
  cells_.fill(Cell{' ', attr_});
  col_ = 1;
  row_ = 1;
  ++version_;
}

void Screen::gotoxy(int col, int row) {
  col_ = std::clamp(col, 1, kCols);
  row_ = std::clamp(row, 1, bottom_ - top_ + 1);
  ++version_;
}

void Screen::scroll_window() {
  auto first = cells_.begin() + std::ptrdiff_t{top_ - 1} * kCols;
  auto end = cells_.begin() + std::ptrdiff_t{bottom_} * kCols;
  std::copy(first + kCols, end, first);
  std::fill(end - kCols, end, Cell{' ', attr_});
}

void Screen::write(std::string_view bytes) {
  const int height = bottom_ - top_ + 1;
  auto next_row = [&] {
    if (row_ < height)
      ++row_;
    else
      scroll_window();
  };
  for (char ch : bytes) {
    uint8_t b = static_cast<uint8_t>(ch);
    switch (b) {
      case '\r':
        col_ = 1;
        break;
      case '\n':
        next_row();
        break;
      case '\b':
        if (col_ > 1) --col_;
        break;
      case 0x07:  // the PC beeps; nothing is shown
        break;
      default:
        cells_[(cursor_screen_row() - 1) * kCols + (col_ - 1)] = Cell{b, attr_};
        // The PC moves on at once after the last column, so a glyph in
        // column 80 of the window's last row scrolls it straight away.
        if (++col_ > kCols) {
          col_ = 1;
          next_row();
        }
    }
  }
  ++version_;
}

void Screen::put_at(int col, int row, std::string_view bytes, uint8_t attr) {
  if (row < 1 || row > kRows) return;
  for (char ch : bytes) {
    if (col > kCols) break;
    if (col >= 1) cells_[(row - 1) * kCols + (col - 1)] = Cell{static_cast<uint8_t>(ch), attr};
    ++col;
  }
  ++version_;
}

std::string Screen::row_text(int row) const {
  std::string out;
  if (row < 1 || row > kRows) return out;
  out.reserve(kCols);
  for (int c = 1; c <= kCols; ++c) out.push_back(static_cast<char>(cell(c, row).ch));
  return out;
}

namespace {

// Code page 437 as the PC's character generator draws it. The C0 range holds
// the PC's graphic glyphs, not controls, which is what keeps a drop file's or
// a caller's bytes from ever steering the sysop's terminal. 0x00 and 0xFF
// are blank cells on the PC and are shown as plain blanks.
constexpr std::array<std::string_view, 256> kCp437 = {
    // 0x00
    " ",
    "☺",
    "☻",
    "♥",
    "♦",
    "♣",
    "♠",
    "•",
    "◘",
    "○",
    "◙",
    "♂",
    "♀",
    "♪",
    "♫",
    "☼",
    // 0x10
    "►",
    "◄",
    "↕",
    "‼",
    "¶",
    "§",
    "▬",
    "↨",
    "↑",
    "↓",
    "→",
    "←",
    "∟",
    "↔",
    "▲",
    "▼",
    // 0x20
    " ",
    "!",
    "\"",
    "#",
    "$",
    "%",
    "&",
    "'",
    "(",
    ")",
    "*",
    "+",
    ",",
    "-",
    ".",
    "/",
    // 0x30
    "0",
    "1",
    "2",
    "3",
    "4",
    "5",
    "6",
    "7",
    "8",
    "9",
    ":",
    ";",
    "<",
    "=",
    ">",
    "?",
    // 0x40
    "@",
    "A",
    "B",
    "C",
    "D",
    "E",
    "F",
    "G",
    "H",
    "I",
    "J",
    "K",
    "L",
    "M",
    "N",
    "O",
    // 0x50
    "P",
    "Q",
    "R",
    "S",
    "T",
    "U",
    "V",
    "W",
    "X",
    "Y",
    "Z",
    "[",
    "\\",
    "]",
    "^",
    "_",
    // 0x60
    "`",
    "a",
    "b",
    "c",
    "d",
    "e",
    "f",
    "g",
    "h",
    "i",
    "j",
    "k",
    "l",
    "m",
    "n",
    "o",
    // 0x70
    "p",
    "q",
    "r",
    "s",
    "t",
    "u",
    "v",
    "w",
    "x",
    "y",
    "z",
    "{",
    "|",
    "}",
    "~",
    "⌂",
    // 0x80
    "Ç",
    "ü",
    "é",
    "â",
    "ä",
    "à",
    "å",
    "ç",
    "ê",
    "ë",
    "è",
    "ï",
    "î",
    "ì",
    "Ä",
    "Å",
    // 0x90
    "É",
    "æ",
    "Æ",
    "ô",
    "ö",
    "ò",
    "û",
    "ù",
    "ÿ",
    "Ö",
    "Ü",
    "¢",
    "£",
    "¥",
    "₧",
    "ƒ",
    // 0xA0
    "á",
    "í",
    "ó",
    "ú",
    "ñ",
    "Ñ",
    "ª",
    "º",
    "¿",
    "⌐",
    "¬",
    "½",
    "¼",
    "¡",
    "«",
    "»",
    // 0xB0
    "░",
    "▒",
    "▓",
    "│",
    "┤",
    "╡",
    "╢",
    "╖",
    "╕",
    "╣",
    "║",
    "╗",
    "╝",
    "╜",
    "╛",
    "┐",
    // 0xC0
    "└",
    "┴",
    "┬",
    "├",
    "─",
    "┼",
    "╞",
    "╟",
    "╚",
    "╔",
    "╩",
    "╦",
    "╠",
    "═",
    "╬",
    "╧",
    // 0xD0
    "╨",
    "╤",
    "╥",
    "╙",
    "╘",
    "╒",
    "╓",
    "╫",
    "╪",
    "┘",
    "┌",
    "█",
    "▄",
    "▌",
    "▐",
    "▀",
    // 0xE0
    "α",
    "ß",
    "Γ",
    "π",
    "Σ",
    "σ",
    "µ",
    "τ",
    "Φ",
    "Θ",
    "Ω",
    "δ",
    "∞",
    "φ",
    "ε",
    "∩",
    // 0xF0
    "≡",
    "±",
    "≥",
    "≤",
    "⌠",
    "⌡",
    "÷",
    "≈",
    "°",
    "∙",
    "·",
    "√",
    "ⁿ",
    "²",
    "■",
    " ",
};

void append_sgr(std::string& out, uint8_t attr) {
  int fg = attr & 0x0F;
  int bg = (attr >> 4) & 0x07;
  out += "\x1b[0;";
  out += std::to_string(fg < 8 ? 30 + kPcToAnsi[fg] : 90 + kPcToAnsi[fg - 8]);
  out += ';';
  out += std::to_string(40 + kPcToAnsi[bg]);
  // Bit 7 is what the PC shows by default: blinking text, not a bright
  // background, so the colours the door chose stay the colours shown.
  if (attr & 0x80) out += ";5";
  out += 'm';
}

void append_goto(std::string& out, int col, int row) {
  out += "\x1b[";
  out += std::to_string(row);
  out += ';';
  out += std::to_string(col);
  out += 'H';
}

}  // namespace

std::string_view cp437_to_utf8(uint8_t byte) { return kCp437[byte]; }

std::string render_screen(const Screen& screen, const Screen* previous, int col_offset,
                          int row_offset, int rows) {
  rows = std::clamp(rows, 1, Screen::kRows);
  std::string body;
  int at_col = 0, at_row = 0;  // where the terminal's cursor is; 0: unknown
  int cur_attr = -1;           // the terminal's colours; -1: unknown
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= Screen::kCols; ++c) {
      const Cell& cell = screen.cell(c, r);
      if (previous && previous->cell(c, r) == cell) continue;
      if (at_row != r || at_col != c) append_goto(body, c + col_offset, r + row_offset);
      if (cell.attr != cur_attr) {
        append_sgr(body, cell.attr);
        cur_attr = cell.attr;
      }
      body += cp437_to_utf8(cell.ch);
      at_row = r;
      // After column 80 the terminal's cursor sits in a pending-wrap state;
      // the next row always starts with its own positioning.
      at_col = c + 1;
    }
  }
  bool cursor_same = previous && previous->cursor_col() == screen.cursor_col() &&
                     previous->cursor_screen_row() == screen.cursor_screen_row() &&
                     previous->cursor_visible() == screen.cursor_visible();
  if (body.empty() && cursor_same) return {};

  std::string out;
  out.reserve(body.size() + 32);
  // The cursor stays hidden while cells are drawn so it does not flicker
  // across the screen.
  if (!body.empty()) {
    out += "\x1b[?25l";
    out += body;
    out += "\x1b[0m";
  }
  append_goto(out, screen.cursor_col() + col_offset,
              std::min(screen.cursor_screen_row(), rows) + row_offset);
  out += screen.cursor_visible() ? "\x1b[?25h" : "\x1b[?25l";
  return out;
}

}  // namespace doorkit
