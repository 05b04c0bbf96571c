#include "sendfile/sendfile.h"

#include <sys/stat.h>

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
  //     little.
  // -q: no progress output, wherever stderr goes.
  // -y: ask the receiver to replace a file it already has. A terminal that
  //     holds an icon of another size must end with ours; resuming or
  //     skipping would keep the stale one. sz never asks for resume itself
  //     (no -r).
  std::vector<std::string> argv = {sz, "-b", "-e", "-q", "-y", "--"};
  argv.insert(argv.end(), files.begin(), files.end());
  return argv;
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

}  // namespace sendfile
