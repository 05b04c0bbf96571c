// The icon transfer: the list file for the sender, the transfer menu and
// the run of the sender on the caller's line.
#include "icons/transfer.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doorkit/colours.h"
#include "icons/files.h"
#include "icons/progress.h"
#include "icons/rules.h"
#include "rip/remote.h"
#include "rip/scenes.h"
#include "util/zmodem.h"

namespace glyph::icons {

namespace {

constexpr char kListName[] = "files.lst";
constexpr char kMenuText[] = "   ICON TRANSFER MENU     ";
constexpr uint8_t kMenuColour = doorkit::kLightMagenta;
constexpr int kLockRetryMs = 100;
constexpr int kFirstAnswerWaitMs = 2000;

// Progress texts of our own; each covers the menu text before it and stays
// inside the welcome panel's box.
constexpr char kWaitingText[] = "  WAITING FOR OTHER NODE   ";
constexpr char kNoListText[] = "  FILE LIST NOT WRITTEN    ";
constexpr char kNoSenderText[] = "  SENDER COULD NOT START   ";
constexpr char kFailedText[] = "  TRANSFER FAILED          ";
constexpr char kNothingText[] = "  NO ICON LEFT TO SEND     ";
// The farewell's credits panel replaces the progress field at once, so a
// failure is held there long enough for the sysop to read it.
constexpr int kFailureShownMs = 3000;

void show_failure(doorkit::Kit& kit, const char* text) {
  write_progress(kit.console(), text);
  kit.pause(kFailureShownMs);
}

// RIP_ENTER_BLOCK_MODE: download, Zmodem, composite dynamic, no file name.
constexpr char kBlockModeLine[] =
    "\n\r!|9\x1b"
    "07040000<>\n\r";

// The queued icons that may still be sent, by full path, each looked at
// again now: the survey's look may be minutes old.
std::vector<std::string> still_icons(const std::string& icon_dir, const IconQueue& queue,
                                     std::vector<RefusedIcon>& refused) {
  std::vector<std::string> paths;
  EntryInspector inspector;
  for (const std::string& name : queue.needed_icons) {
    const std::string& dir = queue.dir_of(icon_dir, name);
    if (std::optional<RefusedIcon> r = refusal(inspector, dir, name))
      refused.push_back(std::move(*r));
    else
      paths.push_back(dir + name);
  }
  return paths;
}

// files.lst: one full path per icon, CR LF after each, in order.
std::string list_bytes(const std::vector<std::string>& paths) {
  std::string bytes;
  for (const std::string& path : paths) bytes += path + "\r\n";
  return bytes;
}

std::string field_of(const util::Fields& fields, std::string_view key) {
  for (const util::Field& f : fields)
    if (f.key == key) return f.value;
  return "";
}

SenderReport read_report(const std::vector<util::Fields>& lines) {
  SenderReport r;
  for (const util::Fields& line : lines) {
    if (line.empty()) continue;
    r.reported = true;
    if (line.front().key == "file") {
      const std::string outcome = field_of(line, "outcome");
      if (outcome == "sent") {
        ++r.sent;
        r.bytes += std::strtoull(field_of(line, "bytes").c_str(), nullptr, 10);
      } else if (outcome == "skipped") {
        ++r.skipped;
      } else if (outcome == "unsent") {
        ++r.unsent;
      } else {
        ++r.failed;
      }
      r.lines.push_back({true, false, line});
    } else {
      r.sender_said = true;
      r.sz_error = field_of(line, "error");
      const std::string exit = field_of(line, "exit");
      if (!exit.empty() && exit.find_first_not_of("0123456789") == std::string::npos &&
          exit.size() < 4)
        r.sz_exit = std::stoi(exit);
      r.lines.push_back({false, false, line});
    }
  }
  return r;
}

bool named_in(const std::vector<SenderReport::Line>& lines, const std::string& name,
              bool arrived_only) {
  return std::any_of(lines.begin(), lines.end(), [&](const SenderReport::Line& l) {
    if (!l.file || !same_name(field_of(l.fields, "file"), name)) return false;
    const std::string outcome = field_of(l.fields, "outcome");
    return !arrived_only || outcome == "sent" || outcome == "skipped";
  });
}

// Every listed icon the cut report had no word for is unsent.
void complete_cut_report(const IconQueue& queue, TransferOutcome& o) {
  SenderReport& r = o.report;
  const std::vector<SenderReport::Line> said = r.lines;
  for (const std::string& name : queue.needed_icons) {
    const bool refused = std::any_of(o.refused.begin(), o.refused.end(),
                                     [&](const RefusedIcon& x) { return same_name(x.name, name); });
    if (refused || named_in(said, name, false)) continue;
    ++r.unsent;
    r.lines.push_back({true, true, {{"file", name}, {"outcome", "unsent"}}});
  }
  r.lines.push_back({false,
                     true,
                     {{"sender", "-"},
                      {"exit", "-"},
                      {"error", o.sender_name() + " ended before its report was complete"}}});
}

// What the farewell must not take for granted: an icon of the queue that
// neither arrived nor was kept by the terminal as its own copy.
rip::TransferShortfall shortfall_of(const IconQueue& queue, const SenderReport& r, bool delivered) {
  rip::TransferShortfall f;
  for (const std::string& name : queue.needed_icons) {
    const bool here = r.reported ? named_in(r.lines, name, true) : delivered;
    if (here) continue;
    f.icons_missing = true;
    if (same_name(name, kEarthIcon)) f.earth_missing = true;
  }
  return f;
}

std::string effective_user() {
  const uid_t uid = geteuid();
  if (const passwd* pw = getpwuid(uid)) return pw->pw_name;
  return "uid " + std::to_string(uid);
}

}  // namespace

ListHome ListHome::choose(const std::string& icon_dir, const std::string& node_dir) {
  ListHome home;
  home.dir_ = icon_dir;
  const util::Status icons_writable = writable_dir(icon_dir);
  if (icons_writable) return home;
  home.reason_ = "the icon directory " + icon_dir + " is not writable for user " +
                 effective_user() + " (" + icons_writable.reason() + ")";
  if (!node_dir.empty()) {
    const util::Status node_writable = writable_dir(node_dir);
    if (node_writable) {
      home.place_ = Place::kNodeDir;
      home.dir_ = node_dir;
      return home;
    }
    home.reason_ += ", nor the node directory " + node_dir + " (" + node_writable.reason() + ")";
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/glyphkpr-list-XXXXXX";
  std::string made = pattern;
  if (mkdtemp(made.data()) != nullptr) {
    home.place_ = Place::kPrivateDir;
    home.dir_ = made + "/";
  } else {
    home.reason_ += ", nor a private directory (" + pattern + ": " + std::strerror(errno) + ")";
  }
  return home;
}

ListHome::ListHome(ListHome&& other) noexcept
    : place_(std::exchange(other.place_, Place::kIconDir)),
      dir_(std::move(other.dir_)),
      reason_(std::move(other.reason_)) {}

ListHome::~ListHome() {
  if (place_ != Place::kPrivateDir) return;
  ::unlink(path().c_str());
  ::rmdir(dir_.c_str());
}

std::string ListHome::path() const { return dir_ + kListName; }

ListWritten write_file_list(const ListHome& home, const std::string& icon_dir,
                            const IconQueue& queue) {
  // While another node's sender runs, its list must stay as it is. This
  // caller's list is written again under the lock before our own sender
  // starts, so nothing is lost by leaving it for now. A list of this node's
  // own has no other reader.
  DirLock lock(icon_dir);
  ListWritten out;
  if (home.in_icon_dir() && lock.try_lock() == DirLock::State::kBusy) {
    out.state = ListWrite::kOtherNodeBusy;
    return out;
  }
  const std::vector<std::string> paths = still_icons(icon_dir, queue, out.refused);
  const util::Status written = write_file_atomically(home.dir(), kListName, list_bytes(paths));
  out.state = written ? ListWrite::kWritten : ListWrite::kFailed;
  out.error = written.reason();
  return out;
}

void offer_icon_transfer(doorkit::Kit& kit, const ListHome& home, const std::string& icon_dir,
                         const IconQueue& queue, const Sender& sender, TransferOutcome& outcome) {
  outcome = TransferOutcome{};
  write_progress(kit.console(), kMenuText);
  kit.set_colour(kMenuColour);
  rip::show_transfer_menu_scene(kit);
  char choice = kit.wait_choice("SA");
  outcome.chosen = true;
  if (choice != 'S' && choice != 's') return;
  outcome.accepted = true;

  DirLock lock(icon_dir);
  if (home.in_icon_dir()) {
    lock.lock([&] {
      if (!outcome.waited_for_other_node) write_progress(kit.console(), kWaitingText);
      outcome.waited_for_other_node = true;
      kit.pause(kLockRetryMs);
    });
  }
  if (outcome.waited_for_other_node) write_progress(kit.console(), kMenuText);

  // With the lock held (or a list of this node's own) the list on disk
  // stays this caller's until the sender ends. A directory that cannot be
  // locked is left to the write.
  // Most often the list written before the menu is still there, already on
  // disk for good; it is written (and synced) again only when it is not.
  // Each icon is looked at once more first: a link planted in its place
  // since the survey is never handed to the sender.
  const std::vector<std::string> names = still_icons(icon_dir, queue, outcome.refused);
  const std::string bytes = list_bytes(names);
  if (file_holds(home.dir(), kListName, bytes)) {
    outcome.list_written = true;
  } else {
    const util::Status written = write_file_atomically(home.dir(), kListName, bytes);
    outcome.list_written = written.ok();
    outcome.list_error = written.reason();
  }
  if (outcome.list_written && names.empty()) {
    // Block mode with nothing to send would leave the terminal waiting.
    outcome.nothing_left = true;
    show_failure(kit, kNothingText);
    return;
  }
  if (!outcome.list_written) {
    // A sender started on a stale or missing list would send the wrong
    // icons, so the terminal is never put into block mode.
    show_failure(kit, kNoListText);
    return;
  }

  rip::send_remote(kit, kBlockModeLine);
  outcome.sender_argv = {sender.program, std::to_string(kit.com_port()), "@" + home.path()};
  doorkit::RunPlan plan;
  plan.shipped_sender = sender.shipped;
  plan.report_fd = sender.report_fd;
  // A terminal that reads the block-mode line and the sender's first header
  // in one go may keep that header for a second download after the batch,
  // which then swallows the farewell. Its receiver answers the block-mode
  // line within a moment; one that waits for the sender's header first
  // still gets it, a little later.
  plan.first_answer = std::string(util::kZrinitStart);
  plan.answer_wait_ms = kFirstAnswerWaitMs;
  plan.abort_bytes = std::string(util::kZmodemCancel);
  // Wall time, for the log only; the kit charges the caller by its own clock.
  const auto started = std::chrono::steady_clock::now();
  auto took_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  try {
    const util::Result<int> ran = kit.run_program(outcome.sender_argv, &outcome.sender_exit, plan);
    outcome.sender_error = ran.reason();
  } catch (const doorkit::KitExit&) {
    // The sender ended and the kit ended the run right after it.
    outcome.sender_ms = took_ms();
    outcome.sender_started = outcome.sender_exit.has_value();
    throw;
  }
  outcome.sender_ms = took_ms();
  outcome.sender_started = outcome.sender_exit.has_value();
  if (!outcome.sender_started) {
    rip::send_remote(kit, util::kZmodemCancel);
    show_failure(kit, kNoSenderText);
  } else if (*outcome.sender_exit != 0) {
    // The call goes on to the farewell; only the sysop learns it failed.
    show_failure(kit, kFailedText);
  }
}

void settle_transfer(const IconQueue& queue, const std::vector<util::Fields>& report_lines,
                     TransferOutcome& outcome) {
  outcome.report = SenderReport{};
  outcome.shortfall = {};
  if (!outcome.accepted) return;
  if (!outcome.list_written || outcome.nothing_left) {
    outcome.shortfall = shortfall_of(queue, SenderReport{}, false);
    return;
  }
  outcome.report = read_report(report_lines);
  if (outcome.report.reported && !outcome.report.sender_said) complete_cut_report(queue, outcome);
  outcome.shortfall =
      shortfall_of(queue, outcome.report, outcome.sender_started && *outcome.sender_exit == 0);
}

}  // namespace glyph::icons
