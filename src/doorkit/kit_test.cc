#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "doorkit/kit_internal.h"
#include "support/kit_rig.h"

namespace doorkit {
namespace {

using testsupport::KitRig;

using std::string;

// The two drop file flags that decide which colour and cursor codes a caller is sent.
struct Marks {
  bool ansi, avatar;
};

TEST(KitOutput, SendRawSendsExactBytesAndEchoesOnlyWhenAsked) {
  KitRig rig;
  Kit& kit = rig.start();
  const char bytes[] = "a\0\xff\x1b|";
  kit.send_raw(string(bytes, 5), Echo::kNo);
  EXPECT_EQ(rig.line->sent, string(bytes, 5));
  EXPECT_EQ(kit.console().cell(1, 1).ch, ' ');
  kit.send_raw("hi", Echo::kYes);
  EXPECT_EQ(kit.console().row_text(1).substr(0, 2), "hi");
}

TEST(KitOutput, LocalRunSendsNothingButEchoes) {
  KitRig rig;
  rig.make();
  rig.line->local = true;
  rig.kit->start("");
  rig.kit->display("Testing");
  rig.kit->set_colour(14);
  EXPECT_EQ(rig.line->sent, "");
  EXPECT_EQ(rig.kit->console().row_text(1).substr(0, 7), "Testing");

  // Bytes for the caller alone go nowhere: not on the console, not drawn.
  const uint64_t version = rig.kit->console().version();
  const int draws = rig.sysop.draws;
  rig.kit->send_raw(
      "\n\r!|1K|1\x1b"
      "0000$RIPVER$|#|#|#\n\r",
      Echo::kNo);
  EXPECT_EQ(rig.kit->console().version(), version);
  EXPECT_EQ(rig.sysop.draws, draws);
  EXPECT_EQ(rig.line->sent, "");
}

TEST(KitOutput, ColourAndCursorFollowTheCallersMarks) {
  struct Case {
    Marks marks;
    string colour14, cursor;
  } cases[] = {
      {{true, false}, "\x1b[0;1;33;40m", "\x1b[2;1H"},
      {{false, true}, string("\x16\x01\x0e"), string("\x16\x08\x02\x01")},
      {{true, true},
       string("\x16\x01\x0e") + "\x1b[0;1;33;40m",
       string("\x16\x08\x02\x01") + "\x1b[2;1H"},
      {{false, false}, "", ""},
  };
  for (const auto& c : cases) {
    KitRig rig;
    rig.info.ansi = c.marks.ansi;
    rig.info.avatar = c.marks.avatar;
    rig.info.rip = false;
    Kit& kit = rig.start();
    kit.set_colour(14);
    EXPECT_EQ(rig.line->sent, c.colour14);
    EXPECT_EQ(kit.console().attr(), c.colour14.empty() ? 0x07 : 0x0E);
    rig.line->sent.clear();
    kit.set_colour(14);  // already current: nothing goes out
    EXPECT_EQ(rig.line->sent, "");
    kit.set_cursor(2, 1);
    EXPECT_EQ(rig.line->sent, c.cursor);
    if (!c.cursor.empty()) {
      EXPECT_EQ(kit.console().cursor_row(), 2);
    }
  }
}

TEST(KitOutput, ClearScreenSendsFormFeedAndColourUnlessTheCallerRefusesClears) {
  KitRig rig;
  Kit& kit = rig.start();
  kit.set_colour(0x1E);
  kit.display("x");
  rig.line->sent.clear();
  kit.clear_screen();
  EXPECT_EQ(rig.line->sent, "\f\x1b[0;1;33;44m");
  EXPECT_EQ(kit.console().cell(1, 1).ch, ' ');
  EXPECT_EQ(kit.console().cell(1, 1).attr, 0x1E);

  KitRig no_clear;
  no_clear.info.clear_screen = false;
  Kit& k2 = no_clear.start();
  k2.display("x");
  no_clear.line->sent.clear();
  k2.clear_screen();
  EXPECT_EQ(no_clear.line->sent, "");
  EXPECT_EQ(k2.console().cell(1, 1).ch, 'x');
}

TEST(KitOutput, DisplayFormattedSwitchesColoursOnCodeBytes) {
  KitRig rig;
  Kit& kit = rig.start();
  kit.display_formatted("\n\r@\x0f(@\x0eR@\x0f)eturn To BBS");
  EXPECT_EQ(rig.line->sent, "\n\r\x1b[0;1;37;40m(\x1b[0;1;33;40mR\x1b[0;1;37;40m)eturn To BBS");
  const Screen& s = kit.console();
  EXPECT_EQ(s.cell(1, 2).ch, '(');
  EXPECT_EQ(s.cell(1, 2).attr, 0x0F);
  EXPECT_EQ(s.cell(2, 2).attr, 0x0E);
  EXPECT_EQ(s.cell(3, 2).attr, 0x0F);
  rig.line->sent.clear();
  kit.display_formatted("`bright white on blue`A7");
  EXPECT_EQ(rig.line->sent, "\x1b[0;1;37;44mA7");
}

// The words between backquotes: modifiers apply to the colour after them,
// "on" turns the next colour into the background, the last of each wins.
TEST(KitOutput, ColourWordsMakeTheirAttribute) {
  const struct {
    const char* words;
    std::optional<uint8_t> attr;
  } cases[] = {
      {"white", 0x0F},
      {"grey", 0x07},
      {"Gray", 0x07},
      {"BRIGHT grey", 0x0F},
      {"light blue", 0x09},
      {"dark yellow", 0x0E},
      {"bright dark red", 0x04},
      {"red green", 0x02},
      {"red on white", 0x74},
      {"bright red on bright green", 0x2C},
      {"red on blue on green", 0x24},
      {"red on", 0x04},
      {"  flashing   cyan  ", 0x83},
      {"blink yellow on blue", 0x9E},
      {"blinking black", 0x80},
      {"", std::nullopt},
      {"on blue", std::nullopt},
      {"on blue red", std::nullopt},
      {"purple", std::nullopt},
      {"red on purple", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_colour_words(c.words), c.attr) << c.words;
}

TEST(KitInput, ReadKeyReturnsPendingKeysInOrderAndNothingWhenNone) {
  KitRig rig;
  Kit& kit = rig.start();
  EXPECT_EQ(kit.read_key(KeyWait::kPoll), std::nullopt);
  rig.line->feed("ab");
  rig.sysop.keys.push_back('z');
  EXPECT_EQ(kit.read_key(KeyWait::kPoll), 'a');
  EXPECT_EQ(kit.read_key(KeyWait::kPoll), 'b');
  EXPECT_EQ(kit.read_key(KeyWait::kPoll), 'z');
  EXPECT_EQ(kit.read_key(KeyWait::kPoll), std::nullopt);
}

TEST(KitInput, FlushDiscardsQueuedAndLineBytesButNotTheSysopsKeyboard) {
  KitRig rig;
  Kit& kit = rig.start();
  rig.line->feed("queued");
  EXPECT_EQ(kit.read_key(KeyWait::kPoll), 'q');
  rig.line->feed("more");
  rig.sysop.keys.push_back('k');
  kit.flush_input();
  EXPECT_EQ(rig.line->pending(), 0u);
  EXPECT_EQ(kit.read_key(KeyWait::kPoll), 'k');
  EXPECT_EQ(kit.read_key(KeyWait::kPoll), std::nullopt);
}

TEST(KitInput, ReadLineStoresEchoesAndDrops) {
  struct Case {
    string typed, stored, echoed;
  } cases[] = {
      {"1.1234\r", "1.1234", "1.1234\n\r"},
      {"\b1.2\b3\r", "1.3", "1.2\b \b3\n\r"},
      {"0\n\r", "0", "0\n\r"},
      {"12345678901234\r", "1234567890", "1234567890\n\r"},
      {"a\x01\x1b\x80\xff\x7f~\r", "a\x7f~", "a\x7f~\n\r"},
      {"\r", "", "\n\r"},
  };
  for (const auto& c : cases) {
    KitRig rig;
    Kit& kit = rig.start();
    rig.line->feed(c.typed);
    EXPECT_EQ(kit.read_line(10, {0x20, 0x7F}), c.stored) << c.typed;
    EXPECT_EQ(rig.line->sent, c.echoed) << c.typed;
  }
}

TEST(KitInput, WaitChoiceTakesEitherCaseAndDropsOtherKeysSilently) {
  KitRig rig;
  Kit& kit = rig.start();
  rig.line->feed("xyzs");
  EXPECT_EQ(kit.wait_choice("SA"), 'S');
  rig.line->feed("A");
  EXPECT_EQ(kit.wait_choice("SA"), 'A');
  rig.sysop.keys.push_back('r');
  EXPECT_EQ(kit.wait_choice("R"), 'R');
  EXPECT_EQ(rig.line->sent, "");
}

// What real terminals send unasked or in answer to a query: SyncTERM's
// status string after a transfer, and two device-attribute answers.
const string kReports[] = {
    "\x1bX"
    "CTerm:STS:0:"
    "\x1b\\",
    "\x1b[?1;2c",
    "\x1b[=67;84;101;0;0c",
};

TEST(KitReports, NoWaitTakesATerminalReportForAChoice) {
  for (const string choices : {"SA", "C", "R"}) {
    for (const string& report : kReports) {
      for (bool split : {false, true}) {
        SCOPED_TRACE(choices + " " + report.substr(1) + (split ? " split" : ""));
        KitRig rig;
        Kit& kit = rig.start();
        int64_t t0 = rig.clock.now_ms();
        if (split) {
          rig.line->feed(report.substr(0, 3));
          rig.line->at(t0 + 20, report.substr(3));
        } else {
          rig.line->feed(report);
        }
        // The caller's own choice comes much later; a report's letter
        // taken as a key would have ended the wait before it.
        const char real = choices.back();
        rig.line->at(t0 + 5000, string(1, real));
        EXPECT_EQ(kit.wait_choice(choices), real);
        EXPECT_GE(rig.clock.now_ms(), t0 + 5000);
        EXPECT_EQ(rig.line->sent, "");
      }
    }
  }
}

TEST(KitReports, ReadKeyAndReadLineSeeOnlyWhatWasTyped) {
  KitRig rig;
  Kit& kit = rig.start();
  for (const string& report : kReports) rig.line->feed(report);
  kit.pause(2000);
  EXPECT_EQ(kit.read_key(KeyWait::kPoll), std::nullopt);

  // A survey reply right behind a report keeps every byte.
  rig.line->feed(kReports[1] + "1.1234\r");
  EXPECT_EQ(kit.read_line(10), "1.1234");
  EXPECT_EQ(rig.line->sent, "1.1234\n\r");

  // A caller's lone ESC is still a key, once nothing follows it in time.
  rig.line->feed("\x1b");
  EXPECT_EQ(kit.read_key(KeyWait::kWait), 0x1B);
}

TEST(KitReports, AReportCutByAFlushIsStillDroppedWhenItsTailArrives) {
  KitRig rig;
  Kit& kit = rig.start();
  int64_t t0 = rig.clock.now_ms();
  rig.line->feed(
      "\x1bX"
      "CTerm:");
  kit.flush_input();
  rig.line->at(t0 + 10, "STS:0:\x1b\\");
  rig.line->at(t0 + 5000, "A");
  EXPECT_EQ(kit.wait_choice("SA"), 'A');
}

TEST(KitReports, ReportsKeepTheCallerActive) {
  KitRig rig;
  Kit& kit = rig.start();
  int64_t t0 = rig.clock.now_ms();
  for (int i = 1; i <= 3; ++i) rig.line->at(t0 + int64_t{i} * 150'000, kReports[i - 1]);
  rig.line->at(t0 + 590'000, "r");
  auto code = rig.run([&] { EXPECT_EQ(kit.wait_choice("R"), 'R'); });
  EXPECT_EQ(code, std::nullopt);
  EXPECT_GE(rig.clock.now_ms(), t0 + 590'000);
}

TEST(KitTime, WarnsInTheLastThreeMinutesThenEndsWithTimeUp) {
  KitRig rig;
  rig.info.seconds_left = 4L * 60;
  Kit& kit = rig.start();
  for (int m = 1; m <= 4; ++m) rig.line->at(rig.clock.now_ms() + int64_t{m} * 60'000 - 500, "x");
  auto code = rig.run([&] { kit.wait_choice("R"); });
  ASSERT_EQ(code, ExitCode::kTimeUp);
  const string& sent = rig.line->sent;
  size_t w3 = sent.find("3 minutes left"), w2 = sent.find("2 minutes left"),
         w1 = sent.find("1 minute left"), up = sent.find("time for today is used up");
  ASSERT_NE(w3, string::npos);
  ASSERT_NE(w2, string::npos);
  ASSERT_NE(w1, string::npos);
  ASSERT_NE(up, string::npos);
  EXPECT_LT(w3, w2);
  EXPECT_LT(w2, w1);
  EXPECT_LT(w1, up);
  EXPECT_EQ(sent.find("3 minutes left", w3 + 1), string::npos);  // once a minute
  EXPECT_FALSE(rig.line->hung_up);
  EXPECT_EQ(rig.written_seconds, 0);
}

TEST(KitTime, InactivityWarnsFiveSecondsBeforeAndHangsUp) {
  KitRig rig;
  Kit& kit = rig.start();
  int64_t t0 = rig.clock.now_ms();
  rig.line->at(t0 + 150'000, "x");  // keeps the caller active once
  auto code = rig.run([&] { kit.wait_choice("R"); });
  ASSERT_EQ(code, ExitCode::kInactive);
  EXPECT_TRUE(rig.line->hung_up);
  EXPECT_GE(rig.clock.now_ms() - t0, 350'000);
  EXPECT_LT(rig.clock.now_ms() - t0, 351'000);
  EXPECT_NE(rig.line->sent.find("Are you still there?"), string::npos);
}

TEST(KitKeys, SysopHotKeysEndTheRunWithTheirCodes) {
  struct Case {
    int key;
    ExitCode code;
    bool hung_up;
    std::optional<int> security;
  } cases[] = {
      {kKeyAltBase + 'h', ExitCode::kSysopHangUp, true, std::nullopt},
      {kKeyAltBase + 'l', ExitCode::kSysopHangUp, true, 0},
      {kKeyAltBase + 'x', ExitCode::kSysopReturn, false, std::nullopt},
  };
  for (const auto& c : cases) {
    KitRig rig;
    Kit& kit = rig.start();
    rig.sysop.keys.push_back(c.key);
    auto code = rig.run([&] { kit.read_line(0, {0, 0}); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(rig.line->hung_up, c.hung_up);
    EXPECT_EQ(rig.written_security, c.security);
    EXPECT_TRUE(rig.line->released);
    EXPECT_EQ(rig.sysop.last.row_text(24), string(80, ' '));  // screen restored
  }
}

TEST(KitKeys, ArrowsGiveOrTakeAMinuteAndHelpShowsTheBanner) {
  KitRig rig;
  rig.make();
  const char banner[] = "   the banner";
  rig.kit->set_status_banner(banner);
  rig.kit->start("");
  long before = rig.kit->seconds_left();
  rig.sysop.keys = {kKeyUp, kKeyUp, kKeyDown, kKeyF1};
  rig.kit->read_key(KeyWait::kPoll);
  EXPECT_EQ(rig.kit->seconds_left() - before, 60);
  EXPECT_EQ(rig.kit->console().row_text(25).substr(0, 13), banner);
}

TEST(KitLine, CarrierLossEndsTheRunWithCodeOneAfterWriteBack) {
  KitRig rig;
  Kit& kit = rig.start();
  rig.line->drop_carrier_at(rig.clock.now_ms() + 1000);
  auto code = rig.run([&] { kit.wait_choice("R"); });
  EXPECT_EQ(code, ExitCode::kCarrierLost);
  EXPECT_TRUE(rig.written_seconds.has_value());
}

TEST(KitLine, StartFailureSendsNothingAndExitsZero) {
  KitRig rig;
  rig.make();
  rig.drops.read_error = "no drop file";
  testing::internal::CaptureStderr();
  auto code = rig.run([&] { rig.kit->start(""); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "glyphkpr: no drop file\n");
  EXPECT_EQ(code, ExitCode::kStartFailed);
  EXPECT_EQ(rig.line->sent, "");
  EXPECT_FALSE(rig.kit->started());
}

TEST(KitStatus, StartClearsTheScreenAndShowsTheCallerOnRowsTwentyFourAndFive) {
  KitRig rig;
  Kit& kit = rig.start();
  // Two of the 25 rows belong to the status area, so the text window ends at 23.
  EXPECT_EQ(kit.console().window_bottom(), 23);
  EXPECT_NE(kit.console().row_text(24).find("Test Caller"), string::npos);
  EXPECT_NE(kit.console().row_text(24).find("Testville"), string::npos);
  // The rig's 3600 seconds make 60 whole minutes, and the fake clock has not moved since.
  EXPECT_NE(kit.console().row_text(25).find("Time left: 60 min"), string::npos);
  EXPECT_NE(kit.console().row_text(25).find("ANSI RIP"), string::npos);
  EXPECT_GT(rig.sysop.draws, 0);
}

// The welcome panel's own steps (the door draws it with exactly these):
// a clear of the window, then texts at fixed positions.
void draw_panel(Screen& console) {
  // Background 0 with text colour 14 is attribute 0x0E, which the clear then fills the window
  // with.
  console.set_background(0);
  console.set_text_colour(14);
  console.clear_window();
  console.gotoxy(21, 5);
  console.write("Welcome");
  // These colours stay set on the console after the panel is drawn, and a later clear picks them
  // up.
  console.set_background(5);
  console.set_text_colour(15);
  console.gotoxy(27, 14);
  console.write("  One Moment Please   ");
}

bool row_is_blank(const Screen& s, int row, uint8_t attr) {
  // Colour is compared along with the character, because a row of spaces still in the status
  // colours would look blank by its text alone.
  for (int c = 1; c <= Screen::kCols; ++c)
    if (s.cell(c, row) != Cell{' ', attr}) return false;
  return true;
}

TEST(KitStatus, F2SwitchesTheAreaOffAndOnWithoutTouchingTheLine) {
  KitRig rig;
  Kit& kit = rig.start();
  Screen& screen = kit.console();
  auto press = [&](int key) {
    rig.sysop.keys.push_back(key);
    kit.read_key(KeyWait::kPoll);
  };
  kit.display("caller's text");
  rig.line->sent.clear();

  press(kKeyF2);
  EXPECT_TRUE(row_is_blank(screen, 24, 0x07));
  EXPECT_TRUE(row_is_blank(screen, 25, 0x07));
  EXPECT_EQ(screen.window_bottom(), 25);
  EXPECT_EQ(screen.row_text(1).substr(0, 13), "caller's text");
  EXPECT_EQ(screen.cursor_col(), 14);  // the echo goes on where it was
  EXPECT_EQ(rig.sysop.last.row_text(24), string(80, ' '));

  // Minutes passing do not bring the area back.
  rig.clock.advance(120'000);
  kit.read_key(KeyWait::kPoll);
  EXPECT_TRUE(row_is_blank(screen, 25, 0x07));

  // A clear covers all 25 rows.
  kit.set_colour(0x1E);
  kit.clear_screen();
  for (int row : {1, 23, 24, 25}) EXPECT_TRUE(row_is_blank(screen, row, 0x1E)) << row;

  // A panel keeps its positions; its clear reaches rows 24-25.
  draw_panel(screen);
  EXPECT_EQ(screen.cell(21, 5).ch, 'W');
  EXPECT_EQ(screen.cell(29, 14).ch, 'O');
  EXPECT_TRUE(row_is_blank(screen, 25, 0x0E));

  press(kKeyF2);
  EXPECT_EQ(screen.window_bottom(), 23);
  EXPECT_NE(screen.row_text(24).find("Test Caller"), string::npos);
  EXPECT_NE(screen.row_text(25).find("Time left: 58 min"), string::npos);
  EXPECT_EQ(screen.cell(21, 5).ch, 'W');  // the panel stays as drawn
  draw_panel(screen);
  EXPECT_EQ(screen.cell(21, 5).ch, 'W');
  EXPECT_EQ(screen.cell(29, 14).ch, 'O');
  EXPECT_NE(screen.row_text(24).find("Test Caller"), string::npos);
  kit.clear_screen();
  EXPECT_TRUE(row_is_blank(screen, 23, screen.attr()));
  EXPECT_NE(screen.row_text(24).find("Test Caller"), string::npos);

  // Colour and clears went out as always (the last one in the panel's
  // colours); the switches themselves sent nothing.
  EXPECT_EQ(rig.line->sent, "\x1b[0;1;33;44m\f\x1b[0;1;33;44m\f\x1b[0;1;37;45m");
}

TEST(KitStatus, TextOnTheLastRowsScrollsUpWhenTheAreaComesBack) {
  KitRig rig;
  Kit& kit = rig.start();
  rig.sysop.keys.push_back(kKeyF2);
  kit.read_key(KeyWait::kPoll);
  for (int i = 1; i <= 25; ++i) kit.display("\r\nline " + std::to_string(i));
  const Screen& screen = kit.console();
  EXPECT_EQ(screen.row_text(25).substr(0, 7), "line 25");
  rig.sysop.keys.push_back(kKeyF2);
  kit.read_key(KeyWait::kPoll);
  EXPECT_EQ(screen.row_text(23).substr(0, 7), "line 25");
  EXPECT_EQ(screen.row_text(22).substr(0, 7), "line 24");
  EXPECT_EQ(screen.cursor_screen_row(), 23);
  EXPECT_EQ(screen.cursor_col(), 8);
  kit.display("!");
  EXPECT_EQ(screen.row_text(23).substr(0, 8), "line 25!");
}

TEST(KitStatus, F1WhileTheAreaIsOffBringsItBackWithTheHelp) {
  KitRig rig;
  rig.make();
  rig.kit->set_status_banner("   the banner");
  rig.kit->start("");
  rig.sysop.keys = {kKeyF2, kKeyF1};
  rig.kit->read_key(KeyWait::kPoll);
  const Screen& screen = rig.kit->console();
  EXPECT_EQ(screen.window_bottom(), 23);
  EXPECT_EQ(screen.row_text(25).substr(0, 13), "   the banner");
  EXPECT_NE(screen.row_text(24).find("F2 Off"), string::npos);
}

// The status area in one row, for a terminal with room for only one: who,
// the node and the time; with F1 the keys; nothing while the area is off.
TEST(KitStatus, TheOneRowFormFollowsTheArea) {
  KitRig rig;
  rig.make();
  rig.kit->set_status_banner("   the banner");
  rig.kit->start("");
  EXPECT_EQ(rig.sysop.short_status,
            " Test Caller           Node 1  ANSI RIP  Time left: 60 min        F1 Help Keys  ");
  rig.sysop.keys = {kKeyF1};
  rig.kit->read_key(KeyWait::kPoll);
  EXPECT_EQ(rig.sysop.short_status, rig.kit->console().row_text(24));
  EXPECT_NE(rig.sysop.short_status.find("F2 Off"), string::npos);
  rig.sysop.keys = {kKeyF2};
  rig.kit->read_key(KeyWait::kPoll);
  EXPECT_EQ(rig.sysop.short_status, "");
}

TEST(KitProgram, ChargesWholeMinutesFlushesInputAndRestoresTheScreen) {
  KitRig rig;
  Kit& kit = rig.start();
  kit.display("before");
  rig.runner.action = [&](const std::vector<std::string>&, Line&) {
    rig.clock.advance(150'000);  // two and a half minutes
    rig.line->feed("late bytes");
  };
  long before = kit.seconds_left();
  rig.runner.exit_status = 3;
  EXPECT_EQ(kit.run_program({"SENDFILE", "1", "@x"}).value_or(-1), 3);
  // Two minutes for the program, and the second the line took to settle.
  EXPECT_EQ(before - kit.seconds_left(), 121);
  EXPECT_EQ(kit.read_key(KeyWait::kPoll), std::nullopt);
  EXPECT_EQ(kit.console().row_text(1).substr(0, 6), "before");
  ASSERT_EQ(rig.runner.runs.size(), 1u);
  EXPECT_EQ(rig.runner.runs[0][2], "@x");

  rig.runner.can_start = false;
  rig.runner.start_error = "Permission denied";
  const util::Result<int> none = kit.run_program({"nothing"});
  EXPECT_FALSE(none);
  EXPECT_EQ(none.reason(), "Permission denied");  // the runner's reason, passed on
}

// After the program nothing goes out until the caller's side has been
// quiet for a second, and never later than five seconds on; what it sent
// meanwhile is dropped.
TEST(KitProgram, TheLineSettlesBeforeAnythingMoreGoesOut) {
  struct Case {
    const char* what;
    std::vector<int64_t> bytes_at;  // after the program's end, in ms
    int64_t first_send_at;          // after the program's end
  };
  std::vector<int64_t> chatter;
  for (int64_t t = 0; t < 20'000; t += 400) chatter.push_back(t);
  const Case cases[] = {
      {"a quiet line", {}, 1000},
      {"the receiver's last words", {0, 300, 700}, 1700},
      {"a terminal that never stops", chatter, 5000},
  };
  for (const Case& c : cases) {
    KitRig rig;
    Kit& kit = rig.start();
    int64_t ended = 0;
    rig.runner.action = [&](const std::vector<std::string>&, Line&) {
      rig.clock.advance(3000);
      ended = rig.clock.now_ms();
      for (int64_t t : c.bytes_at) rig.line->at(ended + t, "x");
    };
    int64_t first_send = -1;
    rig.line->on_write = [&](const std::string&) {
      if (first_send < 0) first_send = rig.clock.now_ms();
    };
    EXPECT_TRUE(kit.run_program({"SENDFILE"}));
    kit.send_raw("farewell", Echo::kNo);
    EXPECT_EQ(first_send - ended, c.first_send_at) << c.what;
    EXPECT_EQ(kit.read_key(KeyWait::kPoll), std::nullopt) << c.what;
  }
}

// The kit hands the runner the caller's time and what is left of the idle
// span; a limit the runner kept ends the run as it would anywhere else.
TEST(KitProgram, ALimitKeptWhileTheChildRanEndsTheRunWithItsCode) {
  struct Case {
    const char* what;
    RunEnd end;
    ExitCode code;
    bool hung_up;
    const char* notice;
  } cases[] = {
      {"time up", RunEnd::kTimeUp, ExitCode::kTimeUp, false, "Your time for today is used up"},
      {"a silent caller", RunEnd::kIdle, ExitCode::kInactive, true, "No key for 200 seconds"},
      {"a line that took nothing", RunEnd::kCarrierLost, ExitCode::kCarrierLost, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KitRig rig;
    rig.info.seconds_left = 180;
    Kit& kit = rig.start();
    rig.clock.advance(10'000);  // ten seconds since the caller's last key
    rig.runner.end_with = c.end;
    rig.runner.exit_status = 129;
    rig.runner.action = [&](const std::vector<std::string>&, Line&) {
      rig.clock.advance(rig.runner.limits.time_left_ms);
    };
    std::optional<int> status;
    // The run ends inside: there is no result to look at.
    EXPECT_EQ(rig.run([&] { (void)kit.run_program({"SENDFILE"}, &status); }), c.code);
    EXPECT_EQ(rig.runner.limits.time_left_ms, 170'000);
    EXPECT_EQ(rig.runner.limits.idle_left_ms, 190'000);
    EXPECT_EQ(rig.runner.limits.idle_limit_ms, 200'000);
    EXPECT_EQ(status, 129);  // known though the run ended
    EXPECT_EQ(rig.line->hung_up, c.hung_up);
    if (c.notice) {
      EXPECT_NE(rig.line->sent.find(c.notice), std::string::npos);
    }
    ASSERT_TRUE(rig.drops.written_seconds.has_value());
    if (c.end == RunEnd::kTimeUp) {
      EXPECT_EQ(*rig.drops.written_seconds, 0);
    }
  }
}

TEST(KitProgram, AChildThatUsesUpTheTimeEndsTheRunOnReturn) {
  KitRig rig;
  rig.info.seconds_left = 5L * 60;
  Kit& kit = rig.start();
  rig.runner.action = [&](const std::vector<std::string>&, Line&) {
    rig.clock.advance(int64_t{6} * 60'000);
  };
  auto code = rig.run([&] { (void)kit.run_program({"SENDFILE"}); });
  EXPECT_EQ(code, ExitCode::kTimeUp);
}

}  // namespace
}  // namespace doorkit
