// Soak run: many whole calls with a transfer, each cut at a random byte of
// what the door sends, to find a cut point where the door hangs, crashes or
// leaves the drop file or files.lst half-written.
//
//   carrier_soak [--sessions N] [--parallel P] [--seed S] [--line socket|pty|mixed]
//                [--cut K]
//
// --cut replays one cut point in every session instead of random ones.
// Prints one line per failure (with the seed and byte offset that reproduce
// it) and "N passed, M failed"; exits 1 when any session failed.
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "call.h"

namespace {

using e2e::Call;
using e2e::CallResult;
using e2e::LineKind;
using e2e::TempDir;

Call session(LineKind line) {
  Call call;
  call.line = line;
  call.limit_s = 60;
  call.env["PATH"] = e2e::build_dir() + ":" + getenv("PATH");
  call.terminal.script = ripterm::parse_script(
      "click:Continue;click:Send Updated ICONS;wait:Click On Earth Ball;mouse:300,100");
  return call;
}

// One cut session; returns what went wrong, empty when nothing did.
std::string cut_session(LineKind line, size_t cut) {
  TempDir dir;
  e2e::MixedSet set = e2e::stage_stale_set(dir);
  Call call = session(line);
  call.cut_after = cut;
  CallResult r = e2e::place_call(dir, call);
  std::string faults;
  if (r.exit_code != 1 && r.exit_code != 10)
    faults += " exit " + std::to_string(r.exit_code) + (r.exit_code > 128 ? " (killed)" : "");
  if (r.exit_code > 128) {
    const std::string& got = r.terminal.received;
    faults += "; the terminal got " + std::to_string(got.size()) + " bytes, last: " +
              ripterm::escape_c(got.substr(got.size() > 80 ? got.size() - 80 : 0)) + "; it sent: " +
              ripterm::escape_c(r.terminal.sent.substr(
                  r.terminal.sent.size() > 40 ? r.terminal.sent.size() - 40 : 0));
    for (const ripterm::Transfer& t : r.terminal.transfers)
      faults += "; rz took bytes " + std::to_string(t.begin) + "-" + std::to_string(t.end) +
                ", exit " + std::to_string(t.exit_code);
  }
  if (r.exit_code == 10 && r.cut) faults += " exit 10 although the line was cut";
  if (r.exit_code == 10)
    for (const auto& [name, bytes] : set.master)
      if (e2e::read_file(dir / "cache/" + name) != bytes) faults += "; " + name + " not delivered";
  e2e::Remains remains;
  remains.drop_before = r.drop_written;
  remains.queue = set.queue;
  for (const auto& [name, bytes] : set.master) remains.icons.push_back(name);
  for (const std::string& f : e2e::check_remains(dir, remains)) faults += "; " + f;
  return faults;
}

// The bytes an uncut session puts on the line: the range to cut in.
size_t whole_session_bytes(LineKind line) {
  TempDir dir;
  e2e::stage_stale_set(dir);
  CallResult r = e2e::place_call(dir, session(line));
  if (r.exit_code != 10) {
    std::fprintf(stderr, "an uncut session ended with %d: %s\n", r.exit_code, r.errors.c_str());
    exit(2);
  }
  return r.terminal.wire.size();
}

const char* line_name(LineKind l) { return l == LineKind::kSocket ? "socket" : "pty"; }

}  // namespace

int main(int argc, char** argv) try {
  int sessions = 200, parallel = 8;
  unsigned seed = std::random_device{}();
  std::string lines = "mixed";
  long fixed_cut = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--sessions")
      sessions = atoi(argv[i + 1]);
    else if (opt == "--parallel")
      parallel = std::max(1, atoi(argv[i + 1]));
    else if (opt == "--seed")
      seed = static_cast<unsigned>(strtoul(argv[i + 1], nullptr, 10));
    else if (opt == "--line")
      lines = argv[i + 1];
    else if (opt == "--cut")
      fixed_cut = atol(argv[i + 1]);
    else {
      std::fprintf(stderr,
                   "usage: %s [--sessions N] [--parallel P] [--seed S] "
                   "[--line socket|pty|mixed] [--cut K]\n",
                   argv[0]);
      return 2;
    }
  }

  const size_t socket_bytes = whole_session_bytes(LineKind::kSocket);
  const size_t pty_bytes = whole_session_bytes(LineKind::kPty);
  std::printf("seed %u; an uncut session sends %zu bytes on a socket, %zu on a pty\n", seed,
              socket_bytes, pty_bytes);

  struct Plan {
    LineKind line;
    size_t cut;
  };
  std::vector<Plan> plans;
  std::mt19937 rng(seed);
  for (int i = 0; i < sessions; ++i) {
    LineKind line = lines == "socket" ? LineKind::kSocket
                    : lines == "pty"  ? LineKind::kPty
                                      : (i % 2 ? LineKind::kPty : LineKind::kSocket);
    size_t total = line == LineKind::kSocket ? socket_bytes : pty_bytes;
    // A little past the end too: a cut after the last byte is no cut.
    size_t cut = std::uniform_int_distribution<size_t>(0, total + 64)(rng);
    plans.push_back({line, fixed_cut >= 0 ? static_cast<size_t>(fixed_cut) : cut});
  }

  std::atomic<size_t> next{0};
  std::atomic<int> passed{0}, failed{0};
  std::mutex out;
  std::vector<std::thread> workers;
  workers.reserve(parallel);
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < plans.size();) {
        std::string faults = cut_session(plans[i].line, plans[i].cut);
        std::lock_guard<std::mutex> lock(out);
        if (faults.empty()) {
          ++passed;
        } else {
          ++failed;
          std::printf("FAIL session %zu (seed %u): %s line cut after %zu bytes:%s\n", i, seed,
                      line_name(plans[i].line), plans[i].cut, faults.c_str());
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  std::printf("%d passed, %d failed\n", passed.load(), failed.load());
  return failed == 0 ? 0 : 1;
} catch (const std::exception& e) {
  // A rig that cannot be set up (no threads, no temporary directory) says so.
  std::fprintf(stderr, "carrier_soak: %s\n", e.what());
  return 2;
}
