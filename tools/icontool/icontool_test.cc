#include "icontool/icontool.h"

#include <gtest/gtest.h>
#include <png.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "door/version.h"
#include "icongen/earth.h"
#include "icons/icn_format.h"
#include "icontool/png_io.h"
#include "icontool/sheet.h"
#include "ripterm/font8x8.h"
#include "support/temp_dir.h"

namespace icontool {
namespace {

namespace gi = glyph::icons;
using testsupport::TempDir;

// The pixels step through the palette by 5, which shares no factor with 16: with seed 0 they run
// 0, 5, 10, 15, 4 and so on, and any 16 in a row use every colour. Neighbours always differ, so a
// shifted row or a swapped plane shows. Tail and padding keep their defaults.
gi::Icon icon_of(int w, int h, int seed = 0) {
  gi::Icon icon;
  icon.width = w;
  icon.height = h;
  icon.pixels.resize(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < icon.pixels.size(); ++i) icon.pixels[i] = (i * 5 + seed) % 16;
  return icon;
}

struct Outcome {
  int status;
  std::string out, err;
  std::string access;  // check's last line: whether the directory may be written
};

Outcome run_tool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = run(args, out, err);
  Outcome r{status, out.str(), err.str(), ""};
  if (args.size() == 2 && args[0] == "check" && status != 2) {
    const size_t last = r.out.rfind('\n', r.out.size() - 2);
    const size_t from = last == std::string::npos ? 0 : last + 1;
    r.access = r.out.substr(from);
    r.out.erase(from);
  }
  return r;
}

std::string writable_line(const std::string& dir) {
  return dir + ": writable for root: the door writes files.lst here\n";
}

// An RGB(A) picture written by libpng directly, as an image editor would.
void write_rgba(const std::string& path, int w, int h, const std::vector<uint8_t>& rgba) {
  // The braces zero the struct, as libpng requires of its opaque pointer, and the version must be
  // set before the call.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  // The second 0 is the row stride and means tightly packed rows. A failed ASSERT leaves only this
  // helper; the calling test goes on.
  ASSERT_TRUE(png_image_write_to_file(&img, path.c_str(), 0, rgba.data(), 0, nullptr));
}

TEST(IconTool, CheckReportsEachProblemOnALineAndFailsOnlyForBrokenIcons) {
  TempDir dir;
  const std::string good = gi::encode_icn(icon_of(16, 16));
  dir.put("GOOD.ICN", good);
  dir.put("TOOLONGNAME.ICN", good);
  dir.put("notes.txt", "not an icon");
  Outcome r = run_tool({"check", dir.path()});
  EXPECT_EQ(r.status, 0) << "a skipped name reaches no caller";
  EXPECT_EQ(r.out,
            "TOOLONGNAME.ICN: skipped, not offered: name longer than 8 characters before .ICN\n"
            "1 icon offered, 1 problem\n");

  dir.put("CUT.ICN", good.substr(0, 40));
  dir.put("EMPTY.ICN", "");
  dir.put("good.icn", good);
  std::string big = gi::encode_icn(icon_of(640, 204));
  big[2] = static_cast<char>(0xCC);  // 205 rows: one more than the limit allows
  big += std::string(320, '\0');
  dir.put("HUGE.ICN", big);
  r = run_tool({"check", dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "CUT.ICN: header says 16x16, which needs 134 bytes, but the file holds 40\n"
            "EMPTY.ICN: empty file\n"
            "GOOD.ICN: clashes by case with good.icn: a terminal keeps one of them under either "
            "name\n"
            "HUGE.ICN: 65606 bytes, over the 65535 bytes a terminal's image buffer holds: it is "
            "sent, but a terminal may refuse to load it and callers would not see it; keep icons "
            "within 65535 bytes (at 640 wide, 204 rows at most)\n"
            "TOOLONGNAME.ICN: skipped, not offered: name longer than 8 characters before .ICN\n"
            "good.icn: clashes by case with GOOD.ICN: a terminal keeps one of them under either "
            "name\n"
            "5 icons offered, 6 problems; reach callers broken: CUT.ICN EMPTY.ICN GOOD.ICN "
            "HUGE.ICN good.icn\n");

  // Wider or taller than the screen: sound bytes, but no caller can show it.
  TempDir wide;
  wide.put("WIDE.ICN", gi::encode_icn(icon_of(700, 2)));
  r = run_tool({"check", wide.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "WIDE.ICN: header says 700x2, larger than the 640x350 screen: callers cannot show it "
            "whole; scale it down and convert it again\n"
            "1 icon offered, 1 problem; reach callers broken: WIDE.ICN\n");

  r = run_tool({"check", dir.path("missing")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("missing"), std::string::npos);
}

// Nothing to offer is a finding: the door would tell every caller that all
// icons are current. A directory of skipped names counts as empty.
TEST(IconTool, CheckFindsADirectoryWithNothingToOffer) {
  TempDir dir;
  Outcome r = run_tool({"check", dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, dir.path() +
                       ": no master icons: the door will send callers only the earth icon "
                       "DCEARTH.ICN; put the master icons (8.3 names ending .ICN) here\n"
                       "0 icons offered, 1 problem\n");
  dir.put("notes.txt", "not an icon");
  dir.put("TOOLONGNAME.ICN", gi::encode_icn(icon_of(16, 16)));
  r = run_tool({"check", dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "TOOLONGNAME.ICN: skipped, not offered: name longer than 8 characters before .ICN\n" +
                dir.path() +
                ": no master icons: the door will send callers only the earth icon "
                "DCEARTH.ICN; put the master icons (8.3 names ending .ICN) here\n"
                "0 icons offered, 2 problems\n");
}

// Where the door may not write the directory it still sends, from lists
// kept elsewhere; check tells the sysop which case the directory is in for
// the user running it (as root: the user nobody, through setpriv).
TEST(IconTool, CheckSaysWhetherTheUserMayWriteTheDirectory) {
  TempDir dir;
  dir.put("GOOD.ICN", gi::encode_icn(icon_of(16, 16)));
  if (geteuid() == 0) {
    EXPECT_EQ(run_tool({"check", dir.path()}).access, writable_line(dir.path()));
  }
  // Shut the directory for a user of our own making.
  std::string as_user, user;
  if (geteuid() == 0) {
    if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv";
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
    user = "nobody";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // nobody may read, not write
  } else {
    user = getpwuid(geteuid())->pw_name;
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  }
  auto tool_says = [&] {
    std::system(
        (as_user + ICONTOOL_BIN + " check '" + dir.path() + "' >'" + dir.path() + "-out.txt' 2>&1")
            .c_str());
    std::ifstream in(dir.path() + "-out.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(dir.path() + "-out.txt");
    return text;
  };
  const std::string shut = dir.path() + ": not writable for " + user +
                           " (Permission denied): a door running as this user writes files.lst "
                           "in its node directory (or a private temporary one)";
  EXPECT_EQ(tool_says(), "1 icon offered, 0 problems\n" + shut +
                             " and sends DCEARTH.ICN from its own directory\n");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  dir.put("DCEARTH.ICN", gi::encode_icn(icon_of(16, 16)));
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  }
  EXPECT_EQ(tool_says(), "2 icons offered, 0 problems\n" + shut + "\n");
  chmod(dir.path().c_str(), 0755);
}

TEST(IconTool, ToPngThenFromPngGivesTheIconBack) {
  TempDir dir;
  const icn::IndexedImage earth = icn::draw_earth();
  gi::Icon e;
  e.width = earth.w;
  e.height = earth.h;
  e.pixels = earth.pixels;
  // The earth as built, and an odd file: width 13 with stray padding bits
  // and a tail of garbage instead of two zero bytes.
  std::string odd = gi::encode_icn(icon_of(13, 5, 3));
  // Past the 4-byte header, this is the second byte of the first plane in row 0. It holds pixels 8
  // to 12 in its top five bits; the low three are padding, and 0x05 sets two of them.
  odd[4 + 1] |= 0x05;
  // Takes off the usual two zero bytes, so the new tail differs in length as well as content.
  odd.resize(odd.size() - 2);
  odd += "\x7f\x01\x02";
  for (const std::string& bytes : {gi::encode_icn(e), odd, gi::encode_icn(icon_of(1, 1))}) {
    dir.put("IN.ICN", bytes);
    ASSERT_EQ(run_tool({"to-png", dir.path("IN.ICN"), dir.path("p.png")}).status, 0);
    Outcome r = run_tool({"from-png", dir.path("p.png"), dir.path("OUT.ICN")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares whole files, so header, padding and tail must survive as well as the pixels.
    EXPECT_EQ(dir.get("OUT.ICN"), bytes);
  }
  // The picture is the icon in the EGA colours.
  dir.put("IN.ICN", gi::encode_icn(e));
  ASSERT_EQ(run_tool({"to-png", dir.path("IN.ICN"), dir.path("p.png")}).status, 0);
  picture::Rgba rgba;
  picture::TextChunks text;
  std::string error;
  ASSERT_TRUE(picture::read_png(dir.path("p.png"), rgba, text, error)) << error;
  EXPECT_EQ(rgba.width, 280);
  EXPECT_EQ(rgba.height, 132);
  // The index of pixel (140,40) in a picture 280 wide: 40 * 280 + 140 = 11340.
  const size_t at = (40 * 280 + 140);
  const picture::Rgb want = picture::ega_palette()[earth.pixels[at]];
  EXPECT_EQ(rgba.bytes[at * 4], want.r);
  EXPECT_EQ(rgba.bytes[at * 4 + 1], want.g);
  EXPECT_EQ(rgba.bytes[at * 4 + 2], want.b);
  // 280 is a multiple of 8, so the rows have no padding bits, and the tail is the default one.
  EXPECT_TRUE(text.empty()) << "nothing to keep for an icon written the usual way";
}

TEST(IconTool, FromPngTakesTheNearestColourOrDithers) {
  TempDir dir;
  // Off-palette red, a half-transparent white, and mid grey.
  std::vector<uint8_t> px = {0xA0, 0x10, 0x10, 0xFF, 0xFF, 0xFF,
                             0xFF, 0x80, 0x80, 0x80, 0x80, 0xFF};
  write_rgba(dir.path("a.png"), 3, 1, px);
  ASSERT_EQ(run_tool({"from-png", dir.path("a.png"), dir.path("A.ICN")}).status, 0);
  const gi::Decoded d = gi::decode_icn(dir.get("A.ICN"));
  ASSERT_TRUE(d.icon);
  // The red lands on 4 (170,0,0). Grey 128 is 42 away from light grey (170) and 43 from dark grey
  // (85), so it becomes 7. The white must come out as 7 and not 15, which shows that alpha counts:
  // over black it would be 128 as well.
  EXPECT_EQ(d.icon->pixels, (std::vector<uint8_t>{4, 7, 7}));

  // A flat grey between dark and light grey: nearest gives one colour,
  // dithering a mix whose average is the grey.
  const int w = 32, h = 32;
  std::vector<uint8_t> grey;
  for (int i = 0; i < w * h; ++i) grey.insert(grey.end(), {0x80, 0x80, 0x80, 0xFF});
  write_rgba(dir.path("g.png"), w, h, grey);
  ASSERT_EQ(run_tool({"from-png", dir.path("g.png"), dir.path("G.ICN")}).status, 0);
  ASSERT_EQ(run_tool({"from-png", "--dither", dir.path("g.png"), dir.path("D.ICN")}).status, 0);
  const gi::Icon flat = *gi::decode_icn(dir.get("G.ICN")).icon;
  const gi::Icon mixed = *gi::decode_icn(dir.get("D.ICN")).icon;
  EXPECT_TRUE(
      std::all_of(flat.pixels.begin(), flat.pixels.end(), [](uint8_t p) { return p == 7; }));
  double sum = 0;
  std::set<uint8_t> used;
  for (uint8_t p : mixed.pixels) {
    // Red alone is enough, because the source is grey and has the same value in each channel.
    sum += picture::ega_palette()[p].r;
    used.insert(p);
  }
  EXPECT_GE(used.size(), 2u);
  // A mix of about half 85 and half 170 averages 127.5, close to the 128 wanted; the flat version
  // would give 170 and fail.
  EXPECT_NEAR(sum / (w * h), 0x80, 4);
}

TEST(IconTool, FromPngRefusesWhatNoIconCanHold) {
  TempDir dir;
  write_rgba(dir.path("big.png"), 640, 205, std::vector<uint8_t>(size_t{640} * 205 * 4, 0xFF));
  Outcome r = run_tool({"from-png", dir.path("big.png"), dir.path("BIG.ICN")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("640x205 is too large for an icon: it would take 65606 bytes"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path("BIG.ICN")));
  write_rgba(dir.path("ok.png"), 640, 204, std::vector<uint8_t>(size_t{640} * 204 * 4, 0xFF));
  EXPECT_EQ(run_tool({"from-png", dir.path("ok.png"), dir.path("OK.ICN")}).status, 0);

  // Larger than the screen either way: what check would call broken.
  struct Size {
    int w, h;
    const char* says;
  } too_large[] = {
      {641, 1,
       "641x1 is larger than the 640x350 screen: callers cannot show it whole; scale it "
       "down to fit 640x350 first\n"},
      {1, 351,
       "1x351 is larger than the 640x350 screen: callers cannot show it whole; scale it "
       "down to fit 640x350 first\n"},
  };
  for (const Size& t : too_large) {
    write_rgba(dir.path("off.png"), t.w, t.h,
               std::vector<uint8_t>(static_cast<size_t>(t.w) * t.h * 4, 0xFF));
    r = run_tool({"from-png", dir.path("off.png"), dir.path("OFF.ICN")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "glyphkpr-icons: " + dir.path("off.png") + ": " + t.says);
    EXPECT_FALSE(std::filesystem::exists(dir.path("OFF.ICN")));
  }
  // The largest that fits both ways is one that check passes.
  for (const Size& t : {Size{640, 1, ""}, Size{187, 350, ""}}) {
    write_rgba(dir.path("fit.png"), t.w, t.h,
               std::vector<uint8_t>(static_cast<size_t>(t.w) * t.h * 4, 0xFF));
    TempDir icons;
    ASSERT_EQ(run_tool({"from-png", dir.path("fit.png"), icons.path("FIT.ICN")}).status, 0);
    r = run_tool({"check", icons.path()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "1 icon offered, 0 problems\n");
  }

  dir.put("fake.png", "GIF89a");
  r = run_tool({"from-png", dir.path("fake.png"), dir.path("X.ICN")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a PNG file"), std::string::npos);
  dir.put("CUT.ICN", gi::encode_icn(icon_of(16, 16)).substr(0, 40));
  r = run_tool({"to-png", dir.path("CUT.ICN"), dir.path("cut.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("but the file holds 40"), std::string::npos);
}

TEST(IconSheet, CellsFlowInRowsWithTheirLabelsUnderneath) {
  std::vector<SheetEntry> entries;
  // The widths cover an ordinary icon, a small one beside it, and one wider than the 640 asked for
  // below.
  const int widths[] = {280, 16, 300, 16, 700};
  for (int i = 0; i < 5; ++i) {
    SheetEntry e;
    e.name = "ICON" + std::to_string(i) + ".ICN";
    e.icon = icon_of(widths[i], 10 + i);
    e.caption = "x";
    entries.push_back(e);
  }
  // Name and caption stay, so the cell still has its label.
  entries[3].icon.reset();  // broken: a fixed box in its place
  const SheetLayout l = layout_sheet(entries, 640);
  ASSERT_EQ(l.cells.size(), 5u);
  // 700 plus a margin on both sides is more than 640, so the width asked for is a minimum and not
  // a cap.
  EXPECT_EQ(l.width, 700 + 2 * kSheetMargin) << "widened for the widest icon";
  EXPECT_EQ(l.cells[0].x, kSheetMargin);
  EXPECT_EQ(l.cells[0].y, kSheetMargin);
  EXPECT_EQ(l.cells[1].y, l.cells[0].y) << "16 wide fits beside 280";
  EXPECT_EQ(l.cells[1].x, kSheetMargin + 280 + kSheetGap);
  EXPECT_EQ(l.cells[2].y, l.cells[0].y) << "the sheet is 716 wide now";
  EXPECT_EQ(l.cells[3].width, kBrokenSize);
  EXPECT_EQ(l.cells[4].x, kSheetMargin) << "700 wide starts a row of its own";
  for (size_t i = 0; i < l.cells.size(); ++i) {
    const Cell& c = l.cells[i];
    EXPECT_EQ(c.label_y, c.y + c.height + kLabelGap);
    // The label may be wider than a small icon, so at least 8 characters of 8 pixels are counted
    // as the cell's width.
    EXPECT_LE(c.x + std::max(c.width, 8 * 8), l.width - kSheetMargin) << i;
    EXPECT_LE(c.label_y + 2 * kLabelLine, l.height) << i;
    for (size_t j = 0; j < i; ++j) {
      const Cell& o = l.cells[j];
      // Cells come in reading order, so a later one has to start either right of an earlier one or
      // below its two label lines. Testing each pair this way rules out overlap, also when a new
      // row starts back at the left.
      const bool apart = c.x >= o.x + std::max(o.width, 64) || c.y >= o.label_y + 2 * kLabelLine;
      EXPECT_TRUE(apart) << i << " overlaps " << j;
    }
  }

  const picture::Indexed img = draw_sheet(entries, l);
  EXPECT_EQ(img.width, l.width);
  EXPECT_EQ(img.height, l.height);
  // Cell 1 holds the 16x11 icon, whose pixels must reach the sheet unscaled and with their palette
  // indices unchanged.
  const Cell& c1 = l.cells[1];
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(img.at(c1.x + x, c1.y + y), entries[1].icon->pixels[y * 16 + x]);
  // The name under it in the 8x8 font, white on the sheet's grey.
  const uint8_t* g = ripterm::glyph8x8('I');
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col)
      EXPECT_EQ(img.at(c1.x + col, c1.label_y + row), (g[row] & (0x80 >> col)) ? 15 : 8);
  // Index 12 is light red; the check takes the box's top left corner.
  EXPECT_EQ(img.at(l.cells[3].x, l.cells[3].y), 12) << "the broken icon's box";
}

TEST(IconSheet, SheetCommandDrawsTheOfferedIcons) {
  TempDir dir;
  dir.put("A.ICN", gi::encode_icn(icon_of(20, 10)));
  // Two bytes cannot even hold the header, but the name is valid, so the file is still drawn and
  // counted as a broken icon.
  dir.put("B.ICN", "xx");
  dir.put("TOOLONGNAME.ICN", gi::encode_icn(icon_of(20, 10)));
  Outcome r = run_tool({"sheet", dir.path(), dir.path("s.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The row is as high as its tallest cell: the broken icon's 32-pixel box, not the 10 rows of
  // A.ICN. The long name is left out, hence 2 icons.
  EXPECT_EQ(r.out, dir.path("s.png") + ": 2 icons, 640x" +
                       std::to_string(2 * kSheetMargin + 32 + kLabelGap + 2 * kLabelLine) + "\n");
  picture::Rgba rgba;
  picture::TextChunks text;
  std::string error;
  ASSERT_TRUE(picture::read_png(dir.path("s.png"), rgba, text, error)) << error;
  EXPECT_EQ(rgba.width, 640);
  // A directory that cannot be read gives 1 here, while check gives 2 for the same failure.
  EXPECT_EQ(run_tool({"sheet", dir.path("nope"), dir.path("t.png")}).status, 1);
}

TEST(IconTool, CommandLine) {
  EXPECT_EQ(run_tool({"--help"}).status, 0);
  EXPECT_EQ(run_tool({"--help"}).out, kUsage);
  EXPECT_EQ(run_tool({"--version"}).status, 0);
  EXPECT_EQ(run_tool({"--version"}).out, std::string("glyphkpr-icons ") + GLYPHKPR_VERSION + "\n");
  EXPECT_EQ(run_tool({}).status, 2);
  EXPECT_EQ(run_tool({"paint"}).status, 2);
  EXPECT_EQ(run_tool({"check"}).status, 2);
  // One file name short, so this fails on the count before any file is opened.
  EXPECT_EQ(run_tool({"from-png", "a.png"}).status, 2);
  // The installed program is the same entry point.
  EXPECT_EQ(std::system((std::string(ICONTOOL_BIN) + " --help >/dev/null").c_str()), 0);
  // Only a non-zero result is asked for, since system returns a wait status and not the plain exit
  // code.
  EXPECT_NE(std::system((std::string(ICONTOOL_BIN) + " check /nonexistent 2>/dev/null").c_str()),
            0);
}

}  // namespace
}  // namespace icontool
