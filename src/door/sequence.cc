// The entry routine: start-up, the RIPscrip path or the text path, and the
// common end. Each phase hands back what it found and CallEvents logs it;
// the state of a call lives in the locals here.

#include "door/sequence.h"

#include <optional>
#include <string>
#include <vector>

#include "door/call_events.h"
#include "door/panels.h"
#include "doorkit/colours.h"
#include "icons/files.h"
#include "icons/progress.h"
#include "icons/survey.h"
#include "icons/transfer.h"
#include "rip/remote.h"
#include "rip/scenes.h"
#include "util/result.h"

namespace glyph {

const char kBanner[] =
    "   RED HERON SOFTWARE             Copyright 1996, Red Heron Software           ";

using doorkit::ExitCode;
using doorkit::HangUp;
using doorkit::Kit;
using doorkit::KitExit;

namespace {

using doorkit::kLightCyan;
using doorkit::kYellow;

constexpr char kRevPhaserLine[] =
    "\n\r!|1K|1\x1b"
    "0000$REVPHASER$|#|#|#\n\r";
constexpr char kNotDetected[] = "\n\rRIP Terminal Not Detected (local)\n\r\n\r";
constexpr char kProgramLine[] =
    "\n\rGLYPH KEEPER, the RIPscrip icon keeper from Red Heron Software\n\r";
constexpr char kAuthorsLine[] = "\n\rWritten by Mara Quill and Tobias Wren\n\r\n\r";
constexpr char kReturnPrompt[] = "\n\r@\x0f(@\x0eR@\x0f)eturn To BBS";
constexpr char kAllCurrentText[] = "  All ICONS Are (C)urrent   ";

SysopReport& report_of(const DoorEnv& env) {
  static SysopReport silent;
  return env.report ? *env.report : silent;
}

// The drop file's directory, ending with "/"; "" for a call without one.
std::string node_dir_of(const Kit& kit) {
  const std::string& drop = kit.drop_info().path;
  const size_t slash = drop.rfind('/');
  if (drop.empty()) return "";
  return slash == std::string::npos ? "./" : drop.substr(0, slash + 1);
}

std::vector<calllog::Fields> report_lines(const std::optional<SendReport>& report) {
  return report ? report->read() : std::vector<calllog::Fields>{};
}

// The survey, then the transfer when anything is needed. Returns what the
// caller's terminal still lacks afterwards.
rip::TransferShortfall keep_icons(Kit& kit, const DoorEnv& env, const std::string& icon_dir,
                                  CallEvents& events) {
  if (events.wants_icon_check())
    events.icons_checked(icon_dir, icons::check_master_icons(icon_dir));
  const icons::IconQueue queue = survey_phase(kit, env, icon_dir);
  if (!queue.icons_need_update()) return {};
  // Lives until the sender has ended (or the run has): a private directory
  // for the list goes with it.
  const icons::ListHome home = icons::ListHome::choose(icon_dir, node_dir_of(kit));
  events.list_placed(home);
  events.list_written(icons::write_file_list(home, icon_dir, queue), home.dir());
  std::optional<SendReport> send_report;
  if (env.send_report) {
    util::Result<SendReport> made = SendReport::make({}, env.sender_shipped);
    if (made)
      send_report.emplace(std::move(*made));
    else
      report_of(env).problem("send_report", made.reason() +
                                                "; the icons are still sent, "
                                                "but the log will not list them");
  }
  const icons::Sender sender{env.sender, env.sender_shipped,
                             send_report && env.sender_shipped ? send_report->fd() : -1};
  icons::TransferOutcome outcome;
  try {
    icons::offer_icon_transfer(kit, home, icon_dir, queue, sender, outcome);
  } catch (const KitExit& e) {
    // The run ended at the menu or with the sender (a lost carrier, the
    // time up, a signal): how far the transfer came still belongs in the
    // log.
    if (outcome.chosen) {
      icons::settle_transfer(queue, report_lines(send_report), outcome);
      events.transferred(outcome, RunStopped{e.code, env.ending_signal ? env.ending_signal() : ""});
    }
    throw;
  }
  icons::settle_transfer(queue, report_lines(send_report), outcome);
  events.transferred(outcome);
  return outcome.shortfall;
}

void show_text_notice(Kit& kit) {
  kit.set_colour(kYellow);
  kit.display(kNotDetected);
  kit.display(kProgramLine);
  kit.display(kAuthorsLine);
  kit.display_formatted(kReturnPrompt);
}

// Whether the door can run on the icon directory, and why not. A
// directory that is not there would pass for one in which every icon is
// current, so the door does not start on it. Nor on an empty IconPath: it
// would survey whatever directory the door was started in.
util::Status icon_dir_usable(const Args& args, const std::string& icon_dir) {
  if (args.icon_path.empty()) return util::Failure{"icon directory not given: IconPath is empty"};
  return icons::usable_icon_dir(icon_dir);
}

[[noreturn]] void run_call(Kit& kit, const DoorEnv& env, const Args& args,
                           const std::string& icon_dir, CallEvents& events) {
  kit.start(args.drop_path);
  events.started(kit.drop_info(), env, args, icon_dir);
  kit.set_status_banner(kBanner);
  kit.clear_screen();
  kit.set_colour(kYellow);
  kit.display("Testing For RIP Capability");
  const rip::ProbeResult probe = rip::probe_rip_terminal(kit);
  events.probed(probe);

  if (probe.found) {
    rip::send_remote(kit, kRevPhaserLine);
    kit.set_colour(kLightCyan);
    rip::reset_rip_scene(kit);
    show_welcome_panel(kit);
    rip::show_title_scene(kit);
    const rip::TransferShortfall shortfall = keep_icons(kit, env, icon_dir, events);
    rip::show_farewell_scene(kit, shortfall);
    show_credits_panel(kit);
  } else {
    show_text_notice(kit);
  }
  kit.wait_choice("R");
  kit.finish(ExitCode::kNormal, HangUp::kNo);
}

}  // namespace

icons::IconQueue survey_phase(Kit& kit, const DoorEnv& env, const std::string& icon_dir) {
  CallEvents events(report_of(env));
  const icons::FarewellStock stock = icons::stock_farewell_icon(icon_dir, env.asset_dirs);
  events.farewell_icon_stocked(stock, icon_dir);
  const icons::SurveyWindow window = env.survey_window ? env.survey_window() : icons::kNarrowWindow;
  std::vector<icons::OutsideIcon> also;
  if (stock.outside) also.push_back(*stock.outside);
  icons::IconQueue queue = icons::survey_icons(kit, icon_dir, env.survey, window, also);
  // Logged before the caller is waited on again: a caller who drops at the
  // up-to-date scene has still been surveyed.
  events.surveyed(queue);
  if (!queue.icons_need_update()) {
    icons::write_progress_in_field_colours(kit.console(), kAllCurrentText);
    rip::show_up_to_date_scene(kit);
    kit.wait_choice("C");
  }
  return queue;
}

ExitCode run_usage(Kit& kit, const DoorEnv& env, size_t operands) {
  SysopReport& report = report_of(env);
  CallEvents(report).usage(operands);
  show_usage_screen(kit, &report);
  report.end(ExitCode::kUsage, "usage");
  return ExitCode::kUsage;
}

ExitCode run_door(Kit& kit, const DoorEnv& env, const Args& args) {
  CallEvents events(report_of(env), env.sz_in_file);
  const std::string icon_dir = icons::icon_dir_from(args.icon_path);
  // An icon directory the door cannot use ends the call before the line is
  // touched, as a start that failed.
  ExitCode code = ExitCode::kStartFailed;
  if (const util::Status usable = icon_dir_usable(args, icon_dir); !usable) {
    events.icon_dir_unusable(args, icon_dir, usable.reason());
  } else {
    try {
      run_call(kit, env, args, icon_dir, events);
    } catch (const KitExit& e) {
      code = e.code;
    }
  }
  events.ended(kit, code, env.ending_signal ? env.ending_signal() : "");
  return code;
}

}  // namespace glyph
