// kit_display_formatted and its colour codes.

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "doorkit/kit_internal.h"

namespace doorkit {

std::string ansi_colour(uint8_t attr) {
  // PC colour order (blue = 1, red = 4) to ANSI order (red = 1, blue = 4).
  static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  std::string out = "\x1b[0;";
  if (attr & 0x80) out += "5;";
  if (attr & 0x08) out += "1;";
  out +=
      "3" + std::to_string(kAnsi[attr & 7]) + ";4" + std::to_string(kAnsi[(attr >> 4) & 7]) + "m";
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
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

void kit_display_formatted(Kit& kit, const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);

  std::string run;
  auto flush = [&] {
    if (!run.empty()) kit_display(kit, run.c_str());
    run.clear();
  };
  for (const char* p = buf; *p; ++p) {
    if (*p == '@') {
      flush();
      if (!p[1]) break;
      kit_set_colour(kit, static_cast<uint8_t>(*++p));
    } else if (*p == '`') {
      const char* end = std::strchr(p + 1, '`');
      if (!end) break;
      flush();
      if (auto attr = parse_colour_words(std::string_view(p + 1, end - p - 1)))
        kit_set_colour(kit, *attr);
      p = end;
    } else {
      run += *p;
    }
  }
  flush();
}

}  // namespace doorkit
