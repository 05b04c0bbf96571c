// Kit::display_formatted and its colour codes.

#include <algorithm>
#include <sstream>
#include <string>

#include "doorkit/ascii.h"
#include "doorkit/colours.h"
#include "doorkit/kit_internal.h"

namespace doorkit {

std::string ansi_colour(uint8_t attr) {
  std::string out = "\x1b[0;";
  if (attr & 0x80) out += "5;";
  if (attr & 0x08) out += "1;";
  out += "3" + std::to_string(ansi_colour_index(attr)) + ";4" +
         std::to_string(ansi_colour_index(attr >> 4)) + "m";
  return out;
}

std::optional<uint8_t> parse_colour_words(std::string_view words) {
  static const struct {
    const char* name;
    int value;
  } kNames[] = {{"black", 0}, {"blue", 1},    {"green", 2},  {"cyan", 3},
                {"red", 4},   {"magenta", 5}, {"brown", 6},  {"grey", 7},
                {"gray", 7},  {"white", 15},  {"yellow", 14}};
  std::istringstream in{std::string(words)};
  std::string w;
  int fg = -1, bg = 0;
  bool bright = false, blink = false, on = false;
  while (in >> w) {
    w = to_lower(w);
    if (w == "bright" || w == "light") {
      bright = true;
    } else if (w == "dark") {
      bright = false;
    } else if (w == "flashing" || w == "blinking" || w == "blink") {
      blink = true;
    } else if (w == "on") {
      on = true;
    } else {
      int value = -1;
      for (const auto& n : kNames)
        if (w == n.name) value = n.value;
      if (value < 0) return std::nullopt;
      if (on) {
        bg = value & 7;
      } else {
        fg = bright ? (value | 8) : value;
      }
    }
  }
  if (fg < 0) return std::nullopt;
  return static_cast<uint8_t>((blink ? 0x80 : 0) | (bg << 4) | fg);
}

void Kit::display_formatted(std::string_view coded) {
  // Texts were once formatted into a 512-byte buffer; a text still stops
  // where that buffer ended, and at a NUL as a C string would.
  constexpr size_t kMaxCoded = 511;
  coded = coded.substr(0, std::min(kMaxCoded, coded.find('\0')));

  std::string run;
  auto flush = [&] {
    if (!run.empty()) display(run);
    run.clear();
  };
  for (size_t i = 0; i < coded.size(); ++i) {
    if (coded[i] == '@') {
      flush();
      if (i + 1 == coded.size()) break;
      set_colour(static_cast<uint8_t>(coded[++i]));
    } else if (coded[i] == '`') {
      size_t end = coded.find('`', i + 1);
      if (end == std::string_view::npos) break;
      flush();
      if (auto attr = parse_colour_words(coded.substr(i + 1, end - i - 1))) set_colour(*attr);
      i = end;
    } else {
      run += coded[i];
    }
  }
  flush();
}

}  // namespace doorkit
