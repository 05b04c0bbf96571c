#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "e2e/literals.h"
#include "icons/icn_format.h"
#include "ripterm/font8x8.h"
#include "ripterm/render.h"
#include "ripterm/ripterm_test_support.h"

namespace ripterm {
namespace {

using ripterm::testing::TempDir;

// Feeds a RIPscrip stream through the real parser, so that the commands'
// field layouts are part of what is tested.
struct Rig {
  explicit Rig(std::string cache = ".", bool outline = false) {
    RenderOptions o;
    o.cache_dir = std::move(cache);
    o.outline_regions = outline;
    r = std::make_unique<Renderer>(o);
    r->on_scene = [this](const Scene& s) { scenes.push_back(s); };
  }
  Rig& play(const std::string& rip) {
    for (const Event& e : parse_all(rip)) r->feed(e);
    return *this;
  }
  uint8_t at(int x, int y) const { return r->screen().at(x, y); }
  std::unique_ptr<Renderer> r;
  std::vector<Scene> scenes;
};

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Render, BarsFillWithTheFillStyleAndNothingOutside) {
  Rig rig;
  rig.play("!|S0104|B0A0A0C0B\n");  // solid red, (10,10)-(12,11)
  for (int y = 9; y <= 12; ++y) {
    for (int x = 9; x <= 13; ++x) {
      const bool inside = x >= 10 && x <= 12 && y >= 10 && y <= 11;
      EXPECT_EQ(rig.at(x, y), inside ? 4 : 0) << x << "," << y;
    }
  }
  // Pattern 2, lines: two rows of colour, two of background.
  rig.play("!|S020E|B00140714\n!|S020E|B00000703\n");
  for (int y = 0; y < 4; ++y) EXPECT_EQ(rig.at(3, y), y < 2 ? 14 : 0) << y;
}

TEST(Render, LinesRectanglesAndLineStyles) {
  Rig rig;
  rig.play("!|c0F|L00000500\n");  // (0,0)-(5,0)
  for (int x = 0; x <= 6; ++x) EXPECT_EQ(rig.at(x, 0), x <= 5 ? 15 : 0) << x;
  rig.play("!|c02|L000A030D\n");  // (0,10)-(3,13), a diagonal
  for (int k = 0; k < 4; ++k) EXPECT_EQ(rig.at(k, 10 + k), 2);
  EXPECT_EQ(rig.at(1, 10), 0);
  rig.play("!|c0E|R0K0K0N0M\n");  // rectangle (20,20)-(23,22)
  EXPECT_EQ(rig.at(20, 20), 14);
  EXPECT_EQ(rig.at(23, 22), 14);
  EXPECT_EQ(rig.at(21, 22), 14);
  EXPECT_EQ(rig.at(21, 21), 0) << "a rectangle is not filled";
  // Dashed (style 3): five on, three off.
  rig.play("!|=03000001|c09|L001E0F1E\n");
  std::string dashes;
  for (int x = 0; x < 16; ++x) dashes += rig.at(x, 50) ? '#' : '.';
  EXPECT_EQ(dashes, "#####...#####...");
  // Thick lines are three pixels across.
  rig.play("!|=00000003|c0C|L0028050028\n");
  for (int y = 39; y <= 41; ++y) EXPECT_EQ(rig.at(2, y), 12) << y;
}

TEST(Render, XorWriteModeTogglesAndTextUsesTheBitmapFont) {
  Rig rig;
  rig.play("!|c0F|L00000300|W01|c05|L00000100\n");
  EXPECT_EQ(rig.at(0, 0), 15 ^ 5);
  EXPECT_EQ(rig.at(2, 0), 15);
  rig.play("!|W00|c0E|@1E1EA\n");  // "A" at (50,50) in yellow
  const uint8_t* g = glyph8x8('A');
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col)
      EXPECT_EQ(rig.at(50 + col, 50 + row), (g[row] & (0x80 >> col)) ? 14 : 0) << col << "," << row;
  // Size 2 doubles every pixel.
  rig.play("!|Y00000200|@3C1EA\n");  // (120,50)
  EXPECT_EQ(rig.at(120 + 2 * 2, 50 + 2 * 0), (g[0] & 0x20) ? 14 : 0);
  EXPECT_EQ(rig.at(120 + 2 * 2 + 1, 50 + 2 * 0 + 1), (g[0] & 0x20) ? 14 : 0);
}

TEST(Render, FontGlyphsAreDistinctAndTheBlankIsEmpty) {
  std::set<std::string> seen;
  for (int c = 32; c < 127; ++c) {
    const uint8_t* g = glyph8x8(static_cast<unsigned char>(c));
    EXPECT_TRUE(seen.insert(std::string(g, g + 8)).second) << "glyph " << char(c) << " repeats";
  }
  for (int row = 0; row < 8; ++row) EXPECT_EQ(glyph8x8(' ')[row], 0);
  EXPECT_EQ(glyph8x8(0x80), glyph8x8('?'));
}

TEST(Render, ButtonsHaveFaceBevelAndCentredLabel) {
  Rig rig;
  // The title scene's Continue button: 175 x 19 at (211,234), bevel 3,
  // face 9, bright 11, dark 1, corners 3, label 15, underline 14.
  rig.play("!|Y00000100|1B4V0J0202YW030F000B010900040E0300004V\n!|1U5V6I00001V00<>Continue<>C\n");
  const int x0 = 211, y0 = 234, x1 = 211 + 174, y1 = 234 + 18;
  EXPECT_EQ(rig.at(x0, y0), 9);
  EXPECT_EQ(rig.at(x1, y1), 9);
  EXPECT_EQ(rig.at(x0 - 1, y0 + 5), 11);  // left bevel
  EXPECT_EQ(rig.at(x0 + 5, y0 - 3), 11);  // top bevel, outermost row
  EXPECT_EQ(rig.at(x0 + 5, y1 + 2), 1);   // bottom bevel
  EXPECT_EQ(rig.at(x1 + 3, y0 + 5), 1);   // right bevel
  // Every corner of the bevel is cut by a diagonal in the corner colour.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(rig.at(x0 - i, y0 - i), 3) << i;
    EXPECT_EQ(rig.at(x1 + i, y0 - i), 3) << i;
    EXPECT_EQ(rig.at(x0 - i, y1 + i), 3) << i;
    EXPECT_EQ(rig.at(x1 + i, y1 + i), 3) << i;
  }
  EXPECT_EQ(rig.at(x0 - 2, y0 - 1), 11) << "beside the diagonal, the bevel";
  EXPECT_EQ(rig.at(x0 - 4, y0), 0) << "nothing past the bevel";
  // A 19-pixel face has its groove 3 pixels in from the sides, 2 from the
  // top and bottom.
  EXPECT_EQ(rig.at(x0 + 3, y0 + 8), 1);
  EXPECT_EQ(rig.at(x0 + 4, y0 + 8), 11);
  EXPECT_EQ(rig.at(x0 + 20, y0 + 2), 1);
  EXPECT_EQ(rig.at(x0 + 20, y0 + 3), 11);
  EXPECT_EQ(rig.at(x0 + 20, y1 - 3), 1);
  EXPECT_EQ(rig.at(x0 + 20, y1 - 2), 11);
  // The label: 64 pixels of 8x8 text centred on the face, the odd pixel
  // going down.
  const int lx = (x0 + x1 + 1 - 64) / 2, ly = (y0 + y1 + 2 - 8) / 2;
  EXPECT_EQ(ly, 240);
  const uint8_t* c = glyph8x8('C');
  int label = 0;
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col)
      if (c[row] & (0x80 >> col)) label += rig.at(lx + col, ly + row) == 15;
  EXPECT_GT(label, 10);
  // The hot key C underlined, one pixel under the text.
  EXPECT_EQ(rig.at(lx + 3, ly + 9), 14);
  EXPECT_NE(rig.at(lx + 8 + 3, ly + 9), 14) << "only the hot key is underlined";
}

TEST(Render, IconsLoadFromTheCacheAtTheirCoordinates) {
  TempDir cache;
  glyph::icons::Icon icon;
  icon.width = 3;
  icon.height = 2;
  icon.pixels = {1, 2, 3, 4, 5, 6};
  cache.put("tiny.icn", glyph::icons::encode_icn(icon));
  Rig rig(cache.path());
  rig.play("!|1I050600000TINY\n");  // (5,6), copy; ".ICN" added, any case
  EXPECT_EQ(rig.at(5, 6), 1);
  EXPECT_EQ(rig.at(7, 6), 3);
  EXPECT_EQ(rig.at(7, 7), 6);
  EXPECT_EQ(rig.at(8, 7), 0);
  // One that would cross the screen's edge is left out.
  rig.play("!|1IHT0000000TINY.ICN\n");  // x 641
  // A missing icon leaves a dashed light-red box in its place.
  rig.play("!|1I1E1E00000NOSUCH\n");  // (50,50)
  EXPECT_EQ(rig.at(50, 50), 12);
  EXPECT_EQ(rig.at(50, 50 + 37), 12);
  EXPECT_EQ(rig.at(50 + 5, 50), 0) << "dashed";
}

TEST(Render, AScenesEndsAtNoMoreOrResetAndIsNamedByItsHeadline) {
  Rig rig;
  rig.play("!|*|c0F|L00000500|Y04000400|@0A0AHello There|Y00000100|@1010small|#|#|#\n");
  ASSERT_EQ(rig.scenes.size(), 1u) << "three RIP_NO_MOREs end one scene";
  EXPECT_EQ(rig.scenes[0].number, 1);
  EXPECT_EQ(rig.scenes[0].name, "hello-there");
  EXPECT_EQ(rig.scenes[0].picture.at(5, 0), 15);
  rig.play("!|*|1K|*\n");  // nothing drawn: no picture
  EXPECT_EQ(rig.scenes.size(), 1u);
  rig.play("\f\x1b[0;1;33mTesting\r\n!|*\n");  // ANSI text is drawn, in its colour
  ASSERT_EQ(rig.scenes.size(), 2u);
  EXPECT_EQ(rig.scenes[1].name, "testing");
  const uint8_t* t = glyph8x8('T');
  EXPECT_EQ(rig.scenes[1].picture.at(1, 3), (t[0] & 0x40) ? 14 : 0);
  EXPECT_EQ(rig.at(1, 3), 0) << "the reset cleared the screen";
  rig.play("!|c01|L00000100\n");
  rig.r->finish();
  EXPECT_EQ(rig.scenes.size(), 3u) << "the end of the stream ends the last scene";
  EXPECT_EQ(slug("  (R)eturn To BBS!  "), "r-eturn-to-bbs");
  EXPECT_EQ(slug("***"), "scene");
}

// A text window set to all zeros hides plain text and the cursor: the
// survey's echoed answers never reach its screen. In a shown window the
// cursor is an underline at the foot of its cell, and a CAN among the text
// is the code page's up arrow.
TEST(Render, AHiddenTextWindowShowsNoTextAndNoCursor) {
  auto ink = [](const Picture& p, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) n += p.at(x, y) != 0;
    return n;
  };
  Rig hidden;
  hidden.play("!|*|w0000000000|c0F|L0A2S102S\r\n1.262\n\r\f0\n\r!|#\n");
  ASSERT_EQ(hidden.scenes.size(), 1u);
  EXPECT_EQ(ink(hidden.scenes[0].picture, 0, 0, 79, 13), 0);
  Rig shown;
  shown.play(
      "!|*|w0000270N12|c0F|L0A280A28\r\n**\x18"
      "B0\n\r!|#\n");
  ASSERT_EQ(shown.scenes.size(), 1u);
  const Picture& p = shown.scenes[0].picture;
  // The text on the second row (the line feed after the command is text),
  // the cursor under the first cell of the third.
  EXPECT_EQ(ink(p, 0, 28 + 12, 7, 28 + 13), 16);
  const uint8_t* arrow = glyph8x8(0x18);
  EXPECT_NE(arrow, glyph8x8('?'));
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col)
      EXPECT_EQ(p.at(16 + col, 14 + 3 + row) != 0, (arrow[row] & (0x80 >> col)) != 0) << row << col;
}

// Numbers past any screen's need are held at the largest taken, never
// overflowed: 4294967327 taken modulo 2^32 would be 31, red.
TEST(Render, AnsiNumbersTooLargeForAnyScreenChangeNothing) {
  for (const char* huge : {"4294967327", "4000000000", "99999999999999999999"}) {
    Rig rig;
    rig.play(std::string("\f\x1b[") + huge + "mT\x1b[" + huge + ";" + huge + "HX\r\n!|*\n");
    ASSERT_EQ(rig.scenes.size(), 1u) << huge;
    const uint8_t* t = glyph8x8('T');
    EXPECT_EQ(rig.scenes[0].picture.at(1, 3), (t[0] & 0x40) ? 7 : 0) << huge << ": still grey";
  }
}

TEST(Render, FarewellSceneShowsTheEarthBallInItsMouseRegion) {
  TempDir cache;
  const std::string earth = read(EARTH_ICON);
  cache.put("DCEARTH.ICN", earth);
  const glyph::icons::Decoded d = glyph::icons::decode_icn(earth);
  ASSERT_TRUE(d.icon);
  RenderOptions o;
  o.cache_dir = cache.path();
  o.outline_regions = true;
  Renderer r(o);
  std::vector<Scene> scenes;
  r.on_scene = [&](const Scene& s) { scenes.push_back(s); };
  for (const Event& e : parse_all(e2e::kFarewellScene)) r.feed(e);
  ASSERT_EQ(scenes.size(), 1u);
  const Picture& p = scenes[0].picture;
  // Every pixel of the icon at (152,22), but where the region's outline
  // runs over it.
  int differ = 0;
  for (int y = 0; y < d.icon->height; ++y)
    for (int x = 0; x < d.icon->width; ++x)
      differ += p.at(152 + x, 22 + y) != d.icon->pixels[static_cast<size_t>(y) * 280 + x];
  EXPECT_LT(differ, 2 * (277 + 131));
  EXPECT_EQ(r.screen().at(152 + 140, 22 + 40), d.icon->pixels[40 * 280 + 140]);
  // The ball and its orbit (everything not black up there) stay in the
  // icon's box, and all but a sliver at its edges is in the click region.
  int ball = 0, in_box = 0, in_region = 0;
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 470; ++x) {
      if (r.screen().at(x, y) == 0) continue;
      ++ball;
      in_box += x >= 152 && x < 152 + 280 && y >= 22 && y < 22 + 132;
      in_region += x >= 156 && x <= 432 && y >= 24 && y <= 154;
    }
  }
  EXPECT_GT(ball, 10000);
  EXPECT_EQ(in_box, ball);
  EXPECT_GT(in_region, ball * 99 / 100);
  // The debug outline marks the region's corners.
  EXPECT_EQ(p.at(156, 24), 13);
  EXPECT_EQ(p.at(432, 154), 13);
  EXPECT_NE(r.screen().at(156, 24), 13) << "outlines go on the picture only";
  // "(R)eturn To BBS" in yellow right of the ball, "R" over it in white.
  int yellow = 0, white = 0;
  for (int y = 45; y < 58; ++y)
    for (int x = 479; x < 600; ++x) yellow += p.at(x, y) == 14, white += p.at(x, y) == 15;
  EXPECT_GT(yellow, 50);
  EXPECT_GT(white, 5);
}

TEST(Render, DoorScenesDrawTheirFramesAndGothicTitle) {
  Rig rig(".", true);
  rig.play(e2e::kTitleScene);
  ASSERT_EQ(rig.scenes.size(), 1u);
  const Picture& title = rig.scenes[0].picture;
  EXPECT_EQ(rig.scenes[0].name, "glyph-keeper");
  EXPECT_EQ(title.at(100, 150), 9) << "the frame's face";
  // The frame's face runs from (37,25) to one pixel short of (578,215). Its
  // bevel is lit from the top left like any other; being sunken, the face's
  // own edge is dark at the top left and light at the bottom right.
  EXPECT_EQ(title.at(37 - 3, 120), 11) << "the bevel's light left side";
  EXPECT_EQ(title.at(37, 120), 1) << "sunken: the face's dark left edge";
  EXPECT_EQ(title.at(300, 25), 1) << "sunken: the face's dark top edge";
  EXPECT_EQ(title.at(577, 120), 11) << "sunken: the face's light right edge";
  EXPECT_EQ(title.at(300, 214), 11) << "sunken: the face's light bottom edge";
  EXPECT_EQ(title.at(578, 120), 1) << "the bevel's dark right side";
  EXPECT_EQ(title.at(300, 219), 1) << "the bevel's dark foot";
  EXPECT_EQ(title.at(300, 220), 0);
  EXPECT_EQ(title.at(33, 21), 0) << "the corner diagonal, black";
  // A 190-pixel face has its groove 8 pixels in from the sides, 6 from the
  // top and bottom.
  EXPECT_EQ(title.at(37 + 8, 120), 1);
  EXPECT_EQ(title.at(37 + 9, 120), 11);
  EXPECT_EQ(title.at(300, 25 + 6), 1);
  EXPECT_EQ(title.at(300, 25 + 7), 11);
  // The text cursor under the first cell of the text window.
  EXPECT_EQ(title.at(3, 12), 7);
  EXPECT_EQ(title.at(3, 13), 7);
  EXPECT_EQ(rig.at(3, 12), 0) << "the cursor goes on the picture only";
  // The title in white, with its black copy two pixels up and left.
  int white = 0;
  for (int y = 68; y < 120; ++y)
    for (int x = 122; x < 520; ++x) white += title.at(x, y) == 15;
  EXPECT_GT(white, 300);

  rig.play(e2e::kTransferMenuScene);
  ASSERT_EQ(rig.scenes.size(), 2u);
  const Picture& menu = rig.scenes[1].picture;
  EXPECT_EQ(menu.at(365, 172), 7) << "the Send button's face";
  EXPECT_EQ(menu.at(349, 170), 15) << "its bright bevel";
  int label = 0;  // "Send Updated ICONS" left of the button, in yellow
  for (int y = 160; y < 185; ++y)
    for (int x = 150; x < 345; ++x) label += menu.at(x, y) == 14;
  EXPECT_GT(label, 50);
  // Both buttons send a letter, so the debug outline marks them; the frame
  // sends nothing.
  EXPECT_EQ(menu.at(350, 160), 13);
  EXPECT_EQ(menu.at(380, 224), 13);
  EXPECT_NE(menu.at(60, 24), 13);
}

TEST(Hershey, ReadsTheInstalledGothicAndRefusesBrokenText) {
  const std::string text = read(hershey_dir() + "/gothgbt.jhf");
  ASSERT_FALSE(text.empty()) << "hershey-fonts-data is not installed";
  const auto font = parse_jhf(text);
  ASSERT_TRUE(font);
  EXPECT_EQ(font->glyphs.size(), 95u);
  EXPECT_LT(font->top, font->baseline);
  EXPECT_FALSE(font->glyph('G')->strokes.empty());
  EXPECT_TRUE(font->glyph(' ')->strokes.empty());
  // A glyph may go on over the next line.
  const auto wrapped = parse_jhf(text.substr(0, 8) + "\n" + text.substr(8));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->glyphs[0].right, font->glyphs[0].right);
  EXPECT_FALSE(parse_jhf(text.substr(0, text.size() / 2)));
  EXPECT_FALSE(parse_jhf("12345xyzRR"));
}

}  // namespace
}  // namespace ripterm
