// Pictures in the 16 EGA colours, in and out of PNG files (through libpng).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace picture {

struct Rgb {
  uint8_t r, g, b;
};

// The default RIPscrip palette: the 16 colours of the EGA.
const std::array<Rgb, 16>& ega_palette();

// A picture of EGA colour indexes, row by row.
struct Indexed {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// A picture as red, green, blue, alpha bytes, row by row.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;  // 4 per pixel
};

using TextChunks = std::map<std::string, std::string>;

// Writes `image` as a palette PNG with the EGA colours, with `text` as tEXt
// chunks. False with `error` set when the file cannot be written.
bool write_png(const std::string& path, const Indexed& image, std::string& error,
               const TextChunks& text = {});

// Reads any PNG as 8-bit RGBA, with its text chunks. False with `error` set
// when the file is missing or not a PNG libpng can read.
bool read_png(const std::string& path, Rgba& image, TextChunks& text, std::string& error);

// Each pixel to the nearest EGA colour; transparent pixels count as laid on
// black. With `dither`, Floyd-Steinberg error diffusion spreads what the
// nearest colour misses over the neighbours still to come.
Indexed to_ega(const Rgba& image, bool dither);

}  // namespace picture
