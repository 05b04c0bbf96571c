// The status area on rows 24 and 25 (one row on a 24-row terminal) and the
// sysop's hot keys.

#include <cstdio>
#include <string>

#include "doorkit/kit_internal.h"

namespace doorkit {

namespace {

constexpr uint8_t kStatusAttr = 0x70;  // black on light grey
constexpr uint8_t kHelpAttr = 0x1F;    // white on blue
constexpr uint8_t kPlainAttr = 0x07;   // what rows 24-25 are without the area

std::string pad(std::string s, size_t width) {
  if (s.size() > width) s.resize(width);
  s.append(width - s.size(), ' ');
  return s;
}

std::string marks(const DropInfo& info) {
  std::string m;
  if (info.ansi) m += "ANSI ";
  if (info.avatar) m += "AVT ";
  if (info.rip) m += "RIP ";
  if (m.empty()) m = "ASCII ";
  m.pop_back();
  return m;
}

}  // namespace

void Kit::draw_status_area() {
  long minutes = seconds_left() / 60;
  shown_minutes_ = minutes;
  if (!status_shown_) return;
  if (help_shown_) {
    const std::string keys =
        pad(" Alt-H Hang up  Alt-L Lock out  Alt-X To BBS  Up/Dn Time +/-  F1 Status  F2 Off", 80);
    screen_.put_at(1, 24, keys, kHelpAttr);
    screen_.put_at(1, 25, pad(status_banner_, 80), kHelpAttr);
    // One row has room for the keys, which the sysop asked for, and not for
    // the banner.
    if (seams_.sysop) seams_.sysop->set_short_status(keys, kHelpAttr);
    return;
  }
  std::string where = info_.local ? "Local" : std::to_string(info_.baud) + " bps";
  char line[128];
  std::snprintf(line, sizeof line, " %s  %s  %s", pad(info_.user_name, 30).c_str(),
                pad(info_.location, 26).c_str(), pad(where, 14).c_str());
  screen_.put_at(1, 24, pad(line, 80), kStatusAttr);
  std::snprintf(line, sizeof line, " Node %d  %s  Time left: %ld min", info_.node,
                marks(info_).c_str(), minutes);
  std::string row25 = pad(line, 66) + "F1 Help Keys ";
  screen_.put_at(1, 25, pad(row25, 80), kStatusAttr);
  if (seams_.sysop) {
    // The one row keeps who is on, the node and the time; the place and the
    // speed give way.
    std::snprintf(line, sizeof line, " %s  Node %d  %s  Time left: %ld min",
                  pad(info_.user_name, 20).c_str(), info_.node, marks(info_).c_str(), minutes);
    seams_.sysop->set_short_status(pad(pad(line, 66) + "F1 Help Keys ", 80), kStatusAttr);
  }
}

void Kit::show_status_area(bool shown) {
  if (status_shown_ == shown) return;
  status_shown_ = shown;
  if (shown) {
    // The window gives its two rows back first, so nothing it holds is
    // drawn over; then the rows are drawn afresh.
    screen_.resize_window(Screen::kRows - 2);
    draw_status_area();
  } else {
    if (seams_.sysop) seams_.sysop->set_short_status("", kPlainAttr);
    const std::string blank(Screen::kCols, ' ');
    screen_.put_at(1, Screen::kRows - 1, blank, kPlainAttr);
    screen_.put_at(1, Screen::kRows, blank, kPlainAttr);
    screen_.resize_window(Screen::kRows);
  }
}

bool Kit::handle_hot_key(int key) {
  switch (key) {
    case kKeyAltBase + 'h':
      finish(ExitCode::kSysopHangUp, HangUp::kYes);
    case kKeyAltBase + 'l':
      locked_out_ = true;
      finish(ExitCode::kSysopHangUp, HangUp::kYes);
    case kKeyAltBase + 'x':
      finish(ExitCode::kSysopReturn, HangUp::kNo);
    case kKeyF1:
    case kKeyAltBase + '?':
      // Asked for the keys while the area is off: it comes back showing them.
      help_shown_ = status_shown_ ? !help_shown_ : true;
      if (status_shown_)
        draw_status_area();
      else
        show_status_area(true);
      return true;
    case kKeyF2:
      show_status_area(!status_shown_);
      return true;
    case kKeyUp:
      deadline_ms_ += 60'000;
      draw_status_area();
      return true;
    case kKeyDown:
      deadline_ms_ -= 60'000;
      draw_status_area();
      return true;
    default:
      return key >= kKeyAltBase;  // other special keys do nothing
  }
}

}  // namespace doorkit
