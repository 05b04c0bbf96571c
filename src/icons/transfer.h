// The icon transfer: the list file for the sender, the transfer menu and
// the run of the sender on the caller's line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "doorkit/doorkit.h"
#include "icons/files.h"
#include "icons/survey.h"

namespace glyph::icons {

enum class ListWrite {
  kWritten,
  kOtherNodeBusy,  // another node's sender holds the directory: left alone
  kFailed,         // files.lst could not be written completely
};

// What writing the list met besides its result.
struct ListNotes {
  // Queued icons left out of the list: checked again, they may no longer
  // leave the directory (refusal()).
  std::vector<RefusedIcon> refused;
  std::string error;  // why files.lst could not be written, with the system's reason
};

// Writes files.lst in `icon_dir`: one full path per queued icon that may
// still leave the directory, CR LF after each, unless another node holds
// the directory.
ListWrite write_file_list(const std::string& icon_dir, const IconQueue& queue,
                          ListNotes* notes = nullptr);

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
};

// The sender as the door found it.
struct Sender {
  std::string program = "SENDFILE";
  // The door's own SENDFILE: it takes the caller's line itself, keeps the
  // limits and tells the terminal when it gives up.
  bool shipped = false;
  int report_fd = -1;  // its report, handed over as a descriptor; -1: none
};

// Shows the transfer menu; on Send, takes the directory lock (waiting for
// another node), writes the list again and runs `sender` on the line.
// `outcome` is filled in as things happen, so that a run the kit ends
// meanwhile (KitExit: the carrier lost, the time up) still tells how far
// the transfer came.
void offer_icon_transfer(doorkit::Kit& kit, const std::string& icon_dir, const IconQueue& queue,
                         const Sender& sender, TransferOutcome& outcome);
inline void offer_icon_transfer(doorkit::Kit& kit, const std::string& icon_dir,
                                const IconQueue& queue, const std::string& sender,
                                TransferOutcome& outcome) {
  offer_icon_transfer(kit, icon_dir, queue, Sender{sender}, outcome);
}
inline TransferOutcome offer_icon_transfer(doorkit::Kit& kit, const std::string& icon_dir,
                                           const IconQueue& queue, const std::string& sender) {
  TransferOutcome outcome;
  offer_icon_transfer(kit, icon_dir, queue, sender, outcome);
  return outcome;
}

}  // namespace glyph::icons
