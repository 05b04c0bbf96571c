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

// The sz argument vector for the given files. `verbose` makes sz name each
// file as it starts and each one the receiver skips, on its stderr.
std::vector<std::string> sz_command(const std::string& sz, const std::vector<std::string>& files,
                                    bool verbose = false);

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

// What became of each file of a batch, as far as sz tells on its stderr with
// -v: "Sending: NAME" as a file starts, "sz: skipped: PATH" when the
// receiver declines it, "sz: cannot open PATH: ..." for one it cannot read.
// A file is sent once sz goes on to the next, or the batch ends well.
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
  // Bytes of sz's stderr, in any pieces.
  void feed(std::string_view text);
  // sz has ended with `exit_status`; the file under way, if any, is settled.
  void finish(int exit_status);
  const std::vector<FileOutcome>& files() const { return files_; }

 private:
  void line(std::string_view l);
  void conclude_current();

  std::vector<FileOutcome> files_;
  std::string partial_;
  size_t next_ = 0;                // the first file sz has not reached
  std::optional<size_t> current_;  // the file under way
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
