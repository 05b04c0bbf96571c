// The door: its shared state and its routines. One Door per run; the
// routines are spread over src/door (sequence, panels), src/rip (caller
// output, probe, scenes) and src/icons (survey, transfer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "doorkit/doorkit.h"

namespace glyph {

// Where the door finds what ships beside it.
struct DoorEnv {
  // Directories searched, in order, for DCEARTH.ICN (the door's current
  // directory first, then the directory of the glyphkpr binary).
  std::vector<std::string> asset_dirs = {"."};
  // The sender, run from an argument vector (looked up by the kit).
  std::string sender = "SENDFILE";
};

class Door {
 public:
  Door(doorkit::Kit& kit, doorkit::Clock& clock, DoorEnv env = {});

  // The entry routine: argv as main() got it. Returns the exit code; the
  // kit's own ends arrive as doorkit::KitExit and are turned into codes here.
  int run(int argc, const char* const* argv);

  // --- shared state (lives for the whole run) ---
  int16_t rip_detected = 0;
  int16_t icons_need_update = 0;
  // Queued icons; the table grows past 500 rather than lose one.
  std::vector<std::string> needed_icons;
  int32_t needed_count = 0;
  char icon_path_arg[80] = {};
  char icon_dir[128] = {};
  char probe_reply[18] = {};

  // --- caller-only output, probe (src/rip/remote.cc) ---
  void send_remote(const char* text);
  void send_remote_formatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void reset_rip_scene();
  void probe_rip_terminal();

  // --- fixed scenes (src/rip/scenes.cc) ---
  void show_title_scene();
  void show_up_to_date_scene();
  void show_transfer_menu_scene();
  void show_farewell_scene();

  // --- sysop panels (src/door/panels.cc) ---
  void show_welcome_panel();
  void show_credits_panel();
  void show_usage_screen();
  // Writes a text into the progress field (column 27, row 14) in the
  // current colours.
  void write_progress(const char* text);

  // --- icons (src/icons) ---
  void survey_icons();
  void write_file_list();
  void offer_icon_transfer();

  doorkit::Kit& kit;
  doorkit::Clock& clock;
  DoorEnv env;
  // Set by write_file_list: false when files.lst could not be written
  // completely, so no sender may run on a stale list.
  bool file_list_ok = false;

 private:
  void run_sequence();
};

// The program's fixed texts.
extern const char kBanner[];  // 79 characters, the kit's status banner

}  // namespace glyph
