// The entry routine: command line, start-up, the RIPscrip path or the text
// path, and the common end. Each phase hands back what it found; the state
// of a call lives in the locals here.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "door/door.h"
#include "door/help.h"
#include "door/panels.h"
#include "icons/files.h"
#include "icons/icn_format.h"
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

SysopReport& report_of(const DoorEnv& env) {
  static SysopReport silent;
  return env.report ? *env.report : silent;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string field_of(const calllog::Fields& fields, std::string_view key) {
  for (const calllog::Field& f : fields)
    if (f.key == key) return f.value;
  return "";
}

// SENDFILE's own lines, one event each: "transfer_file file=... outcome=..."
// per icon, "sz sender=... exit=..." for its sz. Returns the totals.
struct SentTotals {
  size_t sent = 0, skipped = 0, failed = 0, unsent = 0;
  unsigned long long bytes = 0;
  bool reported = false;
  std::string sz_error;              // why sz did not run or failed, in SENDFILE's words
  std::vector<std::string> arrived;  // names sent or kept by the terminal, upper case
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What the farewell must not take for granted: an icon of the queue that
// neither arrived nor was kept by the terminal as its own copy.
rip::TransferShortfall shortfall_of(const icons::IconQueue& queue, const SentTotals& t,
                                    bool delivered) {
  rip::TransferShortfall f;
  for (const std::string& name : queue.needed_icons) {
    const bool here =
        t.reported ? std::find(t.arrived.begin(), t.arrived.end(), upper(name)) != t.arrived.end()
                   : delivered;
    if (here) continue;
    f.icons_missing = true;
    if (upper(name) == "DCEARTH.ICN") f.earth_missing = true;
  }
  return f;
}
SentTotals copy_send_report(SysopReport& report, const std::optional<SendReport>& file) {
  SentTotals t;
  if (!file) return t;
  for (const calllog::Fields& line : file->read()) {
    if (line.empty()) continue;
    t.reported = true;
    if (line.front().key == "file") {
      const std::string outcome = field_of(line, "outcome");
      if (outcome == "sent") {
        ++t.sent;
        t.bytes += std::strtoull(field_of(line, "bytes").c_str(), nullptr, 10);
        t.arrived.push_back(upper(field_of(line, "file")));
      } else if (outcome == "skipped") {
        ++t.skipped;
        t.arrived.push_back(upper(field_of(line, "file")));
      } else if (outcome == "unsent") {
        ++t.unsent;
      } else {
        ++t.failed;
      }
      report.event("transfer_file", line);
    } else {
      t.sz_error = field_of(line, "error");
      report.event("sz", line);
    }
  }
  return t;
}

// Icons the door does not let leave the directory, each said once a call:
// by the check before the survey, or when listed for the sender.
class Refusals {
 public:
  explicit Refusals(SysopReport& report) : report_(report) {}
  void say(const std::string& file, const std::string& reason, const std::string& message,
           const char* at) {
    for (const std::string& n : said_)
      if (n == file) return;
    said_.push_back(file);
    calllog::Fields f = {{"file", file}, {"reason", reason}};
    if (at) f.push_back({"at", at});
    f.push_back({"message", message});
    report_.event("icon_skipped", f);
  }
  void say(const std::vector<icons::RefusedIcon>& refused, const char* at) {
    for (const icons::RefusedIcon& r : refused) say(r.name, r.reason, r.message, at);
  }

 private:
  SysopReport& report_;
  std::vector<std::string> said_;
};

// Logs the transfer and says what the caller's terminal still lacks.
rip::TransferShortfall log_transfer(SysopReport& report, const icons::IconQueue& queue,
                                    const icons::TransferOutcome& o,
                                    const std::optional<SendReport>& file, Refusals& refusals,
                                    bool list_failure_said) {
  if (!o.accepted) {
    report.event("transfer", {{"choice", "abort"}});
    return {};
  }
  const rip::TransferShortfall nothing_sent = shortfall_of(queue, SentTotals{}, false);
  refusals.say(o.refused, "send");
  if (!o.list_written) {
    // Said once a call: when the first try already told why, the transfer
    // line only records that nothing was sent.
    if (list_failure_said)
      report.event("transfer", {{"choice", "send"}, {"list", "not_written"}});
    else
      report.problem("list", "files.lst could not be written; nothing was sent: " + o.list_error);
    return nothing_sent;
  }
  if (o.nothing_left) {
    report.event(
        "transfer",
        {{"choice", "send"}, {"refused", std::to_string(o.refused.size())}, {"sent", "0"}});
    return nothing_sent;
  }
  const SentTotals t = copy_send_report(report, file);
  calllog::Fields f = {{"choice", "send"},
                       {"argv", joined(o.sender_argv)},
                       {"exit", o.sender_exit ? std::to_string(*o.sender_exit) : "-"},
                       {"seconds", std::to_string((o.sender_ms + 500) / 1000)}};
  if (o.waited_for_other_node) f.push_back({"waited", "yes"});
  if (!o.refused.empty()) f.push_back({"refused", std::to_string(o.refused.size())});
  if (t.reported) {
    f.push_back({"sent", std::to_string(t.sent)});
    f.push_back({"skipped", std::to_string(t.skipped)});
    f.push_back({"failed", std::to_string(t.failed)});
    f.push_back({"unsent", std::to_string(t.unsent)});
    f.push_back({"bytes", std::to_string(t.bytes)});
  }
  report.event("transfer", f);
  const std::string sender = o.sender_argv.empty() ? "SENDFILE" : o.sender_argv.front();
  if (!o.sender_started)
    report.problem("sender", sender +
                                 " could not be started (not found, not executable, or its #! "
                                 "interpreter missing); put an executable SENDFILE in the door's "
                                 "directory or reinstall glyphkpr");
  else if (*o.sender_exit != 0)
    report.problem("sender", sender + " failed with exit status " + std::to_string(*o.sender_exit) +
                                 (t.sz_error.empty() ? "" : ": " + t.sz_error));
  // Without a report of its own, a sender that ended well is taken at its word.
  return shortfall_of(queue, t, o.sender_started && *o.sender_exit == 0);
}

// What glyphkpr-icons check would flag in the master set. The door still
// offers every icon as it is, except those it never lets leave (a link out
// of the directory, a file bigger than any icon): those are said as skipped.
void log_icon_findings(SysopReport& report, const std::string& icon_dir, Refusals& refusals) {
  // The check reads every master icon: not worth it for a log that is off.
  if (!report.log() || !report.log()->enabled()) return;
  for (const icons::Finding& f : icons::check_icon_dir(icon_dir)) {
    if (f.refused)
      refusals.say(f.file, f.problem == icons::Problem::kLinkOutside ? "link_outside" : "too_large",
                   f.message, nullptr);
    else
      report.event("icon_warning",
                   {{"file", f.file}, {"breaks", f.breaks ? "yes" : "no"}, {"message", f.message}});
  }
}

// The survey, then the transfer when anything is needed. Returns what the
// caller's terminal still lacks afterwards.
rip::TransferShortfall keep_icons(Kit& kit, const DoorEnv& env, const std::string& icon_dir) {
  SysopReport& report = report_of(env);
  Refusals refusals(report);
  log_icon_findings(report, icon_dir, refusals);
  const icons::IconQueue queue = survey_phase(kit, env, icon_dir);
  if (!queue.icons_need_update()) return {};
  icons::ListNotes notes;
  bool list_failure_said = false;
  switch (icons::write_file_list(icon_dir, queue, &notes)) {
    case icons::ListWrite::kWritten:
      break;
    case icons::ListWrite::kOtherNodeBusy:
      report.event("list", {{"state", "other_node_busy"}});
      break;
    case icons::ListWrite::kFailed:
      report.problem("list", "files.lst could not be written in " + icon_dir + ": " + notes.error);
      list_failure_said = true;
      break;
  }
  refusals.say(notes.refused, "list");
  const std::optional<SendReport> send_report =
      env.send_report ? SendReport::create() : std::nullopt;
  icons::TransferOutcome outcome;
  try {
    icons::offer_icon_transfer(kit, icon_dir, queue, env.sender, outcome);
  } catch (const KitExit&) {
    // The run ended at the menu or with the sender (a lost carrier, the
    // time up, a signal): how far the transfer came still belongs in the
    // log.
    if (outcome.chosen)
      log_transfer(report, queue, outcome, send_report, refusals, list_failure_said);
    throw;
  }
  return log_transfer(report, queue, outcome, send_report, refusals, list_failure_said);
}

void show_text_notice(Kit& kit) {
  doorkit::kit_set_colour(kit, kYellow);
  doorkit::kit_display(kit, kNotDetected);
  doorkit::kit_display(kit, kProgramLine);
  doorkit::kit_display(kit, kAuthorsLine);
  doorkit::kit_display_formatted(kit, kReturnPrompt);
}

void log_start(Kit& kit, const DoorEnv& env, const Args& args, const std::string& icon_dir) {
  SysopReport& report = report_of(env);
  const doorkit::DropInfo& info = kit.drop_info();
  report.set_node(info.node);
  calllog::Fields f = {{"version", version_number()},
                       {"user", info.user_name},
                       {"alias", info.alias},
                       {"bbs", info.bbs_id},
                       // A local session (--local) reads no drop file.
                       {"drop", args.local ? "none" : info.path},
                       {"format", args.local ? "none" : doorkit::drop_format_name(info.format)},
                       {"seconds_left", std::to_string(info.seconds_left)}};
  if (env.line_facts)
    for (calllog::Field& x : env.line_facts()) f.push_back(std::move(x));
  f.push_back({"icons", icon_dir});
  f.push_back({"sender", env.sender});
  f.push_back({"survey", env.survey == icons::SurveyMode::kPipelined ? "pipelined" : "sequential"});
  report.event("start", f);
}

[[noreturn]] void run_call(Kit& kit, const DoorEnv& env, const Args& args) {
  SysopReport& report = report_of(env);
  const std::string icon_dir = icons::icon_dir_from(args.icon_path);
  // A directory that is not there would pass for one in which every icon
  // is current, so the door does not start on it. Nor on an empty IconPath:
  // it would survey whatever directory the door was started in.
  const std::string problem = args.icon_path.empty() ? "icon directory not given: IconPath is empty"
                                                     : icons::usable_icon_dir(icon_dir).reason();
  if (!problem.empty()) {
    report.problem(
        "icon_dir",
        (args.icon_path.empty() ? problem : "icon directory " + icon_dir + ": " + problem) +
            "; the door did not start: IconPath must name the readable directory of "
            "the master icons",
        {{"drop_path", args.drop_path}});
    throw KitExit{doorkit::kExitStartFailed};
  }
  doorkit::kit_start(kit, args.drop_path);
  log_start(kit, env, args, icon_dir);
  kit.set_status_banner(kBanner);
  doorkit::kit_clear_screen(kit);
  doorkit::kit_set_colour(kit, kYellow);
  doorkit::kit_display(kit, "Testing For RIP Capability");
  const rip::ProbeResult probe = rip::probe_rip_terminal(kit);
  report.event("probe", {{"found", probe.found ? "yes" : "no"}, {"reply", probe.reply}});

  if (probe.found) {
    rip::send_remote(kit, kRevPhaserLine);
    doorkit::kit_set_colour(kit, kLightCyan);
    rip::reset_rip_scene(kit);
    show_welcome_panel(kit);
    rip::show_title_scene(kit);
    const rip::TransferShortfall shortfall = keep_icons(kit, env, icon_dir);
    rip::show_farewell_scene(kit, shortfall);
    show_credits_panel(kit);
  } else {
    show_text_notice(kit);
  }
  doorkit::kit_wait_choice(kit, "R");
  doorkit::kit_finish(kit, kExitNormal, HangUp::kNo);
}

}  // namespace

icons::IconQueue survey_phase(Kit& kit, const DoorEnv& env, const std::string& icon_dir) {
  const std::string stock_problem = icons::stock_farewell_icon(icon_dir, env.asset_dirs);
  // The farewell scene loads it all the same, so the caller may lack it.
  if (!stock_problem.empty()) report_of(env).problem("farewell_icon", stock_problem);
  const icons::SurveyWindow window = env.survey_window ? env.survey_window() : icons::kNarrowWindow;
  icons::IconQueue queue = icons::survey_icons(kit, icon_dir, env.survey, window);
  // Logged before the caller is waited on again: a caller who drops at the
  // up-to-date scene has still been surveyed.
  report_of(env).event("survey", {{"surveyed", std::to_string(queue.surveyed)},
                                  {"current", std::to_string(queue.current)},
                                  {"different", std::to_string(queue.different)},
                                  {"absent", std::to_string(queue.absent)},
                                  {"queued", joined(queue.needed_icons)}});
  if (!queue.icons_need_update()) {
    icons::write_progress_in_field_colours(kit.console(), kAllCurrentText);
    rip::show_up_to_date_scene(kit);
    doorkit::kit_wait_choice(kit, "C");
  }
  return queue;
}

int run_usage(Kit& kit, const DoorEnv& env, size_t operands) {
  SysopReport& report = report_of(env);
  report.event("usage", {{"arguments", std::to_string(operands)}, {"text", usage_text_for_log()}});
  show_usage_screen(kit, &report);
  report.end(1, "usage");
  return 1;
}

int run_door(Kit& kit, const DoorEnv& env, const Args& args) {
  SysopReport& report = report_of(env);
  try {
    run_call(kit, env, args);
  } catch (const KitExit& e) {
    // A start that failed after the drop file was read still knows the node.
    if (!kit.drop_info().path.empty()) report.set_node(kit.drop_info().node);
    // A signal reaches the kit as a lost carrier; the log says which it was.
    const std::string signal = env.ending_signal ? env.ending_signal() : "";
    if (e.code == doorkit::kExitCarrierLost && !signal.empty())
      report.end(e.code, "signal", {{"signal", signal}});
    else
      report.end(e.code, e.code == doorkit::kExitSysopHangUp && kit.locked_out()
                             ? "sysop_lockout"
                             : end_reason(e.code));
    return e.code;
  }
}

}  // namespace glyph
