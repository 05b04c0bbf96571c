// What the door tells the sender it ships with, and no other sender: one
// environment variable of the child's own. A sysop's own sender never sees
// it, so it keeps the line the door relays for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/pump.h"

namespace util {

inline constexpr char kSenderControlVariable[] = "GLYPHKPR_SENDFILE";

struct SenderControl {
  bool telnet = false;  // the caller's line carries telnet: decode it, and keep 0xFF escaped
  PumpLimits limits;
  int report_fd = -1;  // the send report, appended to line by line as outcomes are known
  int status_fd = -1;  // how the run ended, written once at the end
  std::string heard;   // what the terminal said before the sender started
};

// "telnet=1 time=N idle=N quiet=N stall=N report=3 status=4 heard=HEX"
std::string sender_control_text(const SenderControl& control);
// Unknown words are passed over (a newer door); a malformed value is not.
std::optional<SenderControl> parse_sender_control(std::string_view text);

// The sender's last word to the door: "end=<pump_end_name> quiet=N\n", with
// " abort=1" before the newline once the Zmodem cancel is on the line. A
// slow line may not take it within the sender's bound; the door then sends
// its own.
std::string sender_status_text(PumpEnd end, int64_t quiet_ms, bool abort_sent = false);
struct SenderStatus {
  PumpEnd end = PumpEnd::kChildEnded;
  int64_t quiet_ms = -1;
  bool abort_sent = false;
};
std::optional<SenderStatus> parse_sender_status(std::string_view text);

}  // namespace util
