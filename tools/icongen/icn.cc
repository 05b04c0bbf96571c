#include "icongen/icn.h"

#include <stdexcept>

namespace icn {

namespace {

// Each scan line carries its four bit planes intensity first, then red,
// green, blue: the order EGA planes come out of getimage().
constexpr int kPlaneOrder[4] = {3, 2, 1, 0};

size_t plane_row_bytes(int w) { return (static_cast<size_t>(w) + 7) / 8; }

}  // namespace

size_t icn_file_size(int w, int h) {
  return 4 + static_cast<size_t>(h) * 4 * plane_row_bytes(w) + 2;
}

std::string encode_icn(int w, int h, const std::vector<uint8_t>& pixels) {
  if (w < 1 || h < 1 || w > 65536 || h > 65536) {
    throw std::invalid_argument("icon dimensions out of range");
  }
  // The terminal adds nothing of its own beyond our two slack bytes, so the
  // whole file must fit the 16-bit buffer size.
  if (icn_file_size(w, h) > kMaxIconBytes) {
    throw std::invalid_argument("icon too large for a 64 KB image buffer");
  }
  if (pixels.size() != static_cast<size_t>(w) * static_cast<size_t>(h)) {
    throw std::invalid_argument("pixel count does not match the dimensions");
  }

  const size_t row_bytes = plane_row_bytes(w);
  std::string out(icn_file_size(w, h), '\0');
  out[0] = static_cast<char>((w - 1) & 0xFF);
  out[1] = static_cast<char>(((w - 1) >> 8) & 0xFF);
  out[2] = static_cast<char>((h - 1) & 0xFF);
  out[3] = static_cast<char>(((h - 1) >> 8) & 0xFF);

  size_t pos = 4;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int plane : kPlaneOrder) {
      for (int x = 0; x < w; ++x) {
        if (row[x] > 15) throw std::invalid_argument("colour index above 15");
        if ((row[x] >> plane) & 1) {
          out[pos + static_cast<size_t>(x) / 8] |= static_cast<char>(0x80 >> (x % 8));
        }
      }
      pos += row_bytes;
    }
  }
  // The last two bytes stay zero: readers ignore them, and zero keeps the
  // output reproducible.
  return out;
}

}  // namespace icn
