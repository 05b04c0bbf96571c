// Random bytes as an icon file: whatever reads as an icon writes back as the
// same bytes, and the checks take any header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "icons/icn_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const glyph::icons::Decoded d = glyph::icons::decode_icn(bytes);
  if (d.icon) {
    try {
      if (glyph::icons::encode_icn(*d.icon) != bytes) std::abort();
    } catch (const std::invalid_argument&) {
      // Only a file past the size limit may be refused.
      if (size <= glyph::icons::kMaxIconBytes) std::abort();
    }
  } else if (d.error.empty()) {
    std::abort();
  }
  glyph::icons::IconEntry e;
  e.name = "FUZZ.ICN";
  e.size = size;
  e.head = bytes.substr(0, 4);
  for (const glyph::icons::Finding& f : glyph::icons::check_icons({e})) {
    if (f.message.rfind("FUZZ.ICN: ", 0) != 0) std::abort();
  }
  return 0;
}
