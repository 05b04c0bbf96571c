// In-memory seams for tests: a clock that only moves when told (or when a
// wait would block), a scripted line, a sysop keyboard and a process runner.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doorkit/console.h"
#include "doorkit/seams.h"

namespace testsupport {

using doorkit::Clock;
using doorkit::DropInfo;
using doorkit::DropStore;
using doorkit::kNoKey;
using doorkit::Line;
using doorkit::LineOpener;
using doorkit::ProcessRunner;
using doorkit::RunEnd;
using doorkit::RunLimits;
using doorkit::Screen;
using doorkit::SysopTerminal;

class FakeClock : public Clock {
 public:
  int64_t now_ms() override { return now_; }
  void sleep_ms(int64_t ms) override {
    sleeps.push_back(ms);
    now_ += ms;
  }
  void advance(int64_t ms) { now_ += ms; }
  std::vector<int64_t> sleeps;  // every plain wait, in order

 private:
  int64_t now_ = 1'000'000;
};

// A line whose incoming bytes are scripted by time: each chunk becomes
// readable once the fake clock reaches its time. A read that would block
// moves the clock forward to the next chunk (or by the whole timeout).
class FakeLine : public Line {
 public:
  explicit FakeLine(FakeClock& clock) : clock_(clock) {}

  // Bytes readable from now on.
  void feed(const std::string& bytes) { at(clock_.now_ms(), bytes); }
  // Bytes readable once the clock reaches `when_ms` (absolute).
  void at(int64_t when_ms, const std::string& bytes) {
    auto it = chunks_.begin();
    while (it != chunks_.end() && it->when <= when_ms) ++it;
    chunks_.insert(it, Chunk{when_ms, bytes, false});
  }
  // Carrier drops once the clock reaches `when_ms` (after the bytes before it).
  void drop_carrier_at(int64_t when_ms) {
    auto it = chunks_.begin();
    while (it != chunks_.end() && it->when <= when_ms) ++it;
    chunks_.insert(it, Chunk{when_ms, "", true});
  }
  // Called on every write; may feed replies (a scripted terminal).
  std::function<void(const std::string&)> on_write;

  long read(uint8_t* buf, size_t cap, int timeout_ms) override {
    if (dropped_) return -1;
    if (chunks_.empty() || chunks_.front().when > clock_.now_ms()) {
      int64_t deadline = clock_.now_ms() + timeout_ms;
      if (!chunks_.empty() && chunks_.front().when <= deadline) {
        clock_.advance(chunks_.front().when - clock_.now_ms());
      } else {
        clock_.advance(timeout_ms);
        return 0;
      }
    }
    Chunk& c = chunks_.front();
    if (c.drop) {
      dropped_ = true;
      chunks_.pop_front();
      return -1;
    }
    size_t n = std::min(cap, c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.begin() + n, buf);
    c.bytes.erase(0, n);
    if (c.bytes.empty()) chunks_.pop_front();
    if (n == 0) return read(buf, cap, 0);
    return static_cast<long>(n);
  }
  bool write(const uint8_t* data, size_t len) override {
    if (dropped_) return false;
    std::string s(reinterpret_cast<const char*>(data), len);
    sent += s;
    if (on_write) on_write(s);
    return true;
  }
  void hang_up() override { hung_up = true; }
  void release() override { released = true; }
  bool is_local() const override { return local; }

  // Bytes not yet read.
  size_t pending() const {
    size_t n = 0;
    for (const auto& c : chunks_)
      if (c.when <= clock_.now_ms()) n += c.bytes.size();
    return n;
  }

  std::string sent;  // everything the kit sent
  bool hung_up = false;
  bool released = false;
  bool local = false;

 private:
  struct Chunk {
    int64_t when;
    std::string bytes;
    bool drop;
  };
  FakeClock& clock_;
  std::deque<Chunk> chunks_;
  bool dropped_ = false;
};

class FakeSysop : public SysopTerminal {
 public:
  void draw(const Screen& screen) override {
    last = screen;
    ++draws;
  }
  int read_key() override {
    if (keys.empty()) return kNoKey;
    int k = keys.front();
    keys.pop_front();
    return k;
  }
  void set_short_status(std::string_view row, uint8_t) override { short_status = row; }
  std::deque<int> keys;
  Screen last;
  int draws = 0;
  std::string short_status;  // the status area in one row, as last handed in
};

// Records what would have been run; `action` plays the child (it may write
// to the line or move the clock) and the child exits with `exit_status`.
class FakeRunner : public ProcessRunner {
 public:
  util::Result<int> run(const std::vector<std::string>& argv, Line& line) override {
    runs.push_back(argv);
    if (!can_start) return util::Failure{start_error};
    if (action) action(argv, line);
    return exit_status;
  }
  // As run(); the child's run then ends as `end_with` says (a limit the
  // runner kept), and the limits it was given are kept in `limits`.
  util::Result<doorkit::RunOutcome> run_limited(const std::vector<std::string>& argv, Line& line,
                                                const RunLimits& given) override {
    limits = given;
    util::Result<int> status = run(argv, line);
    if (!status) return util::Failure{status.reason()};
    doorkit::RunOutcome out;
    out.status = *status;
    out.end = end_with;
    return out;
  }
  std::vector<std::vector<std::string>> runs;
  bool can_start = true;
  std::string start_error = "No such file or directory";  // when it cannot start
  int exit_status = 0;
  std::function<void(const std::vector<std::string>&, Line&)> action;
  RunEnd end_with = RunEnd::kExited;
  RunLimits limits;
};

// A drop file held in memory: `info` is what is read (unless `read_error`
// is set), and each write-back is recorded.
class FakeDropStore : public DropStore {
 public:
  util::Result<DropInfo> read(std::string_view dir) override {
    asked_dirs.emplace_back(dir);
    if (!read_error.empty()) return util::Failure{read_error};
    return info;
  }
  util::Status write_back(const DropInfo&, long seconds_left,
                          std::optional<int> security) override {
    written_seconds = seconds_left;
    written_security = security;
    return util::ok();
  }
  DropInfo info;
  std::string read_error;
  std::vector<std::string> asked_dirs;
  std::optional<long> written_seconds;
  std::optional<int> written_security;
};

// Hands the kit one prepared line, once.
class FakeLineOpener : public LineOpener {
 public:
  util::Result<std::unique_ptr<Line>> open(const DropInfo&) override {
    if (!line) return util::Failure{"no line"};
    return std::move(line);
  }
  std::unique_ptr<Line> line;
};

}  // namespace testsupport
