// The entry routine: command line, start-up, the RIPscrip path or the text
// path, and the common end.

#include <cstring>

#include "door/door.h"

namespace glyph {

using namespace doorkit;

namespace {

constexpr char kRevPhaserLine[] =
    "\n\r!|1K|1\x1b"
    "0000$REVPHASER$|#|#|#\n\r";
constexpr char kNotDetected[] = "\n\rRIP Terminal Not Detected (local)\n\r\n\r";
constexpr char kProgramLine[] =
    "\n\rGLYPH KEEPER, the RIPscrip icon keeper from Red Heron Software\n\r";
constexpr char kAuthorsLine[] = "\n\rWritten by Mara Quill and Tobias Wren\n\r\n\r";
constexpr char kReturnPrompt[] = "\n\r@\x0f(@\x0eR@\x0f)eturn To BBS";

// Copies at most max characters; the rest of dst stays zero.
void copy_cut(char* dst, size_t size, const char* src, size_t max) {
  std::memset(dst, 0, size);
  std::strncpy(dst, src, max);
}

}  // namespace

Door::Door(Kit& k, Clock& c, DoorEnv e) : kit(k), clock(c), env(std::move(e)) {}

int Door::run(int argc, const char* const* argv) {
  if (argc < 3) {
    show_usage_screen();
    return 1;
  }
  copy_cut(kit.drop_file_dir, sizeof kit.drop_file_dir, argv[1], 59);
  copy_cut(icon_path_arg, sizeof icon_path_arg, argv[2], 79);
  try {
    run_sequence();
  } catch (const KitExit& e) {
    return e.code;
  }
  return 10;  // not reached: kit_finish ends the run
}

void Door::run_sequence() {
  kit_start(kit);
  kit.status_banner = kBanner;
  kit_clear_screen(kit);
  kit_set_colour(kit, 14);
  kit_display(kit, "Testing For RIP Capability");
  probe_reply[0] = '\0';
  probe_rip_terminal();

  if (rip_detected == 1) {
    send_remote(kRevPhaserLine);
    kit_set_colour(kit, 11);
    reset_rip_scene();
    show_welcome_panel();
    show_title_scene();
    survey_icons();
    if (icons_need_update == 1) {
      write_file_list();
      offer_icon_transfer();
    }
  } else {
    kit_set_colour(kit, 14);
    kit_display(kit, kNotDetected);
    kit_display(kit, kProgramLine);
    kit_display(kit, kAuthorsLine);
    kit_display_formatted(kit, "%s", kReturnPrompt);
  }

  if (rip_detected == 1) show_farewell_scene();
  kit_wait_choice(kit, "R");
  kit_finish(kit, 10, 0);
}

}  // namespace glyph
