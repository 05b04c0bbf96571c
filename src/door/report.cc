#include "door/report.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace glyph {

void SysopReport::event(std::string_view name, const calllog::Fields& fields) {
  if (!log_) return;
  if (holding_) {
    // Copied, because the name is only a view and the fields belong to the caller; both may be
    // gone when the line is written.
    held_.emplace_back(std::string(name), fields);
    return;
  }
  write_to_log(name, fields);
}

// A failed write is told through say() and not problem(), which would come back here through
// event().
void SysopReport::write_to_log(std::string_view name, const calllog::Fields& fields) {
  if (!log_ || !log_->enabled()) return;
  // The log stops at its first failed write (a full disk, say): that one
  // failure is said where the sysop can see it, or the rest of the call
  // would go unrecorded without a word.
  if (!log_->write(name, fields) && !log_->problem().empty())
    say("glyphkpr: " + log_->problem() + "\n");
}

void SysopReport::set_node(int node) {
  // The node must be set first, or the held lines would go out under the old one.
  if (log_) log_->set_node(node);
  release_held();
}

void SysopReport::release_held() {
  holding_ = false;
  for (const auto& [name, fields] : held_) write_to_log(name, fields);
  held_.clear();
}

void SysopReport::problem(std::string_view what, const std::string& message,
                          calllog::Fields extra) {
  calllog::Fields fields = {{"what", std::string(what)}, {"message", message}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  event("error", fields);
  if (stderr_allowed()) {
    std::fprintf(err_, "glyphkpr: %s\n", message.c_str());
    std::fflush(err_);
  }
}

namespace {

bool writable(const std::string& path, int mode) { return ::access(path.c_str(), mode) == 0; }

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string write_back_cost(const std::string& text) {
  std::string cost = "; the caller's time left is not in the drop file";
  // "<file>: cannot write back: <step>: <reason>" from the kit. Only a
  // refusal is about permissions; a full disk or an I/O error says itself.
  const size_t at = text.find(": cannot write back: ");
  if (at == std::string::npos) return cost;
  const std::string_view reason = std::string_view(text).substr(at);
  if (!reason.ends_with("Permission denied") && !reason.ends_with("Operation not permitted") &&
      !reason.ends_with("Read-only file system"))
    return cost;
  std::string file = text.substr(0, at);
  if (char* real = ::realpath(file.c_str(), nullptr)) {
    file = real;
    std::free(real);
  }
  // The new file is made beside the old one and renamed over it, so it is
  // the directory the BBS's user must be able to write; the file itself
  // only where the directory allows that and something still refused.
  const std::string dir = directory_of(file);
  if (!writable(dir, W_OK | X_OK))
    return cost + " (make its directory " + dir + " writable for the BBS's user)";
  if (!writable(file, W_OK)) return cost + " (make " + file + " writable for the BBS's user)";
  return cost;
}

void SysopReport::note(std::string_view what, const std::string& text) {
  std::string cost;
  if (what == "start")
    cost = "; the door did not start and sent the caller nothing (see your BBS's recipe)";
  else if (what == "write_back")
    cost = write_back_cost(text);
  problem(what, text + cost);
}

bool SysopReport::say(const std::string& text) {
  if (!stderr_allowed()) return false;
  std::fputs(text.c_str(), err_);
  std::fflush(err_);
  return true;
}

void SysopReport::end(doorkit::ExitCode code, std::string_view reason,
                      const calllog::Fields& extra) {
  release_held();
  calllog::Fields fields = {{"exit", std::to_string(doorkit::exit_status(code))},
                            {"reason", std::string(reason)}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  event("end", fields);
}

bool stderr_is_sysops(const FdId& err, const std::optional<std::vector<FdId>>& line, const FdId& in,
                      const FdId& out, bool by_hand) {
  if (!err.open) return false;
  // Once the line is known it alone decides, and by_hand is not consulted. A known line with no
  // descriptors, as in a local session, allows any open stderr.
  if (line) {
    for (const FdId& id : *line)
      if (same_file(err, id)) return false;
    return true;
  }
  if (by_hand) return true;
  // A shared regular file does not count: with stdout and stderr both sent to one log, line_like
  // is false and the text is allowed.
  for (const FdId* id : {&in, &out})
    if (id->line_like && same_file(err, *id)) return false;
  return true;
}

bool started_by_hand() {
  if (!isatty(STDIN_FILENO)) return false;
  const pid_t fg = tcgetpgrp(STDIN_FILENO);  // -1 unless it is our controlling terminal
  const pid_t group = getpgrp();
  // With a shell as session 100 and the door in foreground group 250 this holds. A door that leads
  // its own session has group == getsid(0) and fails.
  return fg > 0 && fg == group && group != getsid(0);
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks a logfmt line field by field. A line cut short (an unclosed quote,
// a backslash at the very end) still gives what it has.
class LogfmtReader {
 public:
  explicit LogfmtReader(std::string_view line) : line_(line) {}

  // False once only blanks are left.
  bool skip_blanks() {
    while (at_ < line_.size() && line_[at_] == ' ') ++at_;
    return at_ < line_.size();
  }

  calllog::Field field() {
    const size_t eq = line_.find('=', at_);
    const size_t blank = line_.find(' ', at_);
    // A bare word: a key without a value.
    if (eq == std::string_view::npos || (blank != std::string_view::npos && blank < eq))
      return {word(), ""};
    calllog::Field f{std::string(line_.substr(at_, eq - at_)), ""};
    at_ = eq + 1;
    if (at_ < line_.size() && line_[at_] == '"') {
      ++at_;
      f.value = quoted();
    } else {
      f.value = word();
    }
    return f;
  }

 private:
  // Up to the next blank or the end of the line.
  std::string word() {
    size_t end = line_.find(' ', at_);
    if (end == std::string_view::npos) end = line_.size();
    std::string w(line_.substr(at_, end - at_));
    at_ = end;
    return w;
  }

  // From just after the opening quote to past the closing one.
  std::string quoted() {
    std::string value;
    while (at_ < line_.size() && line_[at_] != '"') {
      const char c = line_[at_++];
      value += c == '\\' && at_ < line_.size() ? escaped() : c;
    }
    ++at_;  // the closing quote
    return value;
  }

  // The character after a backslash: "\xHH" is the byte HH, anything
  // else stands for itself.
  char escaped() {
    const char e = line_[at_++];
    if (e != 'x' || at_ + 1 >= line_.size()) return e;
    const int high = hex_digit(line_[at_]);
    const int low = hex_digit(line_[at_ + 1]);
    if (high < 0 || low < 0) return e;
    at_ += 2;
    return static_cast<char>(high * 16 + low);
  }

  std::string_view line_;
  size_t at_ = 0;
};

}  // namespace

calllog::Fields parse_logfmt(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  calllog::Fields fields;
  LogfmtReader reader(line);
  while (reader.skip_blanks()) fields.push_back(reader.field());
  return fields;
}

namespace {
constexpr char kReportVariable[] = "GLYPHKPR_SEND_REPORT";
}

std::optional<SendReport> SendReport::create(std::string dir) {
  util::Result<SendReport> r = make(std::move(dir), false);
  if (!r) return std::nullopt;
  return std::move(*r);
}

util::Result<SendReport> SendReport::make(std::string dir, bool by_descriptor) {
  SendReport r;
  if (by_descriptor) {
    // In memory: nothing on disk, and nothing a full or read-only TMPDIR
    // can refuse.
    r.fd_ = static_cast<int>(::memfd_create("glyphkpr-send-report", MFD_CLOEXEC));
    if (r.fd_ >= 0) return r;
  }
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  // The file has no name from the start (or from the moment after it is
  // made, where the file system cannot make one without), so however the
  // door ends, SIGKILL included, nothing is left in the directory.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = dir + "/glyphkpr-send.XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
      return util::Failure{"no file for the send report in " + dir + ": " + std::strerror(errno)};
    ::unlink(name.c_str());
  }
  r.fd_ = fd;
  if (by_descriptor) return r;
  // A sender of the sysop's reaches it through the door's descriptor in /proc.
  const std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  if (::access(path.c_str(), W_OK) != 0)
    return util::Failure{"the send report cannot be named to " + std::string(kReportVariable) +
                         " without /proc (" + path + ": " + std::strerror(errno) + ")"};
  r.path_ = path;
  if (const char* was = std::getenv(kReportVariable)) r.previous_ = was;
  setenv(kReportVariable, r.path_.c_str(), 1);
  return r;
}

// Leaves other with no descriptor and an empty path, so its destructor does nothing and a single
// object closes the file and puts the variable back.
SendReport::SendReport(SendReport&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      fd_(std::exchange(other.fd_, -1)),
      previous_(std::move(other.previous_)) {}

SendReport::~SendReport() {
  if (fd_ >= 0) ::close(fd_);
  if (path_.empty()) return;
  if (previous_)
    setenv(kReportVariable, previous_->c_str(), 1);
  else
    unsetenv(kReportVariable);
}

std::vector<calllog::Fields> SendReport::read() const {
  std::vector<calllog::Fields> lines;
  // Read whole: a master set may hold thousands of icons, and every one of
  // them has its line.
  std::string text;
  char buf[8192];
  // Reads by offset from 0, so a repeated call gives the whole report again. 20000 bytes come as
  // 8192, 8192 and 3616, then 0 ends the loop. A read error keeps what came before it.
  for (off_t at = 0; fd_ >= 0;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(parse_logfmt(line));
  return lines;
}

}  // namespace glyph
