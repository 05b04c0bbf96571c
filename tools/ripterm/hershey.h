// Stroked fonts for RIPscrip text: the public-domain Hershey fonts in their
// .jhf form, as Debian's hershey-fonts-data installs them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ripterm {

struct StrokeGlyph {
  int left = 0, right = 0;  // the advance is right - left
  // Pen strokes: each a polyline in font units, x right and y down, with the
  // glyph's origin at 0,0.
  std::vector<std::vector<std::pair<int, int>>> strokes;
};

struct StrokeFont {
  std::vector<StrokeGlyph> glyphs;  // ASCII 32..126 in order
  int top = 0;                      // highest point of the capitals
  int baseline = 0;                 // where the capitals stand
  const StrokeGlyph* glyph(unsigned char c) const;
};

// Parses .jhf text: glyph number (5 columns), vertex count (3), then pairs
// of letters offset from "R", " R" lifting the pen; the first pair gives the
// glyph's left and right edge. A glyph may run over several lines. The file
// must hold the 95 printable characters in order. Nothing on a parse error.
std::optional<StrokeFont> parse_jhf(std::string_view text);

// The directory holding the .jhf files: $GLYPHKPR_HERSHEY_DIR, else the
// one the Debian package installs.
std::string hershey_dir();

}  // namespace ripterm
