#include "doorkit/console.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace doorkit {
namespace {

// Takes up to n cells from screen column col, which is 1-based like the Screen's own positions,
// hence the col - 1. The row is a screen row, not a window row.
std::string row_prefix(const Screen& s, int row, int col, size_t n) {
  return s.row_text(row).substr(static_cast<size_t>(col - 1), n);
}

// A screen in the kit's usual shape: window rows 1-23, a status area on
// rows 24-25 in its own colours.
Screen with_status_area() {
  Screen s;
  // put_at() ignores the window, so these rows can be filled whatever the window is. The letters
  // and attributes differ from blanks in 0x07, so a clear or scroll that strays into them shows
  // up.
  s.put_at(1, 24, std::string(80, 'S'), 0x70);
  s.put_at(1, 25, std::string(80, 'T'), 0x1F);
  s.set_window(1, 23);
  return s;
}

// ---- The model ------------------------------------------------------------

TEST(ScreenClear, WindowClearSparesStatusRowsAndUsesCurrentAttr) {
  Screen s = with_status_area();
  s.gotoxy(10, 10);
  s.write("text");
  // The two setters each replace their own part of the attribute: background 5 and text 15 give 5
  // * 16 + 15 = 0x5F, the value expected in the cleared cells.
  s.set_background(5);
  s.set_text_colour(15);
  s.clear_window();

  for (int r = 1; r <= 23; ++r)
    for (int c = 1; c <= 80; ++c) ASSERT_EQ(s.cell(c, r), (Cell{' ', 0x5F})) << c << "," << r;
  EXPECT_EQ(s.row_text(24), std::string(80, 'S'));
  EXPECT_EQ(s.cell(80, 24).attr, 0x70);
  EXPECT_EQ(s.row_text(25), std::string(80, 'T'));
  EXPECT_EQ(s.cursor_col(), 1);
  EXPECT_EQ(s.cursor_row(), 1);

  // Moves the cursor away from the corner first; otherwise the checks for (1, 1) below would pass
  // even if clear_all() left the cursor alone.
  s.gotoxy(7, 7);
  s.clear_all();
  for (int r = 1; r <= 25; ++r) ASSERT_EQ(s.row_text(r), std::string(80, ' '));
  EXPECT_EQ(s.cell(1, 25).attr, 0x5F);
  EXPECT_EQ(s.cursor_col(), 1);
  EXPECT_EQ(s.cursor_row(), 1);
}

TEST(ScreenClear, WindowBelowTopClearsOnlyItsRowsAndHomesToItsCorner) {
  Screen s;
  // Gives each row its own letter, 'b' for row 1 up to 'z' for row 25, so a row that was moved
  // rather than left alone is noticed too.
  for (int r = 1; r <= 25; ++r) s.put_at(1, r, std::string(80, 'a' + (r % 26)), 0x07);
  s.set_window(5, 10);
  s.clear_window();
  for (int r = 1; r <= 25; ++r) {
    bool inside = r >= 5 && r <= 10;
    EXPECT_EQ(s.row_text(r), std::string(80, inside ? ' ' : 'a' + (r % 26))) << r;
  }
  // Window row 1 is screen row 5 here, as 5 + 1 - 1 = 5; homing to the screen's corner instead
  // would give another row.
  EXPECT_EQ(s.cursor_screen_row(), 5);
}

TEST(ScreenScroll, LineFeedAtBottomMovesOnlyWindowRows) {
  Screen s = with_status_area();
  for (int r = 1; r <= 23; ++r) s.put_at(1, r, "row" + std::to_string(r), 0x07);
  s.gotoxy(9, 23);
  // The attribute changes after the labels are placed, so 0x1E in row 23 can only come from the
  // line feed's scroll.
  s.set_attr(0x1E);
  s.write("\n");

  for (int r = 1; r <= 22; ++r) {
    std::string want = "row" + std::to_string(r + 1);
    EXPECT_EQ(row_prefix(s, r, 1, want.size()), want);
  }
  EXPECT_EQ(s.row_text(23), std::string(80, ' '));
  EXPECT_EQ(s.cell(40, 23).attr, 0x1E) << "new row takes the current attribute";
  EXPECT_EQ(s.row_text(24), std::string(80, 'S'));
  EXPECT_EQ(s.row_text(25), std::string(80, 'T'));
  EXPECT_EQ(s.cursor_col(), 9) << "LF keeps the column";
  EXPECT_EQ(s.cursor_row(), 23);
}

TEST(ScreenScroll, InnerWindowScrollLeavesRowsAboveAndBelow) {
  Screen s;
  for (int r = 1; r <= 25; ++r) s.put_at(1, r, "r" + std::to_string(r), 0x07);
  s.set_window(3, 6);
  s.gotoxy(1, 4);  // screen row 6, the window's last
  // The x replaces the first letter of "r6" on screen row 6. CR returns to column 1, LF scrolls
  // rows 3-6 up by one, so "x6" ends on row 5 and y lands on the new blank row 6.
  s.write("x\r\ny");
  EXPECT_EQ(row_prefix(s, 1, 1, 2), "r1");
  EXPECT_EQ(row_prefix(s, 2, 1, 2), "r2");
  EXPECT_EQ(row_prefix(s, 3, 1, 2), "r4");
  EXPECT_EQ(row_prefix(s, 4, 1, 2), "r5");
  EXPECT_EQ(row_prefix(s, 5, 1, 2), "x6");
  EXPECT_EQ(row_prefix(s, 6, 1, 2), "y ");
  EXPECT_EQ(row_prefix(s, 7, 1, 2), "r7");
  EXPECT_EQ(row_prefix(s, 25, 1, 3), "r25");
}

struct WriteCase {
  const char* name;
  int col, row;       // cursor before, window-relative
  std::string bytes;  // written there
  int end_col, end_row;
  std::string row1;  // first 6 cells of window row 1 afterwards
};

TEST(ScreenWrite, ControlsAndGlyphs) {
  // The C0 case passes a length of 6 because its bytes begin with a NUL, which would otherwise end
  // the string at once. In the last case a and b fill columns 3 and 4, LF goes to row 2 at column
  // 5, CR returns to column 1, and c leaves the cursor at column 2.
  const WriteCase cases[] = {
      {"CR goes to column 1", 4, 1, "ab\r", 1, 1, "   ab "},
      {"LF keeps the column", 2, 1, "a\n", 3, 2, " a    "},
      {"BS steps back without erasing", 1, 1, "abc\b\b", 2, 1, "abc   "},
      {"BS then glyph overwrites", 1, 1, "abc\bZ", 4, 1, "abZ   "},
      {"BS stops at column 1", 2, 1, "\b\b\b", 1, 1, "      "},
      {"BEL shows nothing", 1, 1, "a\ab", 3, 1, "ab    "},
      {"other C0 bytes are glyphs", 1, 1, std::string("\x00\x1b\x0c\x09\x7f\xff", 6), 7, 1,
       std::string("\x00\x1b\x0c\x09\x7f\xff", 6)},
      {"LF CR order of the door's texts", 3, 1, "ab\n\rc", 2, 2, "  ab  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s = with_status_area();
    s.gotoxy(c.col, c.row);
    s.write(c.bytes);
    EXPECT_EQ(s.cursor_col(), c.end_col);
    EXPECT_EQ(s.cursor_row(), c.end_row);
    EXPECT_EQ(row_prefix(s, 1, 1, 6), c.row1);
  }
}

TEST(ScreenWrite, WrapsAfterColumn80AndScrollsAtWindowBottom) {
  Screen s = with_status_area();
  s.gotoxy(79, 1);
  s.write("abc");
  EXPECT_EQ(s.cell(79, 1).ch, 'a');
  EXPECT_EQ(s.cell(80, 1).ch, 'b');
  EXPECT_EQ(s.cell(1, 2).ch, 'c');
  EXPECT_EQ(s.cursor_col(), 2);
  EXPECT_EQ(s.cursor_row(), 2);

  // The last cell of the window moves the cursor on at once, scrolling.
  s.gotoxy(80, 23);
  s.write("z");
  EXPECT_EQ(s.cell(80, 22).ch, 'z');
  EXPECT_EQ(s.row_text(23), std::string(80, ' '));
  EXPECT_EQ(s.cursor_col(), 1);
  EXPECT_EQ(s.cursor_row(), 23);
  EXPECT_EQ(s.row_text(24), std::string(80, 'S'));

  // A full window of text keeps exactly the last 23 rows.
  Screen t = with_status_area();
  // A full row wraps as soon as its 80th cell is written, so the 23rd write already scrolls. The
  // 30 writes scroll 8 times, which leaves writes 8 to 29 on rows 1-22, 'I' down to 'D', and row
  // 23 blank.
  for (int i = 0; i < 30; ++i) t.write(std::string(80, 'A' + i % 26));
  EXPECT_EQ(t.row_text(22), std::string(80, 'A' + 29 % 26));
  EXPECT_EQ(t.row_text(1), std::string(80, 'A' + 8));
  EXPECT_EQ(t.row_text(24), std::string(80, 'S'));
}

TEST(ScreenWrite, UsageScreenLandsWhereTheSysopExpectsIt) {
  Screen s;
  s.clear_all();
  s.gotoxy(5, 5);
  // LF CR LF moves down twice with a return between: the message is on row 5, row 6 stays empty,
  // and "Usage:" starts on row 7 from column 1 with its own four spaces.
  s.write("ERROR  Missing parameter!\n\r\n    Usage:\n\r");
  s.write("       GLYPHKPR DropfilePath IconPath\n\r");
  s.write("       Example: GLYPHKPR c:\\ra c:\\ra\\autorip\\icons\n\r");

  auto trimmed = [&](int row) {
    std::string t = s.row_text(row);
    // On a blank row find_last_not_of() gives npos, and npos + 1 wraps to 0, so the result is an
    // empty string.
    return t.substr(0, t.find_last_not_of(' ') + 1);
  };
  EXPECT_EQ(trimmed(5), "    ERROR  Missing parameter!");
  EXPECT_EQ(trimmed(6), "");
  EXPECT_EQ(trimmed(7), "    Usage:");
  EXPECT_EQ(trimmed(8), "       GLYPHKPR DropfilePath IconPath");
  EXPECT_EQ(trimmed(9), "       Example: GLYPHKPR c:\\ra c:\\ra\\autorip\\icons");
  EXPECT_EQ(s.cursor_col(), 1);
  EXPECT_EQ(s.cursor_row(), 10);
}

TEST(ScreenPutAt, ClipsAndLeavesCursorAndWindowAlone) {
  Screen s = with_status_area();
  s.gotoxy(3, 4);
  // Columns 78, 79 and 80 take A, B and C; D and E fall off the right edge.
  s.put_at(78, 24, "ABCDE", 0x4E);
  EXPECT_EQ(row_prefix(s, 24, 76, 5), "SSABC");
  EXPECT_EQ(s.cell(80, 24), (Cell{'C', 0x4E}));
  EXPECT_EQ(s.row_text(25), std::string(80, 'T')) << "no wrap onto the next row";

  // The x and y would go to columns -1 and 0 and are dropped, but they still use up positions, so
  // CR lands in column 1 and LF in column 2.
  s.put_at(-1, 25, "xy\r\n", 0x07);  // starts off-screen; controls are glyphs here
  EXPECT_EQ(row_prefix(s, 25, 1, 3), "\r\nT");

  uint64_t v = s.version();
  s.put_at(1, 0, "no", 0x07);
  s.put_at(1, 26, "no", 0x07);
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(s.row_text(r).find("no"), std::string::npos);
  // Whether a write that is wholly off-screen bumps the version is left open; it just may not go
  // backwards.
  EXPECT_GE(s.version(), v);

  EXPECT_EQ(s.cursor_col(), 3);
  EXPECT_EQ(s.cursor_row(), 4);
  EXPECT_EQ(s.window_top(), 1);
  EXPECT_EQ(s.window_bottom(), 23);
}

TEST(ScreenAttr, ColoursBlinkAndCursorClamping) {
  struct Step {
    int text;        // -1: leave
    int background;  // -1: leave
    uint8_t attr;
  };
  // The steps build on each other, so their order matters. Adding 16 to the text colour sets the
  // blink bit, turning 0x1E into 0x9E; background 7 keeps it (0xFE), and plain text colour 3
  // clears it (0x73). 15 + 128 also blinks, and with background 5 gives 0xDF.
  const Step steps[] = {
      {14, -1, 0x0E},
      {-1, 1, 0x1E},
      {14 + 16, -1, 0x9E},
      {-1, 7, 0xFE},
      {3, -1, 0x73},
      {15 + 128, 5, 0xDF},
      {-1, 15, 0xFF} /* only 0-7 count */,
      {0, 0, 0x00},
  };
  Screen s;
  for (const auto& st : steps) {
    if (st.text >= 0) s.set_text_colour(st.text);
    if (st.background >= 0) s.set_background(st.background);
    EXPECT_EQ(s.attr(), st.attr) << st.text << "/" << st.background;
  }
  s.set_attr(0x5F);
  s.write("w");
  EXPECT_EQ(s.cell(1, 1), (Cell{'w', 0x5F}));

  s.set_window(5, 10);
  // The window has 10 - 5 + 1 = 6 rows, so row 100 is held at window row 6, which is screen row
  // 10.
  s.gotoxy(100, 100);
  EXPECT_EQ(s.cursor_col(), 80);
  EXPECT_EQ(s.cursor_row(), 6);
  EXPECT_EQ(s.cursor_screen_row(), 10);
  s.gotoxy(0, -3);
  EXPECT_EQ(s.cursor_col(), 1);
  EXPECT_EQ(s.cursor_screen_row(), 5);

  s.set_window(12, 8);  // upside down: refused
  EXPECT_EQ(s.window_top(), 5);
  EXPECT_EQ(s.window_bottom(), 10);
}

TEST(ScreenVersion, EveryChangeBumpsIt) {
  const std::vector<std::pair<const char*, void (*)(Screen&)>> ops = {
      {"set_window", [](Screen& s) { s.set_window(1, 23); }},
      {"set_text_colour", [](Screen& s) { s.set_text_colour(3); }},
      {"set_background", [](Screen& s) { s.set_background(3); }},
      {"clear_window", [](Screen& s) { s.clear_window(); }},
      {"clear_all", [](Screen& s) { s.clear_all(); }},
      {"gotoxy", [](Screen& s) { s.gotoxy(4, 4); }},
      {"write", [](Screen& s) { s.write("a"); }},
      {"write CR", [](Screen& s) { s.write("\r"); }},
      {"put_at", [](Screen& s) { s.put_at(1, 25, "x", 0x07); }},
      {"cursor", [](Screen& s) { s.set_cursor_visible(false); }},
  };
  // One Screen goes through all the operations. A clear must bump the version even when the screen
  // is already blank, as clear_all() right after clear_window() shows.
  Screen s;
  for (const auto& [name, op] : ops) {
    uint64_t before = s.version();
    op(s);
    EXPECT_GT(s.version(), before) << name;
  }
}

// ---- Code page 437 ----------------------------------------------------------

// Decodes one UTF-8 character; -1 when `s` is not exactly one well-formed one.
long decode_one(std::string_view s) {
  if (s.empty()) return -1;
  auto b0 = static_cast<uint8_t>(s[0]);
  // The lead byte fixes the length. Four-byte characters get 0 and are refused, since the
  // characters of code page 437 fit in three bytes.
  size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
  if (n == 0 || s.size() != n) return -1;
  long cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : (b0 & 0x0F);
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each following byte adds six bits: for E2 94 8C the value goes 0x2, 0x94, 0x250C, which is
    // the corner glyph of byte 0xDA.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest value each length may carry, indexed by n; entry 0 is padding. It refuses
  // overlong forms: C1 81 decodes to 0x41, below the 0x80 that two bytes need.
  const long min[] = {0, 0, 0x80, 0x800};
  if (cp < min[n] || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

TEST(Cp437, SpotChecks) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0xDA, "┌"}, {0xC4, "─"}, {0xBF, "┐"}, {0xB3, "│"}, {0xC0, "└"}, {0xD9, "┘"},
      {0xC9, "╔"}, {0xCD, "═"}, {0xBC, "╝"}, {0xB0, "░"}, {0xDB, "█"}, {0x00, " "},
      {0x01, "☺"}, {0x07, "•"}, {0x0A, "◙"}, {0x0D, "♪"}, {0x1B, "←"}, {0x1F, "▼"},
      {0x20, " "}, {0x41, "A"}, {0x7E, "~"}, {0x7F, "⌂"}, {0x80, "Ç"}, {0x9B, "¢"},
      {0x9E, "₧"}, {0xE1, "ß"}, {0xE6, "µ"}, {0xF9, "∙"}, {0xFA, "·"}, {0xFE, "■"},
  };
  for (const auto& [byte, text] : cases) EXPECT_EQ(cp437_to_utf8(byte), text) << int(byte);
}

TEST(Cp437, EveryByteIsOnePrintableCharacter) {
  std::map<long, int> seen;
  for (int b = 0; b < 256; ++b) {
    long cp = decode_one(cp437_to_utf8(static_cast<uint8_t>(b)));
    ASSERT_GE(cp, 0) << "byte " << b << " is not one UTF-8 character";
    // U+0080 to U+009F are controls as well, and some terminals act on them, so they are refused
    // along with the C0 range and DEL.
    EXPECT_FALSE(cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))
        << "byte " << b << " maps to control U+" << std::hex << cp;
    if (b >= 0x20 && b < 0x7F) {
      EXPECT_EQ(cp, b) << "ASCII stays itself";
    }
    // Space is exempt from the uniqueness check because byte 0x00 draws as a space too.
    if (cp != ' ') {
      EXPECT_EQ(seen.count(cp), 0u) << "bytes " << seen[cp] << " and " << b << " look alike";
      seen[cp] = b;
    }
  }
}

// ---- Rendering ----------------------------------------------------------------

// A small terminal: enough of ANSI to check what the renderer sends. It fails
// the test on any control byte or sequence the renderer has no business
// sending.
class MiniVt {
 public:
  MiniVt() {
    // Inverts the same table the renderer uses, so MiniVt checks which cell is sent where, not
    // whether the glyphs are right; the Cp437 tests do that.
    for (int b = 0; b < 256; ++b) glyph_[std::string(cp437_to_utf8(uint8_t(b)))] = uint8_t(b);
    // More than one byte can draw as a space, and the last one stored would win; this pins the
    // answer to 0x20.
    glyph_[" "] = ' ';
  }

  // Expects whole sequences and characters in each call, as no partial input is kept. A failed
  // ASSERT here leaves only this function, not the calling test.
  void feed(const std::string& out) {
    size_t i = 0;
    while (i < out.size()) {
      auto b = static_cast<uint8_t>(out[i]);
      if (b == 0x1B) {
        ASSERT_LT(i + 1, out.size());
        ASSERT_EQ(out[i + 1], '[') << "bare ESC at " << i;
        size_t j = i + 2;
        while (j < out.size() && static_cast<uint8_t>(out[j]) >= 0x20 &&
               static_cast<uint8_t>(out[j]) <= 0x3F)
          ++j;
        ASSERT_LT(j, out.size());
        // Passes on what lies between the bracket and the final byte: for ESC [3;10H, j is i + 6,
        // so the four characters "3;10" go with 'H'.
        csi(out.substr(i + 2, j - i - 2), out[j]);
        i = j + 1;
        continue;
      }
      ASSERT_FALSE(b < 0x20 || b == 0x7F) << "control byte " << int(b) << " at " << i;
      size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
      auto it = glyph_.find(out.substr(i, n));
      ASSERT_NE(it, glyph_.end()) << "unknown text at " << i;
      // Column 81 is a legal resting place after the last cell, but nothing may be drawn there.
      // MiniVt does not wrap, so the renderer has to position the cursor for each new row.
      ASSERT_LE(col_, 80) << "text past the last column";
      cells_[(row_ - 1) * 80 + col_ - 1] = Cell{it->second, attr()};
      ++col_;
      ++glyphs;
      i += n;
    }
  }

  // Compares with a model; 0x00 and 0xFF look like blanks, as they should.
  void expect_shows(const Screen& s) const {
    auto norm = [](uint8_t c) { return c == 0x00 || c == 0xFF ? uint8_t(' ') : c; };
    for (int r = 1; r <= 25; ++r)
      for (int c = 1; c <= 80; ++c) {
        const Cell& want = s.cell(c, r);
        const Cell& got = cells_[(r - 1) * 80 + c - 1];
        ASSERT_EQ(norm(got.ch), norm(want.ch)) << c << "," << r;
        ASSERT_EQ(got.attr, want.attr) << c << "," << r;
      }
    // The window is full width, so the window-relative column is also the screen column; the row
    // needs the window's top added.
    EXPECT_EQ(col_, s.cursor_col());
    EXPECT_EQ(row_, s.cursor_screen_row());
    EXPECT_EQ(cursor_on_, s.cursor_visible());
  }

  int glyphs = 0;

 private:
  uint8_t attr() const { return static_cast<uint8_t>((blink_ ? 0x80 : 0) | bg_ << 4 | fg_); }
  void csi(const std::string& p, char f) {
    std::vector<int> n;
    // Numbers are read only for these two finals, so the "?" of the cursor sequences does not
    // reach std::stoi, which would throw on it.
    if (f == 'H' || f == 'm') {
      size_t k = 0;
      // The <= lets an empty list, or one ending in a semicolon, yield a final 0, the default
      // meaning of an SGR parameter left out.
      while (k <= p.size()) {
        size_t e = p.find(';', k);
        if (e == std::string::npos) e = p.size();
        n.push_back(e > k ? std::stoi(p.substr(k, e - k)) : 0);
        k = e + 1;
      }
    }
    // ANSI numbers colours with red in bit 0 and blue in bit 2, the PC the other way round, so 1
    // swaps with 4 and 3 with 6. The table is its own inverse.
    static const int ansi_to_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    if (f == 'H') {
      ASSERT_EQ(n.size(), 2u);
      row_ = n[0];
      col_ = n[1];
      ASSERT_TRUE(row_ >= 1 && row_ <= 25 && col_ >= 1 && col_ <= 80) << p;
    } else if (f == 'm') {
      // Codes apply from left to right, so a leading 0 clears what the last cell left. "0;97;40;5"
      // ends as text 15, background 0, blinking: 0x8F.
      for (int v : n) {
        if (v == 0) {
          fg_ = 7, bg_ = 0, blink_ = false;
        } else if (v >= 30 && v <= 37) {
          fg_ = ansi_to_pc[v - 30];
        } else if (v >= 90 && v <= 97) {
          fg_ = 8 + ansi_to_pc[v - 90];
        } else if (v >= 40 && v <= 47) {
          bg_ = ansi_to_pc[v - 40];
        } else if (v == 5) {
          blink_ = true;
        } else {
          ADD_FAILURE() << "SGR " << v;
        }
      }
    } else if (p == "?25" && (f == 'h' || f == 'l')) {
      cursor_on_ = f == 'h';
    } else {
      ADD_FAILURE() << "unexpected sequence ESC [" << p << f;
    }
  }

  std::map<std::string, uint8_t> glyph_;
  std::array<Cell, size_t{80} * 25> cells_{};
  int col_ = 1, row_ = 1;
  int fg_ = 7, bg_ = 0;
  bool blink_ = false;
  bool cursor_on_ = true;
};

void scribble(Screen& s, std::mt19937& rng, int edits) {
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 5) {
      case 0:
        s.gotoxy(int(rng() % 80) + 1, int(rng() % 25) + 1);
        break;
      case 1:
        s.set_attr(uint8_t(rng()));
        break;
      case 2: {
        // Random bytes include CR, LF, BS and BEL, so these writes also wrap, scroll and step
        // back.
        std::string t(rng() % 20, '\0');
        for (auto& ch : t) ch = char(rng());
        s.write(t);
        break;
      }
      case 3:
        // Columns run from -5 to 84 so that both edges clip, and rows reach 24 and 25, outside the
        // window the test sets.
        s.put_at(int(rng() % 90) - 5, int(rng() % 25) + 1, std::string(rng() % 8, char(rng())),
                 uint8_t(rng()));
        break;
      case 4:
        if (rng() % 8 == 0) s.set_cursor_visible(rng() % 2);
        break;
    }
  }
}

TEST(Render, FullFrameThenDiffsReproduceTheModel) {
  // The fixed seed lets a failing round be run again with the same build.
  std::mt19937 rng(437);
  Screen s;
  s.set_window(1, 23);
  scribble(s, rng, 200);
  MiniVt vt;
  vt.feed(render_screen(s, nullptr));
  vt.expect_shows(s);

  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Copied before the edits, this is exactly what vt shows now. A cell missed by one diff stays
    // wrong in vt, and the comparison catches it.
    Screen before = s;
    scribble(s, rng, 1 + round % 7);
    // Every tenth round also blanks the window, so large diffs are tried besides the small ones of
    // 1 to 7 edits.
    if (round % 10 == 9) s.clear_window();
    vt.feed(render_screen(s, &before));
    vt.expect_shows(s);
    // A fatal failure inside feed() or expect_shows() returns only from there; without this the
    // remaining rounds would run on a broken picture.
    if (HasFatalFailure()) return;
  }
}

TEST(Render, DiffDrawsOnlyChangedCells) {
  Screen a;
  a.clear_all();
  Screen b = a;
  b.put_at(10, 3, "x", 0x1E);
  b.put_at(70, 20, "\xDA", 0x07);

  MiniVt vt;
  vt.feed(render_screen(a, nullptr));
  // The first frame drew all cells; the counter restarts so that only the diff is counted.
  vt.glyphs = 0;
  std::string diff = render_screen(b, &a);
  vt.feed(diff);
  vt.expect_shows(b);
  EXPECT_EQ(vt.glyphs, 2);
  // Attribute 0x1E is text 14, which is 8 + 6 and becomes 90 + 3, on background 1, which becomes
  // 40 + 4. The position is sent row first.
  EXPECT_NE(diff.find("\x1b[3;10H\x1b[0;93;44mx"), std::string::npos) << diff;
  EXPECT_NE(diff.find("\x1b[20;70H\x1b[0;37;40m┌"), std::string::npos) << diff;

  // TtySysopTerminal::draw() relies on the empty string to skip sending when nothing changed.
  EXPECT_EQ(render_screen(b, &b), "") << "nothing changed, nothing sent";

  Screen c = b;
  c.gotoxy(5, 6);
  c.set_cursor_visible(false);
  EXPECT_EQ(render_screen(c, &b), "\x1b[6;5H\x1b[?25l") << "a cursor move sends only the move";
}

TEST(Render, PcColoursMapToAnsiColours) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0x07, "0;37;40"}, {0x01, "0;34;40"}, {0x03, "0;36;40"}, {0x04, "0;31;40"},
      {0x06, "0;33;40"}, {0x08, "0;90;40"}, {0x09, "0;94;40"}, {0x0C, "0;91;40"},
      {0x0E, "0;93;40"}, {0x0F, "0;97;40"}, {0x10, "0;30;44"}, {0x40, "0;30;41"},
      {0x5F, "0;97;45"}, {0x60, "0;30;43"}, {0x30, "0;30;46"}, {0x8F, "0;97;40;5"},
  };
  Screen blank;
  for (const auto& [attr, sgr] : cases) {
    Screen s = blank;
    s.put_at(1, 1, "x", attr);
    // Compares the whole byte string, so the order counts too: the cursor is hidden before
    // drawing, and the colours are reset and the cursor put back before it is shown again.
    EXPECT_EQ(render_screen(s, &blank),
              std::string("\x1b[?25l\x1b[1;1H\x1b[") + sgr + "mx\x1b[0m\x1b[1;1H\x1b[?25h")
        << std::hex << int(attr);
  }
}

TEST(Render, CellBytesNeverBecomeControls) {
  Screen s;
  for (int r = 1; r <= 25; ++r) {
    std::string row;
    // Every third cell is an ESC, and the rest run through the values 0x00 to 0x1F, so the whole
    // screen holds bytes a terminal would act on if they were sent raw.
    for (int c = 0; c < 80; ++c) row += char(c % 3 == 0 ? 0x1B : (r * 80 + c) % 0x20);
    // put_at() is used because write() would carry out CR, LF, BEL and BS instead of storing them.
    s.put_at(1, r, row, 0x07);
  }
  s.gotoxy(40, 12);
  std::string out = render_screen(s, nullptr);
  // Every ESC must open one of the renderer's own sequences; MiniVt fails
  // the test on anything else, and on any other control byte.
  MiniVt vt;
  vt.feed(out);
  vt.expect_shows(s);
  // One character per cell, 2000 in all: no byte was swallowed or sent as more than one glyph.
  EXPECT_EQ(vt.glyphs, 80 * 25);
}

}  // namespace
}  // namespace doorkit
