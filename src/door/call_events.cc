#include "door/call_events.h"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "door/assets.h"
#include "door/help.h"
#include "door/panels.h"
#include "doorkit/seams.h"
#include "icons/icn_format.h"

namespace glyph {

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// SENDFILE reads the sz setting from GLYPHKPR_SZ, which the door sets from
// glyphkpr.ini where the sysop put it there; its advice then names the key
// the sysop wrote, not a variable the sysop never set.
constexpr std::string_view kSzFromEnvironment = "; GLYPHKPR_SZ names it: correct it, or unset it";

std::string blamed_on_the_ini(std::string text, const std::string& sz_in_file) {
  const size_t at = text.find(kSzFromEnvironment);
  if (sz_in_file.empty() || at == std::string::npos) return text;
  return text.replace(at, kSzFromEnvironment.size(),
                      "; the sz key of " + sz_in_file + " names it: correct it, or remove it");
}

// "SIGPIPE" for 13; "signal 77" for a number the C library has no name for.
std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// A sender that did not end well, in words. An exit status above 128 is a
// signal's end (the shell's convention, which SENDFILE keeps for sz's): said
// by name, with what it means for the call, so a sysop need not know that
// 141 is a broken pipe. sz's own end is told apart from SENDFILE's by the
// status SENDFILE reported for sz.
std::string sender_failure(const std::string& sender, int status, const std::string& reason,
                           std::optional<int> sz_exit, const std::optional<RunStopped>& stopped) {
  if (status <= 128 || status > 128 + 64)
    return sender + " failed with exit status " + std::to_string(status) +
           (reason.empty() ? "" : ": " + reason);
  const int sig = status - 128;
  const bool by_sz = sz_exit == status;
  const std::string who = by_sz ? sender + ": sz" : sender;
  const std::string how = " (exit status " + std::to_string(status) + ")";
  const std::string more = reason.empty() ? "" : "; " + reason;
  // The door ends a sender with a hang-up when the run must end; SENDFILE
  // then closes sz's line, and sz, still sending, may end by SIGPIPE. That
  // is a caller who hung up only where the door saw the carrier go.
  const bool ended_by_door =
      stopped && (!stopped->signal.empty() || stopped->code == doorkit::ExitCode::kTimeUp ||
                  stopped->code == doorkit::ExitCode::kInactive);
  std::string meaning;
  if (!stopped)
    meaning = "the caller hung up";
  else if (!stopped->signal.empty())
    meaning = "the door was stopped by " + stopped->signal + ", so it ended the transfer";
  else if (stopped->code == doorkit::ExitCode::kTimeUp)
    meaning = "the caller's time ran out, so the door ended the transfer";
  else if (stopped->code == doorkit::ExitCode::kInactive)
    meaning = "the caller sent nothing for 200 seconds, so the door ended the transfer";
  else
    meaning = "the caller hung up, so the door ended the transfer";
  switch (sig) {
    case SIGPIPE:
      return who + " ended by SIGPIPE" + how + ": " +
             (ended_by_door ? meaning : "the caller hung up while sz was sending") + more;
    case SIGHUP:
    case SIGTERM:
      return who + " ended by " + signal_name(sig) + how + ": " + meaning + more;
    case SIGKILL:
      // The door's hang-up is followed by a kill for a sender that stays.
      return who + " was killed (SIGKILL, exit status " + std::to_string(status) + ")" +
             (stopped && !by_sz ? ": it did not end when the door hung it up" : "") + more;
    default:
      return who + " ended by signal " + signal_name(sig) + how + more;
  }
}

}  // namespace

void CallEvents::usage(size_t operands) {
  report_.event("usage", {{"arguments", std::to_string(operands)}, {"text", usage_text_for_log()}});
}

void CallEvents::icon_dir_unusable(const Args& args, const std::string& icon_dir,
                                   const std::string& problem) {
  // With no icon path among the arguments, the problem text stands alone; otherwise the directory
  // is put in front of it.
  report_.problem(
      "icon_dir",
      (args.icon_path.empty() ? problem : "icon directory " + icon_dir + ": " + problem) +
          "; the door did not start: IconPath must name the readable directory of "
          "the master icons",
      {{"drop_path", args.drop_path}});
}

void CallEvents::started(const doorkit::DropInfo& info, const DoorEnv& env, const Args& args,
                         const std::string& icon_dir) {
  // Set before the event goes out, so that the node is known when the start line is written.
  report_.set_node(info.node);
  calllog::Fields f = {{"version", version_number()},
                       {"user", info.user_name},
                       {"alias", info.alias},
                       {"bbs", info.bbs_id},
                       // A local session (--local) reads no drop file.
                       {"drop", args.local ? "none" : info.path},
                       {"format", args.local ? "none" : doorkit::drop_format_name(info.format)},
                       {"seconds_left", std::to_string(info.seconds_left)}};
  // line_facts is optional, hence the test before the call. Its fields land between seconds_left
  // and icons.
  if (env.line_facts)
    for (calllog::Field& x : env.line_facts()) f.push_back(std::move(x));
  f.push_back({"icons", icon_dir});
  f.push_back({"sender", env.sender});
  f.push_back({"survey", env.survey == icons::SurveyMode::kPipelined ? "pipelined" : "sequential"});
  report_.event("start", f);
}

void CallEvents::probed(const rip::ProbeResult& probe) {
  report_.event("probe", {{"found", probe.found ? "yes" : "no"}, {"reply", probe.reply}});
}

void CallEvents::icons_checked(const std::string& icon_dir, const icons::MasterCheck& check) {
  if (check.only_earth_icon)
    report_.event("no_icons",
                  {{"dir", icon_dir},
                   {"message", "no master icons (*.ICN) in " + icon_dir +
                                   ": the call runs, and sends the caller only the farewell "
                                   "icon DCEARTH.ICN; put the icons to send there"}});
  for (const icons::Finding& f : check.findings) {
    if (f.refused)
      refused(f.file, icons::refusal_code(f.problem), f.message, nullptr);
    else
      report_.event(
          "icon_warning",
          {{"file", f.file}, {"breaks", f.breaks ? "yes" : "no"}, {"message", f.message}});
  }
}

void CallEvents::farewell_icon_stocked(const icons::FarewellStock& stock,
                                       const std::string& icon_dir) {
  // The farewell scene loads it all the same, so the caller may lack it.
  if (!stock.problem.empty()) report_.problem("farewell_icon", stock.problem);
  if (!stock.outside) return;
  report_.event("farewell_icon_outside",
                {{"file", stock.outside->dir + stock.outside->name},
                 {"reason", "icon_dir_not_writable"},
                 {"message", std::string(assets::kEarthIcon) +
                                 " is sent from where it is, not copied: the icon directory " +
                                 icon_dir + " is not writable (" + stock.not_writable + ")"}});
}

void CallEvents::list_placed(const icons::ListHome& home) {
  if (home.in_icon_dir()) return;
  // The list names every icon by its full path, wherever it lies.
  report_.event(
      "list_place",
      {{"place", home.place() == icons::ListHome::Place::kNodeDir ? "node_dir" : "private_dir"},
       {"file", home.path()},
       {"message", home.reason()}});
}

void CallEvents::surveyed(const icons::IconQueue& queue) {
  report_.event("survey", {{"surveyed", std::to_string(queue.surveyed)},
                           {"current", std::to_string(queue.current)},
                           {"different", std::to_string(queue.different)},
                           {"absent", std::to_string(queue.absent)},
                           {"queued", joined(queue.needed_icons)}});
}

void CallEvents::list_written(const icons::ListWritten& written, const std::string& icon_dir) {
  switch (written.state) {
    case icons::ListWrite::kWritten:
      break;
    case icons::ListWrite::kOtherNodeBusy:
      report_.event("list", {{"state", "other_node_busy"}});
      break;
    case icons::ListWrite::kFailed:
      report_.problem("list",
                      "files.lst could not be written in " + icon_dir + ": " + written.error);
      list_failure_said_ = true;
      break;
  }
  refused(written.refused, "list");
}

namespace {

// The "transfer" event's fields for a sender that was run.
calllog::Fields transfer_fields(const icons::TransferOutcome& o) {
  calllog::Fields f = {{"choice", "send"},
                       {"argv", joined(o.sender_argv)},
                       {"exit", o.sender_exit ? std::to_string(*o.sender_exit) : "-"},
                       {"seconds", std::to_string((o.sender_ms + 500) / 1000)}};
  if (o.waited_for_other_node) f.push_back({"waited", "yes"});
  if (!o.refused.empty()) f.push_back({"refused", std::to_string(o.refused.size())});
  const icons::SenderReport& r = o.report;
  if (r.reported) {
    f.push_back({"sent", std::to_string(r.sent)});
    f.push_back({"skipped", std::to_string(r.skipped)});
    f.push_back({"failed", std::to_string(r.failed)});
    f.push_back({"unsent", std::to_string(r.unsent)});
    f.push_back({"bytes", std::to_string(r.bytes)});
  }
  return f;
}

// A sender that could not be started, in words.
std::string sender_not_started(const icons::TransferOutcome& o) {
  // The guesses and the advice to reinstall are for a program that would
  // not run; a sender that was never tried says only what stopped it.
  const bool program_at_fault = !o.sender_error.starts_with(doorkit::kChildDescriptorsFailed);
  return o.sender_name() +
         " could not be started: " + (o.sender_error.empty() ? "no reason given" : o.sender_error) +
         (program_at_fault ? " (not found, not executable, or its #! interpreter "
                             "missing); put an executable SENDFILE in the door's "
                             "directory or reinstall glyphkpr"
                           : "");
}

// The advice in an sz error names the place the sysop set sz.
void copy_sender_lines(SysopReport& report, const icons::SenderReport& r,
                       const std::string& sz_in_file) {
  // SENDFILE's own lines, one event each: "transfer_file" per icon, "sz"
  // for its sz.
  for (const icons::SenderReport::Line& line : r.lines) {
    if (line.file || line.added) {
      report.event(line.file ? "transfer_file" : "sz", line.fields);
      continue;
    }
    calllog::Fields said = line.fields;
    for (calllog::Field& f : said)
      if (f.key == "error") f.value = blamed_on_the_ini(f.value, sz_in_file);
    report.event("sz", said);
  }
}

}  // namespace

void CallEvents::transferred(const icons::TransferOutcome& o,
                             const std::optional<RunStopped>& stopped) {
  if (!o.accepted) {
    report_.event("transfer", {{"choice", "abort"}});
    return;
  }
  refused(o.refused, "send");
  if (!o.list_written) {
    // Said once a call: when the first try already told why, the transfer
    // line only records that nothing was sent.
    if (list_failure_said_)
      report_.event("transfer", {{"choice", "send"}, {"list", "not_written"}});
    else
      report_.problem("list", "files.lst could not be written; nothing was sent: " + o.list_error);
    return;
  }
  if (o.nothing_left) {
    report_.event(
        "transfer",
        {{"choice", "send"}, {"refused", std::to_string(o.refused.size())}, {"sent", "0"}});
    return;
  }
  copy_sender_lines(report_, o.report, sz_in_file_);
  report_.event("transfer", transfer_fields(o));
  if (!o.sender_started)
    report_.problem("sender", sender_not_started(o));
  else if (*o.sender_exit != 0)
    report_.problem("sender", sender_failure(o.sender_name(), *o.sender_exit,
                                             blamed_on_the_ini(o.report.sz_error, sz_in_file_),
                                             o.report.sz_exit, stopped));
}

void CallEvents::ended(const doorkit::Kit& kit, doorkit::ExitCode code, const std::string& signal) {
  // A start that failed after the drop file was read still knows the node.
  if (!kit.drop_info().path.empty()) report_.set_node(kit.drop_info().node);
  // A signal reaches the kit as a lost carrier; the log says which it was.
  if (code == doorkit::ExitCode::kCarrierLost && !signal.empty())
    report_.end(code, "signal", {{"signal", signal}});
  else
    report_.end(code, code == doorkit::ExitCode::kSysopHangUp && kit.locked_out()
                          ? "sysop_lockout"
                          : doorkit::reason_word(code));
}

// The file name alone is the key, compared exactly. The first reason given for a file is the one
// logged; a later refusal for another reason is dropped.
void CallEvents::refused(const std::string& file, const std::string& reason,
                         const std::string& message, const char* at) {
  if (std::find(refused_said_.begin(), refused_said_.end(), file) != refused_said_.end()) return;
  refused_said_.push_back(file);
  calllog::Fields f = {{"file", file}, {"reason", reason}};
  if (at) f.push_back({"at", at});
  f.push_back({"message", message});
  report_.event("icon_skipped", f);
}

void CallEvents::refused(const std::vector<icons::RefusedIcon>& refused_icons, const char* at) {
  for (const icons::RefusedIcon& r : refused_icons) refused(r.name, r.reason, r.message, at);
}

}  // namespace glyph
