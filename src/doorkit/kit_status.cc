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

void draw_status_area(Kit& kit) {
  Kit::State& s = KitAccess::state(kit);
  Screen& screen = kit.console();
  SysopTerminal* sysop = KitAccess::seams(kit).sysop;
  const DropInfo& info = kit.drop_info();
  long minutes = kit.seconds_left() / 60;
  s.shown_minutes = minutes;
  if (!s.status_shown) return;
  if (s.help_shown) {
    const std::string keys =
        pad(" Alt-H Hang up  Alt-L Lock out  Alt-X To BBS  Up/Dn Time +/-  F1 Status  F2 Off", 80);
    screen.put_at(1, 24, keys, kHelpAttr);
    screen.put_at(1, 25, pad(kit.status_banner(), 80), kHelpAttr);
    // One row has room for the keys, which the sysop asked for, and not for
    // the banner.
    if (sysop) sysop->set_short_status(keys, kHelpAttr);
    return;
  }
  std::string where = info.local ? "Local" : std::to_string(info.baud) + " bps";
  char line[128];
  std::snprintf(line, sizeof line, " %s  %s  %s", pad(info.user_name, 30).c_str(),
                pad(info.location, 26).c_str(), pad(where, 14).c_str());
  screen.put_at(1, 24, pad(line, 80), kStatusAttr);
  std::snprintf(line, sizeof line, " Node %d  %s  Time left: %ld min", info.node,
                marks(info).c_str(), minutes);
  std::string row25 = pad(line, 66) + "F1 Help Keys ";
  screen.put_at(1, 25, pad(row25, 80), kStatusAttr);
  if (sysop) {
    // The one row keeps who is on, the node and the time; the place and the
    // speed give way.
    std::snprintf(line, sizeof line, " %s  Node %d  %s  Time left: %ld min",
                  pad(info.user_name, 20).c_str(), info.node, marks(info).c_str(), minutes);
    sysop->set_short_status(pad(pad(line, 66) + "F1 Help Keys ", 80), kStatusAttr);
  }
}

void show_status_area(Kit& kit, bool shown) {
  Kit::State& s = KitAccess::state(kit);
  if (s.status_shown == shown) return;
  s.status_shown = shown;
  Screen& screen = kit.console();
  if (shown) {
    // The window gives its two rows back first, so nothing it holds is
    // drawn over; then the rows are drawn afresh.
    screen.resize_window(Screen::kRows - 2);
    draw_status_area(kit);
  } else {
    if (SysopTerminal* sysop = KitAccess::seams(kit).sysop) sysop->set_short_status("", kPlainAttr);
    const std::string blank(Screen::kCols, ' ');
    screen.put_at(1, Screen::kRows - 1, blank, kPlainAttr);
    screen.put_at(1, Screen::kRows, blank, kPlainAttr);
    screen.resize_window(Screen::kRows);
  }
}

bool handle_hot_key(Kit& kit, int key) {
  Kit::State& s = KitAccess::state(kit);
  switch (key) {
    case kKeyAltBase + 'h':
      end_run(kit, kExitSysopHangUp, true);
    case kKeyAltBase + 'l':
      s.locked_out = true;
      end_run(kit, kExitSysopHangUp, true);
    case kKeyAltBase + 'x':
      end_run(kit, kExitSysopReturn, false);
    case kKeyF1:
    case kKeyAltBase + '?':
      // Asked for the keys while the area is off: it comes back showing them.
      s.help_shown = s.status_shown ? !s.help_shown : true;
      if (s.status_shown)
        draw_status_area(kit);
      else
        show_status_area(kit, true);
      return true;
    case kKeyF2:
      show_status_area(kit, !s.status_shown);
      return true;
    case kKeyUp:
      s.deadline_ms += 60'000;
      draw_status_area(kit);
      return true;
    case kKeyDown:
      s.deadline_ms -= 60'000;
      draw_status_area(kit);
      return true;
    default:
      return key >= kKeyAltBase;  // other special keys do nothing
  }
}

}  // namespace doorkit
