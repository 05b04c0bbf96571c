// Output that only the caller sees, and the probe for a RIPscrip terminal.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "door/door.h"

namespace glyph {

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
constexpr int64_t kAnswerWaitMs = 1100;
constexpr int64_t kRetryWaitMs = 200;

// Each prefix is compared case-sensitively, so only an all upper-case or all
// lower-case answer counts. A NUL (no key) never matches.
bool starts_with(const char* reply, const char* prefix) {
  return std::memcmp(reply, prefix, 3) == 0;
}

}  // namespace

void Door::send_remote(const char* text) { doorkit::kit_send_raw(kit, text, std::strlen(text), 0); }

void Door::send_remote_formatted(const char* format, ...) {
  constexpr size_t kBufferSize = 512;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
  if (!buffer) return;  // nothing to format into: behave as if it was sent
  va_list args;
  va_start(args, format);
  // A result longer than 511 characters is cut to its first 511; the callers
  // only format short commands around one 8.3 name.
  std::vsnprintf(buffer.get(), kBufferSize, format, args);
  va_end(args);
  send_remote(buffer.get());
}

void Door::reset_rip_scene() {
  send_remote(kSceneReset);
  doorkit::Screen& console = kit.console();
  console.clear_window();
  console.gotoxy(1, 1);
}

void Door::probe_rip_terminal() {
  // Only stale input goes; an answer that comes late to one try must still
  // be there for the next.
  doorkit::kit_flush_input(kit);
  for (int attempt = 0; attempt < kProbeTries; ++attempt) {
    // Black on black at a known spot, so a terminal that prints the query as
    // text shows nothing readable and always at the same place.
    doorkit::kit_set_colour(kit, 0);
    doorkit::kit_set_cursor(kit, 2, 1);
    send_remote(kVersionQuery);
    // A plain wait: the answer piles up in the line and is read afterwards.
    clock.sleep_ms(kAnswerWaitMs);
    for (int i = 0; i < kReplyKeys; ++i) {
      probe_reply[i] = static_cast<char>(doorkit::kit_read_key(kit, 0) & 0xFF);
    }
    if (starts_with(probe_reply, "RIP") || starts_with(probe_reply, "rip")) {
      rip_detected = 1;
      return;
    }
    clock.sleep_ms(kRetryWaitMs);
  }
}

}  // namespace glyph
