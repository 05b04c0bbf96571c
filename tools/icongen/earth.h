// The door's farewell picture: a shaded earth ball with an orbit and a moon,
// drawn procedurally in the 16 EGA colours.
#pragma once

#include <cstdint>
#include <vector>

namespace icn {

struct IndexedImage {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> pixels;  // EGA colour indexes, row by row
};

// The farewell scene shows the icon at (152, 22) and listens for clicks on
// (156, 24)-(432, 154), so the picture fills that box.
inline constexpr int kEarthWidth = 280;
inline constexpr int kEarthHeight = 132;

// Same picture on every call.
IndexedImage draw_earth();

}  // namespace icn
