/*
 * Moves pictures between PNG files and 16-colour indexes, with libpng handling the format.
 * read_png yields RGBA bytes, to_ega reduces such bytes to palette indexes, and write_png stores
 * indexes; matching and writing share the ega_palette() table, so an index means the same colour
 * in both. In either libpng function an error runs on_error, which saves the message in a local
 * Failure and jumps back to the setjmp block, where the structs are freed and `error` is filled.
 */
#include "icontool/png_io.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace picture {

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed fopen needs no care here. The
// result of fclose is dropped, so write_png checks the stream before letting go of it.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// libpng reports through these; the message is kept for the caller and the
// jump back into the function that set it up does the rest.
struct Failure {
  char message[256] = "";
};

// libpng requires that an error handler does not return, hence the jump. A long message is cut to
// 255 characters. The Failure comes from the pointer given to the create call, so it must outlive
// the png struct.
void on_error(png_structp png, png_const_charp msg) {
  auto* f = static_cast<Failure*>(png_get_error_ptr(png));
  std::snprintf(f->message, sizeof f->message, "%s", msg);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

int distance(const Rgb& c, int r, int g, int b) {
  const int dr = c.r - r, dg = c.g - g, db = c.b - b;
  return dr * dr + dg * dg + db * db;
}

uint8_t nearest(int r, int g, int b) {
  const auto& pal = ega_palette();
  uint8_t best = 0;
  int best_d = distance(pal[0], r, g, b);
  for (uint8_t i = 1; i < 16; ++i) {
    const int d = distance(pal[i], r, g, b);
    // Strict less-than lets the lower index win a tie: 0,0,85 is 7225 away from both black and
    // 0,0,170, and stays index 0.
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

}  // namespace

const std::array<Rgb, 16>& ega_palette() {
  static const std::array<Rgb, 16> kPalette = {{{0x00, 0x00, 0x00},
                                                {0x00, 0x00, 0xAA},
                                                {0x00, 0xAA, 0x00},
                                                {0x00, 0xAA, 0xAA},
                                                {0xAA, 0x00, 0x00},
                                                {0xAA, 0x00, 0xAA},
                                                {0xAA, 0x55, 0x00},
                                                {0xAA, 0xAA, 0xAA},
                                                {0x55, 0x55, 0x55},
                                                {0x55, 0x55, 0xFF},
                                                {0x55, 0xFF, 0x55},
                                                {0x55, 0xFF, 0xFF},
                                                {0xFF, 0x55, 0x55},
                                                {0xFF, 0x55, 0xFF},
                                                {0xFF, 0xFF, 0x55},
                                                {0xFF, 0xFF, 0xFF}}};
  return kPalette;
}

bool write_png(const std::string& path, const Indexed& image, std::string& error,
               const TextChunks& text) {
  // Tested before fopen, because "wb" empties an existing file. The size test also keeps the row
  // pointers built below inside `pixels`.
  if (image.width < 1 || image.height < 1 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height) {
    error = "no picture to write";
    return false;
  }
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // Everything the jump may skip over is set up before it.
  std::vector<png_color> colours;
  for (const Rgb& c : ega_palette()) colours.push_back(png_color{c.r, c.g, c.b});
  std::vector<png_text> chunks;
  for (const auto& [key, value] : text) {
    png_text t{};
    t.compression = PNG_TEXT_COMPRESSION_NONE;
    t.key = const_cast<char*>(key.c_str());
    t.text = const_cast<char*>(value.c_str());
    t.text_length = value.size();
    chunks.push_back(t);
  }
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    rows[static_cast<size_t>(y)] =
        const_cast<png_bytep>(image.pixels.data() + static_cast<size_t>(y) * image.width);
  }
  Failure failure;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, &info);
    error = "out of memory";
    return false;
  }
  // setjmp gives 0 on the way in and nonzero after a jump from on_error, so this block runs only
  // when a call below fails.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    error = path + ": " + failure.message;
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
  if (!chunks.empty()) png_set_text(png, info, chunks.data(), static_cast<int>(chunks.size()));
  png_write_info(png, info);
  // Indexes 0-15 fit four bits; libpng packs them.
  png_set_packing(png);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // stdio may still hold the last bytes, so a full disk can first show up at this flush.
  if (std::fflush(file.get()) != 0 || std::ferror(file.get())) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A decoding error can leave `image` partly filled, so use it only when the result is true.
// Entries already in `text` stay unless the file has the same key.
bool read_png(const std::string& path, Rgba& image, TextChunks& text, std::string& error) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  unsigned char sig[8] = {};
  if (std::fread(sig, 1, sizeof sig, file.get()) != sizeof sig || png_sig_cmp(sig, 0, 8) != 0) {
    error = path + ": not a PNG file";
    return false;
  }
  Failure failure;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = "out of memory";
    return false;
  }
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = path + ": " + failure.message;
    return false;
  }
  png_init_io(png, file.get());
  // The signature has already been consumed above, so libpng must start after those 8 bytes.
  png_set_sig_bytes(png, 8);
  // Pictures wider or taller than this are far past any icon; refusing them
  // here keeps a hostile file from asking for gigabytes.
  png_set_user_limits(png, 65536, 65536);
  png_read_info(png, info);
  // Together these bring the input to four bytes a pixel: palette and low-depth grey are expanded,
  // 16-bit samples cut to 8, grey tripled, and opaque alpha added where there is none. They must
  // precede png_read_update_info, which makes the row size checked below reflect them.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  // The limits per side still allow 65536 x 65536, so the area is capped too: 4096 x 4096 just
  // passes and takes 64 MiB. png_error does not return; it lands in the setjmp block.
  if (static_cast<uint64_t>(w) * h > (uint64_t{1} << 24)) png_error(png, "picture too large");
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4)
    png_error(png, "unexpected layout");
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.bytes.assign(static_cast<size_t>(w) * h * 4, 0);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = image.bytes.data() + static_cast<size_t>(y) * w * 4;
  png_read_image(png, rows.data());
  // Text chunks may follow the image data, so the file is read to its end before they are fetched.
  png_read_end(png, info);
  png_textp chunks = nullptr;
  const int n = png_get_text(png, info, &chunks, nullptr);
  for (int i = 0; i < n; ++i)
    text[chunks[i].key] = std::string(chunks[i].text, chunks[i].text_length);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Indexed to_ega(const Rgba& image, bool dither) {
  Indexed out;
  out.width = image.width;
  out.height = image.height;
  const size_t w = static_cast<size_t>(image.width);
  out.pixels.assign(w * static_cast<size_t>(image.height), 0);
  // Colour still owed to each pixel by its neighbours' rounding, for this row
  // and the next.
  std::vector<std::array<int, 3>> here(w + 2), below(w + 2);
  const auto& pal = ega_palette();
  for (size_t y = 0; y < static_cast<size_t>(image.height); ++y) {
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* p = &image.bytes[(y * w + x) * 4];
      int c[3];
      for (int k = 0; k < 3; ++k) {
        const int v = p[k] * p[3] / 255;  // laid on black
        // Debts are kept in sixteenths and divided only here, so small shares from several
        // neighbours add up first. Slot x + 1 belongs to pixel x; the spare slot at either end
        // catches what spills over the edges, which spares the loop bounds tests.
        c[k] = dither ? std::clamp(v + here[x + 1][k] / 16, 0, 255) : v;
      }
      const uint8_t idx = nearest(c[0], c[1], c[2]);
      out.pixels[y * w + x] = idx;
      if (!dither) continue;
      const int e[3] = {c[0] - pal[idx].r, c[1] - pal[idx].g, c[2] - pal[idx].b};
      for (int k = 0; k < 3; ++k) {
        // The weights add up to 16. A grey of 100 becomes 85 and misses by 15, so the right
        // neighbour is owed 15 * 7 = 105, which adds 105 / 16 = 6 to it.
        here[x + 2][k] += e[k] * 7;
        below[x][k] += e[k] * 3;
        below[x + 1][k] += e[k] * 5;
        below[x + 2][k] += e[k] * 1;
      }
    }
    // The row below becomes the current one. The finished row's buffer is reused and must be
    // zeroed, or its debts would be paid twice.
    here.swap(below);
    std::fill(below.begin(), below.end(), std::array<int, 3>{0, 0, 0});
  }
  return out;
}

}  // namespace picture
