#include "icongen/icn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "icongen/earth.h"

namespace {

// A reader written from the file layout alone, independent of the encoder.
struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> pixels;
};

// Reading through at() makes a truncated file throw rather than run past its end. The two trailing
// bytes are not looked at.
Decoded decode(const std::string& f) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(f.at(i)); };
  Decoded d;
  // Dimensions are stored less one, low byte first: 0x03 0x00 means 4 columns.
  d.w = (byte(0) | byte(1) << 8) + 1;
  d.h = (byte(2) | byte(3) << 8) + 1;
  const size_t row = (static_cast<size_t>(d.w) + 7) / 8;
  d.pixels.assign(static_cast<size_t>(d.w) * static_cast<size_t>(d.h), 0);
  const int weight[4] = {8, 4, 2, 1};
  for (int y = 0; y < d.h; ++y) {
    for (int p = 0; p < 4; ++p) {
      // Each picture row is four plane rows, weight 8 first. At width 9 a plane row takes 2 bytes,
      // so y = 1, p = 2 starts at 4 + (1*4 + 2)*2 = 16.
      const size_t base = 4 + (static_cast<size_t>(y) * 4 + static_cast<size_t>(p)) * row;
      for (int x = 0; x < d.w; ++x) {
        if (byte(base + static_cast<size_t>(x) / 8) & (0x80 >> (x % 8))) {
          d.pixels[static_cast<size_t>(y) * static_cast<size_t>(d.w) + static_cast<size_t>(x)] +=
              static_cast<uint8_t>(weight[p]);
        }
      }
    }
  }
  return d;
}

// Appending one byte at a time keeps embedded zeros, which would cut short a string built from a C
// literal.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(EncodeIcn, MatchesWorkedExampleByteForByte) {
  // In the top row only 15 and 8 contain weight 8, giving bits 1001, padded to 0x90; weight 4 is
  // in 15 and 4, giving 0xA0.
  const std::vector<uint8_t> px = {15, 1, 4, 8, 0, 2, 12, 7};
  EXPECT_EQ(icn::encode_icn(4, 2, px), bytes({0x03, 0x00, 0x01, 0x00, 0x90, 0xA0, 0x80, 0xC0, 0x20,
                                              0x30, 0x50, 0x10, 0x00, 0x00}));
}

TEST(EncodeIcn, WidthsAcrossByteBoundariesRoundTripWithZeroPadding) {
  // 1, 7, 8, 9 and 17 columns: the padding and the carry into the next byte
  // are where a plane writer goes wrong.
  for (int w : {1, 7, 8, 9, 17, 300}) {
    const int h = 3;
    std::vector<uint8_t> px(static_cast<size_t>(w * h));
    // 7 and 16 share no factor, so sixteen pixels in a row cover all sixteen indexes.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7 + 3) % 16);
    const std::string f = icn::encode_icn(w, h, px);
    ASSERT_EQ(f.size(), icn::icn_file_size(w, h)) << w;
    const Decoded d = decode(f);
    EXPECT_EQ(d.w, w);
    EXPECT_EQ(d.h, h);
    EXPECT_EQ(d.pixels, px) << w;
    const size_t row = (static_cast<size_t>(w) + 7) / 8;
    const int pad_bits = static_cast<int>(row * 8) - w;
    for (size_t r = 0; r < static_cast<size_t>(h) * 4; ++r) {
      // Width 9 leaves 7 pad bits, mask 0x7F; at width 8 the mask is 0 and the check passes
      // trivially.
      const auto last = static_cast<uint8_t>(f[4 + r * row + row - 1]);
      EXPECT_EQ(last & ((1 << pad_bits) - 1), 0) << "padding set, width " << w;
    }
    EXPECT_EQ(f.substr(f.size() - 2), std::string(2, '\0'));
  }
}

TEST(EncodeIcn, WideDimensionsGoLittleEndian) {
  const std::string f = icn::encode_icn(300, 2, std::vector<uint8_t>(600, 0));
  // 299 is 0x012B, so 0x2B comes before 0x01.
  EXPECT_EQ(static_cast<uint8_t>(f[0]), 299 & 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(f[1]), 299 >> 8);
}

TEST(EncodeIcn, RejectsWhatNoTerminalCouldLoad) {
  struct Case {
    const char* what;
    int w, h;
    size_t count;
    uint8_t value;
  };
  // 6 + h*4*ceil(w/8) must stay within 65535: 640x204 fits, 640x205 does not.
  const Case cases[] = {
      {"zero width", 0, 1, 0, 0},
      {"zero height", 1, 0, 0, 0},
      {"negative width", -4, 1, 4, 0},
      {"short pixel vector", 4, 2, 7, 0},
      {"long pixel vector", 4, 2, 9, 0},
      {"index 16", 4, 2, 8, 16},
      {"over 64 KB", 640, 205, size_t{640} * 205, 0},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(icn::encode_icn(c.w, c.h, std::vector<uint8_t>(c.count, c.value)),
                 std::invalid_argument)
        << c.what;
  }
  EXPECT_NO_THROW(icn::encode_icn(640, 204, std::vector<uint8_t>(size_t{640} * 204, 15)));
}

TEST(EarthIcon, BuiltFileIsTheEncodedPicture) {
  std::ifstream in(EARTH_ICON, std::ios::binary);
  ASSERT_TRUE(in) << EARTH_ICON;
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // Equality is exact, so changing the drawing or encoder means rebuilding the icon file.
  const icn::IndexedImage img = icn::draw_earth();
  EXPECT_EQ(file, icn::encode_icn(img.w, img.h, img.pixels));

  const Decoded d = decode(file);
  // Fills the farewell scene's click region (277 x 131) from (152, 22).
  EXPECT_EQ(d.w, 280);
  EXPECT_EQ(d.h, 132);
  EXPECT_EQ(file.size(), 4u + 132u * 4u * 35u + 2u);
  EXPECT_LT(file.size(), icn::kMaxIconBytes);
  EXPECT_EQ(d.pixels, img.pixels);
}

TEST(EarthIcon, LooksLikeAShadedGlobe) {
  const icn::IndexedImage img = icn::draw_earth();
  ASSERT_EQ(img.pixels.size(), 280u * 132u);
  const std::set<uint8_t> used(img.pixels.begin(), img.pixels.end());
  EXPECT_GE(used.size(), 8u);
  // Oceans and land in both a dark and a light shade.
  for (uint8_t c : {1, 9, 2, 10}) EXPECT_TRUE(used.count(c)) << int(c);

  auto at = [&](int x, int y) { return img.pixels[static_cast<size_t>(y) * 280 + x]; };
  // Space in the corners, planet in the middle.
  EXPECT_EQ(at(0, 0), 0);
  EXPECT_EQ(at(279, 131), 0);
  EXPECT_NE(at(140, 40), 0);
  EXPECT_TRUE(img.pixels == icn::draw_earth().pixels) << "picture must be reproducible";
}

}  // namespace
