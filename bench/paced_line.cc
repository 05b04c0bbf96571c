// paced_line: a caller's line with a speed and a delay, for the session
// benchmarks. Started by the terminal in place of the door, it takes the
// terminal's socket at fd 3, starts COMMAND with a new socket at fd 3, and
// carries the bytes both ways: at most RATE bits per second (10 bits a byte,
// as on an 8N1 serial line; 0: no limit), each arriving LATENCY ms after it
// left (a fraction of a millisecond allowed: 0.2 is 200 us). Exits with
// COMMAND's exit code; PACED_LINE_REPORT names a file for
// the bytes carried down and up. PACED_LINE_SPAN names a file for the
// seconds between the delivery to the terminal of the first
// PACED_LINE_SPAN_FROM and of the first PACED_LINE_SPAN_TO after it.
// PACED_LINE_TCP=1 gives COMMAND a TCP connection over loopback instead of
// a socket pair, with TCP's own rules (Nagle, delayed acknowledgements);
// PACED_LINE_TCP=nodelay the same with Nagle's rule off on COMMAND's end.
//   paced_line RATE LATENCY_MS -- COMMAND [ARGS...]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

namespace {

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// When two texts first reach the terminal, one after the other.
struct Span {
  std::string from, to;
  std::string seen;  // everything delivered, while a text is still awaited
  size_t from_end = 0;
  int64_t from_us = -1, to_us = -1;

  void delivered(std::string_view bytes) {
    if (to_us >= 0 || from.empty() || to.empty()) return;
    seen += bytes;
    if (from_us < 0) {
      const size_t at = seen.find(from);
      if (at == std::string::npos) return;
      from_us = now_us();
      from_end = at + from.size();
    }
    // Only the new bytes, and the tail a match may begin in, are searched.
    const size_t tail = seen.size() - std::min(seen.size(), bytes.size() + to.size());
    if (seen.find(to, std::max(from_end, tail)) != std::string::npos) to_us = now_us();
  }
};

struct Chunk {
  int64_t due_us;
  std::string bytes;
};

// One direction of the line.
struct Direction {
  int from, to;
  long rate;
  int64_t latency_us;
  int64_t free_at_us = 0;  // when the sending side has put out its last byte
  std::deque<Chunk> queue;
  bool eof = false, shut = false;
  size_t total = 0;
  Span* span = nullptr;

  void take() {
    char buf[65536];
    // At most 10 ms of line time per chunk, so delivery follows the rate.
    size_t cap =
        rate > 0 ? std::clamp<size_t>(static_cast<size_t>(rate / 1000), 1, sizeof buf) : sizeof buf;
    ssize_t n = read(from, buf, cap);
    if (n <= 0) {
      eof = true;
      return;
    }
    total += static_cast<size_t>(n);
    int64_t start = std::max(now_us(), free_at_us);
    int64_t wire_us = rate > 0 ? n * 10 * 1'000'000LL / rate : 0;
    free_at_us = start + wire_us;
    queue.push_back({free_at_us + latency_us, std::string(buf, static_cast<size_t>(n))});
  }

  void deliver() {
    while (!queue.empty() && queue.front().due_us <= now_us()) {
      const std::string& b = queue.front().bytes;
      for (size_t done = 0; done < b.size();) {
        ssize_t n = write(to, b.data() + done, b.size() - done);
        if (n <= 0) {
          queue.clear();
          eof = true;
          return;
        }
        done += static_cast<size_t>(n);
      }
      if (span) span->delivered(b);
      queue.pop_front();
    }
    if (eof && queue.empty() && !shut) {
      shutdown(to, SHUT_WR);
      shut = true;
    }
  }
};

// A connected pair of TCP sockets over loopback; false when there is none.
bool tcp_pair(int sv[2]) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  sv[1] = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
  ok = ok && sv[1] >= 0 && connect(sv[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  sv[0] = ok ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  return ok && sv[0] >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: paced_line RATE LATENCY_MS -- COMMAND [ARGS...]\n");
    return 2;
  }
  const long rate = std::atol(argv[1]);
  const auto latency_us = static_cast<int64_t>(std::atof(argv[2]) * 1000.0 + 0.5);
  signal(SIGPIPE, SIG_IGN);
  int sv[2];
  const char* tcp_env = std::getenv("PACED_LINE_TCP");
  const std::string tcp = tcp_env ? tcp_env : "";
  if (tcp == "1" || tcp == "nodelay" ? !tcp_pair(sv) : socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    return 2;
  const int one = 1;
  if (tcp == "nodelay") setsockopt(sv[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int terminal = dup(3);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(sv[1], 3);
    close(sv[0]);
    close(sv[1]);
    close(terminal);
    execvp(argv[4], argv + 4);
    _exit(127);
  }
  close(sv[1]);
  close(3);
  Direction down{sv[0], terminal, rate, latency_us, 0, {}, false, false};
  Direction up{terminal, sv[0], rate, latency_us, 0, {}, false, false};
  Span span;
  const char* span_file = std::getenv("PACED_LINE_SPAN");
  if (span_file) {
    const char* from = std::getenv("PACED_LINE_SPAN_FROM");
    const char* to = std::getenv("PACED_LINE_SPAN_TO");
    span.from = from ? from : "";
    span.to = to ? to : "";
    down.span = &span;
  }
  while (!(down.shut && (up.shut || up.eof))) {
    int64_t next = -1;
    for (Direction* d : {&down, &up})
      if (!d->queue.empty())
        next = next < 0 ? d->queue.front().due_us : std::min(next, d->queue.front().due_us);
    // To the microsecond: a millisecond-rounded poll would add up to a
    // millisecond to every delivery, which at 2 ms each way is half the delay.
    const int64_t wait_us = next < 0 ? 1'000'000 : std::max<int64_t>(0, next - now_us());
    const timespec timeout{static_cast<time_t>(wait_us / 1'000'000),
                           static_cast<long>(wait_us % 1'000'000) * 1000};
    pollfd p[2] = {{down.eof ? -1 : down.from, POLLIN, 0}, {up.eof ? -1 : up.from, POLLIN, 0}};
    ppoll(p, 2, &timeout, nullptr);
    if (p[0].revents) down.take();
    if (p[1].revents) up.take();
    down.deliver();
    up.deliver();
    if (down.shut && waitpid(pid, nullptr, WNOHANG) != 0) break;
  }
  close(terminal);
  close(sv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // PACED_LINE_REPORT: a file for the bytes carried each way.
  if (const char* report = std::getenv("PACED_LINE_REPORT")) {
    if (FILE* f = std::fopen(report, "w")) {
      std::fprintf(f, "%zu %zu\n", down.total, up.total);
      std::fclose(f);
    }
  }
  if (span_file) {
    if (FILE* f = std::fopen(span_file, "w")) {
      if (span.to_us >= 0)
        std::fprintf(f, "%.6f\n", static_cast<double>(span.to_us - span.from_us) / 1e6);
      std::fclose(f);
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
