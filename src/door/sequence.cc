// The entry routine: command line, start-up, the RIPscrip path or the text
// path, and the common end. Each phase hands back what it found; the state
// of a call lives in the locals here.

#include <optional>
#include <string>

#include "door/args.h"
#include "door/door.h"
#include "door/panels.h"
#include "icons/progress.h"
#include "icons/survey.h"
#include "icons/transfer.h"
#include "rip/remote.h"
#include "rip/scenes.h"

namespace glyph {

const char kBanner[] =
    "   RED HERON SOFTWARE             Copyright 1996, Red Heron Software           ";

using doorkit::HangUp;
using doorkit::Kit;
using doorkit::KitExit;

namespace {

constexpr uint8_t kLightCyan = 11;
constexpr uint8_t kYellow = 14;
// The text path's exit code, and the RIPscrip path's.
constexpr int kExitNormal = 10;

constexpr char kRevPhaserLine[] =
    "\n\r!|1K|1\x1b"
    "0000$REVPHASER$|#|#|#\n\r";
constexpr char kNotDetected[] = "\n\rRIP Terminal Not Detected (local)\n\r\n\r";
constexpr char kProgramLine[] =
    "\n\rGLYPH KEEPER, the RIPscrip icon keeper from Red Heron Software\n\r";
constexpr char kAuthorsLine[] = "\n\rWritten by Mara Quill and Tobias Wren\n\r\n\r";
constexpr char kReturnPrompt[] = "\n\r@\x0f(@\x0eR@\x0f)eturn To BBS";
constexpr char kAllCurrentText[] = "  All ICONS Are (C)urrent   ";

// The survey, then the transfer when anything is needed.
void keep_icons(Kit& kit, const DoorEnv& env, const std::string& icon_dir) {
  const icons::IconQueue queue = survey_phase(kit, env, icon_dir);
  if (!queue.icons_need_update()) return;
  icons::write_file_list(icon_dir, queue);
  icons::offer_icon_transfer(kit, icon_dir, queue, env.sender);
}

void show_text_notice(Kit& kit) {
  doorkit::kit_set_colour(kit, kYellow);
  doorkit::kit_display(kit, kNotDetected);
  doorkit::kit_display(kit, kProgramLine);
  doorkit::kit_display(kit, kAuthorsLine);
  doorkit::kit_display_formatted(kit, kReturnPrompt);
}

[[noreturn]] void run_call(Kit& kit, const DoorEnv& env, const Args& args) {
  doorkit::kit_start(kit, args.drop_path);
  kit.set_status_banner(kBanner);
  doorkit::kit_clear_screen(kit);
  doorkit::kit_set_colour(kit, kYellow);
  doorkit::kit_display(kit, "Testing For RIP Capability");
  const rip::ProbeResult probe = rip::probe_rip_terminal(kit);

  if (probe.found) {
    rip::send_remote(kit, kRevPhaserLine);
    doorkit::kit_set_colour(kit, kLightCyan);
    rip::reset_rip_scene(kit);
    show_welcome_panel(kit);
    rip::show_title_scene(kit);
    keep_icons(kit, env, icons::icon_dir_from(args.icon_path));
    rip::show_farewell_scene(kit);
    show_credits_panel(kit);
  } else {
    show_text_notice(kit);
  }
  doorkit::kit_wait_choice(kit, "R");
  doorkit::kit_finish(kit, kExitNormal, HangUp::kNo);
}

}  // namespace

icons::IconQueue survey_phase(Kit& kit, const DoorEnv& env, const std::string& icon_dir) {
  icons::stock_farewell_icon(icon_dir, env.asset_dirs);
  icons::IconQueue queue = icons::survey_icons(kit, icon_dir, env.survey);
  if (!queue.icons_need_update()) {
    icons::write_progress_in_field_colours(kit.console(), kAllCurrentText);
    rip::show_up_to_date_scene(kit);
    doorkit::kit_wait_choice(kit, "C");
  }
  return queue;
}

int run_door(Kit& kit, const DoorEnv& env, int argc, const char* const* argv) {
  const std::optional<Args> args = parse_args(argc, argv);
  if (!args) {
    show_usage_screen(kit);
    return 1;
  }
  try {
    run_call(kit, env, *args);
  } catch (const KitExit& e) {
    return e.code;
  }
}

}  // namespace glyph
