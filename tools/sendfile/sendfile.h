// SENDFILE: the door's default sender. Run as `SENDFILE <port> @<list>`, it
// sends every file named in the list to the caller with lrzsz `sz` (Zmodem)
// on its own stdin/stdout, which are the caller's line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/posix_io.h"
#include "util/zmodem.h"

namespace sendfile {

// What the command line asks for: list files (given as @path) and plain file
// names, both in command-line order.
struct Request {
  std::string port;  // informational only: the line is stdin/stdout
  std::vector<std::string> lists;
  std::vector<std::string> files;
};

// args excludes argv[0]. Needs the port and at least one list or file;
// nullopt otherwise.
std::optional<Request> parse_command_line(const std::vector<std::string>& args);

// One path per line, CR LF or LF line ends, empty lines skipped.
std::vector<std::string> parse_list(std::string_view text);

// The sz argument vector for the given files.
std::vector<std::string> sz_command(const std::string& sz, const std::vector<std::string>& files);

// The Zmodem abort: a receiver waiting for a batch gives up at once.
using util::kZmodemCancel;

// sz's messages as they go to SENDFILE's stderr: without carriage
// returns. sz ends each file with a lone CR even when quiet (it would
// rewind a progress line on a terminal), which only piles up in a log.
std::string without_cr(std::string_view text);

// Rewrites sz's output for the line. Each LF becomes ZDLE 'J' (0x18 0x4A):
// a BBS's terminal layer that turns LF into CR LF would otherwise corrupt
// file data. With `escape_ff`, each 0xFF becomes ZDLE ZRUB1 (0x18 0x6D), so
// no telnet layer on the way (the door's, the host's or the caller's) can
// double, undouble or eat any of it. Every Zmodem receiver decodes both
// back. Neither byte occurs raw in sz's output except as file data (hex
// headers end in CR 0x8A, and the byte after a ZDLE is never either), so
// the rewrite is sound anywhere in the stream. `out` is replaced; its
// storage is kept from call to call.
void escape_for_line(std::string_view in, std::string& out, bool escape_ff = true);

enum class StderrPlan {
  kKeep,     // fd 2 already goes somewhere other than the line
  kDevNull,  // fd 2 is (or could be) the line: silence it
  kLog,      // the sysop asked for a log file
};
StderrPlan plan_stderr(const util::FdId& in, const util::FdId& out, const util::FdId& err,
                       bool log_requested);

// What the report says when /dev/null cannot be opened to silence stderr
// (a jail without it): `why` is the system's reason.
std::string no_dev_null_text(const std::string& why);

// What became of each file of a batch, read from both sides of the line.
// sz's ZFILE headers say which file the receiver is being offered; the
// receiver's own headers then say what became of it: ZRPOS takes the file
// on (again at an offset after an error), the ZRINIT after it means the
// file is complete, a ZSKIP instead declines it. A file sz passes over (it
// vanished or could not be opened after the list was read) is never
// offered and stays unsent, and the others keep their own outcomes. (sz's
// messages cannot tell a declined file from one whose end the receiver
// confirmed early.)
enum class Outcome { kUnsent, kSent, kSkipped, kFailed, kUnreadable };
const char* outcome_name(Outcome o);

struct FileOutcome {
  FileOutcome() = default;
  FileOutcome(std::string p, uint64_t b, Outcome o, std::string w = {})
      : path(std::move(p)), bytes(b), outcome(o), why(std::move(w)) {}
  std::string path;
  uint64_t bytes = 0;  // what goes out: the size of the copy sz sends
  Outcome outcome = Outcome::kUnsent;
  std::string why;  // for an unreadable one: the reason
};

using util::zmodem_crc16;
using util::zmodem_crc32;

class OutcomeTracker {
 public:
  explicit OutcomeTracker(std::vector<FileOutcome> files) : files_(std::move(files)) {}
  // sz's output as sz wrote it (before the line's escapes), in any pieces.
  void from_sender(std::string_view bytes);
  // Bytes from the receiver to sz, in any pieces.
  void feed(std::string_view from_receiver);
  // sz has ended with `exit_status`; a file still under way failed.
  void finish(int exit_status);
  const std::vector<FileOutcome>& files() const { return files_; }
  // Counts the outcomes that have changed: the same count, nothing new to report.
  uint64_t changes() const { return changes_; }

 private:
  void header(int type);
  void offered(std::string_view name);
  // The receiver's side, one state each.
  void receiver_byte(char c);
  void hex_digit_byte(char c);
  // sz's side, one state each; frame_byte decodes the escapes of both
  // the header and the subpacket, then hands the byte on.
  void sender_byte(unsigned char c);
  void zdle_byte(unsigned char c);
  void frame_byte(unsigned char c);
  void header_byte(unsigned char c, bool frame_end);
  void name_byte(unsigned char c, bool frame_end);

  std::vector<FileOutcome> files_;
  uint64_t changes_ = 0;
  size_t current_ = SIZE_MAX;  // the file last offered; SIZE_MAX: none
  bool under_way_ = false;     // the receiver has taken it on
  // The receiver's hex headers: "*" ZDLE "B", then 14 hex digits.
  enum class Hex { kHunt, kPad, kZdle, kDigits };
  Hex hex_state_ = Hex::kHunt;
  std::string hex_;
  // sz's binary ZFILE header and the data subpacket with the name.
  enum class Scan { kHunt, kPad, kZdle, kHeader, kName };
  Scan scan_ = Scan::kHunt;
  bool crc32_ = false;
  bool escaped_ = false;  // the last byte was a ZDLE
  std::string frame_;     // decoded header bytes, then the subpacket's
};

// A logfmt value: bare when it is safe, else quoted with \" and \\ escapes
// and other control bytes as \xHH.
std::string logfmt_value(std::string_view v);

// One file's line of the report, and the sender's closing line.
std::string file_line(const FileOutcome& f);
std::string sender_line(const std::string& sender, int exit_status, const std::string& error);

// The report as outcomes become known: each file's line once its outcome is
// final, the rest and the sender's line at the end. A sender killed in the
// middle of a batch leaves every outcome it knew by then.
class ReportWriter {
 public:
  // `fd` < 0: no report.
  explicit ReportWriter(int fd) : fd_(fd) {}
  // Writes the line of each file of `files` (always the same list, in the
  // same order) whose outcome has become final since the last call.
  void settled(const std::vector<FileOutcome>& files);
  // Every line not yet written, then the sender's.
  void finish(const std::vector<FileOutcome>& files, const std::string& sender, int exit_status,
              const std::string& error);

 private:
  void put(const std::string& text);
  int fd_;
  std::vector<bool> written_;
  bool failed_ = false;  // said once on stderr
};

// The report: one line per file, `file=NAME outcome=OUTCOME` with
// ` bytes=N` for a sent one and ` reason=TEXT` for an unreadable one that
// has one, then `sender=SZ exit=STATUS` with ` error=TEXT`
// when there is one. NAME is the file's base name, as the terminal sees it.
std::string report_text(const std::vector<FileOutcome>& files, const std::string& sender,
                        int exit_status, const std::string& error);

}  // namespace sendfile
