#include "call.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/relay.h"
#include "support/sockets.h"

namespace e2e {

// The search resumes after the whole match, so "aa" is found twice in "aaaa", not three times. The
// needle must not be empty, since its length is the step forward.
size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

namespace {

// Passes bytes both ways between the door's line and the terminal until
// either side ends or the cut point is reached, then closes both: the door
// sees its carrier drop, the terminal the line end. With `at_cut`, the cut
// point calls it instead and the relay goes on until either side ends.
// True when the cut point was reached.
bool relay_line(int door, bool door_is_socket, int term, size_t after, const std::string& mark,
                const std::function<void()>& at_cut = {}) {
  std::string seen;  // the door's bytes until the mark turns up
  size_t forwarded = 0;
  std::optional<size_t> cut_at;
  if (mark.empty()) cut_at = after;
  bool cut = false;
  testsupport::RelayHooks hooks;
  hooks.before_round = [&] {
    if (cut_at && forwarded >= *cut_at && !cut) {
      cut = true;
      if (!at_cut) return false;
      at_cut();
    }
    return true;
  };
  hooks.from_door = [&](std::string_view bytes, const testsupport::RelayHooks::Pass& pass) {
    const bool passing = cut && at_cut;  // past the point: everything goes through
    size_t take = bytes.size();
    if (!cut_at && !passing) {
      size_t from = seen.size() >= mark.size() ? seen.size() - mark.size() + 1 : 0;
      seen.append(bytes);
      size_t at = seen.find(mark, from);
      if (at != std::string::npos) cut_at = at + mark.size() + after;
    }
    if (cut_at && !passing) take = std::min(take, *cut_at - forwarded);
    if (!pass(bytes.substr(0, take))) return false;
    forwarded += take;
    if (at_cut && cut_at && !cut && forwarded >= *cut_at) {
      // The point falls inside this read: the rest still reaches the terminal.
      cut = true;
      at_cut();
      const std::string_view rest = bytes.substr(take);
      if (!rest.empty() && !pass(rest)) return false;
      forwarded += rest.size();
    }
    return true;
  };
  testsupport::relay(door, term, hooks);
  if (door_is_socket) shutdown(door, SHUT_RDWR);
  close(door);
  shutdown(term, SHUT_RDWR);
  close(term);
  return cut;
}

// With GLYPHKPR_E2E_RECORD set to a directory, each call's bytes at the
// caller and the sysop's last screen go there, one file per call, so two
// builds can be compared byte for byte after a change that must not show.
void record_call(const CallResult& r) {
  const char* dir = getenv("GLYPHKPR_E2E_RECORD");
  if (dir == nullptr || *dir == '\0') return;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "call";
  std::replace(name.begin(), name.end(), '/', '_');
  name = std::string(dir) + "/" + name;
  std::string path = name + ".bytes";
  for (int n = 2; access(path.c_str(), F_OK) == 0; ++n)
    path = name + "." + std::to_string(n) + ".bytes";
  write_file(path, "exit " + std::to_string(r.exit_code) + "\n--- caller\n" + r.terminal.received +
                       "\n--- screen\n" + r.screen);
}

}  // namespace

CallResult place_call(const TempDir& dir, Call call) {
  mkdir((dir / "node").c_str(), 0755);
  mkdir((dir / "icons").c_str(), 0755);
  mkdir((dir / "cache").c_str(), 0755);
  if (call.terminal.cache_dir == ".") call.terminal.cache_dir = dir / "cache";

  DoorRun run;
  run.program = call.program;
  run.args = {call.drop_arg ? *call.drop_arg : dir / "node",
              call.icons ? *call.icons : dir / "icons"};
  // The call log goes to a directory of its own, so that what a call writes
  // beside its node and icons stays exactly what the door itself leaves.
  TempDir log_dir;
  run.env = {{"GLYPHKPR_CONSOLE", "none"},
             {"GLYPHKPR_SCREEN_DUMP", dir / "screen.txt"},
             {"GLYPHKPR_LOG", log_dir / "glyphkpr.log"}};
  for (const auto& [k, v] : call.env) run.env[k] = v;
  run.cwd = dir.path();
  run.stderr_path = dir / "stderr.txt";
  run.uid = call.uid;

  CallResult result;
  int term_fd = -1, door_fd = -1;
  if (call.line == LineKind::kSocket) {
    int sv[2];
    if (call.tcp) {
      // As a BBS daemon hands a caller's connection to the door.
      const testsupport::LoopbackConnection c = testsupport::loopback_connection(SOCK_CLOEXEC);
      sv[0] = c.connected;
      sv[1] = c.accepted;
    } else {
      testsupport::socket_pair(sv, SOCK_CLOEXEC);
    }
    term_fd = sv[0];
    door_fd = sv[1];
    int flags = fcntl(door_fd, F_GETFD);
    fcntl(door_fd, F_SETFD, flags & ~FD_CLOEXEC);
    if (call.door_sndbuf > 0)
      setsockopt(door_fd, SOL_SOCKET, SO_SNDBUF, &call.door_sndbuf, sizeof call.door_sndbuf);
    run.keep_fd = door_fd;
    if (call.drop_file.empty())
      call.drop_file = door32(2, door_fd, call.minutes, call.emulation, call.bbs_id, call.node);
    call.terminal.telnet = call.telnet_client;
  } else {
    term_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (term_fd < 0 || grantpt(term_fd) != 0 || unlockpt(term_fd) != 0)
      throw std::runtime_error("pty");
    door_fd = open(ptsname(term_fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios modes;
    if (!call.cut_after && tcgetattr(door_fd, &modes) == 0) result.line_modes_before = modes;
    if (call.line == LineKind::kSerial) {
      fcntl(door_fd, F_SETFD, fcntl(door_fd, F_GETFD) & ~FD_CLOEXEC);
      run.keep_fd = door_fd;
      if (call.drop_file.empty())
        call.drop_file = door32(1, door_fd, call.minutes, call.emulation, call.bbs_id, call.node);
    } else {
      run.stdin_fd = door_fd;
      run.stdout_fd = door_fd;
      if (call.drop_file.empty())
        call.drop_file = door32(0, -1, call.minutes, call.emulation, call.bbs_id, call.node);
    }
  }
  write_file(call.drop_at.empty() ? dir / "node/" + call.drop_name : call.drop_at, call.drop_file);
  result.drop_written = call.drop_file;

  const auto door_started = std::chrono::steady_clock::now();
  pid_t pid = start_door(run);
  close(door_fd);
  if (call.started) call.started(pid);

  int play_fd = term_fd;  // where the terminal plays
  std::thread relay;
  bool cut = false;
  if (call.cut_after) {
    int sv[2];
    testsupport::socket_pair(sv, SOCK_CLOEXEC);
    play_fd = sv[0];
    relay = std::thread([&, door_side = term_fd, relay_side = sv[1]] {
      std::function<void()> at_cut;
      if (call.signal)
        at_cut = [&call, pid] {
          if (call.at_signal) call.at_signal();
          kill(pid, call.signal);
        };
      cut = relay_line(door_side, call.line == LineKind::kSocket, relay_side, *call.cut_after,
                       call.cut_mark, at_cut);
    });
  }

  std::optional<testsupport::FaultyLine> faulty;
  if (call.faults && call.line != LineKind::kSerial && !call.cut_after) {
    int sv[2];
    testsupport::socket_pair(sv, SOCK_CLOEXEC);
    play_fd = sv[0];
    faulty.emplace(term_fd, sv[1], *call.faults);
  }

  ripterm::Terminal terminal(call.terminal);
  std::thread player([&] { terminal.run(play_fd); });
  result.exit_code = wait_door(pid, call.limit_s);
  result.door_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - door_started)
                       .count();
  player.join();
  result.terminal = terminal.results();
  bool dropped = false;
  for (const auto& e : result.terminal.log)
    if (e.kind == ripterm::LogEntry::Kind::kClosed) dropped = true;
  if (call.line != LineKind::kSocket && !call.cut_after && !faulty && !dropped) {
    // The slave is closed by now; opened again it shows the modes the door
    // left behind. (A faulty line closes the master itself.)
    int slave = open(ptsname(term_fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios modes;
    if (slave >= 0 && tcgetattr(slave, &modes) == 0) result.line_modes_after = modes;
    if (slave >= 0) close(slave);
  }
  if (!dropped) close(play_fd);
  if (relay.joinable()) relay.join();
  if (faulty) {
    faulty->join();
    result.fault_stats = faulty->stats();
  }
  result.cut = cut;
  result.screen = read_file(dir / "screen.txt");
  result.errors = read_file(dir / "stderr.txt");
  // A device stands in for a full disk (/dev/full): nothing to read back.
  if (run.env["GLYPHKPR_LOG"] != "none" && run.env["GLYPHKPR_LOG"].rfind("/dev/", 0) != 0)
    result.log = read_file(run.env["GLYPHKPR_LOG"]);
  record_call(result);
  return result;
}

namespace {

// Repeatable contents: byte i is seed + 7 * i modulo 256. With ff_rich only each third byte keeps
// that value, so seed 5 gives 05 FF FF 1A.
std::string bytes_of(uint8_t seed, size_t n, bool ff_rich = false) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s += static_cast<char>(ff_rich && i % 3 ? 0xFF : static_cast<uint8_t>(seed + i * 7));
  return s;
}

// Sorted because readdir promises no order. A directory that can't be opened gives an empty list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Accepts LF and CR LF endings, the last one optional: "a\r\n\r\nb" gives "a", "" and "b", and a
// closing newline adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

}  // namespace

MixedSet stage_stale_set(const TempDir& dir) {
  mkdir((dir / "icons").c_str(), 0755);
  mkdir((dir / "cache").c_str(), 0755);
  MixedSet set;
  set.master = {{"A.ICN", bytes_of(1, 300)},
                {"B.ICN", bytes_of(2, 500)},
                {"C.ICN", bytes_of(3, 200)},
                {"D.ICN", bytes_of(4, 4000)},
                {"FF.ICN", bytes_of(5, 2048, true)}};
  for (const auto& [name, bytes] : set.master) write_file(dir / "icons/" + name, bytes);
  write_file(dir / "cache/A.ICN", set.master["A.ICN"]);
  write_file(dir / "cache/B.ICN", bytes_of(9, 120));
  write_file(dir / "cache/C.ICN", bytes_of(8, 900));
  // Added after the loop above, so it belongs to the expected set without being written to icons/.
  set.master["DCEARTH.ICN"] = read_file(build_dir() + "/DCEARTH.ICN");
  // A.ICN is left out because its cached copy matches the master.
  set.queue = {"B.ICN", "C.ICN", "D.ICN", "DCEARTH.ICN", "FF.ICN"};
  return set;
}

std::vector<std::string> check_remains(const TempDir& dir, const Remains& r) {
  std::vector<std::string> faults;
  const std::string drop = read_file(dir / "node/" + r.drop_name);
  if (drop != r.drop_before) {
    std::vector<std::string> now = lines_of(drop), was = lines_of(r.drop_before);
    const std::string time =
        r.time_line <= now.size() ? now[r.time_line - 1] : std::string("(missing)");
    // A rewritten drop file passes on its line count and an all-digit time line; changes in its
    // other lines are not reported.
    if (now.size() != was.size() || time.empty() ||
        time.find_first_not_of("0123456789") != std::string::npos)
      faults.push_back("drop file neither as before nor whole: " + drop);
  }
  for (const std::string& name : names_in(dir / "node"))
    if (name != r.drop_name) faults.push_back("stray file in the node directory: " + name);

  const std::string icon_dir = r.icon_dir.empty() ? dir / "icons/" : r.icon_dir;
  if (file_exists(icon_dir + "files.lst")) {
    std::string want;
    for (const std::string& name : r.queue) want += icon_dir + name + "\r\n";
    const std::string list = read_file(icon_dir + "files.lst");
    // An exact comparison, so order, full paths and CR LF endings all count, and a half-written
    // list fails.
    if (list != want) faults.push_back("files.lst is not the full list: " + list);
  }
  std::set<std::string> allowed(r.icons.begin(), r.icons.end());
  allowed.insert("files.lst");
  // Only extra entries are faults; an allowed name that is absent is not reported.
  for (const std::string& name : names_in(icon_dir))
    if (!allowed.count(name)) faults.push_back("stray file in the icon directory: " + name);
  return faults;
}

// Walks the tree with a stack of relative paths, "" being the root itself; the visiting order
// doesn't matter, as the map sorts by path.
std::map<std::string, std::string> snapshot_tree(const std::string& root) {
  std::map<std::string, std::string> entries;
  std::vector<std::string> todo = {""};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    for (const std::string& name : names_in(rel.empty() ? root : root + "/" + rel)) {
      std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      // lstat keeps links from being followed, so a link to a directory can't lead the walk out of
      // the tree or round in a loop. An entry that vanished since the listing is skipped.
      if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
      std::string what = S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link" : "file";
      // The inode number shows a file replaced by another of the same size and time. Directories
      // get none of this, as their times change whenever an entry is added or removed, and those
      // entries show up by themselves.
      if (!S_ISDIR(st.st_mode))
        what += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ino);
      entries[path] = what;
      if (S_ISDIR(st.st_mode)) todo.push_back(path);
    }
  }
  return entries;
}

}  // namespace e2e
