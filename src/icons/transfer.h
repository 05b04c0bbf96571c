// The icon transfer: the list file for the sender, the transfer menu and
// the run of the sender on the caller's line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "doorkit/doorkit.h"
#include "icons/files.h"
#include "icons/shipped.h"
#include "icons/survey.h"
#include "rip/scenes.h"
#include "util/fields.h"

namespace glyph::icons {

// Where files.lst is written for one call. In the icon directory, as long
// as the door may write there: nodes that share the directory then share the
// list's path, and the directory lock keeps their transfers apart. Otherwise
// somewhere the list is this node's own, so no lock is needed: the node
// directory (the drop file's), or else a directory of the door's own made
// for the call.
class ListHome {
 public:
  enum class Place { kIconDir, kNodeDir, kPrivateDir };

  // The icon directory itself (ending with "/").
  explicit ListHome(std::string icon_dir) : dir_(std::move(icon_dir)) {}
  // The first place the door may write: the icon directory, `node_dir`
  // ("" for none), a new private directory under $TMPDIR (or /tmp). When
  // there is none, the icon directory all the same: the write then fails
  // and says why.
  static ListHome choose(const std::string& icon_dir, const std::string& node_dir);
  ListHome(ListHome&& other) noexcept;
  ListHome& operator=(ListHome&&) = delete;
  ListHome(const ListHome&) = delete;
  ListHome& operator=(const ListHome&) = delete;
  // A private directory goes with the object, its list with it.
  ~ListHome();

  Place place() const { return place_; }
  bool in_icon_dir() const { return place_ == Place::kIconDir; }
  const std::string& dir() const { return dir_; }  // ends with "/"
  std::string path() const;                        // dir() + "files.lst"
  // Why the list is not in the icon directory, for the log ("the icon
  // directory /srv/icons/ is not writable for user bbs (Permission
  // denied)"); empty when it is.
  const std::string& reason() const { return reason_; }

 private:
  ListHome() = default;
  Place place_ = Place::kIconDir;
  std::string dir_;
  std::string reason_;
};

enum class ListWrite {
  kWritten,
  kOtherNodeBusy,  // another node's sender holds the directory: left alone
  kFailed,         // files.lst could not be written completely
};

// What writing the list came to.
struct ListWritten {
  ListWrite state = ListWrite::kWritten;
  // Queued icons left out of the list: checked again, they may no longer
  // leave the directory (refusal()).
  std::vector<RefusedIcon> refused;
  std::string error;  // kFailed: why files.lst could not be written, with the system's reason
};

// Writes files.lst in `home`: one full path per queued icon that may still
// be sent (from the icon directory, or from where an outside icon is), CR LF
// after each, unless the list is in the icon directory and another node
// holds the directory.
ListWritten write_file_list(const ListHome& home, const std::string& icon_dir,
                            const IconQueue& queue);
inline ListWritten write_file_list(const std::string& icon_dir, const IconQueue& queue) {
  return write_file_list(ListHome(icon_dir), icon_dir, queue);
}

// SENDFILE's own report of a transfer, read back: a line per icon
// ("file=... outcome=... [bytes=N]") and a closing line for its sz
// ("sender=... exit=N [error=...]"), in the order written, and what they add
// up to.
struct SenderReport {
  struct Line {
    bool file = false;  // an icon's line; otherwise one for sz
    // Put in for a report cut short: not the sender's words.
    bool added = false;
    util::Fields fields;
  };
  std::vector<Line> lines;
  bool reported = false;     // the sender wrote a line at all
  bool sender_said = false;  // its closing line came
  size_t sent = 0, skipped = 0, failed = 0, unsent = 0;
  unsigned long long bytes = 0;
  std::string sz_error;        // why sz did not run or failed, in SENDFILE's words
  std::optional<int> sz_exit;  // sz's exit status as SENDFILE saw it
};

struct TransferOutcome {
  bool chosen = false;    // the caller answered the menu
  bool accepted = false;  // the caller chose Send
  bool waited_for_other_node = false;
  bool list_written = false;  // files.lst held this caller's queue
  std::string list_error;     // why it could not be written
  // Checked again under the lock, right before the sender starts: icons
  // left out of the list. When every one was, nothing is sent at all.
  std::vector<RefusedIcon> refused;
  bool nothing_left = false;
  bool sender_started = false;
  std::optional<int> sender_exit;        // the sender's exit status, when it started
  std::string sender_error;              // why it could not be started
  std::vector<std::string> sender_argv;  // as run; empty when nothing was run
  int64_t sender_ms = 0;                 // how long the sender had the line
  // Filled in by settle_transfer once the sender is done.
  SenderReport report;
  rip::TransferShortfall shortfall;  // what the caller's terminal still lacks

  // The sender as the sysop is told of it: as run, else by its name.
  std::string sender_name() const { return sender_argv.empty() ? kSender : sender_argv.front(); }
};

// The sender as the door found it.
struct Sender {
  std::string program = kSender;
  // The door's own SENDFILE: it takes the caller's line itself, keeps the
  // limits and tells the terminal when it gives up.
  bool shipped = false;
  int report_fd = -1;  // its report, handed over as a descriptor; -1: none
};

// Shows the transfer menu; on Send, takes the directory lock when the list
// is in the icon directory (waiting for another node), writes the list
// again and runs `sender` on the line. `outcome` is filled in as things
// happen, so that a run the kit ends meanwhile (KitExit: the carrier lost,
// the time up) still tells how far the transfer came.
void offer_icon_transfer(doorkit::Kit& kit, const ListHome& home, const std::string& icon_dir,
                         const IconQueue& queue, const Sender& sender, TransferOutcome& outcome);
inline void offer_icon_transfer(doorkit::Kit& kit, const ListHome& home,
                                const std::string& icon_dir, const IconQueue& queue,
                                const std::string& sender, TransferOutcome& outcome) {
  offer_icon_transfer(kit, home, icon_dir, queue, Sender{sender}, outcome);
}
inline TransferOutcome offer_icon_transfer(doorkit::Kit& kit, const std::string& icon_dir,
                                           const IconQueue& queue, const std::string& sender) {
  TransferOutcome outcome;
  offer_icon_transfer(kit, ListHome(icon_dir), icon_dir, queue, sender, outcome);
  return outcome;
}

// What the transfer came to, once the sender is done or the run ended on
// the way: `report_lines` (SENDFILE's report as parsed, none without one)
// read into `outcome.report`, and `outcome.shortfall`. A report the sender
// could not finish (killed when it did not end in time) is completed: every
// listed icon it had no word for is unsent, and a closing line says the
// report is cut short. Without a report of its own, a sender that ended well
// is taken at its word.
void settle_transfer(const IconQueue& queue, const std::vector<util::Fields>& report_lines,
                     TransferOutcome& outcome);

}  // namespace glyph::icons
