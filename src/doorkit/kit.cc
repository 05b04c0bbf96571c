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
    : seams_(seams),
      screen_dump_path_(std::move(screen_dump_path)),
      state_(std::make_unique<State>()) {}

Kit::~Kit() {
  if (state_->line) state_->line->release();
}

long Kit::seconds_left() {
  int64_t ms = state_->deadline_ms - seams_.clock.now_ms();
  return ms <= 0 ? 0 : static_cast<long>((ms + 999) / 1000);
}

bool Kit::locked_out() const { return state_->locked_out; }

namespace {

Kit::State& st(Kit& kit) { return KitAccess::state(kit); }
Clock& clock_of(Kit& kit) { return KitAccess::seams(kit).clock; }
bool colour_capable(Kit& kit) {
  const DropInfo& i = kit.drop_info();
  return i.ansi || i.avatar;
}

// Puts bytes on the line; a refused write is a lost carrier.
void line_write(Kit& kit, std::string_view bytes) {
  Line& line = *st(kit).line;
  if (line.is_local() || bytes.empty()) return;
  if (!line.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
    end_run(kit, kExitCarrierLost, false);
}

void send_colour(Kit& kit, uint8_t attr) {
  const DropInfo& i = kit.drop_info();
  std::string out;
  if (i.avatar) out += std::string{'\x16', '\x01', static_cast<char>(attr)};
  if (i.ansi) out += ansi_colour(attr);
  line_write(kit, out);
  st(kit).colour = attr;
}

constexpr char kTimeUpNotice[] =
    "\r\n\r\nYour time for today is used up. Returning you to the BBS.\r\n";
constexpr char kIdleNotice[] = "\r\n\r\nNo key for 200 seconds. Hanging up.\r\n";

void check_timers(Kit& kit) {
  Kit::State& s = st(kit);
  if (s.in_notice || s.finishing) return;
  int64_t now = clock_of(kit).now_ms();
  long left = kit.seconds_left();
  if (left <= 0) {
    show_notice(kit, kTimeUpNotice);
    end_run(kit, kExitTimeUp, false);
  }
  long minutes = (left + 59) / 60;
  if (minutes <= 3 && (s.last_warned_minute == 0 || minutes < s.last_warned_minute)) {
    s.last_warned_minute = static_cast<int>(minutes);
    show_notice(kit, "\r\n\x07You have " + std::to_string(minutes) + " minute" +
                         (minutes == 1 ? "" : "s") + " left today.\r\n");
  }
  int64_t idle = now - s.last_input_ms;
  if (idle >= kIdleLimitMs) {
    show_notice(kit, kIdleNotice);
    end_run(kit, kExitInactive, true);
  }
  if (idle >= kIdleWarningMs && !s.idle_warned) {
    s.idle_warned = true;
    show_notice(kit,
                "\r\n\x07"
                "Are you still there? Press a key within 5 seconds.\r\n");
  }
}

// One round of the kit's watch: line, sysop keyboard, timers, views.
// Waits at most timeout_ms for the line. A send passes a negative timeout:
// the line is looked at only when the kit is about to wait (or before the
// inactivity rule could act), since what the caller sends meanwhile stays
// in the line and a refused write already tells of a lost carrier.
void pump(Kit& kit, int timeout_ms) {
  Kit::State& s = st(kit);
  KitSeams& seams = KitAccess::seams(kit);
  if (timeout_ms < 0 && clock_of(kit).now_ms() - s.last_input_ms < kIdleWarningMs) {
    // Sending only.
  } else if (s.keys.size() < kMaxPendingKeys) {
    uint8_t buf[512];
    size_t room = std::min(sizeof buf, kMaxPendingKeys - s.keys.size());
    long n = s.line->read(buf, room, std::max(0, timeout_ms));
    if (n < 0) end_run(kit, kExitCarrierLost, false);
    std::string typed;
    int64_t now = clock_of(kit).now_ms();
    if (n > 0) {
      // A report's bytes are dropped, but they still show the caller is there.
      s.reports.feed(buf, static_cast<size_t>(n), now, typed);
      s.last_input_ms = now;
      s.idle_warned = false;
    } else {
      s.reports.tick(now, typed);
    }
    s.keys.insert(s.keys.end(), typed.begin(), typed.end());
  } else if (timeout_ms > 0) {
    clock_of(kit).sleep_ms(timeout_ms);
  }
  if (seams.sysop) {
    // Hot keys act at once; of the plain keys, one per round joins the queue.
    for (int key = seams.sysop->read_key(); key != kNoKey; key = seams.sysop->read_key()) {
      s.last_input_ms = clock_of(kit).now_ms();
      s.idle_warned = false;
      if (handle_hot_key(kit, key)) continue;
      if (key >= 0 && key <= 255) s.keys.push_back(static_cast<uint8_t>(key));
      break;
    }
  }
  check_timers(kit);
  refresh_sysop_view(kit);
}

void tell_sysop(Kit& kit, std::string_view what, const std::string& text) {
  if (SysopNotes* notes = KitAccess::seams(kit).notes)
    notes->note(what, text);
  else
    std::fprintf(stderr, "glyphkpr: %s\n", text.c_str());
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

uint8_t next_key(Kit& kit) {
  Kit::State& s = st(kit);
  while (s.keys.empty()) pump(kit, kWaitSliceMs);
  uint8_t k = s.keys.front();
  s.keys.pop_front();
  return k;
}

}  // namespace

void refresh_sysop_view(Kit& kit) {
  Kit::State& s = st(kit);
  if (kit.started() && !s.finishing) {
    long minutes = kit.seconds_left() / 60;
    if (minutes != s.shown_minutes) draw_status_area(kit);
  }
  SysopTerminal* sysop = KitAccess::seams(kit).sysop;
  if (sysop && kit.console().version() != s.drawn_version) {
    sysop->draw(kit.console());
    s.drawn_version = kit.console().version();
  }
}

void show_notice(Kit& kit, std::string_view text) {
  Kit::State& s = st(kit);
  s.in_notice = true;
  line_write(kit, text);
  kit.console().write(text);
  s.in_notice = false;
}

void end_run(Kit& kit, int code, bool hang_up) {
  Kit::State& s = st(kit);
  if (!s.finishing) {
    s.finishing = true;
    if (kit.started()) {
      std::optional<int> security;
      if (s.locked_out) security = 0;
      const util::Status written =
          KitAccess::seams(kit).drops.write_back(kit.drop_info(), kit.seconds_left(), security);
      if (!written) tell_sysop(kit, "write_back", written.reason());
    }
    if (s.line) {
      if (hang_up) s.line->hang_up();
      s.line->release();
    }
    Screen& screen = kit.console();
    dump_screen(screen, KitAccess::screen_dump_path(kit));
    screen.set_window(1, Screen::kRows);
    screen.set_attr(0x07);
    screen.clear_all();
    SysopTerminal* sysop = KitAccess::seams(kit).sysop;
    if (sysop) sysop->draw(screen);
  }
  throw KitExit{code};
}

int Kit::com_port() const {
  return info_.com_port > 0 && info_.com_port <= 127 ? info_.com_port : 0;
}

void kit_start(Kit& kit, std::string_view drop_dir) {
  if (kit.started()) return;
  Kit::State& s = st(kit);
  KitSeams& seams = KitAccess::seams(kit);
  DropInfo& info = KitAccess::info(kit);
  util::Result<DropInfo> read = seams.drops.read(drop_dir);
  if (!read) {
    tell_sysop(kit, "start", read.reason());
    throw KitExit{kExitStartFailed};
  }
  info = std::move(*read);
  util::Result<std::unique_ptr<Line>> line = seams.lines.open(info);
  if (!line) {
    tell_sysop(kit, "start", line.reason());
    throw KitExit{kExitStartFailed};
  }
  s.line = std::move(*line);
  if (seams.sysop_finder) seams.sysop = seams.sysop_finder->find(s.line->own_fds());
  int64_t now = clock_of(kit).now_ms();
  s.deadline_ms = now + static_cast<int64_t>(info.seconds_left) * 1000;
  s.last_input_ms = now;
  KitAccess::started(kit) = true;

  Screen& screen = kit.console();
  screen.set_window(1, Screen::kRows);
  screen.set_attr(0x07);
  screen.clear_all();
  screen.set_window(1, Screen::kRows - 2);
  screen.gotoxy(1, 1);
  draw_status_area(kit);
  refresh_sysop_view(kit);
}

void kit_finish(Kit& kit, int code, HangUp hang_up) { end_run(kit, code, hang_up == HangUp::kYes); }

void kit_send_raw(Kit& kit, std::string_view bytes, Echo echo) {
  pump(kit, -1);
  line_write(kit, bytes);
  if (echo == Echo::kYes) kit.console().write(bytes);
  refresh_sysop_view(kit);
}

void kit_display(Kit& kit, std::string_view text) { kit_send_raw(kit, text, Echo::kYes); }

void kit_set_colour(Kit& kit, uint8_t attr) {
  if (!colour_capable(kit)) return;
  pump(kit, 0);
  kit.console().set_attr(attr);
  if (attr != st(kit).colour) send_colour(kit, attr);
}

void kit_clear_screen(Kit& kit) {
  if (!kit.drop_info().clear_screen) return;
  pump(kit, 0);
  line_write(kit, "\f");
  kit.console().clear_window();
  if (colour_capable(kit)) send_colour(kit, kit.console().attr());
  refresh_sysop_view(kit);
}

void kit_set_cursor(Kit& kit, int row, int col) {
  const DropInfo& i = kit.drop_info();
  if (!i.ansi && !i.avatar) return;
  pump(kit, 0);
  std::string out;
  if (i.avatar) out += std::string{'\x16', '\x08', static_cast<char>(row), static_cast<char>(col)};
  if (i.ansi) out += "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
  line_write(kit, out);
  kit.console().gotoxy(col, row);
  refresh_sysop_view(kit);
}

std::optional<uint8_t> kit_read_key(Kit& kit, KeyWait wait) {
  if (wait == KeyWait::kWait) return next_key(kit);
  pump(kit, 0);
  Kit::State& s = st(kit);
  if (s.keys.empty()) return std::nullopt;
  uint8_t k = s.keys.front();
  s.keys.pop_front();
  return k;
}

void kit_flush_input(Kit& kit) {
  Kit::State& s = st(kit);
  s.keys.clear();
  // Drain what the line already holds, but never forever on a flood.
  uint8_t buf[512];
  for (size_t drained = 0; drained < (1u << 20);) {
    long n = s.line->read(buf, sizeof buf, 0);
    if (n < 0) end_run(kit, kExitCarrierLost, false);
    if (n == 0) break;
    // Through the filter all the same, so a report that is cut by the flush
    // is still known as one when its tail arrives.
    std::string thrown;
    s.reports.feed(buf, static_cast<size_t>(n), clock_of(kit).now_ms(), thrown);
    drained += static_cast<size_t>(n);
    s.last_input_ms = clock_of(kit).now_ms();
    s.idle_warned = false;
  }
  s.reports.drop_held();
  check_timers(kit);
  refresh_sysop_view(kit);
}

namespace {

// The line editing of kit_read_line. The caller's echo collects in `echo`
// (after whatever the caller put there) and is sent whenever this line has
// echoed something and must wait for more, so a caller typing by hand sees
// each key as soon as the door has it, while a line that arrived whole costs
// no send of its own; what is left at the end is the caller's to send. The
// local screen shows each key at once.
std::string read_line(Kit& kit, size_t max_len, CharRange accepted, std::string& echo) {
  Kit::State& s = st(kit);
  size_t before = echo.size();
  std::string line;
  auto show = [&](std::string_view text) {
    echo += text;
    kit.console().write(text);
  };
  for (;;) {
    if (s.keys.empty()) {
      if (echo.size() > before) {
        line_write(kit, echo);
        echo.clear();
        before = 0;
      }
      refresh_sysop_view(kit);
      while (s.keys.empty()) pump(kit, kWaitSliceMs);
    }
    uint8_t c = s.keys.front();
    s.keys.pop_front();
    if (c == '\r') {
      show("\n\r");
      refresh_sysop_view(kit);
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
void settle_line(Kit& kit) {
  Kit::State& s = st(kit);
  if (s.line->is_local()) return;
  const int64_t start = clock_of(kit).now_ms();
  int64_t quiet_since = start;
  uint8_t buf[512];
  for (int64_t now = start; now - quiet_since < kSettleQuietMs && now - start < kSettleMaxMs;
       now = clock_of(kit).now_ms()) {
    const int64_t left =
        std::min(kSettleQuietMs - (now - quiet_since), kSettleMaxMs - (now - start));
    long n = s.line->read(buf, sizeof buf, static_cast<int>(std::min<int64_t>(kWaitSliceMs, left)));
    if (n < 0) end_run(kit, kExitCarrierLost, false);
    if (n > 0) {
      std::string thrown;
      s.reports.feed(buf, static_cast<size_t>(n), clock_of(kit).now_ms(), thrown);
      quiet_since = clock_of(kit).now_ms();
      s.last_input_ms = quiet_since;
      s.idle_warned = false;
    }
  }
}

}  // namespace

std::string kit_read_line(Kit& kit, size_t max_len, CharRange accepted) {
  std::string echo;
  std::string line = read_line(kit, max_len, accepted, echo);
  line_write(kit, echo);
  return line;
}

std::string kit_read_reply(Kit& kit, size_t max_len, CharRange accepted, std::string& echo) {
  return read_line(kit, max_len, accepted, echo);
}

char kit_wait_choice(Kit& kit, std::string_view choices) {
  for (;;) {
    uint8_t k = next_key(kit);
    for (char c : choices)
      if (ascii_lower(static_cast<uint8_t>(c)) == ascii_lower(k)) return c;
  }
}

bool kit_draw_console(Kit& kit) {
  SysopTerminal* sysop = KitAccess::seams(kit).sysop;
  if (!sysop) return false;
  sysop->draw(kit.console());
  st(kit).drawn_version = kit.console().version();
  return true;
}

void kit_pause(Kit& kit, int ms) {
  if (!kit.started()) {
    clock_of(kit).sleep_ms(ms);
    return;
  }
  int64_t end = clock_of(kit).now_ms() + ms;
  for (int64_t now = clock_of(kit).now_ms(); now < end; now = clock_of(kit).now_ms())
    pump(kit, static_cast<int>(std::min<int64_t>(kWaitSliceMs, end - now)));
}

namespace {
// How long a last word after a limit may wait for a line that takes nothing.
constexpr int kLastWordMs = 5000;
}  // namespace

util::Result<int> kit_run_program(Kit& kit, const std::vector<std::string>& argv,
                                  std::optional<int>* status_out, const RunPlan& plan) {
  Kit::State& s = st(kit);
  KitSeams& seams = KitAccess::seams(kit);
  if (!seams.runner) return util::Failure{"no way to run programs"};
  if (argv.empty()) return util::Failure{"no program named"};
  // No read of the line here: what the caller's side sends from now on (a
  // receiver's first Zmodem header, say) belongs to the program.
  check_timers(kit);

  // The sysop sees a blank screen while the program owns the line.
  Screen saved = kit.console();
  Screen& screen = kit.console();
  screen.set_window(1, Screen::kRows);
  screen.set_attr(0x07);
  screen.clear_all();
  if (seams.sysop) {
    seams.sysop->draw(screen);
    seams.sysop->suspend();
  }

  // What the program and the terminal say to each other is not the kit's.
  s.reports.reset();
  int64_t started_ms = clock_of(kit).now_ms();
  // The caller's time and the 200-second rule hold while the program runs.
  RunLimits limits;
  limits.time_left_ms = std::max<int64_t>(0, s.deadline_ms - started_ms);
  limits.idle_left_ms = std::max<int64_t>(0, kIdleLimitMs - (started_ms - s.last_input_ms));
  limits.idle_limit_ms = kIdleLimitMs;
  const util::Result<RunOutcome> ran = seams.runner->run_planned(argv, *s.line, limits, plan);
  const RunEnd end = ran ? ran->end : RunEnd::kExited;
  if (status_out && ran) *status_out = ran->status;
  const int64_t ended_ms = clock_of(kit).now_ms();
  const int64_t took = ended_ms - started_ms;

  // The run's time is charged in whole minutes only, unless the program was
  // ended because that time was up.
  if (end == RunEnd::kTimeUp)
    s.deadline_ms = std::min(s.deadline_ms, ended_ms);
  else
    s.deadline_ms += took - (took / 60'000) * 60'000;
  // The 200 seconds count from the caller's last byte, which the runner saw
  // (or, where it could not, from the end of the run).
  if (ran && ran->quiet_ms >= 0)
    s.last_input_ms = std::max(s.last_input_ms, ended_ms - ran->quiet_ms);
  else
    s.last_input_ms = ended_ms;
  s.idle_warned = false;

  screen = saved;
  if (seams.sysop) seams.sysop->resume();
  s.drawn_version = ~uint64_t{0};
  draw_status_area(kit);
  // A limit that ended the program ends the run, as it would have outside it.
  // The terminal is taken out of the program's protocol first, or it would
  // swallow the notice; a line that takes nothing gets only a moment for it.
  if (end == RunEnd::kTimeUp || end == RunEnd::kIdle) {
    s.line->limit_writes(kLastWordMs);
    if (!ran->abort_sent && !plan.abort_bytes.empty()) line_write(kit, plan.abort_bytes);
  }
  switch (end) {
    case RunEnd::kExited:
      break;
    case RunEnd::kCarrierLost:
      end_run(kit, kExitCarrierLost, false);
    case RunEnd::kTimeUp:
      show_notice(kit, kTimeUpNotice);
      end_run(kit, kExitTimeUp, false);
    case RunEnd::kIdle:
      show_notice(kit, kIdleNotice);
      end_run(kit, kExitInactive, true);
  }
  if (ran) settle_line(kit);
  kit_flush_input(kit);
  if (!ran) return util::Failure{ran.reason()};
  return ran->status;
}

}  // namespace doorkit
