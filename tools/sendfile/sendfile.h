// SENDFILE: the door's default sender. Run as `SENDFILE <port> @<list>`, it
// sends every file named in the list to the caller with lrzsz `sz` (Zmodem)
// on its own stdin/stdout, which are the caller's line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
inline constexpr std::string_view kZmodemCancel =
    "\x18\x18\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b";

// Rewrites sz's output so that it holds no 0xFF byte: each becomes ZDLE
// ZRUB1 (0x18 0x6D), which every Zmodem receiver decodes back to 0xFF. No
// telnet layer on the way (the door's, the host's or the caller's) can then
// double, undouble or eat any of it. `out` is replaced; its storage is kept
// from call to call.
void escape_ff(std::string_view in, std::string& out);

// Which file a descriptor refers to, enough to tell whether two are the same.
struct FdIdentity {
  bool open = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool char_device = false;
  uint64_t rdev = 0;
};
FdIdentity identify_fd(int fd);
bool same_file(const FdIdentity& a, const FdIdentity& b);

enum class StderrPlan {
  kKeep,     // fd 2 already goes somewhere other than the line
  kDevNull,  // fd 2 is (or could be) the line: silence it
  kLog,      // the sysop asked for a log file
};
StderrPlan plan_stderr(const FdIdentity& in, const FdIdentity& out, const FdIdentity& err,
                       bool log_requested);

// What became of each file of a batch, read from the receiver's side of the
// line: its headers say it all. Per file, ZRPOS takes the file on (again at
// an offset after an error) and the ZRINIT after it means the file is
// complete; a ZSKIP instead declines it. (sz's own messages cannot tell a
// declined file from one whose end the receiver confirmed early.)
enum class Outcome { kUnsent, kSent, kSkipped, kFailed, kUnreadable };
const char* outcome_name(Outcome o);

struct FileOutcome {
  std::string path;
  uint64_t bytes = 0;  // the file's size when the batch started
  Outcome outcome = Outcome::kUnsent;
};

class OutcomeTracker {
 public:
  explicit OutcomeTracker(std::vector<FileOutcome> files) : files_(std::move(files)) {}
  // Bytes from the receiver to sz, in any pieces.
  void feed(std::string_view from_receiver);
  // sz has ended with `exit_status`; a file still under way failed.
  void finish(int exit_status);
  const std::vector<FileOutcome>& files() const { return files_; }

 private:
  void header(int type);

  std::vector<FileOutcome> files_;
  size_t next_ = 0;         // the file the receiver's next word is about
  bool under_way_ = false;  // it has taken that file on
  int state_ = 0;           // where in "*" ZDLE "B" TYPE-DIGIT TYPE-DIGIT
  int type_ = 0;
};

// A logfmt value: bare when it is safe, else quoted with \" and \\ escapes
// and other control bytes as \xHH.
std::string logfmt_value(std::string_view v);

// The report: one line per file, `file=NAME outcome=OUTCOME` with
// ` bytes=N` for a sent one, then `sender=SZ exit=STATUS` with ` error=TEXT`
// when there is one. NAME is the file's base name, as the terminal sees it.
std::string report_text(const std::vector<FileOutcome>& files, const std::string& sender,
                        int exit_status, const std::string& error);

}  // namespace sendfile
