// State shared by the kit's own source files; not for the door.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "doorkit/doorkit.h"
#include "doorkit/key_filter.h"

namespace doorkit {

struct Kit::State {
  std::unique_ptr<Line> line;
  std::deque<uint8_t> keys;  // pending keys, caller's and sysop's, in arrival order
  KeyFilter reports;         // keeps the caller's terminal's own reports out of `keys`
  uint8_t colour = 0x07;     // colour the caller's terminal is in
  int64_t deadline_ms = 0;   // when the caller's time runs out
  int64_t last_input_ms = 0;
  int last_warned_minute = 0;  // time warnings already given (3, 2, 1)
  bool idle_warned = false;
  bool help_shown = false;
  bool status_shown = true;  // F2: the status area on rows 24-25, or the whole screen for text
  bool in_notice = false;    // a kit notice is being shown: no timers inside it
  bool finishing = false;
  bool locked_out = false;
  uint64_t drawn_version = ~uint64_t{0};
  long shown_minutes = -1;  // minutes left as the status area shows them
};

// Bounds the key queue; past it, bytes wait in the line rather than be lost.
inline constexpr size_t kMaxPendingKeys = 4096;
inline constexpr int64_t kIdleLimitMs = 200'000;
inline constexpr int64_t kIdleWarningMs = 195'000;
// The longest a wait sleeps before it looks at the sysop's keyboard again.
inline constexpr int kWaitSliceMs = 50;
// After a program has had the line: how long the caller's side must have
// been quiet before the kit lets anything more go out, and the longest it
// waits for that.
inline constexpr int64_t kSettleQuietMs = 1000;
inline constexpr int64_t kSettleMaxMs = 5000;

// The kit's source files reach its private parts through here.
struct KitAccess {
  static Kit::State& state(Kit& k) { return *k.state_; }
  static KitSeams& seams(Kit& k) { return k.seams_; }
  static DropInfo& info(Kit& k) { return k.info_; }
  static bool& started(Kit& k) { return k.started_; }
  static const std::string& screen_dump_path(const Kit& k) { return k.screen_dump_path_; }
};

// kit_status.cc
void draw_status_area(Kit& kit);
// Shows the status area on rows 24-25 with the text window above it, or
// hides it and gives the window the whole screen (F2).
void show_status_area(Kit& kit, bool shown);
// Acts on a sysop hot key; returns false when the key is a plain key.
bool handle_hot_key(Kit& kit, int key);

// kit.cc
void refresh_sysop_view(Kit& kit);
[[noreturn]] void end_run(Kit& kit, int code, bool hang_up);
// Shows a kit notice to the caller and locally, outside the timers.
void show_notice(Kit& kit, std::string_view text);

// kit_format.cc
// Parses colour words ("bright yellow on blue", "flashing red"); nullopt when
// the words name no colour.
std::optional<uint8_t> parse_colour_words(std::string_view words);
// The bytes that set `attr` on an ANSI terminal.
std::string ansi_colour(uint8_t attr);

}  // namespace doorkit
