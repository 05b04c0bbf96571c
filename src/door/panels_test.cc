#include "door/panels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "door/sequence.h"
#include "icons/progress.h"
#include "support/kit_rig.h"

namespace glyph {
namespace {

using doorkit::Cell;
using doorkit::Screen;
using testsupport::KitRig;

// What rows 1-23 should hold: blanks in the clearing colour, then texts.
struct Picture {
  std::vector<Cell> cells;
  explicit Picture(uint8_t clear_attr) : cells(size_t{Screen::kCols} * 23, Cell{' ', clear_attr}) {}
  void put(int col, int row, const std::string& text, uint8_t attr) {
    for (size_t i = 0; i < text.size(); ++i)
      cells[(row - 1) * Screen::kCols + col - 1 + i] = Cell{static_cast<uint8_t>(text[i]), attr};
  }
};

// Stops at the first cell that differs, since a panel one column off would otherwise report
// hundreds of failures. Attributes are printed as int because a uint8_t comes out as a character.
void expect_window_is(const Screen& s, const Picture& p) {
  for (int row = 1; row <= 23; ++row)
    for (int col = 1; col <= Screen::kCols; ++col) {
      const Cell& want = p.cells[(row - 1) * Screen::kCols + col - 1];
      const Cell& got = s.cell(col, row);
      if (!(got == want)) {
        ADD_FAILURE() << "first difference at (" << col << ", " << row << "): got '"
                      << static_cast<char>(got.ch) << "' attr " << int(got.attr) << ", want '"
                      << static_cast<char>(want.ch) << "' attr " << int(want.attr);
        return;
      }
    }
}

std::string edge(char left, int inner, char right) {
  return std::string(1, left) + std::string(inner, '\xC4') + std::string(1, right);
}
std::string side(const std::string& inner) { return "\xB3" + inner + "\xB3"; }

// A started kit whose window has text in it and whose status rows are kept
// for comparison.
struct PanelRig {
  KitRig rig;
  doorkit::Kit& kit;
  std::string row24, row25;
  PanelRig() : kit(rig.start()) {
    Screen& con = kit.console();
    // A colour no panel cell is expected to have, so old text left standing shows by its attribute
    // even where the character matches.
    con.set_attr(0x1A);
    con.gotoxy(1, 1);
    con.write("echo of earlier text that the panel must cover");
    row24 = con.row_text(24);
    row25 = con.row_text(25);
  }
  void expect_status_rows_kept() {
    EXPECT_EQ(kit.console().row_text(24), row24);
    EXPECT_EQ(kit.console().row_text(25), row25);
  }
};

TEST(WelcomePanel, CellsColoursAndWhatIsLeftSet) {
  PanelRig p;
  show_welcome_panel(p.kit);

  Picture want(0x0E);
  want.put(21, 5, "Welcome To The GLYPH Keeper door!", 0x0E);
  const std::string box[] = {
      edge('\xDA', 40, '\xBF'),
      side(" The user on the remote side is seeing  "),
      side(" a RIP scene while each ICON is tested  "),
      side(" to see if it needs to be updated.      "),
      side(std::string(40, ' ')),
      side(std::string(40, ' ')),
      side(std::string(40, ' ')),
      edge('\xC0', 40, '\xD9'),
  };
  // Rows 9 to 16, columns 19 to 60. The progress field is put afterwards, over the blanks of row
  // 14.
  for (int i = 0; i < 8; ++i) want.put(19, 9 + i, box[i], 0x70);
  want.put(27, 14, "  One Moment Please   ", 0x5F);
  expect_window_is(p.kit.console(), want);
  p.expect_status_rows_kept();
  EXPECT_EQ(p.kit.console().attr(), 0x5F);  // white on magenta
  EXPECT_EQ(p.rig.line->sent, "");
}

TEST(WelcomePanel, ProgressTextsLandInTheFieldInCurrentColours) {
  PanelRig p;
  show_welcome_panel(p.kit);
  Screen& con = p.kit.console();
  // The field's place must come from write_progress itself, so the cursor is parked elsewhere. Its
  // colours must come from the console, so the new background turns 0x5F into 0x1F.
  con.gotoxy(3, 20);  // wherever the kit's echo left the cursor
  con.set_background(1);
  icons::write_progress(con, "  DCEARTH.ICN   Checking ");
  const std::string row = con.row_text(14);
  // Index 26 is column 27. The 25 characters fill columns 27 to 51, three more than the opening
  // text did, and column 52 must still have the box's 0x70.
  EXPECT_EQ(row.substr(26, 25), "  DCEARTH.ICN   Checking ");
  EXPECT_EQ(row.substr(18, 8), "\xB3       ");  // box left of the field untouched
  EXPECT_EQ(con.cell(27, 14).attr, 0x1F);
  EXPECT_EQ(con.cell(51, 14).attr, 0x1F);
  EXPECT_EQ(con.cell(52, 14).attr, 0x70);
  EXPECT_EQ(p.rig.line->sent, "");
}

TEST(CreditsPanel, CellsColoursAndWhatIsLeftSet) {
  PanelRig p;
  show_credits_panel(p.kit);
  const Screen& con = p.kit.console();

  // Own wording: fixed widths at fixed places, checked apart from the cells.
  const std::string title = con.row_text(5).substr(4, 59);
  const std::string notice = con.row_text(6).substr(4, 40);
  // Both texts are cut from the screen and put back into the picture below. These checks show that
  // the text reaches the ends of its columns; the cell comparison then shows that nothing stands
  // outside them.
  EXPECT_NE(title.find("GLYPH KEEPER"), std::string::npos);
  EXPECT_EQ(title.back(), '!');
  EXPECT_NE(title.front(), ' ');
  EXPECT_NE(notice.front(), ' ');
  EXPECT_NE(notice.back(), ' ');
  EXPECT_TRUE(std::regex_search(notice, std::regex(R"(Copyright.*\d{4})"))) << notice;

  std::string boards[5];
  // Index 9 is column 10, the left bar of the box, so index n of a board line is column 10 + n and
  // the right bar is index 50, column 60.
  for (int i = 0; i < 5; ++i) boards[i] = con.row_text(10 + i).substr(9, 51);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(10 + i);
    const std::string& line = boards[i];
    EXPECT_EQ(line.substr(0, 2), "\xB3 ");
    EXPECT_NE(line[2], ' ');                 // first board at column 12
    EXPECT_EQ(line[30], ' ');                // a gap before the second
    EXPECT_NE(line[31], ' ');                // second board at column 41
    EXPECT_EQ(line.substr(49, 2), " \xB3");  // blanks up to the closing bar
  }
  EXPECT_TRUE(std::regex_match(boards[2].substr(2, 28), std::regex(R"(FidoNet \S+ *)")));
  EXPECT_TRUE(std::regex_match(boards[2].substr(31, 18), std::regex(R"(FidoNet \S+ *)")));
  EXPECT_EQ(boards[3][17], ' ');
  EXPECT_NE(boards[3][18], ' ');  // the line speed at column 28

  Picture want(0x0E);
  want.put(5, 5, title, 0x0E);
  want.put(5, 6, notice, 0x0F);
  want.put(10, 9, edge('\xDA', 49, '\xBF'), 0x70);
  for (int i = 0; i < 5; ++i) want.put(10, 10 + i, boards[i], 0x70);
  want.put(10, 15, side("       WAITING ON USER TO (R)ETURN TO BBS        "), 0x70);
  want.put(10, 16, edge('\xC0', 49, '\xD9'), 0x70);
  expect_window_is(con, want);
  p.expect_status_rows_kept();
  EXPECT_EQ(con.attr(), 0x07);  // light grey on black
  EXPECT_EQ(p.rig.line->sent, "");
}

TEST(Banner, LayoutOfItsSeventyNineCharacters) {
  const std::string b = kBanner;
  // Fatal, because the offsets below need the full length and substr throws when its start lies
  // past the end. The pieces add up: 3 + 18 + 13 + 34 + 11 = 79.
  ASSERT_EQ(b.size(), 79u);
  EXPECT_EQ(b.substr(0, 3), "   ");
  EXPECT_EQ(b.substr(3, 18), "RED HERON SOFTWARE");
  EXPECT_EQ(b.substr(21, 13), std::string(13, ' '));
  const std::string notice = b.substr(34, 34);
  EXPECT_NE(notice.front(), ' ');
  EXPECT_NE(notice.back(), ' ');
  EXPECT_TRUE(std::regex_search(notice, std::regex(R"(Copyright.*\d{4})"))) << notice;
  EXPECT_EQ(b.substr(68), std::string(11, ' '));
}

const char* const kUsageRows[] = {
    "",
    "",
    "",
    "",
    "    ERROR  Missing parameter!",
    "",
    "    Usage:",
    "       GLYPHKPR DropfilePath IconPath",
    "       Example: GLYPHKPR c:\\ra c:\\ra\\autorip\\icons",
};

// Rows past the ninth must be blank, so earlier text has to be gone, and one attribute must cover
// the whole screen.
void expect_usage_screen(const Screen& con, uint8_t attr) {
  for (int row = 1; row <= Screen::kRows; ++row) {
    std::string want = row <= 9 ? kUsageRows[row - 1] : "";
    want.resize(Screen::kCols, ' ');
    EXPECT_EQ(con.row_text(row), want) << "row " << row;
    for (int col = 1; col <= Screen::kCols; ++col)
      if (con.cell(col, row).attr != attr) {
        ADD_FAILURE() << "attr at (" << col << ", " << row << ")";
        return;
      }
  }
}

TEST(UsageScreen, DrawnOnTheSysopTerminalBeforeTheWait) {
  KitRig rig;
  doorkit::Kit& kit = rig.make(/*with_sysop=*/true);
  Screen& con = kit.console();
  con.write("whatever was on the screen");
  con.set_attr(0x1E);  // the sysop's colours stand; the door sets none
  testing::internal::CaptureStderr();
  show_usage_screen(kit);
  const std::string err = testing::internal::GetCapturedStderr();

  expect_usage_screen(con, 0x1E);
  EXPECT_EQ(con.cursor_col(), 1);
  // Nine rows were written, each ended by a line break, which leaves the cursor at the start of
  // row 10.
  EXPECT_EQ(con.cursor_row(), 10);
  ASSERT_GE(rig.sysop.draws, 1);
  expect_usage_screen(rig.sysop.last, 0x1E);
  EXPECT_EQ(err, "");
  EXPECT_EQ(rig.clock.sleeps, std::vector<int64_t>{5000});
  EXPECT_EQ(rig.line->sent, "");
  EXPECT_FALSE(kit.started());
}

TEST(UsageScreen, WithoutSysopTerminalAlsoGoesToStderr) {
  KitRig rig;
  doorkit::Kit& kit = rig.make(/*with_sysop=*/false);
  testing::internal::CaptureStderr();
  show_usage_screen(kit);
  const std::string err = testing::internal::GetCapturedStderr();
  // On stderr the four leading blank rows and the first line's indent are dropped, while the
  // console still gets the full layout.
  EXPECT_EQ(err,
            "ERROR  Missing parameter!\n"
            "\n"
            "    Usage:\n"
            "       GLYPHKPR DropfilePath IconPath\n"
            "       Example: GLYPHKPR c:\\ra c:\\ra\\autorip\\icons\n");
  expect_usage_screen(kit.console(), 0x07);
  EXPECT_EQ(rig.clock.sleeps, std::vector<int64_t>{5000});
}

}  // namespace
}  // namespace glyph
