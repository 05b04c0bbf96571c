// SENDFILE <port> @<list>: sends the listed files to the caller with sz.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sendfile/one_cpu.h"
#include "sendfile/sendfile.h"
#include "sendfile/staging.h"
#include "util/posix_io.h"
#include "util/pump.h"
#include "util/result.h"
#include "util/sender_control.h"
#include "util/spawn.h"
#include "util/telnet.h"

namespace {

// Points fd 2 away from the caller's line before anything is written to it,
// so neither our messages nor sz's reach the caller's screen. Fails with
// what the sysop should hear of it; fd 2 is settled all the same.
util::Status settle_stderr() {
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
        return util::ok();
      }
    }
  } else if (plan == sendfile::StderrPlan::kKeep) {
    return util::ok();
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
      return util::Failure{problem};
    }
  }
  if (fd != 2) {
    dup2(fd, 2);
    close(fd);
  } else {
    // open() handed us fd 2 itself (it was closed); keep it across exec.
    fcntl(2, F_SETFD, 0);
  }
  if (!problem.empty()) return util::Failure{problem};
  return util::ok();
}

// The file's bytes, or the system's reason.
util::Result<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Failure{std::strerror(errno)};
  std::string out(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  if (in.bad()) return util::Failure{std::strerror(errno)};
  return out;
}

// A terminal in block mode waits for a batch; without sz there will be
// none, and it should not sit out its own timeout. Bounded: a line that
// takes nothing must not keep us past the door's grace.
constexpr int kLastWordMs = 1000;
bool cancel_on_line() { return util::write_within(1, util::kZmodemCancel, kLastWordMs); }

// The door (or the host) ends us with SIGHUP or SIGTERM when the caller
// is gone; sz is told the same, and we stay to reap it and say how it went.
volatile sig_atomic_t g_sz_pid = 0;
volatile sig_atomic_t g_told_to_end = 0;

void pass_signal_on(int sig) {
  g_told_to_end = 1;
  if (g_sz_pid > 0) kill(static_cast<pid_t>(g_sz_pid), sig);
}

void forward_ending_signals() {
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

// sz, started, and our ends of its sockets and its stderr.
struct Sz {
  util::Child child;
  util::UniqueFd output;  // sz's stdout, read here
  util::UniqueFd input;   // sz's stdin, written here
  util::UniqueFd errors;  // sz's stderr, read here and passed on to ours
};

// Starts sz with a socket for its stdin and another for its stdout; nothing
// else of ours reaches it. Sockets, not the line: on a terminal line (a
// BBS's pty) sz ends by flushing its terminal, which would throw away its
// closing "OO" before the other side has read it. Two, not one: sz waits
// for each answer in a read on its stdin, and on a single socket every read
// here of what it wrote last would wake it there for nothing. The reason,
// when it cannot start, is the system's ("No such file or directory").
util::Result<Sz> start_sz(const std::string& program, const std::vector<std::string>& cmd) {
  int out[2] = {-1, -1}, in[2] = {-1, -1}, err[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0)
    return util::Failure{std::strerror(errno)};
  util::UniqueFd output(out[0]), their_output(out[1]);
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
    return util::Failure{std::strerror(errno)};
  util::UniqueFd input(in[0]), their_input(in[1]);
  if (pipe2(err, O_CLOEXEC) != 0) return util::Failure{std::strerror(errno)};
  util::UniqueFd errors(err[0]), their_errors(err[1]);
  keep_sz_close_to_the_line(their_output.get());
  util::Result<util::Child> child =
      util::start_child(program, cmd, {their_input.get(), their_output.get(), their_errors.get()});
  if (!child) return util::Failure{child.reason()};
  return Sz{*child, std::move(output), std::move(input), std::move(errors)};
}

// How the caller's line is to be spoken: sz's bytes escaped for it, the
// caller's telnet taken off on the way in when the door says the line
// carries it. Both ways the tracker sees sz's own bytes.
class LineShape {
 public:
  LineShape(sendfile::OutcomeTracker& tracker, bool escape_ff, bool telnet)
      : tracker_(tracker), escape_ff_(escape_ff), telnet_(telnet), codec_(true) {
    codec_.set_binary(true);
  }
  void to_line(std::string_view in, std::string& out) {
    tracker_.from_sender(in);
    sendfile::escape_for_line(in, out, escape_ff_);
    // A raw 0xFF on a telnet line is doubled, or the caller's telnet eats it.
    if (telnet_ && !escape_ff_) {
      codec_.encode(reinterpret_cast<const uint8_t*>(out.data()), out.size(), wire_);
      out.swap(wire_);
    }
  }
  void to_child(std::string_view in, std::string& out) {
    out.clear();
    if (telnet_)
      codec_.decode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out);
    else
      out.assign(in);
    tracker_.feed(out);
  }

 private:
  sendfile::OutcomeTracker& tracker_;
  bool escape_ff_, telnet_;
  util::TelnetCodec codec_;
  std::string wire_;
};

// Once the caller's line is gone, sz gets a moment to end by itself (a
// receiver that has had its batch leaves first, and sz ends a moment
// later); otherwise sz would take the silence for a slow receiver and retry
// for minutes. Told to end, we end within the door's grace.
constexpr int kSettleMs = 1000;
constexpr int kGraceMs = 1500;

util::PumpResult relay(Sz& sz, sendfile::OutcomeTracker& tracker, const util::SenderControl& door,
                       sendfile::ReportWriter& report, sendfile::OneCpu& cpu) {
  signal(SIGPIPE, SIG_IGN);
  LineShape shape(tracker, escape_ff_wanted(), door.telnet);
  util::Pump::Hooks hooks;
  hooks.to_line = [&](std::string_view in, std::string& out) { shape.to_line(in, out); };
  hooks.to_child = [&](std::string_view in, std::string& out) { shape.to_child(in, out); };
  // An answer that settles a file goes on to sz first; its line follows.
  uint64_t reported = tracker.changes();
  hooks.answered = [&] {
    if (tracker.changes() == reported) return;
    reported = tracker.changes();
    report.settled(tracker.files());
  };
  hooks.errors = [](std::string_view text) { util::write_all(2, sendfile::without_cr(text)); };
  hooks.stop = [] { return g_told_to_end != 0; };
  // Once reaped, sz's pid may be another process's.
  hooks.each_pass = [&](int64_t now) {
    if (!sz.child.reaped()) cpu.look(sz.child.pid(), now);
  };
  util::Pump pump(sz.child, {sz.output.get(), 0, 1, sz.errors.get(), sz.input.get()},
                  std::move(hooks), door.limits);
  tracker.feed(door.heard);
  pump.hand_over(door.heard);
  const util::PumpResult r = pump.run(kSettleMs, kGraceMs);
  sz.output.reset();
  sz.input.reset();
  return r;
}

// The door's word, where the door that ships us started us.
std::optional<util::SenderControl> door_control() {
  const char* text = std::getenv(util::kSenderControlVariable);
  if (text == nullptr) return std::nullopt;
  return util::parse_sender_control(text);
}

// The report's descriptor: the one the door handed us, else the file a
// sender of the sysop's names, else none.
int open_report(const std::optional<util::SenderControl>& door) {
  if (door && door->report_fd >= 0) return door->report_fd;
  const char* path = std::getenv("GLYPHKPR_SEND_REPORT");
  if (path == nullptr || *path == '\0') return -1;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    std::fprintf(stderr, "SENDFILE: cannot write report %s: %s\n", path, std::strerror(errno));
  return fd;
}

// The sz to try: the one GLYPHKPR_SZ names, else lrzsz's under either of
// its names (some systems install it as lsz).
std::vector<std::string> sz_candidates() {
  const char* named = std::getenv("GLYPHKPR_SZ");
  if (named != nullptr && *named != '\0') return {named};
  return {"sz", "lsz"};
}

// Never a file of the door's directory: only the sz the sysop named or the
// system's. "" when there is none.
std::string find_sz(const std::vector<std::string>& candidates) {
  for (const std::string& sz : candidates)
    if (std::string program = util::find_program(sz, util::Search::kOnlyOnPath); !program.empty())
      return program;
  return "";
}

// What the sysop reads when sz does not start: which sz, and the fix.
std::string sz_failure(const std::string& tried, const std::string& program,
                       const std::string& reason) {
  const char* named = std::getenv("GLYPHKPR_SZ");
  const std::string fix = named != nullptr && *named != '\0'
                              ? "; GLYPHKPR_SZ names it: correct it, or unset it to use lrzsz's sz"
                          : program.empty() ? " on PATH; install lrzsz (apt install lrzsz)"
                                            : "; reinstall lrzsz (apt install --reinstall lrzsz)";
  return "cannot run " + (program.empty() ? tried : program) + ": " + reason + fix;
}

// A limit, or an sz that failed before a file went out, leaves the terminal
// in block mode: it must be told, before the door says anything.
bool terminal_left_waiting(const util::PumpResult& ran, int code,
                           const std::vector<sendfile::FileOutcome>& files) {
  if (ran.end == util::PumpEnd::kTimeUp || ran.end == util::PumpEnd::kIdle ||
      ran.end == util::PumpEnd::kStalled)
    return true;
  const bool none_sent = std::none_of(files.begin(), files.end(), [](const auto& f) {
    return f.outcome == sendfile::Outcome::kSent || f.outcome == sendfile::Outcome::kSkipped;
  });
  return code != 0 && none_sent && ran.end == util::PumpEnd::kChildEnded;
}

// Every file the command line names, its lists read, or which list cannot
// be read.
util::Result<std::vector<std::string>> named_files(const sendfile::Request& request) {
  std::vector<std::string> named = request.files;
  for (const std::string& list : request.lists) {
    const util::Result<std::string> text = read_whole_file(list);
    if (!text) return util::Failure{"cannot read list " + list + ": " + text.reason()};
    for (std::string& p : sendfile::parse_list(*text)) named.push_back(std::move(p));
  }
  return named;
}

}  // namespace

int main(int argc, char** argv) {
  const util::Status stderr_settled = settle_stderr();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto request = sendfile::parse_command_line(args);
  if (!request) {
    std::fprintf(stderr, "usage: SENDFILE <port> @<listfile> | <file>...\n");
    return 1;
  }
  const std::optional<util::SenderControl> door = door_control();
  if (!door && std::getenv(util::kSenderControlVariable) != nullptr)
    std::fprintf(stderr, "SENDFILE: %s is not the door's: ignored\n", util::kSenderControlVariable);
  forward_ending_signals();

  const std::vector<std::string> candidates = sz_candidates();
  sendfile::ReportWriter report(open_report(door));
  // Every listed file in list order, each unsent until its outcome is known.
  std::vector<sendfile::FileOutcome> outcomes;
  // Every way out without sz tells the terminal, which is in block mode by
  // now, and the sysop.
  auto give_up = [&](int code, const std::string& why) {
    std::fprintf(stderr, "SENDFILE: %s\n", why.c_str());
    cancel_on_line();
    report.finish(outcomes, candidates.front(), code, why);
    return code;
  };

  const util::Result<std::vector<std::string>> named = named_files(*request);
  if (!named) return give_up(1, named.reason());
  // sz opens by name: it is given copies of what was checked, never the
  // listed names, which could lead elsewhere by the time it opens them.
  sendfile::Batch batch = sendfile::stage_batch(*named, sendfile::temp_root());
  for (const sendfile::FileOutcome& r : batch.refused)
    std::fprintf(stderr, "SENDFILE: skipping %s: %s\n", r.path.c_str(), r.why.c_str());
  outcomes = batch.refused;
  outcomes.insert(outcomes.end(), batch.outcomes.begin(), batch.outcomes.end());
  report.settled(outcomes);
  if (!batch.error.empty()) return give_up(1, batch.error);
  if (batch.copies.empty()) return give_up(1, "nothing to send");

  const std::string program = find_sz(candidates);
  // Before sz starts, so that it starts beside us.
  sendfile::OneCpu cpu = sendfile::OneCpu::settle(util::mono_ms());
  util::Result<Sz> sz = program.empty()
                            ? util::Result<Sz>(util::Failure{std::strerror(ENOENT)})
                            : start_sz(program, sendfile::sz_command(program, batch.copies));
  if (!sz) return give_up(127, sz_failure(candidates.front(), program, sz.reason()));
  g_sz_pid = sz->child.pid();
  cpu.take_turns();
  // A signal that came before sz had its pid to pass on is passed on now.
  if (g_told_to_end) kill(sz->child.pid(), SIGHUP);
  sendfile::OutcomeTracker tracker(outcomes);
  const util::PumpResult ran =
      relay(*sz, tracker, door.value_or(util::SenderControl{}), report, cpu);
  g_sz_pid = 0;  // reaped: a later hang-up must not reach whoever has its pid now
  const int code = sz->child.status();
  tracker.finish(code);
  const bool cancelled = terminal_left_waiting(ran, code, tracker.files()) && cancel_on_line();
  report.finish(tracker.files(), program, code, stderr_settled.reason());
  if (door && door->status_fd >= 0)
    util::write_all(door->status_fd, util::sender_status_text(ran.end, ran.quiet_ms, cancelled));
  return code;
}
