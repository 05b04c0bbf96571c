#include "call.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace e2e {

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

CallResult place_call(const TempDir& dir, Call call) {
  mkdir((dir / "node").c_str(), 0755);
  mkdir((dir / "icons").c_str(), 0755);
  mkdir((dir / "cache").c_str(), 0755);
  if (call.terminal.cache_dir == ".") call.terminal.cache_dir = dir / "cache";
  if (call.icons.empty()) call.icons = dir / "icons";

  DoorRun run;
  run.args = {dir / "node", call.icons};
  run.env = {{"GLYPHKPR_CONSOLE", "none"}, {"GLYPHKPR_SCREEN_DUMP", dir / "screen.txt"}};
  for (const auto& [k, v] : call.env) run.env[k] = v;
  run.cwd = dir.path();
  run.stderr_path = dir / "stderr.txt";

  int term_fd = -1, door_fd = -1;
  if (call.line == LineKind::kSocket) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw std::runtime_error("socketpair");
    term_fd = sv[0];
    door_fd = sv[1];
    int flags = fcntl(door_fd, F_GETFD);
    fcntl(door_fd, F_SETFD, flags & ~FD_CLOEXEC);
    run.keep_fd = door_fd;
    if (call.drop_file.empty())
      call.drop_file = door32(2, door_fd, call.minutes, call.emulation, call.bbs_id);
    call.terminal.telnet = true;
  } else {
    term_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (term_fd < 0 || grantpt(term_fd) != 0 || unlockpt(term_fd) != 0)
      throw std::runtime_error("pty");
    door_fd = open(ptsname(term_fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
    run.stdin_fd = door_fd;
    run.stdout_fd = door_fd;
    if (call.drop_file.empty())
      call.drop_file = door32(0, -1, call.minutes, call.emulation, call.bbs_id);
  }
  write_file(dir / "node/" + call.drop_name, call.drop_file);

  pid_t pid = start_door(run);
  close(door_fd);

  ripterm::Terminal terminal(call.terminal);
  std::thread player([&] { terminal.run(term_fd); });
  CallResult result;
  result.exit_code = wait_door(pid, call.limit_s);
  player.join();
  result.terminal = terminal.results();
  bool dropped = false;
  for (const auto& e : result.terminal.log)
    if (e.kind == ripterm::LogEntry::Kind::kClosed) dropped = true;
  if (!dropped) close(term_fd);
  result.screen = read_file(dir / "screen.txt");
  result.errors = read_file(dir / "stderr.txt");
  return result;
}

}  // namespace e2e
