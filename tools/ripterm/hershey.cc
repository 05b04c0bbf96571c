/*
 * Turns the text of a .jhf font into stroke glyphs and works out the height of its capitals.
 * parse_jhf reads everything through one cursor that skips line ends, so a record may be broken at
 * any column. It either returns all 95 glyphs or nothing, and StrokeFont::glyph then maps a
 * character to its place in that list.
 */
#include "ripterm/hershey.h"

#include <algorithm>
#include <cstdlib>

namespace ripterm {

const StrokeGlyph* StrokeFont::glyph(unsigned char c) const {
  if (c < 32 || static_cast<size_t>(c - 32) >= glyphs.size()) return nullptr;
  return &glyphs[c - 32];
}

std::optional<StrokeFont> parse_jhf(std::string_view text) {
  StrokeFont font;
  size_t i = 0;
  // The next byte that is not a line end, or nothing at the end.
  auto next = [&]() -> std::optional<char> {
    while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= text.size()) return std::nullopt;
    return text[i++];
  };
  // Blanks are skipped, so "   12" in five columns gives 12, while an all-blank field or any other
  // character is an error.
  auto number = [&](int width) -> std::optional<int> {
    int v = 0;
    bool any = false;
    for (int k = 0; k < width; ++k) {
      const auto c = next();
      if (!c) return std::nullopt;
      if (*c == ' ') continue;
      if (*c < '0' || *c > '9') return std::nullopt;
      v = v * 10 + (*c - '0');
      any = true;
    }
    return any ? std::optional<int>(v) : std::nullopt;
  };
  while (font.glyphs.size() < 95) {
    while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= text.size()) break;
    if (!number(5)) return std::nullopt;
    const auto count = number(3);
    if (!count || *count < 1) return std::nullopt;
    StrokeGlyph g;
    std::vector<std::pair<int, int>> stroke;
    for (int v = 0; v < *count; ++v) {
      // Declarators in one declaration are evaluated in order, so `a` is the first byte of the
      // pair.
      const auto a = next(), b = next();
      if (!a || !b) return std::nullopt;
      if (v == 0) {
        // "R" stands for zero: "M" gives -5 and "W" gives 5.
        g.left = *a - 'R';
        g.right = *b - 'R';
      } else if (*a == ' ' && *b == 'R') {
        if (stroke.size() > 1) g.strokes.push_back(stroke);
        stroke.clear();
      } else {
        stroke.emplace_back(*a - 'R', *b - 'R');
      }
    }
    // No pen lift follows the last stroke, so it is stored here. As above, a stroke of a single
    // point is dropped.
    if (stroke.size() > 1) g.strokes.push_back(stroke);
    font.glyphs.push_back(std::move(g));
  }
  if (font.glyphs.size() != 95) return std::nullopt;
  int top = 0, bottom = 0;
  bool any = false;
  for (unsigned char c = 'A'; c <= 'Z'; ++c) {
    for (const auto& s : font.glyphs[c - 32].strokes) {
      for (const auto& [x, y] : s) {
        top = any ? std::min(top, y) : y;
        bottom = any ? std::max(bottom, y) : y;
        any = true;
      }
    }
  }
  if (!any || bottom <= top) return std::nullopt;
  font.top = top;
  // Capitals stand on the baseline; a Q's or J's tail reaches below it, so
  // take where the H stands rather than the lowest point.
  int h_bottom = top;
  for (const auto& s : font.glyphs['H' - 32].strokes)
    for (const auto& p : s) h_bottom = std::max(h_bottom, p.second);
  // Falls back to the lowest capital point when the H has no usable height.
  font.baseline = h_bottom > top ? h_bottom : bottom;
  return font;
}

std::string hershey_dir() {
  const char* env = std::getenv("GLYPHKPR_HERSHEY_DIR");
  return env != nullptr && *env != '\0' ? env : "/usr/share/hershey-fonts";
}

}  // namespace ripterm
