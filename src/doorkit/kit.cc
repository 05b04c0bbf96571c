// The kit's operations. Every send and every wait goes through pump(), which
// moves what arrived into the key queue and watches carrier, time,
// inactivity and the sysop's keys; any of those may end the run from there.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "doorkit/doorkit.h"
#include "doorkit/kit_internal.h"

namespace doorkit {

Kit::Kit(KitConfig config, KitSeams seams)
    : config_(std::move(config)), seams_(std::move(seams)), state_(std::make_unique<State>()) {}

Kit::~Kit() {
  if (state_->line) state_->line->release();
}

long Kit::seconds_left() {
  int64_t ms = state_->deadline_ms - seams_.clock->now_ms();
  return ms <= 0 ? 0 : static_cast<long>((ms + 999) / 1000);
}

namespace {

Kit::State& st(Kit& kit) { return kit.state(); }
Clock& clock_of(Kit& kit) { return *KitAccess::seams(kit).clock; }
bool colour_capable(Kit& kit) {
  const DropInfo& i = kit.drop_info();
  return i.ansi || i.avatar;
}

// Puts bytes on the line; a refused write is a lost carrier.
void line_write(Kit& kit, const std::string& bytes) {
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

void check_timers(Kit& kit) {
  Kit::State& s = st(kit);
  if (s.in_notice || s.finishing) return;
  int64_t now = clock_of(kit).now_ms();
  long left = kit.seconds_left();
  if (left <= 0) {
    show_notice(kit, "\r\n\r\nYour time for today is used up. Returning you to the BBS.\r\n");
    end_run(kit, kExitTimeUp, false);
  }
  long minutes = (left + 59) / 60;
  if (minutes <= 3 && (s.last_warned_minute == 0 || minutes < s.last_warned_minute)) {
    s.last_warned_minute = static_cast<int>(minutes);
    char text[96];
    std::snprintf(text, sizeof text, "\r\n\x07You have %ld minute%s left today.\r\n", minutes,
                  minutes == 1 ? "" : "s");
    show_notice(kit, text);
  }
  int64_t idle = now - s.last_input_ms;
  if (idle >= kIdleLimitMs) {
    show_notice(kit, "\r\n\r\nNo key for 200 seconds. Hanging up.\r\n");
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
// Waits at most timeout_ms for the line.
void pump(Kit& kit, int timeout_ms) {
  Kit::State& s = st(kit);
  KitSeams& seams = KitAccess::seams(kit);
  if (s.keys.size() < kMaxPendingKeys) {
    uint8_t buf[512];
    size_t room = std::min(sizeof buf, kMaxPendingKeys - s.keys.size());
    long n = s.line->read(buf, room, timeout_ms);
    if (n < 0) end_run(kit, kExitCarrierLost, false);
    if (n > 0) {
      s.keys.insert(s.keys.end(), buf, buf + n);
      s.last_input_ms = clock_of(kit).now_ms();
      s.idle_warned = false;
    }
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

int next_key(Kit& kit) {
  Kit::State& s = st(kit);
  while (s.keys.empty()) pump(kit, kWaitSliceMs);
  int k = s.keys.front();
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

void show_notice(Kit& kit, const char* text) {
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
      std::string error;
      std::optional<int> security;
      if (s.locked_out) security = 0;
      if (!KitAccess::seams(kit).write_back(kit.drop_info(), kit.seconds_left(), security, error))
        std::fprintf(stderr, "glyphkpr: %s\n", error.c_str());
    }
    if (s.line) {
      if (hang_up) s.line->hang_up();
      s.line->release();
    }
    Screen& screen = kit.console();
    dump_screen(screen, KitAccess::seams(kit).screen_dump_path);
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
  std::string error;
  if (!seams.read_drop_file(std::string(drop_dir), info, error)) {
    std::fprintf(stderr, "glyphkpr: %s\n", error.c_str());
    throw KitExit{kExitStartFailed};
  }
  LineChoice choice = choose_line(info, KitAccess::config(kit), seams.probe);
  s.line = seams.open_line ? seams.open_line(choice, error) : nullptr;
  if (!s.line) {
    std::fprintf(stderr, "glyphkpr: cannot open the caller's line (%s): %s\n", choice.why.c_str(),
                 error.c_str());
    throw KitExit{kExitStartFailed};
  }
  if (seams.open_sysop) seams.sysop = seams.open_sysop(s.line->own_fds());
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

void kit_finish(Kit& kit, int16_t code, uint8_t hangup) { end_run(kit, code, hangup != 0); }

void kit_send_raw(Kit& kit, const char* bytes, size_t len, int echo) {
  pump(kit, 0);
  line_write(kit, std::string(bytes, len));
  if (echo) kit.console().write(std::string_view(bytes, len));
  refresh_sysop_view(kit);
}

void kit_display(Kit& kit, const char* text) { kit_send_raw(kit, text, std::strlen(text), 1); }

void kit_set_colour(Kit& kit, int attr) {
  if (!colour_capable(kit)) return;
  pump(kit, 0);
  uint8_t a = static_cast<uint8_t>(attr);
  kit.console().set_attr(a);
  if (a != st(kit).colour) send_colour(kit, a);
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

int kit_read_key(Kit& kit, int wait) {
  if (wait) return next_key(kit);
  pump(kit, 0);
  Kit::State& s = st(kit);
  if (s.keys.empty()) return 0;
  int k = s.keys.front();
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
    drained += static_cast<size_t>(n);
    s.last_input_ms = clock_of(kit).now_ms();
    s.idle_warned = false;
  }
  check_timers(kit);
  refresh_sysop_view(kit);
}

void kit_read_line(Kit& kit, char* buf, int max_len, uint8_t low, uint8_t high) {
  int len = 0;
  for (;;) {
    uint8_t c = static_cast<uint8_t>(next_key(kit));
    if (c == '\r') {
      buf[len] = '\0';
      kit_display(kit, "\n\r");
      return;
    }
    if (c == '\b') {
      if (len > 0) {
        --len;
        kit_display(kit, "\b \b");
      }
      continue;
    }
    if (c >= low && c <= high && len < max_len) {
      buf[len++] = static_cast<char>(c);
      char echo = static_cast<char>(c);
      kit_send_raw(kit, &echo, 1, 1);
    }
  }
}

char kit_wait_choice(Kit& kit, const char* choices) {
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  for (;;) {
    int k = next_key(kit);
    for (const char* p = choices; *p; ++p)
      if (lower(static_cast<unsigned char>(*p)) == lower(static_cast<unsigned char>(k))) return *p;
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

int kit_run_program(Kit& kit, const std::vector<std::string>& argv) {
  Kit::State& s = st(kit);
  KitSeams& seams = KitAccess::seams(kit);
  if (!seams.runner || argv.empty()) return 0;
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

  int64_t started_ms = clock_of(kit).now_ms();
  bool started = seams.runner->run(argv, *s.line);
  int64_t took = clock_of(kit).now_ms() - started_ms;

  // The run's time is charged in whole minutes only.
  s.deadline_ms += took - (took / 60'000) * 60'000;
  s.last_input_ms = clock_of(kit).now_ms();
  s.idle_warned = false;

  screen = saved;
  if (seams.sysop) seams.sysop->resume();
  s.drawn_version = ~uint64_t{0};
  draw_status_area(kit);
  kit_flush_input(kit);
  return started ? 1 : 0;
}

}  // namespace doorkit
