#include "sendfile/sendfile.h"

#include <sys/stat.h>

#include <cstring>

namespace sendfile {

std::optional<Request> parse_command_line(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  Request r;
  r.port = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '@') {
      r.lists.push_back(a.substr(1));
    } else if (!a.empty() && a != "@") {
      r.files.push_back(a);
    } else {
      return std::nullopt;
    }
  }
  return r;
}

std::vector<std::string> parse_list(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) paths.emplace_back(line);
  }
  return paths;
}

std::vector<std::string> sz_command(const std::string& sz, const std::vector<std::string>& files) {
  // -b: icons are binary, no newline translation.
  // -e: escape every control character. The line may cross a telnet path
  //     that is not in binary mode (CR NUL, CR LF rewriting) or a host that
  //     touches control bytes; icons are small, so the extra escapes cost
  //     little. 0xFF is no control to sz: escape_ff() takes care of it.
  // -q: no progress output, wherever stderr goes.
  // -y: ask the receiver to replace a file it already has. A terminal that
  //     holds an icon of another size must end with ours; resuming or
  //     skipping would keep the stale one. sz never asks for resume itself
  //     (no -r).
  std::vector<std::string> argv = {sz, "-b", "-e", "-q", "-y", "--"};
  argv.insert(argv.end(), files.begin(), files.end());
  return argv;
}

void escape_ff(std::string_view in, std::string& out) {
  out.clear();
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p < end) {
    const void* hit = std::memchr(p, 0xFF, static_cast<size_t>(end - p));
    const char* stop = hit ? static_cast<const char*>(hit) : end;
    out.append(p, stop);
    if (stop == end) break;
    out += "\x18\x6d";
    p = stop + 1;
  }
}

FdIdentity identify_fd(int fd) {
  FdIdentity id;
  struct stat st {};
  if (fstat(fd, &st) != 0) return id;
  id.open = true;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.char_device = S_ISCHR(st.st_mode);
  id.rdev = static_cast<uint64_t>(st.st_rdev);
  return id;
}

bool same_file(const FdIdentity& a, const FdIdentity& b) {
  if (!a.open || !b.open) return false;
  if (a.dev == b.dev && a.ino == b.ino) return true;
  // The same terminal reached through two device nodes.
  return a.char_device && b.char_device && a.rdev == b.rdev;
}

StderrPlan plan_stderr(const FdIdentity& in, const FdIdentity& out, const FdIdentity& err,
                       bool log_requested) {
  if (log_requested) return StderrPlan::kLog;
  // A closed fd 2 would be taken by the next file sz opens.
  if (!err.open) return StderrPlan::kDevNull;
  if (same_file(err, in) || same_file(err, out)) return StderrPlan::kDevNull;
  return StderrPlan::kKeep;
}

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::kUnsent:
      return "unsent";
    case Outcome::kSent:
      return "sent";
    case Outcome::kSkipped:
      return "skipped";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kUnreadable:
      return "unreadable";
  }
  return "unknown";
}

namespace {
constexpr int kZrinit = 1, kZskip = 5, kZrpos = 9, kZfin = 8;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

// A receiver sends hex headers only: "**" ZDLE "B" and the type in two
// lower-case hex digits first.
void OutcomeTracker::feed(std::string_view from_receiver) {
  for (char c : from_receiver) {
    switch (state_) {
      case 0:
        state_ = c == '*' ? 1 : 0;
        break;
      case 1:
        state_ = c == '\x18' ? 2 : c == '*' ? 1 : 0;
        break;
      case 2:
        state_ = c == 'B' ? 3 : c == '*' ? 1 : 0;
        break;
      case 3:
      case 4: {
        const int d = hex_digit(c);
        if (d < 0) {
          state_ = c == '*' ? 1 : 0;
          break;
        }
        type_ = state_ == 3 ? d << 4 : type_ | d;
        if (state_ == 4) {
          state_ = 0;
          header(type_);
        } else {
          state_ = 4;
        }
        break;
      }
    }
  }
}

void OutcomeTracker::header(int type) {
  if (next_ >= files_.size() || type == kZfin) return;
  if (type == kZrpos) {
    under_way_ = true;
  } else if (type == kZskip) {
    files_[next_++].outcome = Outcome::kSkipped;
    under_way_ = false;
  } else if (type == kZrinit && under_way_) {
    files_[next_++].outcome = Outcome::kSent;
    under_way_ = false;
  }
}

void OutcomeTracker::finish(int exit_status) {
  (void)exit_status;
  if (under_way_ && next_ < files_.size()) files_[next_].outcome = Outcome::kFailed;
  under_way_ = false;
}

std::string logfmt_value(std::string_view v) {
  bool bare = !v.empty();
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7F) bare = false;
  if (bare) return std::string(v);
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < ' ' || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string report_text(const std::vector<FileOutcome>& files, const std::string& sender,
                        int exit_status, const std::string& error) {
  std::string out;
  for (const FileOutcome& f : files) {
    const size_t slash = f.path.find_last_of('/');
    const std::string name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
    out += "file=" + logfmt_value(name) + " outcome=" + outcome_name(f.outcome);
    if (f.outcome == Outcome::kSent) out += " bytes=" + std::to_string(f.bytes);
    out += '\n';
  }
  out += "sender=" + logfmt_value(sender) + " exit=" + std::to_string(exit_status);
  if (!error.empty()) out += " error=" + logfmt_value(error);
  return out + '\n';
}

}  // namespace sendfile
