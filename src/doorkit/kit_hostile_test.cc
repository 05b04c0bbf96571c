// Hostile input at the kit's edges: a drop file whose texts try to steer the
// sysop's terminal, caller bytes echoed onto the local screen, and a caller
// who floods the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "doorkit/kit_internal.h"
#include "support/kit_rig.h"

namespace doorkit {
namespace {

using testsupport::KitRig;

using std::string;

// Every byte 0x01-0xFF, the C0 and C1 ranges, DEL and ESC among them.
string all_bytes() {
  string s;
  for (int b = 1; b <= 255; ++b) s += static_cast<char>(b);
  return s;
}

const string kSteering =
    "\x1b[2J\x1b]0;owned\x07\x1b[31mRed\x9b"
    "1;1H\x90q\x9c\r\n\b\x7f\x1b"
    "c\x0e\x0f\x05";

// Empty when `out` is safe to hand to the sysop's terminal: every ESC opens
// one of the renderer's own CSI sequences (ESC [ [?] digits/semicolons and
// H, m, h or l), there are no other C0 bytes or DEL, and the rest is valid
// UTF-8 without C1 code points. Otherwise says what is wrong and where.
string unsafe_part(const string& out) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(out[i]); };
  for (size_t i = 0; i < out.size();) {
    uint8_t b = at(i);
    if (b == 0x1b) {
      size_t j = i + 1;
      if (j >= out.size() || out[j] != '[') return "bare ESC at " + std::to_string(i);
      ++j;
      if (j < out.size() && out[j] == '?') ++j;
      while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) ++j;
      if (j >= out.size() || string("Hmhl").find(out[j]) == string::npos)
        return "foreign CSI at " + std::to_string(i);
      i = j + 1;
      continue;
    }
    if (b < 0x20 || b == 0x7f)
      return "control byte " + std::to_string(b) + " at " + std::to_string(i);
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xe  ? 3
                 : (b >> 3) == 0x1e ? 4
                                    : 0;
    if (len == 0 || i + len > out.size()) return "bad UTF-8 at " + std::to_string(i);
    uint32_t cp = len == 1 ? b : b & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((at(i + k) & 0xc0) != 0x80) return "bad UTF-8 at " + std::to_string(i);
      cp = (cp << 6) | (at(i + k) & 0x3f);
    }
    if (cp >= 0x80 && cp <= 0x9f) return "C1 code point at " + std::to_string(i);
    i += len;
  }
  return "";
}

TEST(KitHostile, TheSafetyCheckCatchesWhatItMustAndPassesTheRenderer) {
  EXPECT_EQ(unsafe_part(render_screen(Screen(), nullptr)), "");
  for (const string& bad :
       {string("\x1b]0;x\x07"),
        string("\x1b"
               "c"),
        string("\x1b[2J"), string("a\rb"), string("\xc2\x9b"), string("\x9b"), string("\x7f")})
    EXPECT_NE(unsafe_part(bad), "") << bad;
}

// The drop file's texts reach the status area unfiltered here, the way a
// parser fault would let them through: the view alone must keep them inert.
TEST(KitHostile, DropFileTextsAndEchoNeverReachTheSysopsTerminalAsControls) {
  struct Case {
    const char* what;
    std::function<void(KitRig&)> before_start;
    std::function<void(KitRig&, Kit&)> after_start;
  } cases[] = {
      {"name and location",
       [](KitRig& rig) {
         rig.info.user_name = kSteering + string("\0tail", 5);
         rig.info.location = all_bytes();
       },
       nullptr},
      {"banner on the help rows", [](KitRig& rig) { rig.info.user_name = all_bytes().substr(100); },
       [](KitRig& rig, Kit& kit) {
         kit.set_status_banner(
             "\x1b[5i\x9b"
             "5i\x1bP+q\x1b\\");
         rig.sysop.keys.push_back(kKeyF1);
         kit.read_key(KeyWait::kPoll);
       }},
      {"displayed text", nullptr,
       [](KitRig&, Kit& kit) {
         kit.display(kSteering.c_str());
         kit.display(all_bytes().c_str());
       }},
      {"raw echo with NUL", nullptr,
       [](KitRig&, Kit& kit) {
         string bytes = string(1, '\0') + all_bytes() + kSteering;
         kit.send_raw(bytes, Echo::kYes);
       }},
      {"read line echo", nullptr,
       [](KitRig& rig, Kit& kit) {
         string typed;
         for (char b : all_bytes())
           if (b != '\r' && b != '\b') typed += b;
         rig.line->feed(typed + "\r");
         EXPECT_EQ(kit.read_line(80, {0x00, 0xFF}).size(), 80u);
       }},
  };
  for (const Case& c : cases) {
    KitRig rig;
    if (c.before_start) c.before_start(rig);
    Kit& kit = rig.start();
    Screen blank;
    Screen before = rig.sysop.last;
    if (c.after_start) c.after_start(rig, kit);
    EXPECT_EQ(unsafe_part(render_screen(kit.console(), nullptr)), "") << c.what;
    EXPECT_EQ(unsafe_part(render_screen(kit.console(), &blank)), "") << c.what;
    EXPECT_EQ(unsafe_part(render_screen(rig.sysop.last, &before)), "") << c.what;
  }
}

TEST(KitHostile, StatusAreaShowsHostileTextsAsGlyphsWithinTheirFields) {
  KitRig rig;
  rig.info.user_name = string(50, '\x1b');
  rig.info.location = string(50, '\x9b');
  Kit& kit = rig.start();
  string row = kit.console().row_text(24);
  // Name cut to its 30 cells, location to its 26; the connection still shows.
  EXPECT_EQ(row.substr(1, 30), string(30, '\x1b'));
  EXPECT_EQ(row.substr(33, 26), string(26, '\x9b'));
  EXPECT_EQ(row.substr(61, 9), "38400 bps");
}

// A byte pattern that does not repeat within the kit's queue or a read.
uint8_t flood_byte(size_t i) { return static_cast<uint8_t>(i * 7 + i / 4099); }

void feed_flood(testsupport::FakeLine& line, size_t total) {
  constexpr size_t kChunk = 3000;
  for (size_t pos = 0; pos < total; pos += kChunk) {
    string chunk;
    for (size_t i = pos; i < std::min(total, pos + kChunk); ++i)
      chunk += static_cast<char>(flood_byte(i));
    line.feed(chunk);
  }
}

TEST(KitHostile, AFloodReadKeyByKeyArrivesWholeAndInOrder) {
  constexpr size_t kTotal = 1 << 20;
  KitRig rig;
  Kit& kit = rig.start();
  feed_flood(*rig.line, kTotal);
  size_t wrong = 0, overfull = 0;
  for (size_t i = 0; i < kTotal; ++i) {
    if (kit.read_key(KeyWait::kWait) != flood_byte(i)) ++wrong;
    // What the kit holds is what has left the line and not been read yet.
    if (i % 1000 == 0 && kTotal - rig.line->pending() - (i + 1) > kMaxPendingKeys) ++overfull;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(overfull, 0u);
  EXPECT_EQ(rig.line->pending(), 0u);
  EXPECT_EQ(kit.read_key(KeyWait::kPoll), std::nullopt);
}

TEST(KitHostile, FlushStopsOnAnEndlessFloodAndTheRestStaysInOrder) {
  constexpr size_t kTotal = 3 << 20;
  KitRig rig;
  Kit& kit = rig.start();
  feed_flood(*rig.line, kTotal);
  EXPECT_EQ(kit.read_key(KeyWait::kPoll), flood_byte(0));
  kit.flush_input();
  size_t left = rig.line->pending();
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, kTotal - kMaxPendingKeys);
  // Only whole reads were thrown away: the next key is the line's next byte.
  EXPECT_EQ(kit.read_key(KeyWait::kWait), flood_byte(kTotal - left));
}

}  // namespace
}  // namespace doorkit
