// RIPscrip icon files (.ICN): the 16-colour image buffer a BGI getimage()
// produces, stored as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "icons/icn_format.h"

namespace icn {

// Largest file a terminal accepts: the image buffer size is a 16-bit value.
inline constexpr size_t kMaxIconBytes = glyph::icons::kMaxIconBytes;

// Bytes an icon of w x h pixels takes on disk, the two trailing bytes
// included.
size_t icn_file_size(int w, int h);

// Encodes a w x h image of EGA colour indexes (0..15, row by row, top row
// first) as .ICN bytes. Throws std::invalid_argument for empty or oversized
// images, a pixel count other than w*h, or an index above 15.
std::string encode_icn(int w, int h, const std::vector<uint8_t>& pixels);

}  // namespace icn
