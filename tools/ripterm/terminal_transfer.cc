// The terminal's side of a Zmodem batch: rz in a staging directory, the
// host's bytes routed to it up to the sender's "over and out", and the
// files it wrote taken into the cache by the rule a current terminal keeps
// for the files it already holds.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "ripterm/line_io.h"
#include "ripterm/terminal.h"

namespace ripterm {

namespace {

// The Zmodem sender's closing ZFIN, a hex header with zero flags and its
// fixed CRC. Full length so that file data cannot pass for it.
constexpr std::string_view kZfin =
    "**\x18"
    "B0800000000022d";

// The terminal's status report after a transfer, an SOS string.
constexpr std::string_view kStatusReport =
    "\x1bX"
    "CTerm:STS:0:\x1b\\";

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int64_t ctime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

}  // namespace

// What to do with an offered file once rz has written it.
enum class Plan {
  kTake,   // nothing held, or the user said overwrite: the new file goes in
  kCheck,  // a held copy no larger, and the sender never told its CRC:
           // decided on the new file's bytes once it is here
  kKeep,   // refused (or identical) before rz saw the offer: rz skips it
};

struct Terminal::TransferRun {
  Transfer t;
  std::string staging;  // rz's directory, inside the cache
  pid_t pid = -1;
  int rz = -1;
  OfferWatcher offers;
  std::map<std::string, Plan> plans;
  std::string to_rz, leftover, tail;  // tail: the last bytes seen, for spotting ZFIN
  bool zfin = false, last_o = false, sender_done = false;
  bool over_and_out = false;  // the sender ended with its "OO", not an abort
  int cans = 0;               // CAN bytes in a row: five are the sender's abort
  // Between asking the sender for the CRC over a held copy's length (ZCRC)
  // and its answer, the offer is held back from rz.
  bool crc_wait = false;
  int64_t crc_deadline = -1;
  HeaderWatcher reply;
  FileOffer asking;
  std::string held;
};

// A block-mode download from `initial` on (the bytes after the line, the
// tail of `received`): the parser moves past what rz took.
std::string Terminal::start_block_download(const std::string& initial) {
  zrqinit_tail_.clear();
  std::string leftover = run_transfer(initial);
  const Transfer& t = results_.transfers.back();
  parser_.skip(t.end - t.begin);
  taken_in_ = parser_.offset();
  return leftover;
}

void Terminal::give_up_on_zrqinit() {
  awaiting_zrqinit_ = false;
  log(LogEntry::Kind::kIgnored, "", "RIP_ENTER_BLOCK_MODE: the sender never sent its ZRQINIT");
  take_input(std::exchange(armed_, {}));
}

// True when `c`, the next plain byte, completes the start of a ZRQINIT.
bool Terminal::opens_own_download(char c) {
  if (options_.own_download_ms < 0) return false;
  zrqinit_tail_ += c;
  if (zrqinit_tail_.size() > kZrqinitStart.size()) zrqinit_tail_.erase(0, 1);
  if (zrqinit_tail_ != kZrqinitStart) return false;
  zrqinit_tail_.clear();
  return true;
}

// The terminal's own download, from the byte that showed it the ZRQINIT:
// the text before it is on the screen, the receiver answers and then takes
// whatever comes until it gives up or the sender aborts. Nothing it takes
// is a file here, nor reaches the screen. Returns what followed an abort.
std::string Terminal::run_own_download(const std::string& initial) {
  parser_.flush();
  for (const Event& e : parser_.take()) handle(e);
  flush_due(false);
  Transfer t;
  t.own = true;
  // What it takes is no longer the terminal's input.
  results_.received.resize(results_.received.size() - initial.size());
  t.begin = t.end = results_.received.size();
  taken_in_ = t.begin;
  log(LogEntry::Kind::kTransferStart, "", "a download of its own: a ZRQINIT in the stream");
  write_line(hex_header(kZrinit, kReceiverFlags));
  std::string swallowed, leftover;
  int cans = 0;
  bool aborted = false;
  // Five CANs and then anything but CAN or backspace: the sender's abort
  // is over and the rest is plain input again.
  auto take = [&](const std::string& bytes) {
    for (size_t k = 0; k < bytes.size(); ++k) {
      const char c = bytes[k];
      if (cans >= 5 && c != '\x18' && c != '\b') {
        swallowed.append(bytes, 0, k);
        leftover = bytes.substr(k);
        aborted = true;
        return;
      }
      cans = c == '\x18' ? cans + 1 : cans >= 5 ? cans : 0;
    }
    swallowed += bytes;
  };
  take(initial);
  const int64_t until = now_ms() + options_.own_download_ms;
  for (int64_t left = options_.own_download_ms; !aborted && left > 0; left = until - now_ms()) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    std::string data;
    if (!read_line(data)) {
      eof_ = true;
      break;
    }
    results_.received.resize(results_.received.size() - data.size());
    take(data);
  }
  results_.received += leftover;
  if (!swallowed.empty())
    log(LogEntry::Kind::kIgnored, swallowed, "swallowed by a download of its own");
  results_.transfers.push_back(t);
  log(LogEntry::Kind::kTransferEnd, "",
      aborted ? "own download: the sender aborted"
      : eof_  ? "own download: the line ended"
              : "own download: gave up after " + std::to_string(options_.own_download_ms) + " ms");
  return leftover;
}

std::string Terminal::run_transfer(const std::string& initial) {
  TransferRun run;
  run.t.begin = results_.received.size() - initial.size();
  log(LogEntry::Kind::kTransferStart, "", "rz in " + options_.cache_dir);
  if (start_receiver(run)) {
    route_to_receiver(run, initial);
    pump_transfer(run);
    reap_receiver(run);
    settle_arrivals(run);
    run.t.end = results_.received.size() - run.leftover.size();
  } else {
    run.leftover = initial;
    run.t.end = run.t.begin;
  }
  taken_in_ = run.t.end;
  std::string note = "exit " + std::to_string(run.t.exit_code);
  for (const std::string& f : run.t.files) note += " " + f;
  for (const std::string& f : run.t.kept) note += " kept:" + f;
  results_.transfers.push_back(run.t);
  log(LogEntry::Kind::kTransferEnd, "", note);
  if (options_.status_report_ms >= 0 && !eof_)
    send(std::string(kStatusReport), "status report", options_.status_report_ms);
  return run.leftover;
}

// rz in a fresh directory of its own, so that no file it finds there can
// make it replace, resume or keep anything by its own rules; its socket
// stands for the line.
bool Terminal::start_receiver(TransferRun& run) {
  std::string tmpl = options_.cache_dir + "/.ripterm-rz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    log(LogEntry::Kind::kIgnored, "", "no staging directory in " + options_.cache_dir);
    return false;
  }
  run.staging = tmpl;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    rmdir(run.staging.c_str());
    log(LogEntry::Kind::kIgnored, "", "no socketpair for rz");
    return false;
  }
  run.pid = fork();
  if (run.pid == 0) {
    close(fd_);
    if (chdir(run.staging.c_str()) != 0) _exit(126);
    dup2(sv[1], 0);
    dup2(sv[1], 1);
    int err = open(options_.rz_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err < 0) err = open("/dev/null", O_WRONLY);
    if (err >= 0) dup2(err, 2);
    // -b binary; -u keep the sender's spelling of the name; -q quiet. A
    // directory of a file's name makes rz decline it. rz's default
    // restriction already refuses absolute and parent paths.
    execlp(options_.rz.c_str(), options_.rz.c_str(), "-b", "-u", "-q", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(sv[1]);
  run.rz = sv[0];
  return true;
}

// Takes host bytes for rz up to the sender's "OO" (over and out), or to the
// end of its abort (CAN, never raw in a Zmodem stream otherwise, at least
// five times, then backspaces); what follows is RIPscrip again and is left
// over.
void Terminal::route_to_receiver(TransferRun& run, const std::string& data) {
  for (size_t k = 0; k < data.size(); ++k) {
    if (const size_t n = plain_run(run, std::string_view(data).substr(k)); n > 0) {
      take_plain(run, std::string_view(data).substr(k, n));
      k += n - 1;
      continue;
    }
    const char c = data[k];
    if (run.crc_wait) {
      // The sender's answer is for us, not for rz.
      if (run.reply.feed(static_cast<unsigned char>(c)) && run.reply.type() == kZcrc) {
        run.crc_wait = false;
        decide_on_crc(run, run.reply.value());
      }
      continue;
    }
    if (run.cans >= 5 && c != '\x18' && c != '\b') run.sender_done = true;
    if (run.sender_done) {
      if (run.over_and_out && options_.lose_after_oo_ms >= 0) {
        // The rest of this read is the tail of what was received.
        results_.received.resize(results_.received.size() - (data.size() - k));
        log(LogEntry::Kind::kIgnored, data.substr(k), "lost: in the read of the closing OO");
      } else {
        run.leftover.append(data, k, std::string::npos);
      }
      return;
    }
    run.cans = c == '\x18' ? run.cans + 1 : run.cans >= 5 ? run.cans : 0;
    run.to_rz += c;
    // Decided before rz has the offer's last byte.
    if (run.offers.feed(static_cast<unsigned char>(c))) on_offer(run, run.offers.offer());
    if (!run.zfin) {
      run.tail += c;
      if (run.tail.size() > kZfin.size()) run.tail.erase(0, run.tail.size() - kZfin.size());
      run.zfin = run.tail == kZfin;
    } else {
      if (c == 'O' && run.last_o) {
        run.sender_done = run.over_and_out = true;
        if (options_.lose_after_oo_ms >= 0) lost_until_ = now_ms() + options_.lose_after_oo_ms;
      }
      run.last_o = c == 'O';
    }
  }
}

// How many bytes at the start of `data` the byte-by-byte rules above would
// only pass to rz: none of them a ZPAD (which starts every header, ZFIN's
// too) or part of two CANs in a row, while no header, CRC answer or abort
// is under way. A transfer is megabytes of such bytes.
size_t Terminal::plain_run(const TransferRun& run, std::string_view data) {
  if (run.crc_wait || run.sender_done || run.zfin || run.cans > 1 || !run.offers.hunting() ||
      run.tail.find('*') != std::string::npos)
    return 0;
  size_t n = std::min(data.find('*'), data.size());
  n = std::min(n, data.substr(0, n).find("\x18\x18"));
  if (run.cans == 1 && n > 0 && data[0] == '\x18') return 0;
  return n;
}

void Terminal::take_plain(TransferRun& run, std::string_view bytes) {
  run.to_rz.append(bytes);
  run.cans = bytes.back() == '\x18' ? 1 : 0;
  if (bytes.size() >= kZfin.size()) {
    run.tail.assign(bytes.substr(bytes.size() - kZfin.size()));
  } else {
    run.tail.append(bytes);
    if (run.tail.size() > kZfin.size()) run.tail.erase(0, run.tail.size() - kZfin.size());
  }
}

bool Terminal::ask(const std::string& name, const std::string& why) {
  const bool overwrite = options_.clash == ClashAnswer::kOverwrite;
  log(LogEntry::Kind::kAsked, "",
      "overwrite " + name + " (" + why + ")? " + (overwrite ? "overwrite" : "refuse"));
  return overwrite;
}

// Only the exact name clashes: a file held in another letter case stays
// beside the new one.
void Terminal::on_offer(TransferRun& run, const FileOffer& offer) {
  const std::string& name = offer.name;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return;
  struct stat held {};
  Plan plan = Plan::kTake;
  if (stat((options_.cache_dir + "/" + name).c_str(), &held) == 0 && S_ISREG(held.st_mode)) {
    if (offer.size >= 0 && held.st_size > offer.size) {
      const std::string why = "held " + std::to_string(static_cast<long long>(held.st_size)) +
                              " bytes, offered " + std::to_string(offer.size);
      plan = ask(name, why) ? Plan::kTake : Plan::kKeep;
    } else {
      plan = Plan::kCheck;
    }
  }
  if (plan == Plan::kCheck && held.st_size > 0) {
    // As a current terminal does: the sender tells the CRC over the held
    // copy's length before rz sees the offer.
    run.asking = offer;
    run.held = read_all(options_.cache_dir + "/" + name);
    run.crc_wait = true;
    run.crc_deadline = now_ms() + 5000;
    run.reply = HeaderWatcher{};
    write_line(hex_header(kZcrc, static_cast<uint32_t>(run.held.size())));
  } else if (plan == Plan::kCheck) {
    plan = offer.size == 0 ? Plan::kKeep : Plan::kTake;  // an empty copy is every file's start
  }
  if (!run.crc_wait) set_plan(run, name, static_cast<int>(plan));
}

void Terminal::set_plan(TransferRun& run, const std::string& name, int plan_value) {
  const Plan plan = static_cast<Plan>(plan_value);
  run.plans[name] = plan;
  const std::string in_staging = run.staging + "/" + name;
  if (plan == Plan::kKeep) {
    mkdir(in_staging.c_str(), 0755);
  } else {
    // A second offer of a name must not find the first's refusal.
    rmdir(in_staging.c_str());
  }
}

// Same CRC: an identical copy is kept (rz declines the file), a shorter
// one is resumed, which here means taking the new file whole. Another CRC:
// the user is asked.
void Terminal::decide_on_crc(TransferRun& run, uint32_t crc) {
  const std::string& name = run.asking.name;
  Plan plan;
  if (crc == zmodem_crc32(run.held)) {
    plan = static_cast<int64_t>(run.held.size()) == run.asking.size ? Plan::kKeep : Plan::kTake;
  } else {
    plan = ask(name, "held " + std::to_string(run.held.size()) +
                         " bytes differ from the sender's over their length")
               ? Plan::kTake
               : Plan::kKeep;
  }
  set_plan(run, name, static_cast<int>(plan));
  run.held.clear();
}

void Terminal::pump_transfer(TransferRun& run) {
  int64_t deadline = -1;
  bool line_done = false;
  bool rz_open = true;
  while (rz_open) {
    if (run.crc_wait && (line_done || now_ms() >= run.crc_deadline)) {
      // No answer: rz gets the offer, and the new file's bytes decide.
      run.crc_wait = false;
      set_plan(run, run.asking.name, static_cast<int>(Plan::kCheck));
    }
    if (!run.to_rz.empty() && !run.crc_wait) {
      write_all(run.rz, run.to_rz, true);  // a vanished rz shows as EOF below
      run.to_rz.clear();
    }
    if ((run.sender_done || line_done) && deadline < 0) deadline = now_ms() + options_.rz_grace_ms;
    pollfd p[2] = {{run.rz, POLLIN, 0}, {fd_, POLLIN, 0}};
    const nfds_t n = (run.sender_done || line_done) ? 1 : 2;
    int timeout = -1;
    if (deadline >= 0) timeout = static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
    if (run.crc_wait) {
      const int left = static_cast<int>(std::max<int64_t>(0, run.crc_deadline - now_ms()));
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    const int r = ::poll(p, n, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && run.crc_wait) continue;
    if (r == 0 && deadline >= 0 && now_ms() >= deadline) {
      kill(run.pid, SIGTERM);
      deadline = now_ms() + 5000;
      continue;
    }
    if (p[0].revents != 0) {
      char buf[4096];
      const ssize_t got = ::read(run.rz, buf, sizeof buf);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        rz_open = false;
      } else {
        write_line(std::string(buf, static_cast<size_t>(got)));
      }
    }
    if (n == 2 && p[1].revents != 0) {
      std::string data;
      if (read_line(data)) {
        route_to_receiver(run, data);
      } else {
        line_done = true;
        eof_ = true;
        shutdown(run.rz, SHUT_WR);
      }
    }
  }
}

void Terminal::reap_receiver(TransferRun& run) {
  close(run.rz);
  int status = 0;
  while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.t.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Moves what rz wrote into the cache, in arrival order, and clears the
// staging directory away.
void Terminal::settle_arrivals(TransferRun& run) {
  std::vector<std::pair<int64_t, std::string>> arrived;
  if (DIR* d = opendir(run.staging.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      const std::string path = run.staging + "/" + n;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        arrived.emplace_back(ctime_ns(st), n);
      } else if (S_ISDIR(st.st_mode)) {
        rmdir(path.c_str());  // a refusal
        run.t.kept.push_back(n);
      } else {
        unlink(path.c_str());
      }
    }
    closedir(d);
  }
  std::sort(arrived.begin(), arrived.end());
  for (const auto& [when, name] : arrived) {
    const std::string from = run.staging + "/" + name, to = options_.cache_dir + "/" + name;
    const auto plan = run.plans.find(name);
    bool take = true;
    if (plan != run.plans.end() && plan->second == Plan::kCheck) {
      const std::string held = read_all(to), got = read_all(from);
      if (held == got) {
        take = false;  // the same file: nothing to do
      } else if (got.size() < held.size() || got.compare(0, held.size(), held) != 0) {
        take = ask(name, "held " + std::to_string(held.size()) + " bytes differ over their length");
      }
    }
    if (take && rename(from.c_str(), to.c_str()) == 0) {
      run.t.files.push_back(name);
    } else {
      unlink(from.c_str());
      run.t.kept.push_back(name);
    }
  }
  rmdir(run.staging.c_str());
}

}  // namespace ripterm
