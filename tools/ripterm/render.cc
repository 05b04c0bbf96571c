#include "ripterm/render.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

#include "icons/icn_format.h"
#include "ripterm/font8x8.h"

namespace ripterm {

namespace {

// Bits of the button style's flags. button() tests bevel, sunken, chisel and mouse; label() tests
// shadow and underline.
constexpr int kFlagBevel = 512;
constexpr int kFlagChisel = 8;
constexpr int kFlagShadow = 32;
constexpr int kFlagMouse = 1024;
constexpr int kFlagUnderline = 2048;
constexpr int kFlagSunken = 32768;

// The stroked fonts RIPscrip numbers 1 to 10, each played by the Hershey
// font closest in shape. At the unscaled size 4: the height of its capitals
// in pixels, how much wider than the Hershey font's own proportions it runs,
// how far below the text's y its capitals start and how far right of its x
// the first letter starts. Gothic, complex and
// small are measured against the real terminal's screen; the others keep
// the Hershey proportions, standing at y.
struct FontShape {
  const char* file;
  double cap_height;
  double x_stretch;
  double cap_top;
  double left = 0;
};
// Indexed by font number. Entry 0 has no file name, so callers test for font 0 before they ask
// stroke_font() for anything.
const FontShape kFonts[11] = {
    {nullptr, 8, 1, 0},                    // 0: the bit-mapped font
    {"rowmant.jhf", 22, 1, 0},             // 1: triplex
    {"futural.jhf", 7, 1, 3},              // 2: small
    {"futuram.jhf", 22, 1, 0},             // 3: sans serif
    {"gothgbt.jhf", 19.8, 0.958, 12, -3},  // 4: gothic
    {"scripts.jhf", 22, 1, 0},             // 5: script
    {"rowmans.jhf", 14, 1, 0},             // 6: simplex
    {"scriptc.jhf", 22, 1, 0},             // 7: triplex script
    {"rowmand.jhf", 20, 1.1, 50.0 / 3},    // 8: complex
    {"timesi.jhf", 22, 1, 0},              // 9: european
    {"timesrb.jhf", 22, 1, 0},             // 10: bold
};

// Magnification of stroked text by size 1..10, as num/den; 4 is unscaled.
constexpr int kSizeNum[11] = {1, 3, 2, 3, 1, 4, 5, 2, 5, 3, 4};
// Size 1 gives 3/5, size 7 gives 2/1 and size 8 gives 5/2. Entry 0 only fills the place, as
// set_font() keeps sizes within 1 to 10.
constexpr int kSizeDen[11] = {1, 5, 3, 4, 1, 3, 3, 1, 2, 1, 1};

// Fill patterns 0-11 as 8 rows of 8 bits; 0 is the background, 1 solid.
constexpr uint8_t kPatterns[12][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00},  // lines
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},  // light slashes
    {0x03, 0x06, 0x0C, 0x18, 0x30, 0x60, 0xC0, 0x81},  // slashes
    {0xC0, 0x60, 0x30, 0x18, 0x0C, 0x06, 0x03, 0x81},  // backslashes
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},  // light backslashes
    {0xFF, 0x88, 0x88, 0x88, 0xFF, 0x88, 0x88, 0x88},  // hatch
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},  // cross hatch
    {0xCC, 0x33, 0xCC, 0x33, 0xCC, 0x33, 0xCC, 0x33},  // interleave
    {0x80, 0x00, 0x08, 0x00, 0x80, 0x00, 0x08, 0x00},  // wide dots
    {0x88, 0x00, 0x22, 0x00, 0x88, 0x00, 0x22, 0x00},  // close dots
};

// A field the command does not have reads as 0, so a misspelt name here shows up as a wrong
// position or colour, not as an error.
int num(const Command& c, std::string_view name) {
  return static_cast<int>(c.field(name).value_or(0));
}

// Looks the name up without regard to case, since hosts and file systems may spell it differently.
// Returns the spelling on disk, or an empty string when the directory can't be opened or holds no
// match.
std::string find_icon(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string found;
  while (const dirent* e = readdir(d)) {
    // The first match is kept unless an exact spelling turns up later; once the exact one is
    // found, no other spelling replaces it.
    if (strcasecmp(e->d_name, name.c_str()) == 0 && (found.empty() || name == e->d_name)) {
      found = e->d_name;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

// Makes a file name part from free text: letters go to lower case and each run of other bytes
// between them becomes one dash, so "Hello, World!" gives "hello-world". Text without a letter or
// digit gives "scene".
std::string slug(std::string_view s, size_t limit) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    if (!alnum) {
      // The dash is only noted here and written before the next letter or digit, so none appears
      // at the start or the end.
      gap = !out.empty();
      continue;
    }
    if (gap) out += '-';
    gap = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (out.size() > limit) {
    // The cut can fall just after a dash: "hello-world" at limit 6 is "hello-", which the loop
    // below trims to "hello".
    out.resize(limit);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out.empty() ? "scene" : out;
}

Renderer::Renderer(RenderOptions options) : options_(std::move(options)) { reset(); }

void Renderer::reset() {
  std::fill(screen_.pixels.begin(), screen_.pixels.end(), 0);
  colour_ = 15;
  fill_pattern_ = 1;
  fill_colour_ = 15;
  line_pattern_ = 0xFFFF;
  thick_ = 1;
  font_ = 0, direction_ = 0, size_ = 1;
  write_mode_ = 0;
  move_x_ = move_y_ = 0;
  viewport_ = {0, 0, kScreenWidth - 1, kScreenHeight - 1};
  text_window_ = {0, 0, 79, 24};
  text_hidden_ = false;
  cursor_col_ = cursor_row_ = 0;
  text_colour_ = 7, text_bold_ = false;
  regions_.clear();
}

// Each set bit of the 16-bit pattern is a drawn pixel, so 0xCCCC is two on, two off. A style
// outside 0 to 3 takes the user pattern, and thickness is either 1 or 3.
void Renderer::set_line_style(int style, int user_pattern, int thick) {
  static constexpr uint16_t kStyles[4] = {0xFFFF, 0xCCCC, 0xFC78, 0xF8F8};
  line_pattern_ = style >= 0 && style < 4 ? kStyles[style] : static_cast<uint16_t>(user_pattern);
  thick_ = thick >= 3 ? 3 : 1;
}

// An unknown font becomes the bit-mapped one and the size is clamped. The font and size tables are
// indexed with these values unchecked, so both must stay in range.
void Renderer::set_font(int font, int direction, int size) {
  font_ = font >= 0 && font <= 10 ? font : 0;
  direction_ = direction;
  size_ = std::clamp(size, 1, 10);
}

void Renderer::pixel(int x, int y, int colour) {
  if (x < viewport_.x0 || x > viewport_.x1 || y < viewport_.y0 || y > viewport_.y1) return;
  // The viewport comes from the host unchecked and may reach past the screen. This second test is
  // what keeps the index below inside the pixel buffer.
  if (x < 0 || y < 0 || x >= kScreenWidth || y >= kScreenHeight) return;
  uint8_t& p = screen_.pixels[static_cast<size_t>(y) * kScreenWidth + x];
  // In write mode 1 drawing the same thing twice restores what was there: 15 ^ 5 is 10, and 10 ^ 5
  // is 15 again. The mask keeps the result a 16-colour palette index.
  p = write_mode_ == 1 ? static_cast<uint8_t>((p ^ colour) & 15)
                       : static_cast<uint8_t>(colour & 15);
  touched();
}

// Bresenham's algorithm for all directions, both end points included. From (0,0) to (3,1) it
// visits (0,0), (1,0), (2,1) and (3,1). Equal end points give a single pixel.
void Renderer::line(int x0, int y0, int x1, int y1) {
  const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  int step = 0;
  for (;;) {
    // The pattern is read from its top bit, starts afresh with every call and repeats after 16
    // positions. Gaps count as steps too, otherwise the dashes would close up.
    if (line_pattern_ & (0x8000 >> (step++ % 16))) {
      if (thick_ == 1) {
        pixel(x0, y0, colour_);
      } else if (dx >= -dy) {  // flat lines widen up and down, steep ones sideways
        for (int k = -1; k <= 1; ++k) pixel(x0, y0 + k, colour_);
      } else {
        for (int k = -1; k <= 1; ++k) pixel(x0 + k, y0, colour_);
      }
    }
    if (x0 == x1 && y0 == y1) break;
    // Both tests use the error from before either step, so one round can move in x and y together,
    // which is the diagonal step.
    const int e2 = 2 * err;
    if (e2 >= dy) err += dy, x0 += sx;
    if (e2 <= dx) err += dx, y0 += sy;
  }
}

// Four separate lines, so a dashed pattern starts again at each corner.
void Renderer::rectangle(int x0, int y0, int x1, int y1) {
  line(x0, y0, x1, y0);
  line(x1, y0, x1, y1);
  line(x1, y1, x0, y1);
  line(x0, y1, x0, y0);
}

// Fills the area with both corners included, given in any order. Pixels where the pattern has a 0
// bit are painted black, not left alone.
void Renderer::bar(int x0, int y0, int x1, int y1) {
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  // The pattern is picked by screen position, not by position in the bar, so neighbouring bars
  // join without a seam. A number outside the table fills solid.
  const uint8_t(&pat)[8] = kPatterns[fill_pattern_ >= 0 && fill_pattern_ < 12 ? fill_pattern_ : 1];
  // Bars always paint, whatever the write mode.
  const int mode = write_mode_;
  write_mode_ = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) pixel(x, y, (pat[y & 7] & (0x80 >> (x & 7))) ? fill_colour_ : 0);
  write_mode_ = mode;
}

void Renderer::circle(int xc, int yc, int r) {
  // The EGA's pixels are taller than wide (350 lines on a 4:3 screen), so a
  // round circle is flattened vertically.
  const double aspect = 350.0 / 480.0;
  // The circle is a closed polygon of short lines. Radius 10 gives 80 of them; the minimum of 16
  // covers tiny radii, and radius 0 comes out as the centre pixel.
  const int steps = std::max(16, r * 8);
  int px = xc + r, py = yc;
  for (int i = 1; i <= steps; ++i) {
    const double a = 2 * std::numbers::pi * i / steps;
    const int x = xc + static_cast<int>(std::lround(r * std::cos(a)));
    // Subtracted because y grows downwards. With radius 100 the outline reaches 100 pixels
    // sideways but only 73 up and down.
    const int y = yc - static_cast<int>(std::lround(r * aspect * std::sin(a)));
    line(px, py, x, y);
    px = x, py = y;
  }
}

// Loads a stroked font on first use and keeps the result, even a failed one, so a missing file is
// tried and warned about once. The font must be 1 to 10; nullptr tells the caller to fall back to
// the 8x8 font.
const StrokeFont* Renderer::stroke_font(int font) const {
  auto it = fonts_.find(font);
  if (it == fonts_.end()) {
    std::optional<StrokeFont> f;
    const std::string path = options_.font_dir + "/" + kFonts[font].file;
    std::ifstream in(path, std::ios::binary);
    if (in) {
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      f = parse_jhf(text);
    }
    // A file that can't be opened and one that doesn't parse both leave `f` empty and get the same
    // warning.
    if (!f && on_warning) {
      on_warning("no stroked font " + path + ": its text is drawn in the 8x8 font");
    }
    it = fonts_.emplace(font, std::move(f)).first;
  }
  return it->second ? &*it->second : nullptr;
}

double Renderer::magnification() const {
  return kSizeNum[size_] / static_cast<double>(kSizeDen[size_]);
}

// Pixels per unit of the Hershey font, chosen so that capitals get the table's height. If a font's
// capitals are 21 units high, font 1 at size 4 gives 22 / 21, and size 7 doubles that.
double Renderer::stroke_scale(int font) const {
  const StrokeFont* f = stroke_font(font);
  const double cap = f ? f->baseline - f->top : 1;
  return kFonts[font].cap_height * magnification() / cap;
}

// The distance the pen moves over the text, used for centring, underlining and moving the current
// position. It must follow the same stretch and the same skipping of unknown characters as
// stroke_text(). In the 8x8 font "ABC" at size 2 is 48 wide.
int Renderer::text_width(std::string_view s) const {
  if (font_ == 0 || stroke_font(font_) == nullptr) return static_cast<int>(s.size()) * 8 * size_;
  const StrokeFont& f = *stroke_font(font_);
  const double scale = stroke_scale(font_) * kFonts[font_].x_stretch;
  double w = 0;
  for (char c : s) {
    if (const StrokeGlyph* g = f.glyph(static_cast<unsigned char>(c)))
      w += (g->right - g->left) * scale;
  }
  // Rounded once at the end, so the widths of the parts of a text need not add up exactly to the
  // width of the whole.
  return static_cast<int>(std::lround(w));
}

// Height of the capitals, without what hangs below the baseline. At size 4, font 1 gives 22 and
// font 4 rounds 19.8 to 20.
int Renderer::text_height() const {
  if (font_ == 0 || stroke_font(font_) == nullptr) return 8 * size_;
  const StrokeFont& f = *stroke_font(font_);
  return static_cast<int>(std::lround((f.baseline - f.top) * stroke_scale(font_)));
}

// Draws each font pixel as a block of `mag` by `mag`. Only set bits are painted, so whatever lies
// behind the letters stays visible.
void Renderer::bitmap_text(int x, int y, std::string_view s, int mag, int colour) {
  for (char c : s) {
    const uint8_t* g = glyph8x8(static_cast<unsigned char>(c));
    for (int row = 0; row < 8; ++row)
      for (int col = 0; col < 8; ++col)
        if (g[row] & (0x80 >> col))
          for (int dy = 0; dy < mag; ++dy)
            for (int dx = 0; dx < mag; ++dx) pixel(x + col * mag + dx, y + row * mag + dy, colour);
    x += 8 * mag;
  }
}

// Draws with the glyphs of `f` but the shape of the current font, so `f` and `scale` must both
// belong to font_. In gothic at size 4, text at y 100 has its capitals start at 112 and its pen 3
// pixels left of x.
void Renderer::stroke_text(int x, int y, std::string_view s, const StrokeFont& f, double scale) {
  const FontShape& shape = kFonts[font_];
  const double xscale = scale * shape.x_stretch;
  const double top = y + shape.cap_top * magnification();
  double pen = x + shape.left * magnification();
  for (char c : s) {
    const StrokeGlyph* g = f.glyph(static_cast<unsigned char>(c));
    if (g == nullptr) continue;
    // Maps a glyph point to the screen. The pen stays a fraction and only the final point is
    // rounded, so rounding errors don't pile up along a long text.
    auto at = [&](std::pair<int, int> p) {
      return std::pair<int, int>{static_cast<int>(std::lround(pen + (p.first - g->left) * xscale)),
                                 static_cast<int>(std::lround(top + (p.second - f.top) * scale))};
    };
    for (const auto& stroke : g->strokes) {
      // Starts at the second point because each line needs a pair; a stroke of a single point
      // draws nothing.
      for (size_t k = 1; k < stroke.size(); ++k) {
        const auto a = at(stroke[k - 1]), b = at(stroke[k]);
        line(a.first, a.second, b.first, b.second);
      }
    }
    pen += (g->right - g->left) * xscale;
  }
}

void Renderer::text(int x, int y, std::string_view s) {
  // Text is drawn solid whatever the line style.
  const uint16_t pattern = line_pattern_;
  const int thick = thick_;
  line_pattern_ = 0xFFFF, thick_ = 1;
  // A stroked font that could not be loaded takes the same path as font 0. text_width() and
  // text_height() make the same choice, so layout and drawing agree.
  const StrokeFont* f = font_ == 0 ? nullptr : stroke_font(font_);
  if (f == nullptr) {
    bitmap_text(x, y, s, size_, colour_);
  } else {
    stroke_text(x, y, s, *f, stroke_scale(font_));
  }
  line_pattern_ = pattern, thick_ = thick;
  // Whatever is drawn here competes to name the scene, button labels and the notice for a missing
  // icon included.
  headline(s, text_height());
}

void Renderer::headline(std::string_view s, int h) {
  std::string_view t = s;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  if (t.empty()) return;
  // Only taller text replaces the headline, so among equally tall texts the first one drawn wins.
  // Blank text has returned above and can't take the place.
  if (h > headline_height_) {
    headline_height_ = h;
    headline_ = std::string(t);
  }
}

// Draws an icon from the cache directory, combined with the screen by `mode`. A file that is
// absent and a file that doesn't decode both end in the box below.
void Renderer::load_icon(int x, int y, int mode, const std::string& requested) {
  std::string name = requested;
  // The extension is added only to a name without a dot: "DOOR" becomes "DOOR.ICN", while
  // "DOOR.BMP" stays as it is.
  if (name.find('.') == std::string::npos) name += ".ICN";
  const std::string file = find_icon(options_.cache_dir, name);
  std::optional<glyph::icons::Icon> icon;
  if (!file.empty()) {
    std::ifstream in(options_.cache_dir + "/" + file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    glyph::icons::Decoded d = glyph::icons::decode_icn(bytes);
    icon = std::move(d.icon);
    if (!icon && on_warning) on_warning("icon " + file + ": " + d.error);
  }
  if (!icon) {
    // What a terminal shows for an icon it lacks: a dashed box in light red
    // saying so, in the small font.
    std::string upper = name;
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    const int keep_font = font_, keep_size = size_, keep_colour = colour_;
    const uint16_t keep_pattern = line_pattern_;
    set_font(2, 0, 4);
    const std::string first = "Icon " + upper, second = "not available";
    // The wider of the two lines plus a margin of 12 pixels on each side. The small font must
    // already be set, as text_width() measures in the current one.
    const int w = std::max(text_width(first), text_width(second)) + 24;
    colour_ = 12;
    line_pattern_ = 0xF8F8;
    rectangle(x, y, x + w - 1, y + 37);
    line_pattern_ = 0xFFFF;
    text(x + 12, y + 8, first);
    text(x + 12, y + 22, second);
    set_font(keep_font, direction_, keep_size);
    colour_ = keep_colour;
    line_pattern_ = keep_pattern;
    if (on_warning) on_warning("icon " + name + " not in " + options_.cache_dir);
    return;
  }
  // An icon that would cross the edge of the screen is not drawn at all.
  if (x < 0 || y < 0 || x + icon->width > kScreenWidth || y + icon->height > kScreenHeight) return;
  for (int iy = 0; iy < icon->height; ++iy) {
    for (int ix = 0; ix < icon->width; ++ix) {
      const int sx = x + ix, sy = y + iy;
      const uint8_t src = icon->pixels[static_cast<size_t>(iy) * icon->width + ix];
      const uint8_t dst = screen_.at(sx, sy);
      uint8_t out = src;
      // With 12 on the screen and 10 in the icon, mode 1 gives 6, mode 2 gives 14, mode 3 gives 8
      // and mode 4, which ignores the screen, gives 5. Mode 0 and unknown modes copy the icon.
      switch (mode) {
        case 1:
          out = dst ^ src;
          break;
        case 2:
          out = dst | src;
          break;
        case 3:
          out = dst & src;
          break;
        case 4:
          out = static_cast<uint8_t>(~src & 15);
          break;
        default:
          break;
      }
      const int keep = write_mode_;
      // The icon's mode has already been worked into `out`, so the drawing write mode must not be
      // applied on top. The viewport still clips the icon.
      write_mode_ = 0;
      pixel(sx, sy, out);
      write_mode_ = keep;
    }
  }
}

// Places and draws a button's label around or on its face, with the current font and the stored
// button style. button() has set a solid, thin line before the call, which the underline relies
// on.
void Renderer::label(int x0, int y0, int x1, int y1, const std::string& s, int hotkey) {
  if (s.empty()) return;
  const int w = text_width(s), h = text_height();
  const int gap = style_.bevsize + 4;
  // Centred with the odd pixel going right and down.
  int x = (x0 + x1 + 1 - w) / 2, y = (y0 + y1 + 2 - h) / 2;
  // Each side placement replaces one coordinate and leaves the other centred. Above a face
  // starting at y 50, with bevel size 2 and text 8 high, the gap is 6 and the text starts at 36.
  switch (style_.orient) {
    case 0:
      y = y0 - gap - h;
      break;  // above
    case 1:
      x = x0 - gap - w;
      break;  // to the left
    case 3:
      x = x1 + gap + 1;
      break;  // to the right
    case 4:
      y = y1 + gap + 1;
      break;  // below
    default:
      break;  // centred
  }
  const int keep = colour_;
  // The shadow goes first, one pixel right and down, so that the label itself lies on top of it.
  if (style_.flags & kFlagShadow) {
    colour_ = style_.dback;
    text(x + 1, y + 1, s);
  }
  colour_ = style_.dfore;
  text(x, y, s);
  if ((style_.flags & kFlagUnderline) && hotkey > 0) {
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      // Compared without regard to case, and only the first match is underlined. A hotkey that
      // does not occur in the label draws no line.
      if (std::tolower(c) != std::tolower(hotkey)) continue;
      // The width of the text before the letter gives where the underline starts. The line leaves
      // one empty row below the text height.
      const int ux = x + text_width(s.substr(0, i));
      const int uw = text_width(s.substr(i, 1));
      colour_ = style_.uline_col;
      line(ux, y + h + 1, ux + uw - 1, y + h + 1);
      break;
    }
  }
  colour_ = keep;
}

// How far a chisel groove sits inside the face, by the face's height.
struct ChiselInset {
  int below_height, x, y;
};
// button() takes the first row whose limit is above the face height, so the limits must rise.
// Height 25 is not below 25 and gets the inset 4, 3. The huge last limit ends the search.
constexpr ChiselInset kChisel[] = {
    {12, 1, 1},  {25, 3, 2},   {40, 4, 3},   {75, 6, 5},       {150, 7, 5},
    {200, 8, 6}, {250, 10, 7}, {300, 11, 8}, {1 << 30, 13, 9},
};

// Draws a button in layers: face or icon, bevel, sunken edge, chisel, label. It changes colour,
// fill and line settings on the way and puts them back at the end, so drawing commands after it
// are not affected.
void Renderer::button(const Command& c) {
  int x0 = num(c, "x0"), y0 = num(c, "y0"), x1 = num(c, "x1"), y1 = num(c, "y1");
  Region clickable{x0, y0, x1, y1};
  // A style with both a width and a height overrides the second corner: x0 100 and width 80 give
  // x1 179. The click region then matches the face exactly.
  if (style_.wid > 0 && style_.hgt > 0) {
    x1 = x0 + style_.wid - 1;
    y1 = y0 + style_.hgt - 1;
    clickable = {x0, y0, x1, y1};
  } else {
    // Corners given: the face ends one pixel short of the second one, as
    // the real terminal draws it; the click region is still the host's.
    x1 = std::max(x0, x1 - 1);
    y1 = std::max(y0, y1 - 1);
  }
  const ButtonText t = split_button_text(c.text);
  const int keep_colour = colour_, keep_pattern = fill_pattern_, keep_fill = fill_colour_;
  const uint16_t keep_line = line_pattern_;
  const int keep_thick = thick_;
  line_pattern_ = 0xFFFF, thick_ = 1;
  // An icon takes the place of the filled face, copied at its top left corner. The edges and the
  // label still follow the button's rectangle, not the icon's size.
  if (!t.icon.empty()) {
    load_icon(x0, y0, 0, t.icon);
  } else {
    fill_pattern_ = 1, fill_colour_ = style_.surface;
    bar(x0, y0, x1, y1);
  }
  if (style_.flags & kFlagBevel) {
    // The bevel rises around the face, lit from the top left; each corner
    // where a light side meets a dark one is cut by a diagonal in the
    // corner colour, and so are the other two.
    for (int i = 1; i <= style_.bevsize; ++i) {
      // Each round draws a ring one pixel further out. In the normal write mode the dark lines,
      // drawn second, take the shared bottom left and top right corners.
      colour_ = style_.bright;
      line(x0 - i, y0 - i, x1 + i, y0 - i);
      line(x0 - i, y0 - i, x0 - i, y1 + i);
      colour_ = style_.dark;
      line(x0 - i, y1 + i, x1 + i, y1 + i);
      line(x1 + i, y0 - i, x1 + i, y1 + i);
    }
    // Has to come after the lines, which run through these same corner pixels.
    for (int i = 1; i <= style_.bevsize; ++i) {
      pixel(x0 - i, y0 - i, style_.corner_col);
      pixel(x1 + i, y0 - i, style_.corner_col);
      pixel(x0 - i, y1 + i, style_.corner_col);
      pixel(x1 + i, y1 + i, style_.corner_col);
    }
  }
  if (style_.flags & kFlagSunken) {
    // The face itself sinks: a dark edge at its top left, a light one at
    // its bottom right, on the face's own outermost pixels.
    colour_ = style_.dark;
    line(x0, y0, x1, y0);
    line(x0, y0, x0, y1);
    // Drawn after the dark edge, so in the normal write mode the two shared corners, bottom left
    // and top right, end up light.
    colour_ = style_.bright;
    line(x0, y1, x1, y1);
    line(x1, y0, x1, y1);
  }
  if (style_.flags & kFlagChisel) {
    // A groove cut into the face: a dark line with a light one beside it.
    const int h = y1 - y0 + 1;
    const ChiselInset* in = kChisel;
    while (h >= in->below_height) ++in;
    // Leaves the groove out on a face too small to hold it. At inset 4, 3 the corners must be more
    // than 10 apart in x and more than 8 in y.
    if (x1 - x0 > 2 * in->x + 2 && y1 - y0 > 2 * in->y + 2) {
      colour_ = style_.dark;
      // The dark frame sits one pixel up and left of the light one. On a face from (0,0) to
      // (99,29) it runs from (4,3) to (94,25), and the light frame from (5,4) to (95,26).
      rectangle(x0 + in->x, y0 + in->y, x1 - in->x - 1, y1 - in->y - 1);
      colour_ = style_.bright;
      rectangle(x0 + in->x + 1, y0 + in->y + 1, x1 - in->x, y1 - in->y);
    }
  }
  label(x0, y0, x1, y1, t.label, num(c, "hotkey"));
  colour_ = keep_colour, fill_pattern_ = keep_pattern, fill_colour_ = keep_fill;
  line_pattern_ = keep_line, thick_ = keep_thick;
  // Only a button with the mouse flag becomes a click region; the others are just drawn.
  if (style_.flags & kFlagMouse) regions_.push_back(clickable);
}

// Paints the text window black and sends the cursor to its first cell.
void Renderer::clear_text_window() {
  const int keep_pattern = fill_pattern_, keep_fill = fill_colour_;
  fill_pattern_ = 0;
  const Region v = viewport_;
  // The text window is independent of the graphics viewport, which would otherwise clip the
  // clearing. It is put back below.
  viewport_ = {0, 0, kScreenWidth - 1, kScreenHeight - 1};
  // Clearing alone must not count as drawing, or an empty screen would look like a pending scene.
  const bool was = dirty_;
  // Turns inclusive cell numbers into inclusive pixels. The full window of 80 by 25 cells, 14
  // pixels high, covers 0 to 639 and 0 to 349.
  bar(text_window_.x0 * 8, text_window_.y0 * text_cell_h_, text_window_.x1 * 8 + 7,
      text_window_.y1 * text_cell_h_ + text_cell_h_ - 1);
  dirty_ = was;
  viewport_ = v;
  fill_pattern_ = keep_pattern, fill_colour_ = keep_fill;
  cursor_col_ = cursor_row_ = 0;
}

void Renderer::ansi(char final, const std::string& params) {
  // No position or attribute needs more; a longer number (ESC[4000000000m)
  // reads as this one instead of overflowing into one that means something.
  constexpr int kMaxParam = 9999;
  std::vector<int> p;
  int v = -1;
  // The added semicolon closes the last number. An omitted number is stored as -1, so "2;;5" gives
  // 2, -1, 5 and an empty string gives a single -1.
  for (char c : params + ";") {
    if (c >= '0' && c <= '9') {
      v = std::min(kMaxParam, (v < 0 ? 0 : v * 10) + (c - '0'));
    } else if (c == ';') {
      p.push_back(v);
      v = -1;
    }
  }
  // Gives the default for a number that is absent or was left empty.
  auto arg = [&](size_t i, int dflt) { return i < p.size() && p[i] >= 0 ? p[i] : dflt; };
  // ANSI colour numbers in the EGA's order of red, green and blue bits.
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  switch (final) {
    case 'm':
      for (size_t i = 0; i < p.size(); ++i) {
        // An empty parameter counts as 0, so ESC[m resets like ESC[0m. ESC[1;33m sets bold and
        // colour 6, which raw_text() draws as 14. Codes not handled here are ignored.
        const int n = arg(i, 0);
        if (n == 0) text_bold_ = false, text_colour_ = 7;
        if (n == 1) text_bold_ = true;
        if (n >= 30 && n <= 37) text_colour_ = kAnsi[n - 30];
      }
      break;
    case 'H':
    case 'f':
      // ANSI counts rows and columns from 1, the cursor fields from 0. Without parameters the
      // cursor goes to the first cell.
      cursor_row_ = arg(0, 1) - 1;
      cursor_col_ = arg(1, 1) - 1;
      break;
    case 'J':
      // Only the form that clears everything is carried out; the partial erasures do nothing.
      if (arg(0, 0) == 2) clear_text_window();
      break;
    default:
      break;
  }
}

void Renderer::raw_text(std::string_view s) {
  if (text_hidden_) return;
  const int cols = text_window_.x1 - text_window_.x0 + 1;
  std::string run;
  auto end_run = [&] {
    if (!run.empty()) headline(run, 8);
    run.clear();
  };
  for (char c : s) {
    if (ansi_state_ == 1) {
      ansi_state_ = c == '[' ? 2 : 0;
      continue;
    }
    if (ansi_state_ == 2) {
      if ((c >= '0' && c <= '9') || c == ';' || c == '?') {
        ansi_params_ += c;
      } else {
        ansi(c, ansi_params_);
        ansi_params_.clear();
        ansi_state_ = 0;
      }
      continue;
    }
    if (c == '\x1b') {
      end_run();
      ansi_state_ = 1;
    } else if (c == '\f') {
      end_run();
      clear_text_window();
    } else if (c == '\r') {
      end_run();
      cursor_col_ = 0;
    } else if (c == '\n') {
      end_run();
      ++cursor_row_;
    } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\x18') {
      // CAN, Zmodem's escape, shows as the code page's up arrow, as a
      // sender's header that reaches the screen looks on a PC terminal.
      if (cursor_col_ >= cols) cursor_col_ = 0, ++cursor_row_;
      if (cursor_row_ > text_window_.y1 - text_window_.y0) cursor_row_ = 0;
      const int x = (text_window_.x0 + cursor_col_) * 8;
      const int y = (text_window_.y0 + cursor_row_) * text_cell_h_ + (text_cell_h_ - 8) / 2;
      bitmap_text(x, y, std::string_view(&c, 1), 1, text_colour_ | (text_bold_ ? 8 : 0));
      run += c;
      ++cursor_col_;
    }
    if (cursor_row_ > text_window_.y1 - text_window_.y0) cursor_row_ = 0;
  }
  end_run();
}

// Queries draw nothing, and a command that is not ok is dropped whole, so the code below can rely
// on complete numeric fields.
void Renderer::feed(const Event& e) {
  if (e.kind == Event::Kind::kText) raw_text(e.text);
  if (e.kind == Event::Kind::kCommand && e.command.ok) command(e.command);
}

void Renderer::command(const Command& c) {
  const std::string key = c.key();
  if (key == "*") {
    if (dirty_) end_scene();
    reset();
  } else if (key == "#") {
    if (dirty_) end_scene();
  } else if (key == "1K") {
    // The host clears the mouse fields as it starts a new screen.
    if (dirty_) end_scene();
    regions_.clear();
  } else if (key == "e" || key == "E") {
    const int keep = fill_pattern_;
    fill_pattern_ = 0;
    const bool was = dirty_;
    bar(viewport_.x0, viewport_.y0, viewport_.x1, viewport_.y1);
    dirty_ = was;
    fill_pattern_ = keep;
  } else if (key == "v") {
    viewport_ = {num(c, "x0"), num(c, "y0"), num(c, "x1"), num(c, "y1")};
  } else if (key == "w") {
    text_window_ = {num(c, "x0"), num(c, "y0"), num(c, "x1"), num(c, "y1")};
    text_cell_h_ = num(c, "size") >= 2 ? 14 : 8;
    text_hidden_ =
        std::all_of(c.fields.begin(), c.fields.end(), [](const Field& f) { return f.value == 0; });
  } else if (key == "W") {
    write_mode_ = num(c, "mode") == 1 ? 1 : 0;
  } else if (key == "Y") {
    set_font(num(c, "font"), num(c, "direction"), num(c, "size"));
  } else if (key == "c") {
    set_colour(num(c, "color"));
  } else if (key == "S") {
    set_fill(num(c, "pattern"), num(c, "color"));
  } else if (key == "=") {
    set_line_style(num(c, "style"), num(c, "user_pat"), num(c, "thick"));
  } else if (key == "m") {
    move_x_ = num(c, "x"), move_y_ = num(c, "y");
  } else if (key == "@") {
    text(num(c, "x"), num(c, "y"), c.text);
  } else if (key == "T") {
    text(move_x_, move_y_, c.text);
    move_x_ += text_width(c.text);
  } else if (key == "X") {
    pixel(num(c, "x"), num(c, "y"), colour_);
  } else if (key == "L") {
    line(num(c, "x0"), num(c, "y0"), num(c, "x1"), num(c, "y1"));
  } else if (key == "R") {
    rectangle(num(c, "x0"), num(c, "y0"), num(c, "x1"), num(c, "y1"));
  } else if (key == "B") {
    bar(num(c, "x0"), num(c, "y0"), num(c, "x1"), num(c, "y1"));
  } else if (key == "C") {
    circle(num(c, "x_center"), num(c, "y_center"), num(c, "radius"));
  } else if (key == "1B") {
    style_.wid = num(c, "wid"), style_.hgt = num(c, "hgt"), style_.orient = num(c, "orient");
    style_.flags = num(c, "flags"), style_.bevsize = num(c, "bevsize");
    style_.dfore = num(c, "dfore") & 15, style_.dback = num(c, "dback") & 15;
    style_.bright = num(c, "bright") & 15, style_.dark = num(c, "dark") & 15;
    style_.surface = num(c, "surface") & 15, style_.uline_col = num(c, "uline_col") & 15;
    style_.corner_col = num(c, "corner_col") & 15;
  } else if (key == "1U") {
    button(c);
  } else if (key == "1I") {
    load_icon(num(c, "x"), num(c, "y"), num(c, "mode"), c.text);
  } else if (key == "1M") {
    regions_.push_back(Region{num(c, "x0"), num(c, "y0"), num(c, "x1"), num(c, "y1")});
  }
}

void Renderer::end_scene() {
  dirty_ = false;
  // A screen left black (text drawn and cleared again) shows nothing.
  if (std::all_of(screen_.pixels.begin(), screen_.pixels.end(), [](uint8_t p) { return p == 0; })) {
    headline_.clear();
    headline_height_ = -1;
    return;
  }
  Scene s;
  s.number = ++scenes_;
  s.name = headline_height_ >= 0 ? slug(headline_) : "scene";
  s.picture = screen_;
  // The text cursor blinks at the text window's cursor cell: an underline
  // two pixels high at the foot of the cell, in the text colour. It goes on
  // the copy only, as it is never part of what is drawn. A hidden text
  // window has none.
  if (!text_hidden_) {
    const int x = (text_window_.x0 + cursor_col_) * 8;
    const int y = (text_window_.y0 + cursor_row_) * text_cell_h_ + text_cell_h_ - 2;
    const uint8_t c = static_cast<uint8_t>(text_colour_ | (text_bold_ ? 8 : 0));
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 8; ++dx)
        if (x + dx < kScreenWidth && y + dy < kScreenHeight)
          s.picture.pixels[static_cast<size_t>(y + dy) * kScreenWidth + x + dx] = c;
  }
  if (options_.outline_regions) {
    // Dashed, in light magenta, on the copy only: the screen itself goes on.
    for (const Region& r : regions_) {
      for (int x = r.x0; x <= r.x1; ++x) {
        for (int y : {r.y0, r.y1}) {
          if (((x - r.x0) / 3) % 2 == 0 && x >= 0 && x < kScreenWidth && y >= 0 &&
              y < kScreenHeight)
            s.picture.pixels[static_cast<size_t>(y) * kScreenWidth + x] = 13;
        }
      }
      for (int y = r.y0; y <= r.y1; ++y) {
        for (int x : {r.x0, r.x1}) {
          if (((y - r.y0) / 3) % 2 == 0 && x >= 0 && x < kScreenWidth && y >= 0 &&
              y < kScreenHeight)
            s.picture.pixels[static_cast<size_t>(y) * kScreenWidth + x] = 13;
        }
      }
    }
  }
  dirty_ = false;
  headline_.clear();
  headline_height_ = -1;
  if (on_scene) on_scene(s);
}

// Brings out a scene that no later command has ended. A second call does nothing, because
// end_scene() clears the flag.
void Renderer::finish() {
  if (dirty_) end_scene();
}

}  // namespace ripterm
