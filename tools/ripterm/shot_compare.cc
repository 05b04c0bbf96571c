#include "ripterm/shot_compare.h"

#include <array>
#include <cstdint>

namespace ripterm {

namespace {

// Four bytes a pixel, rows packed without padding. Nothing is checked here, so callers keep x and
// y inside the picture.
const uint8_t* rgb(const picture::Rgba& p, int x, int y) {
  return &p.bytes[(static_cast<size_t>(y) * p.width + x) * 4];
}

bool same(const uint8_t* a, const uint8_t* b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}
bool ink(const uint8_t* a) { return a[0] != 0 || a[1] != 0 || a[2] != 0; }
bool ega(const uint8_t* a) {
  for (const picture::Rgb& c : picture::ega_palette()) {
    if (a[0] == c.r && a[1] == c.g && a[2] == c.b) return true;
  }
  return false;
}

}  // namespace

picture::Rgba scale_nearest(const picture::Rgba& real, int width, int height, ShotFrame frame) {
  picture::Rgba out;
  out.width = width;
  out.height = height;
  out.bytes.assign(static_cast<size_t>(width) * height * 4, 0);
  for (int y = 0; y < height; ++y) {
    const int sy =
        static_cast<int>((2 * y + 1) * static_cast<int64_t>(real.height) / (int64_t{2} * height)) +
        frame.dy;
    for (int x = 0; x < width; ++x) {
      const int sx =
          static_cast<int>((2 * x + 1) * static_cast<int64_t>(real.width) / (int64_t{2} * width)) +
          frame.dx;
      uint8_t* d = &out.bytes[(static_cast<size_t>(y) * width + x) * 4];
      d[3] = 255;
      if (sx < 0 || sy < 0 || sx >= real.width || sy >= real.height) continue;
      const uint8_t* s = rgb(real, sx, sy);
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
    }
  }
  return out;
}

ShotDifference compare_shots(const picture::Rgba& a, const picture::Rgba& b) {
  ShotDifference d;
  for (int y = 0; y < a.height && y < b.height; ++y) {
    for (int x = 0; x < a.width && x < b.width; ++x) {
      ++d.total;
      const bool differ = !same(rgb(a, x, y), rgb(b, x, y));
      if (differ) ++d.differing;
      // Only `a` is tested for blends, so swapping the arguments changes the blended counts.
      if (!ega(rgb(a, x, y))) {
        ++d.blended;
        if (differ) ++d.blended_differing;
      }
    }
  }
  return d;
}

picture::Rgba difference_picture(const picture::Rgba& real, const picture::Rgba& ours) {
  // Starting from a copy leaves the pixels of `ours` that lie beyond `real` unchanged.
  picture::Rgba out = ours;
  for (int y = 0; y < ours.height && y < real.height; ++y) {
    for (int x = 0; x < ours.width && x < real.width; ++x) {
      const uint8_t* r = rgb(real, x, y);
      const uint8_t* o = rgb(ours, x, y);
      uint8_t* d = &out.bytes[(static_cast<size_t>(y) * out.width + x) * 4];
      // White stays when no branch below applies: both have ink, in different EGA colours.
      // Equality is tested before the blend, so a blended pixel that matches exactly still shows
      // as agreement.
      std::array<uint8_t, 3> c{255, 255, 255};
      if (same(r, o)) {
        c = ink(o) ? std::array<uint8_t, 3>{85, 85, 85} : std::array<uint8_t, 3>{0, 0, 0};
      } else if (!ega(r)) {
        c = {0, 0, 170};
      } else if (ink(o) && !ink(r)) {
        c = {255, 85, 255};
      } else if (!ink(o) && ink(r)) {
        c = {85, 255, 85};
      }
      d[0] = c[0], d[1] = c[1], d[2] = c[2], d[3] = 255;
    }
  }
  return out;
}

}  // namespace ripterm
