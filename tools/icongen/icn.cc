/*
 * Hands sizes and pixels to the shared icon code, so its layout and limits hold here too.
 */
#include "icongen/icn.h"

#include "icons/icn_format.h"

namespace icn {

size_t icn_file_size(int w, int h) { return glyph::icons::icn_file_size(w, h); }

std::string encode_icn(int w, int h, const std::vector<uint8_t>& pixels) {
  glyph::icons::Icon icon;
  icon.width = w;
  icon.height = h;
  icon.pixels = pixels;
  return glyph::icons::encode_icn(icon);
}

}  // namespace icn
