#include "rip/remote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/kit_rig.h"
#include "support/text.h"

namespace glyph::rip {
namespace {

using testsupport::KitRig;

const std::string kQuery = std::string("\n\r!|1K|1\x1b") + "0000$RIPVER$|#|#|#\n\r";

using testsupport::count_of;

std::vector<std::string> rows(const doorkit::Screen& s) {
  std::vector<std::string> out;
  for (int r = 1; r <= doorkit::Screen::kRows; ++r) out.push_back(s.row_text(r));
  return out;
}

TEST(SendRemote, SendsBytesUnchangedAndNothingLocally) {
  KitRig rig;
  doorkit::Kit& kit = rig.start();
  auto before = rows(kit.console());
  // Controls, ESC and high bytes go out as they are (0xFF is the line's
  // business, so it stays out of this).
  std::string bytes;
  for (int b = 1; b < 0xFF; ++b) bytes += static_cast<char>(b);
  send_remote(kit, bytes);
  EXPECT_EQ(rig.line->sent, bytes);
  EXPECT_EQ(rows(kit.console()), before);
}

TEST(SendRemote, EmptyStringSendsNothing) {
  KitRig rig;
  doorkit::Kit& kit = rig.start();
  send_remote(kit, "");
  EXPECT_EQ(rig.line->sent, "");
}

TEST(ResetRipScene, SendsResetAndClearsTextWindowOnly) {
  KitRig rig;
  doorkit::Kit& kit = rig.start();
  auto& con = kit.console();
  const auto status24 = con.row_text(24), status25 = con.row_text(25);
  con.gotoxy(10, 7);
  con.write("left over text");
  reset_rip_scene(kit);
  EXPECT_EQ(rig.line->sent, "\f\n\r!|*|\n\r");
  for (int r = 1; r <= 23; ++r) EXPECT_EQ(con.row_text(r), std::string(80, ' ')) << "row " << r;
  EXPECT_EQ(con.row_text(24), status24);
  EXPECT_EQ(con.row_text(25), status25);
  EXPECT_EQ(con.cursor_col(), 1);
  EXPECT_EQ(con.cursor_row(), 1);
}

// The probe's timeline, from its start t0: try 1 reads at t0+1100, try 2
// sends at t0+1300 and reads at t0+2400, try 3 sends at t0+2600 and reads at
// t0+3700, and a probe that finds nothing ends at t0+3900.
TEST(ProbeRipTerminal, Answers) {
  constexpr int64_t kSilent = 3900;
  struct Case {
    const char* name;
    int64_t at;  // offset from t0; < 0: before the probe (flushed)
    std::string answer;
    bool detected;
    int queries;
    int64_t took_ms;
    std::string reply;
  } cases[] = {
      {"answer at once", 300, "RIPSCRIP015400", true, 1, 1100, "RIPSCRIP015400"},
      {"lower case", 300, "ripscrip015400", true, 1, 1100, "ripscrip015400"},
      {"slow: second try", 1500, "RIPSCRIP015400", true, 2, 2400, "RIPSCRIP015400"},
      {"just in time for try 3", 3650, "RIPSCRIP015400", true, 3, 3700, "RIPSCRIP015400"},
      {"too late for try 3", 3750, "RIPSCRIP015400", false, 3, kSilent, ""},
      {"mixed case Rip", 300, "Ripscrip015400", false, 3, kSilent, ""},
      {"mixed case rIP", 300, "rIPSCRIP015400", false, 3, kSilent, ""},
      {"two letters only", 300, "RI", false, 3, kSilent, ""},
      {"leading NUL", 300, std::string("\0RIPSCRIP01540", 14), false, 3, kSilent, ""},
      {"stale answer is flushed", -1, "RIPSCRIP015400", false, 3, kSilent, ""},
      {"silent terminal", 0, "", false, 3, kSilent, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KitRig rig;
    doorkit::Kit& kit = rig.start();
    const int64_t t0 = rig.clock.now_ms();
    if (!c.answer.empty()) {
      if (c.at < 0)
        rig.line->feed(c.answer);
      else
        rig.line->at(t0 + c.at, c.answer);
    }
    ProbeResult probe = probe_rip_terminal(kit);
    EXPECT_EQ(probe.found, c.detected);
    EXPECT_EQ(count_of(rig.line->sent, "$RIPVER$"), static_cast<size_t>(c.queries));
    EXPECT_EQ(rig.clock.now_ms() - t0, c.took_ms);
    EXPECT_EQ(probe.reply, c.reply);
  }
}

// A terminal that answers every query, but whose first answer is cut by the
// reads after "RI": the rest of it leads every later try's reads, so each
// later try sees "PSC..." and the probe fails.
TEST(ProbeRipTerminal, CutAnswerKeepsLaterTriesShifted) {
  KitRig rig;
  doorkit::Kit& kit = rig.start();
  int answered = 0;
  rig.line->on_write = [&](const std::string& bytes) {
    if (bytes.find("$RIPVER$") == std::string::npos) return;
    const int64_t now = rig.clock.now_ms();
    if (answered++ == 0) {
      rig.line->at(now + 1000, "RI");
      rig.line->at(now + 1150, "PSCRIP015400");
    } else {
      rig.line->at(now + 500, "RIPSCRIP015400");
    }
  };
  ProbeResult probe = probe_rip_terminal(kit);
  EXPECT_FALSE(probe.found);
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(probe.reply, "PSCRIP015400RI");
}

TEST(ProbeRipTerminal, TakesFourteenKeysAndLeavesTheRest) {
  KitRig rig;
  doorkit::Kit& kit = rig.start();
  rig.line->at(rig.clock.now_ms() + 100, "ripSCRIP015400 and more");
  ProbeResult probe = probe_rip_terminal(kit);
  EXPECT_TRUE(probe.found);
  EXPECT_EQ(probe.reply, "ripSCRIP015400");
  EXPECT_EQ(kit.read_key(doorkit::KeyWait::kPoll), ' ');
}

// The probe's waits are the kit's: a lost carrier or a sysop key ends the
// run where it happens, not once the wait is over.
TEST(ProbeRipTerminal, TheKitKeepsWatchDuringItsWaits) {
  struct Case {
    const char* name;
    bool drop_carrier;  // else the sysop presses Alt-X
    doorkit::ExitCode code;
  } cases[] = {
      {"carrier lost", true, doorkit::ExitCode::kCarrierLost},
      {"sysop returns the caller", false, doorkit::ExitCode::kSysopReturn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KitRig rig;
    doorkit::Kit& kit = rig.start();
    const int64_t t0 = rig.clock.now_ms();
    if (c.drop_carrier) {
      rig.line->drop_carrier_at(t0 + 500);
    } else {
      rig.line->on_write = [&](const std::string& bytes) {
        if (bytes.find("$RIPVER$") != std::string::npos)
          rig.sysop.keys.push_back(doorkit::kKeyAltBase + 'x');
      };
    }
    EXPECT_EQ(rig.run([&] { probe_rip_terminal(kit); }), c.code);
    EXPECT_EQ(count_of(rig.line->sent, "$RIPVER$"), 1u);
    EXPECT_LE(rig.clock.now_ms() - t0, 500);
  }
}

TEST(ProbeRipTerminal, ColourAndCursorOnlyForCapableCallers) {
  const std::string q = kQuery;
  struct Case {
    const char* name;
    bool ansi, avatar;
    std::string first_try;  // regex for the bytes of the first try
    std::string cursor;     // the cursor bytes every try carries
  } cases[] = {
      {"ANSI", true, false, R"(^\x1b\[[0-9;]*m\x1b\[2;1H\n\r!)", "\x1b[2;1H"},
      {"AVATAR", false, true, R"(^\x16\x01\x00\x16\x08\x02\x01\n\r!)",
       std::string("\x16\x08\x02\x01")},
      {"neither", false, false, R"(^\n\r!)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KitRig rig;
    rig.info.ansi = c.ansi;
    rig.info.avatar = c.avatar;
    doorkit::Kit& kit = rig.start();
    probe_rip_terminal(kit);
    const std::string& sent = rig.line->sent;
    EXPECT_TRUE(std::regex_search(sent, std::regex(c.first_try))) << testing::PrintToString(sent);
    if (c.cursor.empty()) {
      EXPECT_EQ(sent, q + q + q);
    } else {
      EXPECT_EQ(count_of(sent, c.cursor), 3u);
      EXPECT_EQ(count_of(sent, q), 3u);
      // Black on black at row 2, column 1 on the local console too.
      EXPECT_EQ(kit.console().attr(), 0x00);
      EXPECT_EQ(kit.console().cursor_col(), 1);
      EXPECT_EQ(kit.console().cursor_row(), 2);
    }
  }
}

}  // namespace
}  // namespace glyph::rip
