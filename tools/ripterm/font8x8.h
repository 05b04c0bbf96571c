// The terminal's default 8 x 8 bit-mapped font.
#pragma once

#include <cstdint>

namespace ripterm {

// Eight rows for character `c`, bit 7 of each the leftmost pixel. Bytes
// outside printable ASCII show as "?", but for CAN (code page 437's up arrow).
const uint8_t* glyph8x8(unsigned char c);

}  // namespace ripterm
