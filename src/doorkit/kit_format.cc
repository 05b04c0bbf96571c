// Kit::display_formatted and its colour codes.

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>

#include "doorkit/ascii.h"
#include "doorkit/colours.h"
#include "doorkit/kit_internal.h"

namespace doorkit {

// The leading 0 clears bold and blink first, because the codes after it can only switch them on.
// Attribute 0x1E gives ESC[0;1;33;44m: bit 0x08 adds the 1, yellow the 33 and blue the 44.
std::string ansi_colour(uint8_t attr) {
  std::string out = "\x1b[0;";
  if (attr & 0x80) out += "5;";
  if (attr & 0x08) out += "1;";
  out += "3" + std::to_string(ansi_colour_index(attr)) + ";4" +
         std::to_string(ansi_colour_index(attr >> 4)) + "m";
  return out;
}

namespace {

struct ColourName {
  std::string_view name;
  int value;  // white and yellow are bright of themselves
};
constexpr ColourName kColourNames[] = {{"black", 0}, {"blue", 1},    {"green", 2},  {"cyan", 3},
                                       {"red", 4},   {"magenta", 5}, {"brown", 6},  {"grey", 7},
                                       {"gray", 7},  {"white", 15},  {"yellow", 14}};

// The attribute as far as the words have made it.
struct ColourWords {
  int fg = -1, bg = 0;
  bool bright = false, blink = false, on = false;
};

// The words that are no colour but change what the colours after them do.
struct ColourModifier {
  std::string_view word;
  void (*apply)(ColourWords&);
};
constexpr ColourModifier kColourModifiers[] = {
    {"bright", [](ColourWords& w) { w.bright = true; }},
    {"light", [](ColourWords& w) { w.bright = true; }},
    {"dark", [](ColourWords& w) { w.bright = false; }},
    {"flashing", [](ColourWords& w) { w.blink = true; }},
    {"blinking", [](ColourWords& w) { w.blink = true; }},
    {"blink", [](ColourWords& w) { w.blink = true; }},
    {"on", [](ColourWords& w) { w.on = true; }},
};

// One lower-case word into `w`; false for a word that is neither a
// modifier nor a colour.
bool take_colour_word(ColourWords& w, const std::string& word) {
  const ColourModifier* modifier = std::ranges::find(kColourModifiers, word, &ColourModifier::word);
  if (modifier != std::end(kColourModifiers)) {
    modifier->apply(w);
    return true;
  }
  const ColourName* colour = std::ranges::find(kColourNames, word, &ColourName::name);
  if (colour == std::end(kColourNames)) return false;
  if (w.on)
    w.bg = colour->value & 7;
  else
    w.fg = w.bright ? (colour->value | 8) : colour->value;
  return true;
}

}  // namespace

std::optional<uint8_t> parse_colour_words(std::string_view words) {
  std::istringstream in{std::string(words)};
  ColourWords w;
  for (std::string word; in >> word;)
    if (!take_colour_word(w, to_lower(word))) return std::nullopt;
  if (w.fg < 0) return std::nullopt;
  return static_cast<uint8_t>((w.blink ? 0x80 : 0) | (w.bg << 4) | w.fg);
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
