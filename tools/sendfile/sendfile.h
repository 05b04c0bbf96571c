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

}  // namespace sendfile
