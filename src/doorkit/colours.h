// PC text attributes (background * 16 + foreground, blink in bit 7) and
// their ANSI counterparts.
#pragma once

#include <cstdint>

namespace doorkit {

// The PC text colours by name, in PC order. Any of the sixteen is a
// foreground; a background is one of the first eight.
enum PcColour : uint8_t {
  kBlack = 0,
  kBlue = 1,
  kGreen = 2,
  kCyan = 3,
  kRed = 4,
  kMagenta = 5,
  kBrown = 6,
  kLightGrey = 7,
  kDarkGrey = 8,
  kLightBlue = 9,
  kLightGreen = 10,
  kLightCyan = 11,
  kLightRed = 12,
  kLightMagenta = 13,
  kYellow = 14,
  kWhite = 15,
};

// An attribute byte: `fg` on `bg`.
constexpr uint8_t pc_attr(PcColour fg, PcColour bg) {
  return static_cast<uint8_t>((bg & 7) << 4 | fg);
}

// PC colour order (blue = 1, red = 4) to ANSI order (red = 1, blue = 4).
inline constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr int ansi_colour_index(int pc_colour) { return kPcToAnsi[pc_colour & 7]; }

}  // namespace doorkit
