// The picture a RIPscrip terminal would show: the 640 x 350, 16-colour EGA
// screen, drawn from the parsed stream, and handed out scene by scene.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ripterm/hershey.h"
#include "ripterm/parser.h"

namespace ripterm {

inline constexpr int kScreenWidth = 640;
inline constexpr int kScreenHeight = 350;

struct Picture {
  int width = kScreenWidth;
  int height = kScreenHeight;
  std::vector<uint8_t> pixels = std::vector<uint8_t>(kScreenWidth * kScreenHeight, 0);
  uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// What the screen showed when the host finished a scene.
struct Scene {
  int number = 0;    // 1 for the first
  std::string name;  // its headline (the text in the largest type) as a file-name slug
  Picture picture;
};

struct RenderOptions {
  std::string cache_dir = ".";   // where RIP_LOAD_ICON finds icons
  bool outline_regions = false;  // mark every mouse region and mouse button
  std::string font_dir = hershey_dir();
};

class Renderer {
 public:
  explicit Renderer(RenderOptions options);

  // A scene ends at RIP_NO_MORE, or when the screen is reset or the stream
  // ends with something drawn since the last scene.
  void feed(const Event& e);
  void finish();

  std::function<void(const Scene&)> on_scene;
  // Things a person should know: a font file missing, an icon not found.
  std::function<void(const std::string&)> on_warning;

  const Picture& screen() const { return screen_; }

  // The drawing state and primitives, in the current colour, line and fill
  // style, write mode and viewport.
  void reset();
  void set_colour(int c) { colour_ = c & 15; }
  void set_fill(int pattern, int colour) { fill_pattern_ = pattern, fill_colour_ = colour & 15; }
  void set_line_style(int style, int user_pattern, int thick);
  void set_font(int font, int direction, int size);
  void pixel(int x, int y, int colour);
  void line(int x0, int y0, int x1, int y1);
  void rectangle(int x0, int y0, int x1, int y1);
  void bar(int x0, int y0, int x1, int y1);
  void circle(int xc, int yc, int r);
  void text(int x, int y, std::string_view s);
  int text_width(std::string_view s) const;
  int text_height() const;
  void load_icon(int x, int y, int mode, const std::string& name);

 private:
  struct ButtonStyle {
    int wid = 0, hgt = 0, orient = 2, flags = 0, bevsize = 0, dfore = 15, dback = 0, bright = 15,
        dark = 8, surface = 7, uline_col = 15, corner_col = 7;
  };
  struct Region {
    int x0, y0, x1, y1;
  };

  void command(const Command& c);
  void raw_text(std::string_view s);
  void ansi(char final, const std::string& params);
  void clear_text_window();
  void button(const Command& c);
  void label(int x0, int y0, int x1, int y1, const std::string& s, int hotkey);
  void end_scene();
  void touched() { dirty_ = true; }
  void headline(std::string_view s, int height);
  const StrokeFont* stroke_font(int font) const;
  double magnification() const;
  double stroke_scale(int font) const;
  void stroke_text(int x, int y, std::string_view s, const StrokeFont& f, double scale);
  void bitmap_text(int x, int y, std::string_view s, int mag, int colour);

  RenderOptions options_;
  Picture screen_;
  int colour_ = 15;
  int fill_pattern_ = 1, fill_colour_ = 15;
  uint16_t line_pattern_ = 0xFFFF;
  int thick_ = 1;
  int font_ = 0, direction_ = 0, size_ = 1;
  int write_mode_ = 0;
  int move_x_ = 0, move_y_ = 0;
  Region viewport_{0, 0, kScreenWidth - 1, kScreenHeight - 1};
  Region text_window_{0, 0, 79, 24};
  // A text window set with every parameter zero: no plain text shows and
  // there is no cursor.
  bool text_hidden_ = false;
  int text_cell_h_ = 14;
  int cursor_col_ = 0, cursor_row_ = 0;
  int text_colour_ = 7;
  bool text_bold_ = false;
  int ansi_state_ = 0;  // 1 after ESC, 2 inside ESC [
  std::string ansi_params_;
  ButtonStyle style_;
  std::vector<Region> regions_;  // mouse regions and mouse buttons, for the outlines
  bool dirty_ = false;
  int scenes_ = 0;
  std::string headline_;
  int headline_height_ = -1;
  mutable std::map<int, std::optional<StrokeFont>> fonts_;
};

// A file-name slug: lower-case letters and digits, words joined by "-", at
// most `limit` characters; "scene" when nothing is left.
std::string slug(std::string_view s, size_t limit = 32);

}  // namespace ripterm
