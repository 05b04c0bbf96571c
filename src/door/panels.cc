// The sysop's own panels on the local console model, the usage screen and
// the progress field. None of this reaches the caller: it is drawn on the
// console directly, never through the kit's display operations.
#include "door/panels.h"

#include <cstdio>
#include <string>

#include "door/report.h"
#include "doorkit/colours.h"
#include "icons/progress.h"

namespace glyph {

namespace {

using doorkit::kBlack;
using doorkit::kLightGrey;
using doorkit::kMagenta;
using doorkit::kWhite;
using doorkit::kYellow;

// The welcome box, 42 columns wide from column 19, rows 9-16. Code page 437
// box glyphs; each escape stands alone in its own literal so the hex digits
// cannot run into the text after it.
// clang-format off
constexpr const char* kWelcomeBox[] = {
    "\xDA" "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
            "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4" "\xBF",
    "\xB3" " The user on the remote side is seeing  " "\xB3",
    "\xB3" " a RIP scene while each ICON is tested  " "\xB3",
    "\xB3" " to see if it needs to be updated.      " "\xB3",
    "\xB3" "                                        " "\xB3",
    "\xB3" "                                        " "\xB3",
    "\xB3" "                                        " "\xB3",
    "\xC0" "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
            "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4" "\xD9",
};
// clang-format on

constexpr char kCreditsTitle[] = "GLYPH KEEPER v1.00 - written by Mara Quill and Tobias Wren!";
constexpr char kCreditsCopyright[] = "Copyright (C) 1996 by Red Heron Software";

// The credits box, 51 columns wide from column 10, rows 9-16. In rows 10-14
// the first board's entry starts at column 12 and the second's at column 41;
// the line speed on row 13 starts at column 28.
// clang-format off
constexpr const char* kCreditsBox[] = {
    "\xDA" "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
            "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
            "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4" "\xBF",
    "\xB3" " The Heron's Nest BBS         Lantern Point BBS  " "\xB3",
    "\xB3" " Cranewater, OR               Fenwick Bay, ME    " "\xB3",
    "\xB3" " FidoNet 1:999/101            FidoNet 1:999/202  " "\xB3",
    "\xB3" " (555) 555-0142  28800 bps    (555) 555-0187     " "\xB3",
    "\xB3" " Home of Glyph Keeper         RIP Art & Icons    " "\xB3",
    "\xB3" "       WAITING ON USER TO (R)ETURN TO BBS        " "\xB3",
    "\xC0" "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
            "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
            "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4" "\xD9",
};
// clang-format on

constexpr const char* kUsageTexts[] = {
    "ERROR  Missing parameter!\n\r\n    Usage:\n\r",
    "       GLYPHKPR DropfilePath IconPath\n\r",
    "       Example: GLYPHKPR c:\\ra c:\\ra\\autorip\\icons\n\r",
};

constexpr int kUsagePauseMs = 5000;

void put(doorkit::Screen& console, int col, int row, const char* text) {
  console.gotoxy(col, row);
  console.write(text);
}

template <size_t N>
void put_box(doorkit::Screen& console, int col, int first_row, const char* const (&lines)[N]) {
  int row = first_row;
  for (const char* line : lines) put(console, col, row++, line);
}

}  // namespace

void show_welcome_panel(doorkit::Kit& kit) {
  doorkit::Screen& console = kit.console();
  // The kit's echo shares these colours, so each part sets both of its own.
  console.set_background(kBlack);
  console.set_text_colour(kYellow);
  console.clear_window();
  put(console, 21, 5, "Welcome To The GLYPH Keeper door!");
  console.set_background(kLightGrey);
  console.set_text_colour(kBlack);
  put_box(console, 19, 9, kWelcomeBox);
  // Left in force: the survey's progress texts set the background again but
  // rely on this white.
  console.set_background(kMagenta);
  console.set_text_colour(kWhite);
  put(console, icons::kProgressCol, icons::kProgressRow, "  One Moment Please   ");
}

void show_credits_panel(doorkit::Kit& kit) {
  doorkit::Screen& console = kit.console();
  console.set_background(kBlack);
  console.set_text_colour(kYellow);
  console.clear_window();
  put(console, 5, 5, kCreditsTitle);
  console.set_text_colour(kWhite);
  put(console, 5, 6, kCreditsCopyright);
  console.set_background(kLightGrey);
  console.set_text_colour(kBlack);
  put_box(console, 10, 9, kCreditsBox);
  console.set_background(kBlack);
  console.set_text_colour(kLightGrey);
}

std::string usage_text_for_log() {
  std::string out, line;
  for (const char* text : kUsageTexts) {
    for (const char* c = text; *c; ++c) {
      if (*c != '\n' && *c != '\r') {
        line += *c;
        continue;
      }
      const size_t first = line.find_first_not_of(' ');
      if (*c == '\n' && first != std::string::npos)
        out += (out.empty() ? "" : " / ") + line.substr(first);
      if (*c == '\n') line.clear();
    }
  }
  return out;
}

void show_usage_screen(doorkit::Kit& kit, SysopReport* report) {
  doorkit::Screen& console = kit.console();
  // The sysop's colours as they stand; the kit has not set any yet.
  console.clear_all();
  console.gotoxy(5, 5);
  for (const char* text : kUsageTexts) console.write(text);
  if (!kit.draw_console()) {
    // Nobody watches a console: leave the texts where a log catches them.
    std::string lines;
    for (const char* text : kUsageTexts) lines += text;
    std::erase(lines, '\r');
    if (report) {
      report->say(lines);
    } else {
      std::fputs(lines.c_str(), stderr);
      std::fflush(stderr);
    }
  }
  kit.pause(kUsagePauseMs);
}

}  // namespace glyph
