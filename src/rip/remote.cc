// Output that only the caller sees, and the probe for a RIPscrip terminal.
#include "rip/remote.h"

namespace glyph::rip {

namespace {

// Asks the terminal for its $RIPVER$ text variable after dropping any mouse
// regions it holds. The leading line break puts the "!" at the start of a
// line, where RIPscrip commands must begin.
constexpr char kVersionQuery[] =
    "\n\r!|1K|1\x1b"
    "0000$RIPVER$|#|#|#\n\r";
// Form feed, then RIP_RESET_WINDOWS and an empty command.
constexpr char kSceneReset[] = "\f\n\r!|*|\n\r";

constexpr int kProbeTries = 3;
constexpr int kReplyKeys = 14;
constexpr int kAnswerWaitMs = 1100;
constexpr int kRetryWaitMs = 200;

// Each prefix is compared case-sensitively, so only an all upper-case or all
// lower-case answer counts. A NUL (no key) never matches.
bool is_rip_answer(std::string_view keys) {
  return keys.starts_with("RIP") || keys.starts_with("rip");
}

}  // namespace

void send_remote(doorkit::Kit& kit, std::string_view text) {
  kit.send_raw(text, doorkit::Echo::kNo);
}

void reset_rip_scene(doorkit::Kit& kit) {
  send_remote(kit, kSceneReset);
  doorkit::Screen& console = kit.console();
  console.clear_window();
  console.gotoxy(1, 1);
}

ProbeResult probe_rip_terminal(doorkit::Kit& kit) {
  // Only stale input goes; an answer that comes late to one try must still
  // be there for the next.
  kit.flush_input();
  ProbeResult result;
  for (int attempt = 0; attempt < kProbeTries; ++attempt) {
    // Black on black at a known spot, so a terminal that prints the query as
    // text shows nothing readable and always at the same place.
    kit.set_colour(0);
    kit.set_cursor(2, 1);
    send_remote(kit, kVersionQuery);
    // The answer piles up as keys during the wait and is read afterwards.
    kit.pause(kAnswerWaitMs);
    // A missing key reads as NUL, so a short answer never matches.
    std::string keys;
    for (int i = 0; i < kReplyKeys; ++i)
      keys += static_cast<char>(kit.read_key(doorkit::KeyWait::kPoll).value_or(0));
    result.reply = keys.substr(0, keys.find('\0'));
    if (is_rip_answer(keys)) {
      result.found = true;
      return result;
    }
    kit.pause(kRetryWaitMs);
  }
  return result;
}

}  // namespace glyph::rip
