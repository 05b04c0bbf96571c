// The progress field on the sysop's console: column 27 of row 14, inside
// the welcome panel's box. Survey and transfer report there.
#pragma once

#include <cstdint>
#include <string_view>

#include "doorkit/colours.h"
#include "doorkit/console.h"

namespace glyph::icons {

inline constexpr int kProgressCol = 27;
inline constexpr int kProgressRow = 14;
// White on magenta, as the welcome panel leaves the console.
inline constexpr uint8_t kProgressAttr = doorkit::pc_attr(doorkit::kWhite, doorkit::kMagenta);

// Writes a text into the field in the console's current colours.
inline void write_progress(doorkit::Screen& console, std::string_view text) {
  console.gotoxy(kProgressCol, kProgressRow);
  console.write(text);
}

// Writes a text into the field in the progress colours, whatever the
// console's colours are now; they stay as they were.
inline void write_progress_in_field_colours(doorkit::Screen& console, std::string_view text) {
  uint8_t saved = console.attr();
  console.set_attr(kProgressAttr);
  write_progress(console, text);
  console.set_attr(saved);
}

}  // namespace glyph::icons
