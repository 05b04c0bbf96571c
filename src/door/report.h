// What the door tells its sysop, and where it may say it. Every event goes
// to the call log; a failure the sysop must know is also said on stderr,
// but only while stderr is not the caller's line: a BBS that starts the
// door on a pty often hands it that pty as stderr too.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/log.h"
#include "doorkit/exit_code.h"
#include "doorkit/seams.h"
#include "util/posix_io.h"

namespace glyph {

class SysopReport : public doorkit::SysopNotes {
 public:
  // True when stderr may carry a sysop text now.
  using Gate = std::function<bool()>;

  // Logs nothing and says nothing.
  SysopReport() = default;
  SysopReport(calllog::CallLog* log, Gate stderr_ok, std::FILE* err = stderr)
      : log_(log), stderr_ok_(std::move(stderr_ok)), err_(err) {}

  ~SysopReport() override { release_held(); }
  SysopReport(const SysopReport&) = delete;
  SysopReport& operator=(const SysopReport&) = delete;

  void event(std::string_view name, const calllog::Fields& fields = {});
  // From now until set_node() (or the end line) events wait in memory, so
  // that the lines written before the drop file is read (a bad setting, a
  // missing asset) carry the caller's node like every other line of the
  // call. A run that never learns its node writes them with node 0.
  void hold_until_node() { holding_ = true; }
  // The node of every later line, and of the held ones, which go out now.
  void set_node(int node);
  // "event=error what=<what> message=<message> ...", and "glyphkpr: <message>"
  // on stderr when that is allowed.
  void problem(std::string_view what, const std::string& message, calllog::Fields extra = {});
  // A text for the sysop's eyes only (the usage lines): on stderr when that
  // is allowed. False when it was not shown.
  bool say(const std::string& text);
  // "event=end exit=<code> reason=<reason>", then `extra`.
  void end(doorkit::ExitCode code, std::string_view reason, const calllog::Fields& extra = {});
  bool stderr_allowed() const { return err_ && stderr_ok_ && stderr_ok_(); }
  calllog::CallLog* log() const { return log_; }

  // The kit's own messages (a failed start, a write-back that failed).
  // Each carries what it costs the call and where to look.
  void note(std::string_view what, const std::string& text) override;

 private:
  void release_held();
  void write_to_log(std::string_view name, const calllog::Fields& fields);

  calllog::CallLog* log_ = nullptr;
  Gate stderr_ok_;
  std::FILE* err_ = nullptr;
  bool holding_ = false;
  std::vector<std::pair<std::string, calllog::Fields>> held_;
};

// What a failed write-back costs and its fix, to follow the kit's text
// ("<file>: cannot write back: <step>: <reason>"): the time left is lost,
// and when the system refused, which of the file's directory or the file
// the BBS's user must be able to write, looked up now.
std::string write_back_cost(const std::string& text);

// What an open descriptor is, and whether two are one file (util/posix_io.h).
using util::FdId;
using util::identify_fd;
using util::same_file;

// The rule for sysop texts on stderr:
// - never when stderr is closed;
// - once the caller's line is known (`line`, the descriptors it uses): only
//   when stderr is none of them;
// - before that (the usage screen, a drop file not found, an icon
//   directory that is not one): only when stderr is neither stdin nor
//   stdout, where those are terminals, sockets or pipes a stdio launch
//   could hand the door as the caller's line; except when a person runs the
//   door by hand at a shell (`by_hand`), whose terminal is their own.
bool stderr_is_sysops(const FdId& err, const std::optional<std::vector<FdId>>& line, const FdId& in,
                      const FdId& out, bool by_hand);

// True when stdin is the controlling terminal and the door runs as a
// foreground job of its own on it: its process group leads the terminal
// but is not the session's own group. A job-control shell starts commands
// that way; a BBS that opens a pty for a door makes the door (or its
// wrapper) the session itself, and a daemon has no terminal at all.
bool started_by_hand();

// SENDFILE's report of a transfer: one logfmt line per file
// (file=... outcome=... [bytes=N]) and one for sz (sender=... exit=N
// [error=...]). Parsed back into fields, values unquoted.
calllog::Fields parse_logfmt(std::string_view line);

// A private file for SENDFILE's report, handed to the door's own SENDFILE as
// a descriptor, or named to a sender of the sysop's by GLYPHKPR_SEND_REPORT
// while this object lives (the variable is put back at the end). The file
// itself has no name in any directory: the path is /proc/<door>/fd/<N>, so
// nothing of it outlives the door, however the door ends.
class SendReport {
 public:
  // In `dir` ($TMPDIR or /tmp when empty). Without a file the transfer
  // simply goes unreported per icon.
  static std::optional<SendReport> create(std::string dir = {});
  // As create(), with the reason when there is no file. `by_descriptor`:
  // the door's own sender gets the file itself (fd()), so neither /proc nor
  // a writable TMPDIR is needed; nothing is named in the environment.
  static util::Result<SendReport> make(std::string dir, bool by_descriptor);
  int fd() const { return fd_; }
  SendReport(SendReport&& other) noexcept;
  SendReport& operator=(SendReport&&) = delete;
  ~SendReport();
  const std::string& path() const { return path_; }
  // The report's lines as fields; empty when SENDFILE wrote none.
  std::vector<calllog::Fields> read() const;

 private:
  SendReport() = default;
  std::string path_;
  int fd_ = -1;
  std::optional<std::string> previous_;  // GLYPHKPR_SEND_REPORT as it was
};

}  // namespace glyph
