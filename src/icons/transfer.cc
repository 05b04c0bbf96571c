// The icon transfer: the list file for the sender, the transfer menu and
// the run of the sender on the caller's line.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "door/door.h"
#include "icons/files.h"

namespace glyph {

namespace {

constexpr char kListName[] = "files.lst";
constexpr char kMenuText[] = "   ICON TRANSFER MENU     ";

// Progress texts of our own; each covers the menu text before it and stays
// inside the welcome panel's box.
constexpr char kWaitingText[] = "  WAITING FOR OTHER NODE   ";
constexpr char kNoListText[] = "  FILE LIST NOT WRITTEN    ";
constexpr char kNoSenderText[] = "  SENDER COULD NOT START   ";

// RIP_ENTER_BLOCK_MODE: download, Zmodem, composite dynamic, no file name.
constexpr char kBlockModeLine[] =
    "\n\r!|9\x1b"
    "07040000<>\n\r";
// The Zmodem abort a sender sends: ten CAN, then as many backspaces to rub
// them out on a terminal that shows them. It takes the terminal back out of
// block mode when no sender ever started.
constexpr char kZmodemCancel[] =
    "\x18\x18\x18\x18\x18\x18\x18\x18\x18\x18"
    "\b\b\b\b\b\b\b\b\b\b";

// files.lst: one full path per queued icon, CR LF after each, in slot order.
bool write_list(const std::string& dir, const std::vector<std::string>& slots, int32_t count) {
  std::string bytes;
  size_t n = std::min(slots.size(), static_cast<size_t>(std::max<int32_t>(count, 0)));
  for (size_t i = 0; i < n; ++i) bytes += dir + slots[i] + "\r\n";
  return icons::write_file_atomically(dir, kListName, bytes);
}

}  // namespace

void Door::write_file_list() {
  const std::string dir = icon_dir;
  // While another node's sender runs, its list must stay as it is. This
  // caller's list is written again under the lock before our own sender
  // starts, so nothing is lost by leaving it for now.
  icons::DirLock lock(dir);
  if (lock.try_lock() == icons::DirLock::Result::kBusy) {
    file_list_ok = false;
    return;
  }
  file_list_ok = write_list(dir, needed_icons, needed_count);
}

void Door::offer_icon_transfer() {
  write_progress(kMenuText);
  doorkit::kit_set_colour(kit, 13);
  show_transfer_menu_scene();
  char choice = doorkit::kit_wait_choice(kit, "SA");
  if (choice != 'S' && choice != 's') return;

  const std::string dir = icon_dir;
  icons::DirLock lock(dir);
  bool waited = false;
  lock.lock([&] {
    if (!waited) write_progress(kWaitingText);
    waited = true;
    doorkit::kit_pause(kit, 100);
  });
  if (waited) write_progress(kMenuText);

  // With the lock held the list on disk stays this caller's until the
  // sender ends. A directory that cannot be locked is left to the write.
  file_list_ok = write_list(dir, needed_icons, needed_count);
  if (!file_list_ok) {
    // A sender started on a stale or missing list would send the wrong
    // icons, so the terminal is never put into block mode.
    write_progress(kNoListText);
    return;
  }

  send_remote(kBlockModeLine);
  int started = doorkit::kit_run_program(
      kit, {env.sender, std::to_string(kit.serial_port + 1), "@" + dir + kListName});
  if (started == 0) {
    send_remote(kZmodemCancel);
    write_progress(kNoSenderText);
  }
}

}  // namespace glyph
