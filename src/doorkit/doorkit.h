// The door kit: everything the door calls to talk to the caller, the local
// console and the BBS. One Kit per run; every operation takes it first.
//
// Any operation that sends or waits may end the run (carrier lost, time used
// up, inactivity, a sysop key). It does so by finishing the kit (drop-file
// write-back, hang-up where due) and throwing KitExit, which the door's entry
// routine catches to return the exit code.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doorkit/console.h"
#include "doorkit/dropfile.h"
#include "doorkit/line.h"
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

// The seams a kit runs on. main() wires the POSIX ones; tests wire fakes.
struct KitSeams {
  Clock* clock = nullptr;          // required
  SysopTerminal* sysop = nullptr;  // may be null: no local terminal
  // When set, called once the caller's line is open (with the descriptors
  // the line holds) to find the sysop's terminal; replaces `sysop`.
  std::function<SysopTerminal*(const std::vector<int>& line_fds)> open_sysop;
  ProcessRunner* runner = nullptr;  // may be null: nothing can be run
  // Opens the caller's line once the drop file has been read.
  std::function<std::unique_ptr<Line>(const LineChoice&, std::string& error)> open_line;
  FdKind (*probe)(int) = probe_fd;
  // When set, the sysop's screen is written there as UTF-8 text at the end.
  std::string screen_dump_path;
  // Drop-file access; tests replace these to run without files.
  std::function<bool(const std::string& dir, DropInfo& info, std::string& error)> read_drop_file =
      find_and_read_drop_file;
  std::function<bool(const DropInfo& info, long seconds_left, std::optional<int> security,
                     std::string& error)>
      write_back = write_back_drop_file;
};

class Kit {
 public:
  Kit(KitConfig config, KitSeams seams);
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

  // Internals shared by the kit's own source files.
  struct State;
  State& state() { return *state_; }

 private:
  friend struct KitAccess;
  KitConfig config_;
  KitSeams seams_;
  Screen screen_;
  DropInfo info_;
  bool started_ = false;
  std::string status_banner_;
  std::unique_ptr<State> state_;
};

// Finds and reads the drop file (`drop_dir` is looked at first), takes over
// the line, sets up the local console and status area. On failure prints one
// line to stderr (never to the caller) and throws KitExit{0}. A second call
// does nothing.
void kit_start(Kit& kit, std::string_view drop_dir);
// Writes back the drop file, releases the line (hanging up when `hangup` is
// non-zero), restores the local screen and throws KitExit{code}.
[[noreturn]] void kit_finish(Kit& kit, int16_t code, uint8_t hangup);

// Sends exactly `len` bytes to the caller, unchanged; echoes them locally
// only when `echo` is non-zero.
void kit_send_raw(Kit& kit, const char* bytes, size_t len, int echo);
// Sends text to the caller and echoes it locally.
void kit_display(Kit& kit, const char* text);
// Formats (512-byte buffer), then displays with "@<byte>" colour codes and
// `colour words` between backquotes.
void kit_display_formatted(Kit& kit, const char* format, ...) __attribute__((format(printf, 2, 3)));
void kit_set_colour(Kit& kit, int attr);
void kit_clear_screen(Kit& kit);
void kit_set_cursor(Kit& kit, int row, int col);
// wait 0: oldest pending key or 0 at once. wait non-zero: waits for a key.
int kit_read_key(Kit& kit, int wait);
void kit_flush_input(Kit& kit);
void kit_read_line(Kit& kit, char* buf, int max_len, uint8_t low, uint8_t high);
char kit_wait_choice(Kit& kit, const char* choices);
// Draws the console model on the sysop's terminal now, started or not.
// Returns false when there is no sysop terminal.
bool kit_draw_console(Kit& kit);
// Waits `ms` while the kit keeps watching the line, the time and the sysop's
// keys; keys that arrive stay pending. Before kit_start there is nothing to
// watch yet and the wait is one plain sleep.
void kit_pause(Kit& kit, int ms);
// Runs a program from an argument vector on the caller's line. Returns 1
// when it started, 0 when nothing could be started.
int kit_run_program(Kit& kit, const std::vector<std::string>& argv);

}  // namespace doorkit
