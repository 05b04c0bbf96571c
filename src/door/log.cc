/*
 * Turns events into single text lines and appends them to a log file through one owned descriptor.
 * format_line builds a line from the timestamp, the node, a cleaned event name and quoted values,
 * and CallLog::write hands it to the kernel. A negative fd_ is the one mark of a log that is off,
 * whether by setting, by a failed open, by a failed write or because the object was moved from.
 */
#include "door/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace glyph::calllog {

namespace {

// Space, quote, equals sign and backslash are excluded because a reader could not tell where a
// bare value holding them ends.
bool plain_byte(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '"' && c != '=' && c != '\\';
}

std::string token(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw)
    out += (std::isalnum(c) || c == '_' || c == '.' || c == '-') ? static_cast<char>(c) : '_';
  // An empty name becomes "_", so there is text before the equals sign.
  return out.empty() ? "_" : out;
}

}  // namespace

std::string utc_timestamp(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string quote_value(std::string_view raw) {
  // The limit counts raw bytes before escaping, so the result can be longer than kMaxValue: one
  // high byte takes four characters.
  bool cut = raw.size() > kMaxValue;
  if (cut) raw = raw.substr(0, kMaxValue);
  // An empty value needs quotes to be visible, and a cut one gets them even if its bytes are all
  // plain.
  bool bare = !raw.empty() && !cut;
  for (unsigned char c : raw)
    if (!plain_byte(c)) bare = false;
  if (bare) return std::string(raw);

  std::string out = "\"";
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) continue;  // CR, LF, ESC, NUL ...: never into the file
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c > 0x7E) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      // High nibble first: 0x94 gives '9' then '4', written as \x94.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut) out += "...";
  out += '"';
  return out;
}

std::string format_line(std::time_t when, int node, std::string_view event, const Fields& fields) {
  std::string line = utc_timestamp(when);
  line += " node=" + std::to_string(node);
  line += " event=" + token(event);
  for (const Field& f : fields) line += " " + token(f.key) + "=" + quote_value(f.value);
  line += '\n';
  return line;
}

std::string log_path_for(const std::string& setting) {
  if (setting.empty()) return "glyphkpr.log";
  if (setting == "none") return "";
  return setting;
}

namespace {

// The sysop reads the message far from the door's working directory (a
// BBS's own log, a terminal): a relative name alone would not say where.
std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return path;
  // A leading "./" is dropped, so "./a.log" in /bbs reads /bbs/a.log.
  return std::string(buf) + "/" + (path.starts_with("./") ? path.substr(2) : path);
}

}  // namespace

CallLog CallLog::open(const std::string& setting, Clock clock) {
  const std::string path = log_path_for(setting);
  if (path.empty()) return CallLog(-1, "", std::move(clock));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  // Saved at once, since building the CallLog and the message may change errno.
  const int open_errno = errno;
  CallLog log(fd, path, std::move(clock));
  if (fd < 0)
    log.problem_ = "call log " + absolute_path(path) + ": " + std::strerror(open_errno) +
                   "; this call is not logged (make the file writable for the BBS's user, or "
                   "set log in glyphkpr.ini or GLYPHKPR_LOG to another file)";
  return log;
}

CallLog::CallLog(int fd, std::string path, Clock clock)
    : fd_(fd), path_(std::move(path)), clock_(std::move(clock)) {}

CallLog::~CallLog() { close_fd(); }

CallLog::CallLog(CallLog&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      node_(other.node_),
      path_(std::move(other.path_)),
      problem_(std::move(other.problem_)),
      clock_(std::move(other.clock_)) {}

CallLog& CallLog::operator=(CallLog&& other) noexcept {
  // Without this test, assigning a log to itself would close its own descriptor.
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    node_ = other.node_;
    path_ = std::move(other.path_);
    problem_ = std::move(other.problem_);
    clock_ = std::move(other.clock_);
  }
  return *this;
}

void CallLog::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second call harmless and turns write() into a no-op.
  fd_ = -1;
}

bool CallLog::write(std::string_view event, const Fields& fields) {
  if (fd_ < 0) return false;
  const std::string line =
      format_line(clock_ ? clock_() : std::time(nullptr), node_, event, fields);
  // One write() per line: with O_APPEND the kernel places it whole at the
  // end, so lines of other nodes land before or after it, never inside. A
  // short write is not continued, since the rest could then land after
  // another node's line.
  ssize_t n;
  // EINTR means nothing was written yet, so trying again cannot duplicate a line.
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size())) return true;
  problem_ = "call log " + path_ + ": " +
             (n < 0 ? std::string(std::strerror(errno)) : std::string("short write")) +
             "; logging stopped";
  close_fd();
  return false;
}

}  // namespace glyph::calllog
