// The status area on rows 24 and 25 and the sysop's hot keys.

#include <cstdio>
#include <string>

#include "doorkit/kit_internal.h"

namespace doorkit {

namespace {

constexpr uint8_t kStatusAttr = 0x70;  // black on light grey
constexpr uint8_t kHelpAttr = 0x1F;    // white on blue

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
  const DropInfo& info = kit.drop_info();
  long minutes = kit.seconds_left() / 60;
  s.shown_minutes = minutes;
  if (s.help_shown) {
    screen.put_at(
        1, 24,
        pad(" Alt-H Hang up  Alt-L Lock out  Alt-X Back to BBS  Up/Down Time +/-  F1 Status", 80),
        kHelpAttr);
    screen.put_at(1, 25, pad(kit.status_banner(), 80), kHelpAttr);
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
      s.help_shown = !s.help_shown;
      draw_status_area(kit);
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
