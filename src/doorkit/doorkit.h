// The door kit: everything the door calls to talk to the caller, the local
// console and the BBS. One Kit per run; every operation takes it first.
//
// Any operation that sends or waits may end the run (carrier lost, time used
// up, inactivity, a sysop key). It does so by finishing the kit (drop-file
// write-back, hang-up where due) and throwing KitExit, which the door's entry
// routine catches to return the exit code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doorkit/console.h"
#include "doorkit/dropfile.h"
#include "doorkit/seams.h"

namespace doorkit {

// Thrown to end the run with an exit code; nothing runs after it but the
// entry routine's return.
struct KitExit {
  int code;
};

// Exit codes raised by the kit.
enum KitExitCode : int {
  kExitStartFailed = 0,
  kExitCarrierLost = 1,
  kExitSysopHangUp = 2,
  kExitTimeUp = 3,
  kExitInactive = 4,
  kExitSysopReturn = 5,
};

// The seams a kit runs on, all handed in by main() (or a test's rig).
struct KitSeams {
  Clock& clock;
  DropStore& drops;
  LineOpener& lines;
  // Asked for the sysop's terminal once the line is open; replaces
  // `sysop`. Null: keep `sysop`.
  SysopFinder* sysop_finder = nullptr;
  SysopTerminal* sysop = nullptr;   // null: no local terminal
  ProcessRunner* runner = nullptr;  // null: nothing can be run
  SysopNotes* notes = nullptr;      // null: the kit's messages go to stderr
};

enum class Echo : bool { kNo, kYes };
enum class HangUp : bool { kNo, kYes };
enum class KeyWait : bool { kPoll, kWait };

// The bytes kit_read_line takes; others are dropped.
struct CharRange {
  uint8_t low = 0x20;
  uint8_t high = 0x7F;
};

class Kit {
 public:
  // `screen_dump_path`: when set, the sysop's screen is written there as
  // UTF-8 text at the end.
  explicit Kit(KitSeams seams, std::string screen_dump_path = {});
  ~Kit();
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  // The bottom row of the help display.
  void set_status_banner(std::string banner) { status_banner_ = std::move(banner); }
  const std::string& status_banner() const { return status_banner_; }
  // The drop file's COM port (1-127); 0 when it names none.
  int com_port() const;

  Screen& console() { return screen_; }
  const DropInfo& drop_info() const { return info_; }
  bool started() const { return started_; }
  // Remaining time in seconds as of now.
  long seconds_left();
  // The sysop locked the caller out (Alt-L): the run ends as a sysop
  // hang-up, with the security level 0 written back.
  bool locked_out() const;

  // The kit's own state, for its source files only (kit_internal.h).
  struct State;

 private:
  friend struct KitAccess;
  KitSeams seams_;
  std::string screen_dump_path_;
  Screen screen_;
  DropInfo info_;
  bool started_ = false;
  std::string status_banner_;
  std::unique_ptr<State> state_;
};

// Finds and reads the drop file (`drop_dir` is looked at first), takes over
// the line, sets up the local console and status area. On failure gives one
// line to the sysop (KitSeams::notes, else stderr) and throws KitExit{0}. A second call
// does nothing.
void kit_start(Kit& kit, std::string_view drop_dir);
// Writes back the drop file, releases the line (hanging up with
// HangUp::kYes), restores the local screen and throws KitExit{code}.
[[noreturn]] void kit_finish(Kit& kit, int code, HangUp hang_up);

// Sends the bytes to the caller, unchanged; echoes them locally only with
// Echo::kYes.
void kit_send_raw(Kit& kit, std::string_view bytes, Echo echo);
// Sends text to the caller and echoes it locally.
void kit_display(Kit& kit, std::string_view text);
// Displays text with colour codes: "@" followed by an attribute byte, or
// colour words between backquotes ("`bright white on blue`"). Only the
// first 511 bytes count, and a NUL ends the text.
void kit_display_formatted(Kit& kit, std::string_view coded);
void kit_set_colour(Kit& kit, uint8_t attr);
void kit_clear_screen(Kit& kit);
void kit_set_cursor(Kit& kit, int row, int col);
// The oldest pending key. kPoll: nullopt at once when there is none;
// kWait: waits for one.
std::optional<uint8_t> kit_read_key(Kit& kit, KeyWait wait);
void kit_flush_input(Kit& kit);
// Reads a line up to CR, echoed, with backspace editing; keeps at most
// `max_len` bytes of `accepted`.
std::string kit_read_line(Kit& kit, size_t max_len, CharRange accepted = {});
// A line read for replies that a program (the caller's terminal) sends whole:
// as kit_read_line, but the echo still unsent when the line ends is
// appended to `echo`, so that it can go out with the next output in one
// send; the local screen shows it at once.
std::string kit_read_reply(Kit& kit, size_t max_len, CharRange accepted, std::string& echo);
// Waits for one of `choices` (case ignored) and returns it as listed.
char kit_wait_choice(Kit& kit, std::string_view choices);
// Draws the console model on the sysop's terminal now, started or not.
// Returns false when there is no sysop terminal.
bool kit_draw_console(Kit& kit);
// Waits `ms` while the kit keeps watching the line, the time and the sysop's
// keys; keys that arrive stay pending. Before kit_start there is nothing to
// watch yet and the wait is one plain sleep.
void kit_pause(Kit& kit, int ms);
// Runs a program from an argument vector on the caller's line. Returns its
// exit status, or why nothing could be started. `status`, when given,
// gets the exit status as soon as the program has ended, so that it is
// known also when the kit then ends the run.
// `plan` says more of how (RunPlan).
util::Result<int> kit_run_program(Kit& kit, const std::vector<std::string>& argv,
                                  std::optional<int>* status = nullptr, const RunPlan& plan = {});

}  // namespace doorkit
