// The kit's operations. Every send and every wait goes through pump(), which
// moves what arrived into the key queue and watches carrier, time,
// inactivity and the sysop's keys; any of those may end the run from there.

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "doorkit/ascii.h"
#include "doorkit/doorkit.h"
#include "doorkit/kit_internal.h"

namespace doorkit {

Kit::Kit(KitSeams seams, std::string screen_dump_path)
    : seams_(seams), screen_dump_path_(std::move(screen_dump_path)) {}

Kit::~Kit() {
  if (line_) line_->release();
}

long Kit::seconds_left() {
  int64_t ms = deadline_ms_ - seams_.clock.now_ms();
  return ms <= 0 ? 0 : static_cast<long>((ms + 999) / 1000);
}

int Kit::com_port() const {
  return info_.com_port > 0 && info_.com_port <= 127 ? info_.com_port : 0;
}

namespace {

static_assert(kIdleLimitMs % 1000 == 0 && kIdleWarningMs % 1000 == 0,
              "the notices count whole seconds");

constexpr char kTimeUpNotice[] =
    "\r\n\r\nYour time for today is used up. Returning you to the BBS.\r\n";

std::string idle_notice() {
  return "\r\n\r\nNo key for " + std::to_string(kIdleLimitMs / 1000) + " seconds. Hanging up.\r\n";
}

std::string idle_warning() {
  return "\r\n\x07"
         "Are you still there? Press a key within " +
         std::to_string((kIdleLimitMs - kIdleWarningMs) / 1000) + " seconds.\r\n";
}

void dump_screen(const Screen& screen, const std::string& path) {
  if (path.empty()) return;
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  for (int row = 1; row <= Screen::kRows; ++row) {
    std::string line;
    for (uint8_t c : screen.row_text(row)) line += cp437_to_utf8(c);
    std::fprintf(f, "%s\n", line.c_str());
  }
  std::fclose(f);
}

// How a last word after a limit may wait for a line that takes nothing.
constexpr int kLastWordMs = 5000;

}  // namespace

void Kit::line_write(std::string_view bytes) {
  if (line_->is_local() || bytes.empty()) return;
  if (!line_->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
    finish(ExitCode::kCarrierLost, HangUp::kNo);
}

void Kit::send_colour(uint8_t attr) {
  std::string out;
  if (info_.avatar) out += std::string{'\x16', '\x01', static_cast<char>(attr)};
  if (info_.ansi) out += ansi_colour(attr);
  line_write(out);
  colour_ = attr;
}

void Kit::check_timers() {
  if (in_notice_ || finishing_) return;
  int64_t now = seams_.clock.now_ms();
  long left = seconds_left();
  if (left <= 0) {
    show_notice(kTimeUpNotice);
    finish(ExitCode::kTimeUp, HangUp::kNo);
  }
  long minutes = (left + 59) / 60;
  if (minutes <= 3 && (last_warned_minute_ == 0 || minutes < last_warned_minute_)) {
    last_warned_minute_ = static_cast<int>(minutes);
    show_notice("\r\n\x07You have " + std::to_string(minutes) + " minute" +
                (minutes == 1 ? "" : "s") + " left today.\r\n");
  }
  int64_t idle = now - last_input_ms_;
  if (idle >= kIdleLimitMs) {
    show_notice(idle_notice());
    finish(ExitCode::kInactive, HangUp::kYes);
  }
  if (idle >= kIdleWarningMs && !idle_warned_) {
    idle_warned_ = true;
    show_notice(idle_warning());
  }
}

// Waits at most timeout_ms for the line. A send passes a negative timeout:
// the line is looked at only when the kit is about to wait (or before the
// inactivity rule could act), since what the caller sends meanwhile stays
// in the line and a refused write already tells of a lost carrier.
void Kit::pump(int timeout_ms) {
  if (timeout_ms < 0 && seams_.clock.now_ms() - last_input_ms_ < kIdleWarningMs) {
    // Sending only.
  } else if (keys_.size() < kMaxPendingKeys) {
    uint8_t buf[512];
    size_t room = std::min(sizeof buf, kMaxPendingKeys - keys_.size());
    long n = line_->read(buf, room, std::max(0, timeout_ms));
    if (n < 0) finish(ExitCode::kCarrierLost, HangUp::kNo);
    std::string typed;
    int64_t now = seams_.clock.now_ms();
    if (n > 0) {
      // A report's bytes are dropped, but they still show the caller is there.
      reports_.feed(buf, static_cast<size_t>(n), now, typed);
      last_input_ms_ = now;
      idle_warned_ = false;
    } else {
      reports_.tick(now, typed);
    }
    keys_.insert(keys_.end(), typed.begin(), typed.end());
  } else if (timeout_ms > 0) {
    seams_.clock.sleep_ms(timeout_ms);
  }
  if (seams_.sysop) {
    // Hot keys act at once; of the plain keys, one per round joins the queue.
    for (int key = seams_.sysop->read_key(); key != kNoKey; key = seams_.sysop->read_key()) {
      last_input_ms_ = seams_.clock.now_ms();
      idle_warned_ = false;
      if (handle_hot_key(key)) continue;
      if (key >= 0 && key <= 255) keys_.push_back(static_cast<uint8_t>(key));
      break;
    }
  }
  check_timers();
  refresh_sysop_view();
}

void Kit::tell_sysop(std::string_view what, const std::string& text) {
  if (seams_.notes)
    seams_.notes->note(what, text);
  else
    std::fprintf(stderr, "glyphkpr: %s\n", text.c_str());
}

uint8_t Kit::next_key() {
  while (keys_.empty()) pump(kWaitSliceMs);
  uint8_t k = keys_.front();
  keys_.pop_front();
  return k;
}

void Kit::refresh_sysop_view() {
  if (started_ && !finishing_) {
    long minutes = seconds_left() / 60;
    if (minutes != shown_minutes_) draw_status_area();
  }
  if (seams_.sysop && screen_.version() != drawn_version_) {
    seams_.sysop->draw(screen_);
    drawn_version_ = screen_.version();
  }
}

void Kit::show_notice(std::string_view text) {
  in_notice_ = true;
  line_write(text);
  screen_.write(text);
  in_notice_ = false;
}

void Kit::finish(ExitCode code, HangUp hang_up) {
  if (!finishing_) {
    finishing_ = true;
    if (started_) {
      std::optional<int> security;
      if (locked_out_) security = 0;
      const util::Status written = seams_.drops.write_back(info_, seconds_left(), security);
      if (!written) tell_sysop("write_back", written.reason());
    }
    if (line_) {
      if (hang_up == HangUp::kYes) line_->hang_up();
      line_->release();
    }
    dump_screen(screen_, screen_dump_path_);
    screen_.set_window(1, Screen::kRows);
    screen_.set_attr(0x07);
    screen_.clear_all();
    if (seams_.sysop) seams_.sysop->draw(screen_);
  }
  throw KitExit{code};
}

void Kit::start(std::string_view drop_dir) {
  if (started_) return;
  util::Result<DropInfo> read = seams_.drops.read(drop_dir);
  if (!read) {
    tell_sysop("start", read.reason());
    throw KitExit{ExitCode::kStartFailed};
  }
  info_ = std::move(*read);
  util::Result<std::unique_ptr<Line>> line = seams_.lines.open(info_);
  if (!line) {
    tell_sysop("start", line.reason());
    throw KitExit{ExitCode::kStartFailed};
  }
  line_ = std::move(*line);
  if (seams_.sysop_finder) seams_.sysop = seams_.sysop_finder->find(line_->own_fds());
  int64_t now = seams_.clock.now_ms();
  deadline_ms_ = now + static_cast<int64_t>(info_.seconds_left) * 1000;
  last_input_ms_ = now;
  started_ = true;

  screen_.set_window(1, Screen::kRows);
  screen_.set_attr(0x07);
  screen_.clear_all();
  screen_.set_window(1, Screen::kRows - 2);
  screen_.gotoxy(1, 1);
  draw_status_area();
  refresh_sysop_view();
}

void Kit::send_raw(std::string_view bytes, Echo echo) {
  pump(-1);
  line_write(bytes);
  if (echo == Echo::kYes) screen_.write(bytes);
  refresh_sysop_view();
}

void Kit::display(std::string_view text) { send_raw(text, Echo::kYes); }

void Kit::set_colour(uint8_t attr) {
  if (!colour_capable()) return;
  pump(0);
  screen_.set_attr(attr);
  if (attr != colour_) send_colour(attr);
}

void Kit::clear_screen() {
  if (!info_.clear_screen) return;
  pump(0);
  line_write("\f");
  screen_.clear_window();
  if (colour_capable()) send_colour(screen_.attr());
  refresh_sysop_view();
}

void Kit::set_cursor(int row, int col) {
  if (!colour_capable()) return;
  pump(0);
  std::string out;
  if (info_.avatar)
    out += std::string{'\x16', '\x08', static_cast<char>(row), static_cast<char>(col)};
  if (info_.ansi) out += "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
  line_write(out);
  screen_.gotoxy(col, row);
  refresh_sysop_view();
}

std::optional<uint8_t> Kit::read_key(KeyWait wait) {
  if (wait == KeyWait::kWait) return next_key();
  pump(0);
  if (keys_.empty()) return std::nullopt;
  uint8_t k = keys_.front();
  keys_.pop_front();
  return k;
}

void Kit::flush_input() {
  keys_.clear();
  // Drain what the line already holds, but never forever on a flood.
  uint8_t buf[512];
  for (size_t drained = 0; drained < (1u << 20);) {
    long n = line_->read(buf, sizeof buf, 0);
    if (n < 0) finish(ExitCode::kCarrierLost, HangUp::kNo);
    if (n == 0) break;
    // Through the filter all the same, so a report that is cut by the flush
    // is still known as one when its tail arrives.
    std::string thrown;
    reports_.feed(buf, static_cast<size_t>(n), seams_.clock.now_ms(), thrown);
    drained += static_cast<size_t>(n);
    last_input_ms_ = seams_.clock.now_ms();
    idle_warned_ = false;
  }
  reports_.drop_held();
  check_timers();
  refresh_sysop_view();
}

// The line editing of read_line. The caller's echo collects in `echo`
// (after whatever the caller put there) and is sent whenever this line has
// echoed something and must wait for more, so a caller typing by hand sees
// each key as soon as the door has it, while a line that arrived whole costs
// no send of its own; what is left at the end is the caller's to send. The
// local screen shows each key at once.
std::string Kit::edit_line(size_t max_len, CharRange accepted, std::string& echo) {
  size_t before = echo.size();
  std::string line;
  auto show = [&](std::string_view text) {
    echo += text;
    screen_.write(text);
  };
  for (;;) {
    if (keys_.empty()) {
      if (echo.size() > before) {
        line_write(echo);
        echo.clear();
        before = 0;
      }
      refresh_sysop_view();
      while (keys_.empty()) pump(kWaitSliceMs);
    }
    uint8_t c = keys_.front();
    keys_.pop_front();
    if (c == '\r') {
      show("\n\r");
      refresh_sysop_view();
      return line;
    }
    if (c == '\b') {
      if (!line.empty()) {
        line.pop_back();
        show("\b \b");
      }
      continue;
    }
    if (c >= accepted.low && c <= accepted.high && line.size() < max_len) {
      line += static_cast<char>(c);
      show(line.substr(line.size() - 1));
    }
  }
}

// The caller's terminal is coming back from the program (a transfer). One
// current terminal loses whatever reaches it in the same read as the
// sender's closing "OO", so nothing more goes out until its side has been
// quiet for a moment; what it sends meanwhile (the receiver's last words, a
// status report) is dropped as the flush after a program drops it.
void Kit::settle_line() {
  if (line_->is_local()) return;
  const int64_t start = seams_.clock.now_ms();
  int64_t quiet_since = start;
  uint8_t buf[512];
  for (int64_t now = start; now - quiet_since < kSettleQuietMs && now - start < kSettleMaxMs;
       now = seams_.clock.now_ms()) {
    const int64_t left =
        std::min(kSettleQuietMs - (now - quiet_since), kSettleMaxMs - (now - start));
    long n = line_->read(buf, sizeof buf, static_cast<int>(std::min<int64_t>(kWaitSliceMs, left)));
    if (n < 0) finish(ExitCode::kCarrierLost, HangUp::kNo);
    if (n > 0) {
      std::string thrown;
      reports_.feed(buf, static_cast<size_t>(n), seams_.clock.now_ms(), thrown);
      quiet_since = seams_.clock.now_ms();
      last_input_ms_ = quiet_since;
      idle_warned_ = false;
    }
  }
}

std::string Kit::read_line(size_t max_len, CharRange accepted) {
  std::string echo;
  std::string line = edit_line(max_len, accepted, echo);
  line_write(echo);
  return line;
}

std::string Kit::read_reply(size_t max_len, CharRange accepted, std::string& echo) {
  return edit_line(max_len, accepted, echo);
}

char Kit::wait_choice(std::string_view choices) {
  for (;;) {
    uint8_t k = next_key();
    for (char c : choices)
      if (ascii_lower(static_cast<uint8_t>(c)) == ascii_lower(k)) return c;
  }
}

bool Kit::draw_console() {
  if (!seams_.sysop) return false;
  seams_.sysop->draw(screen_);
  drawn_version_ = screen_.version();
  return true;
}

void Kit::pause(int ms) {
  if (!started_) {
    seams_.clock.sleep_ms(ms);
    return;
  }
  int64_t end = seams_.clock.now_ms() + ms;
  for (int64_t now = seams_.clock.now_ms(); now < end; now = seams_.clock.now_ms())
    pump(static_cast<int>(std::min<int64_t>(kWaitSliceMs, end - now)));
}

util::Result<int> Kit::run_program(const std::vector<std::string>& argv,
                                   std::optional<int>* status_out, const RunPlan& plan) {
  if (!seams_.runner) return util::Failure{"no way to run programs"};
  if (argv.empty()) return util::Failure{"no program named"};
  // No read of the line here: what the caller's side sends from now on (a
  // receiver's first Zmodem header, say) belongs to the program.
  check_timers();

  // The sysop sees a blank screen while the program owns the line.
  Screen saved = screen_;
  screen_.set_window(1, Screen::kRows);
  screen_.set_attr(0x07);
  screen_.clear_all();
  if (seams_.sysop) {
    seams_.sysop->draw(screen_);
    seams_.sysop->suspend();
  }

  // What the program and the terminal say to each other is not the kit's.
  reports_.reset();
  int64_t started_ms = seams_.clock.now_ms();
  // The caller's time and the 200-second rule hold while the program runs.
  RunLimits limits;
  limits.time_left_ms = std::max<int64_t>(0, deadline_ms_ - started_ms);
  limits.idle_left_ms = std::max<int64_t>(0, kIdleLimitMs - (started_ms - last_input_ms_));
  limits.idle_limit_ms = kIdleLimitMs;
  const util::Result<RunOutcome> ran = seams_.runner->run_planned(argv, *line_, limits, plan);
  const RunEnd end = ran ? ran->end : RunEnd::kExited;
  if (status_out && ran) *status_out = ran->status;
  const int64_t ended_ms = seams_.clock.now_ms();
  const int64_t took = ended_ms - started_ms;

  // The run's time is charged in whole minutes only, unless the program was
  // ended because that time was up.
  if (end == RunEnd::kTimeUp)
    deadline_ms_ = std::min(deadline_ms_, ended_ms);
  else
    deadline_ms_ += took - (took / 60'000) * 60'000;
  // The 200 seconds count from the caller's last byte, which the runner saw
  // (or, where it could not, from the end of the run).
  if (ran && ran->quiet_ms >= 0)
    last_input_ms_ = std::max(last_input_ms_, ended_ms - ran->quiet_ms);
  else
    last_input_ms_ = ended_ms;
  idle_warned_ = false;

  screen_ = saved;
  if (seams_.sysop) seams_.sysop->resume();
  drawn_version_ = ~uint64_t{0};
  draw_status_area();
  // A limit that ended the program ends the run, as it would have outside it.
  // The terminal is taken out of the program's protocol first, or it would
  // swallow the notice; a line that takes nothing gets only a moment for it.
  if (end == RunEnd::kTimeUp || end == RunEnd::kIdle) {
    line_->limit_writes(kLastWordMs);
    if (!ran->abort_sent && !plan.abort_bytes.empty()) line_write(plan.abort_bytes);
  }
  switch (end) {
    case RunEnd::kExited:
      break;
    case RunEnd::kCarrierLost:
      finish(ExitCode::kCarrierLost, HangUp::kNo);
    case RunEnd::kTimeUp:
      show_notice(kTimeUpNotice);
      finish(ExitCode::kTimeUp, HangUp::kNo);
    case RunEnd::kIdle:
      show_notice(idle_notice());
      finish(ExitCode::kInactive, HangUp::kYes);
  }
  if (ran) settle_line();
  flush_input();
  if (!ran) return util::Failure{ran.reason()};
  return ran->status;
}

}  // namespace doorkit
