// How a run ends: the process's exit status, the word the call log's end
// line gives it, and what the help says of it, in one table.
#pragma once

#include <string_view>

namespace doorkit {

// The process's exit status is the enumerator's value.
enum class ExitCode : int {
  kStartFailed = 0,
  kCarrierLost = 1,
  // A command line the door cannot run ends with a lost carrier's status;
  // its end line says "usage".
  kUsage = 1,
  kSysopHangUp = 2,
  kTimeUp = 3,
  kInactive = 4,
  kSysopReturn = 5,
  kNormal = 10,
};

struct ExitCodeInfo {
  ExitCode code;
  // The end line's reason= word.
  std::string_view reason;
  // The help's lines for the code, "\n" between them.
  std::string_view meaning;
};

// Every exit status once, in the order the help and the man page list them.
inline constexpr ExitCodeInfo kExitCodes[] = {
    {ExitCode::kNormal, "normal", "normal end, the caller goes back to the BBS"},
    {ExitCode::kStartFailed, "start_failed",
     "the door could not start (no readable drop file, no line, an\n"
     "IconPath that is empty or not a readable directory)"},
    {ExitCode::kCarrierLost, "carrier_lost",
     "usage error (missing argument), carrier lost, or stopped by a signal\n"
     "(SIGHUP, SIGTERM, SIGINT, SIGQUIT)"},
    {ExitCode::kSysopHangUp, "sysop_hangup", "the sysop hung up or locked the caller out"},
    {ExitCode::kTimeUp, "time_up", "the caller's time is used up"},
    {ExitCode::kInactive, "idle", "inactivity (200 seconds; the door hangs up)"},
    {ExitCode::kSysopReturn, "sysop_return", "the sysop sent the caller back"},
};

// The end line's word for `code`.
constexpr std::string_view reason_word(ExitCode code) {
  for (const ExitCodeInfo& info : kExitCodes)
    if (info.code == code) return info.reason;
  return "unknown";
}

constexpr int exit_status(ExitCode code) { return static_cast<int>(code); }

}  // namespace doorkit
