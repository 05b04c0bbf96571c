// The icon survey: asks the caller's terminal about every master icon and
// queues the ones it lacks or holds at another size.
#include <cstdio>
#include <cstring>
#include <string>

#include "door/door.h"
#include "icons/files.h"
#include "icons/rules.h"

namespace glyph {

namespace {

constexpr char kFarewellIcon[] = "DCEARTH.ICN";

// The per-icon button style with its label colour: white before the first
// answer, red for a queued icon, blue for a current one.
constexpr char kStyleQueued[] = "!|1B00000200LC0304000F080700000103000000\n\r";
constexpr char kStyleCurrent[] = "!|1B00000200LC0301000F080700000103000000\n\r";

}  // namespace

void Door::survey_icons() {
  // Whatever the caller typed before now is not an answer to a query.
  doorkit::kit_flush_input(kit);
  send_remote("\f\n\r!|*|\n\r");

  // Unlike DOS, the path keeps its case: on Linux it names another directory.
  std::string dir(icon_path_arg, strnlen(icon_path_arg, sizeof icon_path_arg - 1));
  if (dir.empty())
    dir = "./";
  else if (dir.back() != '/')
    dir += '/';
  snprintf(icon_dir, sizeof icon_dir, "%s", dir.c_str());

  send_remote("!|1K|w0000000000\n\r");
  send_remote("!|1B0000010PVS050E000B010900000000000000|W00\n\r");
  send_remote("!|Y00000100|1U4B36BY510000<>Checking For ICONS:<>\n\r");
  send_remote("!|c00|Y02000500|@5G3IChecking For ICONS:\n\r");
  send_remote("!|1B00000200LC030F000F080700000103000000\n\r");

  needed_icons.clear();

  // The farewell scene loads DCEARTH, so the caller must be offered it. The
  // copy is surveyed like any other icon; when it fails the scan simply
  // finds what is there.
  if (icons::find_regular_file(dir, kFarewellIcon).empty()) {
    for (const std::string& asset_dir : env.asset_dirs) {
      std::string base = asset_dir.empty() ? "./" : asset_dir;
      if (base.back() != '/') base += '/';
      std::string source = icons::find_regular_file(base, kFarewellIcon);
      if (source.empty()) continue;
      icons::copy_without_replacing(base + source, dir, kFarewellIcon);
      break;
    }
  }

  doorkit::Screen& screen = kit.console();
  char local[64];
  for (const icons::IconFile& icon : icons::scan_icons(dir)) {
    const char* name = icon.name.c_str();
    send_remote_formatted("!|1U4U48BF4O0000<>%-12s<>", name);

    char reply[11] = {};
    screen.set_background(5);
    snprintf(local, sizeof local, " %-12s    ", name);
    write_progress(local);

    send_remote_formatted("\n\r!|1F020000%s\n\r", name);
    doorkit::kit_read_line(kit, reply, 10, 0x20, 0x7F);

    switch (icons::classify_reply(reply, icon.size)) {
      case icons::IconStatus::kAbsent:
        send_remote(kStyleQueued);
        send_remote("!|1U4U48BF4O0000<>NOT FOUND<>");
        write_progress("       NOT FOUND        ");
        break;
      case icons::IconStatus::kDifferent:
        send_remote(kStyleQueued);
        send_remote("!|1U4U48BF4O0000<>FOUND<>");
        write_progress("       NOT FOUND          ");
        break;
      case icons::IconStatus::kCurrent:
        send_remote(kStyleCurrent);
        send_remote("!|1U4U48BF4O0000<>ICON FOUND<>");
        write_progress("      ICON FOUND         ");
        continue;
    }
    needed_icons.push_back(icon.name);
    icons_need_update = 1;
    ++needed_count;
  }

  write_progress("     FINISHED         ");
  if (icons_need_update == 0) {
    write_progress("  All ICONS Are (C)urrent   ");
    show_up_to_date_scene();
    doorkit::kit_wait_choice(kit, "C");
  }
  screen.set_background(0);
}

}  // namespace glyph
