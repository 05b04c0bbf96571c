// What the call log says of each step of a call: one function per event,
// named for what happened, taking the step's own result. The fields are
// shaped here, so the sequence reads as the call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "door/args.h"
#include "door/door.h"
#include "door/report.h"
#include "doorkit/doorkit.h"
#include "icons/files.h"
#include "icons/survey.h"
#include "icons/transfer.h"
#include "rip/remote.h"
#include "rip/scenes.h"

namespace glyph {

// The run ended while the sender ran, and the door ended the sender: the
// kit's exit code, and the signal that stopped the door ("" when none did).
struct RunStopped {
  doorkit::ExitCode code = doorkit::ExitCode::kStartFailed;
  std::string signal;
};

class CallEvents {
 public:
  // `sz_in_file`: where the sz setting was read when glyphkpr.ini gave it
  // ("glyphkpr.ini, line 4"), "" otherwise; the sender's problems then name
  // that key.
  explicit CallEvents(SysopReport& report, std::string sz_in_file = {})
      : report_(report), sz_in_file_(std::move(sz_in_file)) {}

  // Fewer than two arguments: "usage".
  void usage(size_t operands);
  // The door does not start on this IconPath: an "error", with the reason.
  void icon_dir_unusable(const Args& args, const std::string& icon_dir, const std::string& problem);
  // The kit has the drop file and the line: "start". Later lines carry the node.
  void started(const doorkit::DropInfo& info, const DoorEnv& env, const Args& args,
               const std::string& icon_dir);
  void probed(const rip::ProbeResult& probe);
  // The master set's check is only worth its reads for a log that is on.
  bool wants_icon_check() const { return report_.log() && report_.log()->enabled(); }
  // A set with no icon but the farewell icon: "no_icons". What
  // glyphkpr-icons check would flag in it: "icon_warning" for what is
  // offered all the same, "icon_skipped" for what never leaves.
  void icons_checked(const std::string& icon_dir, const icons::MasterCheck& check);
  // The farewell icon put into the icon directory: nothing. The copy
  // failed: an "error". An icon directory the door may not write:
  // "farewell_icon_outside", where it is offered from instead.
  void farewell_icon_stocked(const icons::FarewellStock& stock, const std::string& icon_dir);
  // files.lst outside the icon directory: "list_place", once, with where
  // and why. Nothing when it is in the icon directory.
  void list_placed(const icons::ListHome& home);
  void surveyed(const icons::IconQueue& queue);
  // The list written before the menu: nothing when it was, "list" when
  // another node holds the directory, an "error" when it could not be.
  void list_written(const icons::ListWritten& written, const std::string& icon_dir);
  // The transfer as far as it came (settle_transfer has read SENDFILE's
  // report into `outcome`): that report copied in, "transfer", and an
  // "error" for a sender that failed. `stopped`: set when the run ended
  // while the sender ran.
  void transferred(const icons::TransferOutcome& outcome,
                   const std::optional<RunStopped>& stopped = std::nullopt);
  // The run's end: "end" with the exit code and its reason; `signal` names
  // the signal that ended it, "" when none did.
  void ended(const doorkit::Kit& kit, doorkit::ExitCode code, const std::string& signal);

 private:
  // An icon the door does not let leave the directory, said once a call:
  // by the check before the survey, or when listed for the sender.
  void refused(const std::string& file, const std::string& reason, const std::string& message,
               const char* at);
  void refused(const std::vector<icons::RefusedIcon>& refused, const char* at);

  SysopReport& report_;
  std::string sz_in_file_;
  std::vector<std::string> refused_said_;
  bool list_failure_said_ = false;
};

}  // namespace glyph
