#include "ripterm/shot_compare.h"

#include <gtest/gtest.h>

#include <vector>

namespace ripterm {
namespace {

// A one-column picture with one grey level per row (0 black, 85 dark grey,
// 170 light grey, 255 white: all EGA colours; anything else is a blend).
picture::Rgba column(const std::vector<uint8_t>& rows, int width = 1) {
  picture::Rgba p;
  p.width = width;
  p.height = static_cast<int>(rows.size());
  for (uint8_t v : rows)
    for (int x = 0; x < width; ++x) p.bytes.insert(p.bytes.end(), {v, v, v, 255});
  return p;
}

std::vector<uint8_t> rows_of(const picture::Rgba& p) {
  std::vector<uint8_t> out;
  out.reserve(p.height);
  for (int y = 0; y < p.height; ++y) out.push_back(p.bytes[static_cast<size_t>(y) * p.width * 4]);
  return out;
}

TEST(ShotCompare, ScalesByNearestRowAndTakesOutTheFrame) {
  const picture::Rgba real = column({0, 85, 170, 255, 0, 85, 170, 255});
  // Row y of 3 takes source row floor((y + 0.5) * 8 / 3): 1, 4, 6.
  EXPECT_EQ(rows_of(scale_nearest(real, 1, 3)), (std::vector<uint8_t>{85, 0, 170}));
  // The screen one row down in the window: rows 2, 5, 7.
  EXPECT_EQ(rows_of(scale_nearest(real, 1, 3, {0, 1})), (std::vector<uint8_t>{170, 85, 255}));
  // Past the screenshot's edge is black.
  EXPECT_EQ(rows_of(scale_nearest(real, 1, 3, {0, 3})), (std::vector<uint8_t>{0, 255, 0}));
  EXPECT_EQ(rows_of(scale_nearest(real, 1, 3, {1, 0})), (std::vector<uint8_t>{0, 0, 0}));
}

TEST(ShotCompare, CountsDifferencesAndSetsBlendsApart) {
  const picture::Rgba real = column({0, 85, 100, 255, 7}, 2);
  const picture::Rgba ours = column({0, 170, 100, 255, 0}, 2);
  const ShotDifference d = compare_shots(real, ours);
  EXPECT_EQ(d.total, 10u);
  EXPECT_EQ(d.differing, 4u);  // 85 against 170, and 7 against 0
  EXPECT_EQ(d.blended, 4u);    // 100 and 7 are no EGA colour
  EXPECT_EQ(d.blended_differing, 2u);
  EXPECT_DOUBLE_EQ(d.percent(), 40.0);
  EXPECT_DOUBLE_EQ(d.percent_unblended(), 100.0 * 2 / 6);
  EXPECT_DOUBLE_EQ(d.percent_blended(), 40.0);
}

}  // namespace
}  // namespace ripterm
