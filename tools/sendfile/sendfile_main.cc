// SENDFILE <port> @<list>: sends the listed files to the caller with sz.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sendfile/sendfile.h"
#include "sendfile/staging.h"
#include "util/answer_wait.h"
#include "util/posix_io.h"
#include "util/result.h"
#include "util/spawn.h"

namespace {

// Points fd 2 away from the caller's line before anything is written to it,
// so neither our messages nor sz's reach the caller's screen. Returns what
// the sysop should hear of it ("" when all is well).
std::string settle_stderr() {
  const char* named = std::getenv("GLYPHKPR_SENDFILE_LOG");
  const std::string log = named != nullptr ? named : "";
  const bool log_requested = !log.empty();
  const sendfile::StderrPlan plan = sendfile::plan_stderr(
      util::identify_fd(0), util::identify_fd(1), util::identify_fd(2), log_requested);
  int fd = -1;
  if (plan == sendfile::StderrPlan::kLog) {
    fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      // No log after all: fall back to what we would do without one.
      if (sendfile::plan_stderr(util::identify_fd(0), util::identify_fd(1), util::identify_fd(2),
                                false) == sendfile::StderrPlan::kKeep) {
        return "";
      }
    }
  } else if (plan == sendfile::StderrPlan::kKeep) {
    return "";
  }
  std::string problem;
  if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    problem = sendfile::no_dev_null_text(std::strerror(errno));
    // fd 2 must stay taken: the next file opened would become our stderr,
    // and a message could land in an icon's copy. A read-only descriptor
    // takes every write and keeps none.
    fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      close(2);
      return problem;
    }
  }
  if (fd != 2) {
    dup2(fd, 2);
    close(fd);
  } else {
    // open() handed us fd 2 itself (it was closed); keep it across exec.
    fcntl(2, F_SETFD, 0);
  }
  return problem;
}

bool read_whole_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A terminal in block mode waits for a batch; without sz there will be
// none, and it should not sit out its own timeout.
void cancel_on_line() { util::write_all(1, util::kZmodemCancel); }

// The door (or the host) ends us with SIGHUP or SIGTERM when the caller
// is gone; sz is told the same, and we stay to reap it and say how it went.
volatile sig_atomic_t g_sz_pid = 0;

void pass_signal_on(int sig) {
  if (g_sz_pid > 0) kill(static_cast<pid_t>(g_sz_pid), sig);
}

void forward_ending_signals(pid_t pid) {
  g_sz_pid = pid;
  struct sigaction sa {};
  sa.sa_handler = pass_signal_on;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// GLYPHKPR_ESCAPE_FF=off: 0xFF goes out raw. Only for a line the sysop
// knows carries every byte unchanged, to a receiver that does not decode
// ZDLE ZRUB1; anything else keeps the escape.
bool escape_ff_wanted() {
  const char* v = std::getenv("GLYPHKPR_ESCAPE_FF");
  return v == nullptr || std::string_view(v) != "off";
}

// What sz has written and the line not yet taken waits in the socket pair.
// After a line error all of it is stale: the receiver asks for the data
// again from where it went wrong (ZRPOS) and throws away everything up to
// the answer. With the kernel's default (some 200 KB) sz could run a whole
// icon ahead of a slow line; a few kilobytes keep the cost of one error
// near what the line itself holds in flight.
void keep_sz_close_to_the_line(int sz_end) {
  const int bytes = 4096;
  setsockopt(sz_end, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// sz, started, and our ends of its socket and its stderr.
struct Sz {
  util::Child child;
  util::UniqueFd line;    // sz's stdin and stdout
  util::UniqueFd errors;  // sz's stderr, read here and passed on to ours
};

// Starts sz with a socket for its stdin/stdout; nothing else of ours
// reaches it. A socket, not the line: on a terminal line (a BBS's pty) sz
// ends by flushing its terminal, which would throw away its closing "OO"
// before the other side has read it. The reason, when it cannot start, is
// the system's ("No such file or directory").
util::Result<Sz> start_sz(const std::string& program, const std::vector<std::string>& cmd) {
  int sv[2] = {-1, -1}, err[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return util::Failure{std::strerror(errno)};
  util::UniqueFd ours(sv[0]), theirs(sv[1]);
  if (pipe2(err, O_CLOEXEC) != 0) return util::Failure{std::strerror(errno)};
  util::UniqueFd errors(err[0]), their_errors(err[1]);
  keep_sz_close_to_the_line(theirs.get());
  util::Result<util::Child> child =
      util::start_child(program, cmd, {theirs.get(), theirs.get(), their_errors.get()});
  if (!child) return util::Failure{child.reason()};
  return Sz{*child, std::move(ours), std::move(errors)};
}

// Passes sz's bytes to the caller, escaped for the line, and the caller's
// to sz (and to `tracker`), until sz ends. One poll per pass; sz's end
// shows as EOF on its socket or on its pidfd.
int relay(Sz& sz, sendfile::OutcomeTracker& tracker, bool escape_ff) {
  signal(SIGPIPE, SIG_IGN);
  const util::UniqueFd pidfd = util::open_pidfd(sz.child.pid());
  constexpr size_t kChunk = size_t{64} * 1024;
  std::string in(kChunk, '\0');
  std::string out;
  out.reserve(2 * kChunk);
  bool child_open = true, exited = false, caller_gone = false;
  util::AnswerWait answers;  // a handshake's answer, awaited awake when it comes fast

  // False once nothing more is to be had: end of file, an error, or (once
  // the socket is non-blocking) nothing left to read now.
  auto pass_output = [&]() -> bool {
    const ssize_t n = read(sz.line.get(), in.data(), in.size());
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    answers.heard_from(util::AnswerWait::kChild);
    tracker.from_sender(std::string_view(in.data(), static_cast<size_t>(n)));
    sendfile::escape_for_line(std::string_view(in.data(), static_cast<size_t>(n)), out, escape_ff);
    if (!util::write_all(1, out)) caller_gone = true;
    answers.handed_to(util::AnswerWait::kLine);
    return !caller_gone;
  };
  // sz's messages, on to our stderr. False at its end or when nothing is
  // there now (once non-blocking).
  util::UniqueFd& errors = sz.errors;
  auto pass_errors = [&]() -> bool {
    if (!errors) return false;
    char buf[4096];
    const ssize_t n = read(errors.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) errors.reset();
      return false;
    }
    const std::string text = sendfile::without_cr(std::string_view(buf, static_cast<size_t>(n)));
    util::write_all(2, text);
    return true;
  };

  while (child_open && !caller_gone) {
    if (exited) {
      // Whatever sz wrote before it ended is still to be passed on; a
      // process it left behind must not keep us here.
      fcntl(sz.line.get(), F_SETFL, fcntl(sz.line.get(), F_GETFL) | O_NONBLOCK);
      while (pass_output()) {
      }
      break;
    }
    pollfd fds[4] = {{sz.line.get(), POLLIN, 0},
                     {0, POLLIN, 0},
                     {pidfd.get(), POLLIN, 0},
                     {errors.get(), POLLIN, 0}};
    if (answers.poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents && !pass_output()) child_open = false;
    if (caller_gone) break;
    if (fds[1].revents) {
      const ssize_t n = read(0, in.data(), in.size());
      if (n > 0) {
        answers.heard_from(util::AnswerWait::kLine);
        tracker.feed(std::string_view(in.data(), static_cast<size_t>(n)));
        if (!util::write_all(sz.line.get(), std::string_view(in.data(), static_cast<size_t>(n))))
          child_open = false;
        answers.handed_to(util::AnswerWait::kChild);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        caller_gone = true;
      }
    }
    if (fds[3].revents) pass_errors();
    if (fds[2].revents) exited = true;
  }
  if (errors) {
    fcntl(errors.get(), F_SETFL, fcntl(errors.get(), F_GETFL) | O_NONBLOCK);
    while (pass_errors()) {
    }
    errors.reset();
  }
  bool ended = false;
  if (caller_gone && !(ended = sz.child.wait_for(1000, pidfd.get()))) {
    // A receiver that has had its batch leaves first, and sz ends a moment
    // later. Otherwise the caller hung up, and sz would take the silence
    // for a slow receiver and retry for minutes while the door waits.
    kill(sz.child.pid(), SIGHUP);
  }
  sz.line.reset();
  // A sender that ignores the hang-up, or lingers after closing its
  // output, gets a few seconds.
  if (!ended && !sz.child.wait_for(caller_gone ? 3000 : 10000, pidfd.get())) sz.child.kill_now();
  return sz.child.status();
}

// Appends the report for the door's log; never to the line.
void write_report(const std::vector<sendfile::FileOutcome>& files, const std::string& sender,
                  int code, const std::string& error) {
  const char* path = std::getenv("GLYPHKPR_SEND_REPORT");
  if (path == nullptr || *path == '\0') return;
  const std::string text = sendfile::report_text(files, sender, code, error);
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || !util::write_all(fd, text)) {
    std::fprintf(stderr, "SENDFILE: cannot write report %s: %s\n", path, std::strerror(errno));
  }
  if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string stderr_problem = settle_stderr();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto request = sendfile::parse_command_line(args);
  if (!request) {
    std::fprintf(stderr, "usage: SENDFILE <port> @<listfile> | <file>...\n");
    return 1;
  }

  const char* override_sz = std::getenv("GLYPHKPR_SZ");
  std::vector<std::string> candidates;
  if (override_sz != nullptr && *override_sz != '\0') {
    candidates = {override_sz};
  } else {
    // Some systems install lrzsz's sender as lsz.
    candidates = {"sz", "lsz"};
  }
  std::vector<sendfile::FileOutcome> unreadable;
  // Every way out without sz tells the terminal, which is in block mode by
  // now, and the sysop.
  auto give_up = [&](int code, const std::string& why) {
    std::fprintf(stderr, "SENDFILE: %s\n", why.c_str());
    cancel_on_line();
    write_report(unreadable, candidates.front(), code, why);
    return code;
  };

  std::vector<std::string> named = request->files;
  for (const std::string& list : request->lists) {
    std::string text;
    if (!read_whole_file(list, text))
      return give_up(1, "cannot read list " + list + ": " + std::strerror(errno));
    for (std::string& p : sendfile::parse_list(text)) named.push_back(std::move(p));
  }

  // sz opens by name: it is given copies of what was checked, never the
  // listed names, which could lead elsewhere by the time it opens them.
  sendfile::Batch batch = sendfile::stage_batch(named, sendfile::temp_root());
  for (const sendfile::FileOutcome& r : batch.refused)
    std::fprintf(stderr, "SENDFILE: skipping %s: %s\n", r.path.c_str(), r.why.c_str());
  unreadable = batch.refused;
  if (!batch.error.empty()) {
    unreadable.insert(unreadable.end(), batch.outcomes.begin(), batch.outcomes.end());
    return give_up(1, batch.error);
  }
  const std::vector<std::string>& files = batch.copies;
  const std::vector<sendfile::FileOutcome>& outcomes = batch.outcomes;
  if (files.empty()) return give_up(1, "nothing to send");

  std::string program;
  for (const std::string& sz : candidates) {
    // Never a file of the door's directory: only the sz the sysop named or
    // the system's.
    program = util::find_program(sz, util::Search::kOnlyOnPath);
    if (!program.empty()) break;
  }
  auto all_outcomes = [&](const std::vector<sendfile::FileOutcome>& sent) {
    std::vector<sendfile::FileOutcome> all = unreadable;
    all.insert(all.end(), sent.begin(), sent.end());
    return all;
  };
  util::Result<Sz> sz = program.empty() ? util::Result<Sz>(util::Failure{std::strerror(ENOENT)})
                                        : start_sz(program, sendfile::sz_command(program, files));
  if (!sz) {
    unreadable = all_outcomes(outcomes);
    // The sysop reads this in the door's log: say which sz, and the fix.
    const std::string fix =
        override_sz != nullptr && *override_sz != '\0'
            ? "; GLYPHKPR_SZ names it: correct it, or unset it to use lrzsz's sz"
        : program.empty() ? " on PATH; install lrzsz (apt install lrzsz)"
                          : "; reinstall lrzsz (apt install --reinstall lrzsz)";
    return give_up(127, "cannot run " + (program.empty() ? candidates.front() : program) + ": " +
                            sz.reason() + fix);
  }
  forward_ending_signals(sz->child.pid());
  sendfile::OutcomeTracker tracker(outcomes);
  const int code = relay(*sz, tracker, escape_ff_wanted());
  g_sz_pid = 0;  // reaped: a later hang-up must not reach whoever has its pid now
  tracker.finish(code);
  write_report(all_outcomes(tracker.files()), program, code, stderr_problem);
  return code;
}
