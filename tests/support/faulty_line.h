// A faulty line between a sender and a receiver, for transfer tests: it
// carries the bytes both ways (the sender's end a socket or a pty master)
// and, on the way down (sender to receiver), flips single bits, drops a run
// of bytes once and stalls once, all inside the stretch of the stream that
// is the transfer. It can also pace the way down to a line speed.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace testsupport {

struct Faults {
  size_t flip_every = 0;  // about one flipped bit per this many bytes; 0: none
  size_t drop_at = 0;     // where in the stretch `drop_len` bytes vanish, once
  size_t drop_len = 0;
  size_t stall_at = 0;  // where in the stretch the line stops for `stall_ms`, once
  int stall_ms = 0;
  // The stall holds the way up too (a line silent both ways); otherwise the
  // receiver's answers still reach the sender.
  bool stall_up = false;
  // Called on the line's own thread as the stall begins; it must not block.
  std::function<void()> at_stall;
  long bytes_per_s = 0;  // 0: as fast as the two ends go
  uint32_t seed = 1;
  // The stretch begins after this text in the down stream ("" : at once)
  // and ends with the sender's closing ZFIN, so the scenes around a
  // transfer stay whole.
  std::string start_mark;
  std::string end_mark = std::string("**\x18") + "B0800000000022d";
};

struct FaultStats {
  size_t down = 0, up = 0;  // bytes delivered each way
  size_t stretch = 0;       // bytes of the down stream inside the stretch
  int flips = 0;
  bool dropped = false, stalled = false;
  int errors() const { return flips + (dropped ? 1 : 0); }
};

class FaultyLine {
 public:
  // `sender` and `receiver`: this side's ends of the two sockets. Both are
  // closed when the line ends (one side closed its end).
  FaultyLine(int sender, int receiver, Faults faults)
      : sender_(sender), receiver_(receiver), f_(std::move(faults)), rng_(f_.seed) {
    next_flip_ = f_.flip_every ? pick(0) : SIZE_MAX;
    in_stretch_ = f_.start_mark.empty();
    thread_ = std::thread([this] { run(); });
  }
  ~FaultyLine() { join(); }
  FaultyLine(const FaultyLine&) = delete;
  FaultyLine& operator=(const FaultyLine&) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const FaultStats& stats() const { return stats_; }

 private:
  static int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  }
  size_t pick(size_t from) {
    return from + f_.flip_every / 2 + rng_() % std::max<size_t>(1, f_.flip_every);
  }
  static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == ENOTSOCK) w = write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // The down stream's faults, applied to one chunk in place; what is
  // dropped is cut out.
  void spoil(std::string& chunk) {
    std::string out;
    for (char c : chunk) {
      if (!in_stretch_) {
        seen_ += c;
        if (seen_.size() > f_.start_mark.size())
          seen_.erase(0, seen_.size() - f_.start_mark.size());
        in_stretch_ = !done_ && seen_ == f_.start_mark;
        if (in_stretch_) seen_.clear();
        out += c;
        continue;
      }
      const size_t at = stats_.stretch++;
      seen_ += c;
      if (seen_.size() > f_.end_mark.size()) seen_.erase(0, seen_.size() - f_.end_mark.size());
      if (seen_ == f_.end_mark) {
        in_stretch_ = false;
        done_ = true;
      }
      if (f_.drop_len && at >= f_.drop_at && at < f_.drop_at + f_.drop_len) {
        stats_.dropped = true;
        continue;
      }
      if (at == next_flip_) {
        c = static_cast<char>(c ^ (1 << (rng_() % 8)));
        ++stats_.flips;
        next_flip_ = pick(at);
      }
      if (f_.stall_ms && !stats_.stalled && at >= f_.stall_at) {
        stats_.stalled = true;
        stall_until_us_ = now_us() + f_.stall_ms * 1000LL;
        if (f_.at_stall) f_.at_stall();
      }
      out += c;
    }
    chunk = std::move(out);
  }

  void run() {
    int64_t free_at = 0;  // when the paced line has put out its last byte
    char buf[4096];
    for (;;) {
      const int64_t now = now_us();
      const int64_t hold = std::max(free_at, stall_until_us_);
      const bool down_ready = now >= hold;
      const bool up_ready = !f_.stall_up || now >= stall_until_us_;
      pollfd p[2] = {{down_ready ? sender_ : -1, POLLIN, 0},
                     {up_ready ? receiver_ : -1, POLLIN, 0}};
      const int timeout = down_ready ? -1 : static_cast<int>((hold - now + 999) / 1000);
      if (poll(p, 2, timeout) < 0 && errno != EINTR) break;
      if (p[0].revents) {
        // At most 10 ms of line time per read, so delivery follows the rate.
        size_t cap =
            f_.bytes_per_s > 0
                ? std::clamp<size_t>(static_cast<size_t>(f_.bytes_per_s / 100), 1, sizeof buf)
                : sizeof buf;
        ssize_t n = read(sender_, buf, cap);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string chunk(buf, static_cast<size_t>(n));
        spoil(chunk);
        if (!send_all(receiver_, chunk.data(), chunk.size())) break;
        stats_.down += chunk.size();
        if (f_.bytes_per_s > 0)
          free_at = std::max(now_us(), free_at) + n * 1'000'000LL / f_.bytes_per_s;
      }
      if (p[1].revents) {
        ssize_t n = read(receiver_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A sender that has closed its end may still have bytes on their
        // way down (its last words): what comes up then goes nowhere.
        if (up_open_ && send_all(sender_, buf, static_cast<size_t>(n)))
          stats_.up += static_cast<size_t>(n);
        else
          up_open_ = false;
      }
    }
    shutdown(sender_, SHUT_RDWR);
    shutdown(receiver_, SHUT_RDWR);
    close(sender_);
    close(receiver_);
  }

  int sender_, receiver_;
  Faults f_;
  std::mt19937 rng_;
  size_t next_flip_ = SIZE_MAX;
  bool in_stretch_ = false, done_ = false, up_open_ = true;
  std::string seen_;
  int64_t stall_until_us_ = 0;
  FaultStats stats_;
  std::thread thread_;
};

}  // namespace testsupport
