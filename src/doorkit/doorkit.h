// The door kit: everything the door calls to talk to the caller, the local
// console and the BBS. One Kit per run; its operations are its members.
//
// Any operation that sends or waits may end the run (carrier lost, time used
// up, inactivity, a sysop key). It does so by finishing the kit (drop-file
// write-back, hang-up where due) and throwing KitExit, which the door's entry
// routine catches to return the exit code.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doorkit/console.h"
#include "doorkit/dropfile.h"
#include "doorkit/exit_code.h"
#include "doorkit/key_filter.h"
#include "doorkit/seams.h"

namespace doorkit {

// Thrown to end the run with an exit code; nothing runs after it but the
// entry routine's return.
struct KitExit {
  ExitCode code;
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

// The bytes Kit::read_line takes; others are dropped.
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
  bool locked_out() const { return locked_out_; }

  // Finds and reads the drop file (`drop_dir` is looked at first), takes over
  // the line, sets up the local console and status area. On failure gives one
  // line to the sysop (KitSeams::notes, else stderr) and throws
  // KitExit{ExitCode::kStartFailed}. A second call does nothing.
  void start(std::string_view drop_dir);
  // Writes back the drop file, releases the line (hanging up with
  // HangUp::kYes), restores the local screen and throws KitExit{code}.
  [[noreturn]] void finish(ExitCode code, HangUp hang_up);

  // Sends the bytes to the caller, unchanged; echoes them locally only with
  // Echo::kYes.
  void send_raw(std::string_view bytes, Echo echo);
  // Sends text to the caller and echoes it locally.
  void display(std::string_view text);
  // Displays text with colour codes: "@" followed by an attribute byte, or
  // colour words between backquotes ("`bright white on blue`"). Only the
  // first 511 bytes count, and a NUL ends the text.
  void display_formatted(std::string_view coded);
  void set_colour(uint8_t attr);
  void clear_screen();
  void set_cursor(int row, int col);
  // The oldest pending key. kPoll: nullopt at once when there is none;
  // kWait: waits for one.
  std::optional<uint8_t> read_key(KeyWait wait);
  void flush_input();
  // Reads a line up to CR, echoed, with backspace editing; keeps at most
  // `max_len` bytes of `accepted`.
  std::string read_line(size_t max_len, CharRange accepted = {});
  // A line read for replies that a program (the caller's terminal) sends whole:
  // as read_line, but the echo still unsent when the line ends is
  // appended to `echo`, so that it can go out with the next output in one
  // send; the local screen shows it at once.
  std::string read_reply(size_t max_len, CharRange accepted, std::string& echo);
  // Waits for one of `choices` (case ignored) and returns it as listed.
  char wait_choice(std::string_view choices);
  // Draws the console model on the sysop's terminal now, started or not.
  // Returns false when there is no sysop terminal.
  bool draw_console();
  // Waits `ms` while the kit keeps watching the line, the time and the sysop's
  // keys; keys that arrive stay pending. Before start() there is nothing to
  // watch yet and the wait is one plain sleep.
  void pause(int ms);
  // Runs a program from an argument vector on the caller's line. Returns its
  // exit status, or why nothing could be started. `status`, when given,
  // gets the exit status as soon as the program has ended, so that it is
  // known also when the kit then ends the run.
  // `plan` says more of how (RunPlan).
  util::Result<int> run_program(const std::vector<std::string>& argv,
                                std::optional<int>* status = nullptr, const RunPlan& plan = {});

 private:
  // kit.cc
  // One round of the kit's watch: line, sysop keyboard, timers, views.
  void pump(int timeout_ms);
  void check_timers();
  // Puts bytes on the line; a refused write is a lost carrier.
  void line_write(std::string_view bytes);
  void send_colour(uint8_t attr);
  bool colour_capable() const { return info_.ansi || info_.avatar; }
  uint8_t next_key();
  std::string edit_line(size_t max_len, CharRange accepted, std::string& echo);
  void settle_line();
  void refresh_sysop_view();
  // Shows a kit notice to the caller and locally, outside the timers.
  void show_notice(std::string_view text);
  void tell_sysop(std::string_view what, const std::string& text);
  // kit_status.cc
  void draw_status_area();
  // Shows the status area on rows 24-25 with the text window above it, or
  // hides it and gives the window the whole screen (F2).
  void show_status_area(bool shown);
  // Acts on a sysop hot key; returns false when the key is a plain key.
  bool handle_hot_key(int key);

  KitSeams seams_;
  std::string screen_dump_path_;
  Screen screen_;
  DropInfo info_;
  bool started_ = false;
  std::string status_banner_;
  std::unique_ptr<Line> line_;
  std::deque<uint8_t> keys_;  // pending keys, caller's and sysop's, in arrival order
  KeyFilter reports_;         // keeps the caller's terminal's own reports out of `keys_`
  uint8_t colour_ = 0x07;     // colour the caller's terminal is in
  int64_t deadline_ms_ = 0;   // when the caller's time runs out
  int64_t last_input_ms_ = 0;
  int last_warned_minute_ = 0;  // time warnings already given (3, 2, 1)
  bool idle_warned_ = false;
  bool help_shown_ = false;
  bool status_shown_ = true;  // F2: the status area on rows 24-25, or the whole screen for text
  bool in_notice_ = false;    // a kit notice is being shown: no timers inside it
  bool finishing_ = false;
  bool locked_out_ = false;
  uint64_t drawn_version_ = ~uint64_t{0};
  long shown_minutes_ = -1;  // minutes left as the status area shows them
};

}  // namespace doorkit
