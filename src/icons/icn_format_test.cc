#include "icons/icn_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "support/temp_dir.h"

namespace glyph::icons {
namespace {

// Takes ints so that values above 127 can be listed as plain hex; the cast keeps the low eight
// bits whether char is signed or not.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Pixel i gets colour i * 7 % 16. As 7 and 16 share no factor, 16 pixels in a row hold 16
// different colours, so each bit plane gets both set and clear bits. A zero side gives an empty
// pixel vector, which the encoder's refusal test uses.
Icon pattern_icon(int w, int h) {
  Icon icon;
  icon.width = w;
  icon.height = h;
  icon.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (size_t i = 0; i < icon.pixels.size(); ++i) icon.pixels[i] = static_cast<uint8_t>(i * 7 % 16);
  return icon;
}

TEST(IcnFormat, EncodesTheWorkedExampleAndReadsItBack) {
  Icon icon;
  icon.width = 4;
  icon.height = 2;
  icon.pixels = {15, 1, 4, 8, 0, 2, 12, 7};
  // The header holds 4 - 1 and 2 - 1, low byte first. Each row then has four plane bytes, highest
  // colour bit first, leftmost pixel in the top bit. Row one is 15, 1, 4, 8: bit 3 is set in 15
  // and 8, giving 1001 or 0x90; bit 2 in 15 and 4, 0xA0; bit 1 in 15 alone, 0x80; bit 0 in 15 and
  // 1, 0xC0. Two slack bytes end the file.
  const std::string file =
      bytes({0x03, 0x00, 0x01, 0x00, 0x90, 0xA0, 0x80, 0xC0, 0x20, 0x30, 0x50, 0x10, 0x00, 0x00});
  EXPECT_EQ(encode_icn(icon), file);
  const Decoded d = decode_icn(file);
  ASSERT_TRUE(d.icon) << d.error;
  EXPECT_EQ(d.icon->width, 4);
  EXPECT_EQ(d.icon->height, 2);
  EXPECT_EQ(d.icon->pixels, icon.pixels);
  EXPECT_EQ(d.icon->tail, std::string(2, '\0'));
  // Four pixels leave the low four bits of each plane byte unused, and they are clear here.
  EXPECT_TRUE(d.icon->padding.empty());
}

TEST(IcnFormat, AnyReadableFileWritesBackByteForByte) {
  // Widths around byte edges, odd tails (none, one byte as some terminals
  // write, garbage) and stray padding bits all survive decode + encode.
  for (int w : {1, 7, 8, 9, 17, 300}) {
    std::string file = encode_icn(pattern_icon(w, 3));
    EXPECT_EQ(file.size(), icn_file_size(w, 3));
    for (const std::string& tail : {std::string(), std::string("F"), bytes({0xDE, 0xAD, 0x01})}) {
      // The encoder's two slack bytes go first, so the tail under test starts right after the last
      // row.
      std::string odd = file.substr(0, file.size() - 2) + tail;
      // Width 9 takes 2 bytes per plane row, so the index is 4 + 2 - 1 = 5, where the low seven
      // bits are unused. Width 8 is left out because its lowest bit is a real pixel.
      if (w % 8 != 0) odd[4 + (w + 7) / 8 - 1] |= 0x01;  // a padding bit of the first plane row
      const Decoded d = decode_icn(odd);
      ASSERT_TRUE(d.icon) << d.error;
      EXPECT_EQ(d.icon->pixels, pattern_icon(w, 3).pixels) << w;
      EXPECT_EQ(encode_icn(*d.icon), odd) << "width " << w << ", tail " << tail.size();
    }
  }
}

TEST(IcnFormat, BuiltEarthIconRoundTrips) {
  std::ifstream in(EARTH_ICON, std::ios::binary);
  ASSERT_TRUE(in) << EARTH_ICON;
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Decoded d = decode_icn(file);
  ASSERT_TRUE(d.icon) << d.error;
  // 280 pixels fill exactly 35 bytes per plane row, so this picture has no padding bits to keep.
  EXPECT_EQ(d.icon->width, 280);
  EXPECT_EQ(d.icon->height, 132);
  EXPECT_EQ(encode_icn(*d.icon), file);
}

TEST(IcnFormat, DecodeRefusesFilesShorterThanTheirHeader) {
  const std::string good = encode_icn(pattern_icon(16, 16));
  EXPECT_EQ(decode_icn("").error, "empty file");
  EXPECT_FALSE(decode_icn(good.substr(0, 3)).icon);
  // 40 bytes hold the header and four and a half rows of 8 bytes; the complete rows must not come
  // back as a picture.
  const Decoded cut = decode_icn(good.substr(0, 40));
  EXPECT_FALSE(cut.icon);
  // The 134 is 4 + 16 * 4 * 2 + 2. It counts the slack, although 132 bytes are enough to decode.
  EXPECT_EQ(cut.error, "header says 16x16, which needs 134 bytes, but the file holds 40");
  // The rows alone, without the slack bytes, are a whole picture.
  EXPECT_TRUE(decode_icn(good.substr(0, good.size() - 2)).icon);
}

TEST(IcnFormat, EncodeRefusesWhatNoTerminalCouldLoad) {
  Icon too_big = pattern_icon(640, 205);  // 6 + 205*4*80 > 65535
  EXPECT_THROW(encode_icn(too_big), std::invalid_argument);
  // One row fewer takes 6 + 204 * 320 = 65286 bytes, which fits.
  EXPECT_NO_THROW(encode_icn(pattern_icon(640, 204)));
  Icon bad_index = pattern_icon(4, 2);
  // 16 needs a fifth bit, and there are only four planes.
  bad_index.pixels[3] = 16;
  EXPECT_THROW(encode_icn(bad_index), std::invalid_argument);
  Icon short_pixels = pattern_icon(4, 2);
  short_pixels.pixels.pop_back();
  EXPECT_THROW(encode_icn(short_pixels), std::invalid_argument);
  EXPECT_THROW(encode_icn(pattern_icon(0, 2)), std::invalid_argument);
}

// Keeps just the four header bytes as head while size counts the whole content. Callers may
// overwrite size afterwards to describe a file far larger than what they pass.
IconEntry entry(std::string name, const std::string& content) {
  IconEntry e;
  e.name = std::move(name);
  e.size = content.size();
  e.head = content.substr(0, 4);
  return e;
}

TEST(IconCheck, FindsEachKindOfProblem) {
  const std::string good = encode_icn(pattern_icon(16, 16));  // 134 bytes
  IconEntry dir_entry = entry("FOLDER.ICN", "");
  dir_entry.regular = false;
  IconEntry locked = entry("LOCKED.ICN", "");
  locked.readable = false;
  locked.read_error = "Permission denied";
  IconEntry hard = entry("HARD.ICN", "");
  hard.hard_link_outside = true;
  hard.names = 3;
  hard.names_inside = 1;
  IconEntry huge = entry("HUGE.ICN", bytes({0x7F, 0x02, 0xCC, 0x00}));  // 640x205
  huge.size = icn_file_size(640, 205);
  IconEntry outside = entry("OUT.ICN", "");
  outside.link_outside = true;
  outside.link_target = "/etc/passwd";
  IconEntry giant = entry("GIANT.ICN", bytes({0x7F, 0x02, 0x5D, 0x01}));  // says 640x350
  giant.size = uint64_t{2} << 30;
  // Each as large as its header promises, under the byte limit: only the
  // screen stops them.
  auto sized = [](std::string name, int w, int h) {
    IconEntry e =
        entry(std::move(name), bytes({(w - 1) & 0xFF, (w - 1) >> 8, (h - 1) & 0xFF, (h - 1) >> 8}));
    e.size = icn_file_size(w, h);
    return e;
  };
  struct Case {
    IconEntry e;
    std::optional<Problem> problem;
    bool breaks;
    std::string message;
  } cases[] = {
      {entry("GOOD.ICN", good), std::nullopt, false, ""},
      {entry("LOWER.icn", good), std::nullopt, false, ""},
      {entry("README.TXT", ""), std::nullopt, false, ""},  // not named like an icon
      {entry("TOOLONGNAME.ICN", good), Problem::kSkippedName, false,
       "TOOLONGNAME.ICN: skipped, not offered: name longer than 8 characters before .ICN"},
      {entry("MY PIC.ICN", good), Problem::kSkippedName, false,
       "MY PIC.ICN: skipped, not offered: characters a DOS name cannot hold (blank)"},
      {entry("A|B.ICN", good), Problem::kSkippedName, false,
       "A|B.ICN: skipped, not offered: characters a DOS name cannot hold (\"|\")"},
      {entry(".ICN", good), Problem::kSkippedName, false,
       ".ICN: skipped, not offered: no name before .ICN"},
      {dir_entry, Problem::kNotRegular, false,
       "FOLDER.ICN: skipped, not offered: not a regular file"},
      {locked, Problem::kUnreadable, false,
       "LOCKED.ICN: skipped, not offered: cannot be read (Permission denied)"},
      {hard, Problem::kHardLinkOutside, false,
       "HARD.ICN: skipped, not offered: a file with 3 names (hard links), 2 of them outside the "
       "icon directory; to offer it, give the icon directory a copy of its own (a file is "
       "offered only when all its names are in the directory)"},
      {entry("EMPTY.ICN", ""), Problem::kEmpty, true, "EMPTY.ICN: empty file"},
      {entry("TINY.ICN", "ab"), Problem::kNoHeader, true,
       "TINY.ICN: 2 bytes, shorter than the 4-byte header"},
      {entry("CUT.ICN", good.substr(0, 40)), Problem::kShort, true,
       "CUT.ICN: header says 16x16, which needs 134 bytes, but the file holds 40"},
      {huge, Problem::kOversize, true,
       "HUGE.ICN: 65606 bytes, over the 65535 bytes a terminal's image buffer holds: it is sent, "
       "but a terminal may refuse to load it and callers would not see it; keep icons within "
       "65535 bytes (at 640 wide, 204 rows at most)"},
      {outside, Problem::kLinkOutside, false,
       "OUT.ICN: skipped, not offered: a symbolic link to /etc/passwd, outside the icon "
       "directory; to offer an icon kept elsewhere, copy it into the icon directory (a link is "
       "followed only to a file in the directory itself)"},
      {giant, Problem::kOversize, false,
       "GIANT.ICN: skipped, not offered: 2147483648 bytes, over the 112006 bytes of the largest "
       "icon there can be (the whole 640x350 screen in 16 colours)"},
      {sized("SCREEN.ICN", 640, 1), std::nullopt, false, ""},
      {sized("TALL.ICN", 16, 350), std::nullopt, false, ""},
      {sized("WIDE.ICN", 641, 1), Problem::kOffScreen, true,
       "WIDE.ICN: header says 641x1, larger than the 640x350 screen: callers cannot show it "
       "whole; scale it down and convert it again"},
      {sized("HIGH.ICN", 8, 351), Problem::kOffScreen, true,
       "HIGH.ICN: header says 8x351, larger than the 640x350 screen: callers cannot show it "
       "whole; scale it down and convert it again"},
      {sized("BANNER.ICN", 5000, 2), Problem::kOffScreen, true,
       "BANNER.ICN: header says 5000x2, larger than the 640x350 screen: callers cannot show it "
       "whole; scale it down and convert it again"},
      {entry("LONG.ICN", good + "xyz"), Problem::kExtraBytes, false,
       "LONG.ICN: 3 bytes more than a 16x16 icon takes (134); terminals ignore them"},
  };
  for (const Case& c : cases) {
    const std::vector<Finding> f = check_icons({c.e});
    if (!c.problem) {
      EXPECT_TRUE(f.empty()) << c.e.name << ": " << (f.empty() ? "" : f[0].message);
      continue;
    }
    ASSERT_EQ(f.size(), 1u) << c.e.name;
    EXPECT_EQ(f[0].problem, *c.problem) << c.e.name;
    EXPECT_EQ(f[0].breaks, c.breaks) << c.e.name;
    EXPECT_EQ(f[0].file, c.e.name);
    EXPECT_EQ(f[0].message, c.message);
    // Only these never leave the directory at all; a file over the 65535
    // bytes' limit but no bigger than the screen is still offered.
    const std::set<std::string> refused = {"OUT.ICN", "GIANT.ICN", "LOCKED.ICN", "HARD.ICN"};
    EXPECT_EQ(f[0].refused, refused.count(c.e.name) == 1) << c.e.name;
  }
}

TEST(IconCheck, NamesThatClashByCaseAreFlaggedOnEachSide) {
  const std::string good = encode_icn(pattern_icon(8, 8));
  const std::vector<Finding> f =
      check_icons({entry("MOON.ICN", good), entry("Moon.icn", good), entry("SUN.ICN", good)});
  // One finding for each of the two clashing names, in entry order, and none for SUN.ICN.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].problem, Problem::kCaseClash);
  EXPECT_TRUE(f[0].breaks);
  EXPECT_EQ(f[0].message,
            "MOON.ICN: clashes by case with Moon.icn: a terminal keeps one of them under either "
            "name");
  EXPECT_EQ(f[1].file, "Moon.icn");
  // A skipped spelling is no clash: the door never offers it.
  EXPECT_EQ(check_icons({entry("SUN.ICN", good), entry("sun.icn.ICN", good)}).size(), 1u);
}

TEST(IconCheck, ReadsADirectoryAsTheDoorSeesIt) {
  testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  tmp.put("B.ICN", encode_icn(pattern_icon(8, 8)));
  tmp.put("A.ICN", "xy");
  ASSERT_EQ(mkdir((dir + "/C.ICN").c_str(), 0755), 0);
  const util::Result<std::vector<IconEntry>> read = read_icon_dir(dir);
  EXPECT_TRUE(read.reason().empty());
  const std::vector<IconEntry> entries = read.value_or({});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "A.ICN");
  EXPECT_EQ(entries[0].head, "xy");
  EXPECT_EQ(entries[1].size, icn_file_size(8, 8));
  EXPECT_FALSE(entries[2].regular);
  const std::vector<Finding> f = check_icons(entries);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].problem, Problem::kNoHeader);
  EXPECT_EQ(f[1].problem, Problem::kNotRegular);
  EXPECT_EQ(check_icon_dir(dir).value_or({}).size(), 2u);

  const util::Result<std::vector<IconEntry>> missing = read_icon_dir(dir + "/missing");
  EXPECT_TRUE(missing.value_or({}).empty());
  EXPECT_NE(missing.reason().find("missing"), std::string::npos);
}

TEST(IconCheck, ALinkOutOfTheDirectoryIsToldNotRead) {
  testsupport::TempDir tmp;
  ASSERT_EQ(mkdir(tmp.path("icons").c_str(), 0755), 0);
  tmp.put("icons/MOON.ICN", encode_icn(pattern_icon(8, 8)));
  tmp.put("secret", "top secret");
  ASSERT_EQ(symlink("MOON.ICN", tmp.path("icons/ALIAS.ICN").c_str()), 0);
  ASSERT_EQ(symlink(tmp.path("secret").c_str(), tmp.path("icons/OUT.ICN").c_str()), 0);
  const std::vector<IconEntry> entries = read_icon_dir(tmp.path("icons")).value_or({});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].regular);  // ALIAS.ICN, beside its file
  EXPECT_EQ(entries[0].size, icn_file_size(8, 8));
  EXPECT_FALSE(entries[2].regular);  // OUT.ICN
  EXPECT_TRUE(entries[2].link_outside);
  EXPECT_EQ(entries[2].head, "");  // nothing of the secret was read
  const std::vector<Finding> f = check_icons(entries);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].problem, Problem::kLinkOutside);
  EXPECT_TRUE(f[0].refused);
  EXPECT_FALSE(f[0].breaks);
}

}  // namespace
}  // namespace glyph::icons
