#include "doorkit/console_tty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "doorkit/posix_io.h"
#include "doorkit/signal_posix.h"
#include "doorkit/tty_posix.h"

namespace doorkit {

namespace {

// How long one chunk of a frame may wait for room on the screen. A terminal
// stopped by flow control must not hang the door; the frame is dropped and
// the next one is drawn in full.
constexpr int kWriteWaitMs = 500;
// The second row of the too-small notice.
constexpr char kCallGoesOn[] = "the call goes on, keys still work; enlarge to see it";
constexpr size_t kWriteChunk = 256;

bool is_callers(int fd, const std::vector<int>& caller_line_fds) {
  for (int c : caller_line_fds)
    if (c == fd || same_file(fd, c)) return true;
  return false;
}

bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// Changes a tty's modes even when the door runs in a background process
// group of that tty, where the kernel would otherwise stop it with SIGTTOU.
void set_modes(int fd, const termios& t) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGTTOU, &ignore, &old);
  tcsetattr(fd, TCSANOW, &t);
  sigaction(SIGTTOU, &old, nullptr);
}

// A decoded key (kNoKey: a sequence the kit has no use for) and how many
// bytes it took.
struct Decoded {
  int key;
  size_t len;
};
// nullopt: the sequence may go on; wait for more bytes.
using Parsed = std::optional<Decoded>;

constexpr Decoded kLoneEsc{0x1B, 1};

bool is_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_final(uint8_t c) { return c >= 0x40 && c <= 0x7E; }
bool is_parameter(uint8_t c) { return c >= 0x20 && c <= 0x3F; }

// The sequences the kit knows; every other well-formed one is skipped.
struct KnownCsi {
  std::string_view params;
  char final;
  int key;
};
constexpr KnownCsi kKnownCsi[] = {
    {"", 'A', kKeyUp},
    {"", 'B', kKeyDown},
    {"11", '~', kKeyF1},
    {"12", '~', kKeyF2},
};

// A short sequence that ends before its last byte: more may come, unless
// nothing more can.
Parsed short_of(bool complete, Decoded otherwise) {
  if (!complete) return std::nullopt;
  return otherwise;
}

// ESC O x: arrow and function keys in application mode; ESC O followed by
// anything else is Alt-O.
Parsed parse_ss3(std::string_view s, bool complete) {
  constexpr Decoded kAltO{kKeyAltBase + 'o', 2};
  if (s.size() < 3) return short_of(complete, kAltO);
  uint8_t f = static_cast<uint8_t>(s[2]);
  if (!is_final(f)) return kAltO;
  int key = f == 'A'   ? kKeyUp
            : f == 'B' ? kKeyDown
            : f == 'P' ? kKeyF1
            : f == 'Q' ? kKeyF2
                       : kNoKey;
  return Decoded{key, 3};
}

// The Linux console's function keys: ESC [ [ A for F1, B for F2.
Parsed parse_linux_function_key(std::string_view s, bool complete) {
  if (s.size() < 4) return short_of(complete, kLoneEsc);
  return Decoded{s[3] == 'A' ? kKeyF1 : s[3] == 'B' ? kKeyF2 : kNoKey, 4};
}

// ESC [ parameters final.
Parsed parse_csi(std::string_view s, bool complete) {
  for (size_t i = 2; i < s.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    if (is_final(b)) {
      std::string_view params = s.substr(2, i - 2);
      for (const KnownCsi& k : kKnownCsi)
        if (k.params == params && k.final == static_cast<char>(b)) return Decoded{k.key, i + 1};
      return Decoded{kNoKey, i + 1};
    }
    // A broken sequence: an ESC the rest did not follow, so the bytes after
    // it count as typed.
    if (!is_parameter(b)) return kLoneEsc;
  }
  return short_of(complete, kLoneEsc);
}

// Decodes an escape sequence at the front of `s` (s[0] is ESC). `complete`
// says no more bytes are coming.
Parsed parse_escape(std::string_view s, bool complete) {
  if (s.size() < 2) return short_of(complete, kLoneEsc);
  uint8_t c = static_cast<uint8_t>(s[1]);
  if (c == 'O') return parse_ss3(s, complete);
  if (c == '[' && s.size() >= 3 && s[2] == '[') return parse_linux_function_key(s, complete);
  if (c == '[') return parse_csi(s, complete);
  if (is_letter(c)) return Decoded{kKeyAltBase + (c | 0x20), 2};
  // Alt-? is how terminals send the help key; it toggles the help line as F1 does.
  if (c == '?') return Decoded{kKeyAltBase + '?', 2};
  return kLoneEsc;
}

}  // namespace

TtySysopTerminal::TtySysopTerminal(int out_fd, int in_fd, bool owns_fds, int esc_wait_ms)
    : out_fd_(out_fd),
      in_fd_(in_fd),
      owns_fds_(owns_fds),
      esc_wait_ms_(esc_wait_ms),
      out_ok_(out_fd >= 0),
      in_open_(in_fd >= 0) {
  take_keyboard();
}

TtySysopTerminal::~TtySysopTerminal() {
  if (!suspended_) {
    release_screen();
    release_keyboard();
  }
  if (owns_fds_) {
    if (out_fd_ >= 0) close(out_fd_);
    if (in_fd_ >= 0 && in_fd_ != out_fd_) close(in_fd_);
  }
}

void TtySysopTerminal::take_keyboard() {
  if (in_fd_ < 0 || !isatty(in_fd_)) return;
  termios t{};
  if (tcgetattr(in_fd_, &t) != 0) return;
  saved_in_ = t;
  // Every key as a byte, at once, unechoed: Enter is CR as on the PC, and
  // Ctrl-S/Ctrl-Q/Ctrl-V reach the kit. Output processing stays, since the
  // screen may be this same tty and other writers should not staircase.
  // No key raises a signal: a door killed by Ctrl-C would skip the drop
  // file's write-back. The sysop ends a call with the kit's hot keys.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  register_tty_restore(in_fd_, *saved_in_);
  set_modes(in_fd_, t);
}

void TtySysopTerminal::release_keyboard() {
  if (!saved_in_) return;
  set_modes(in_fd_, *saved_in_);
  unregister_tty_restore(in_fd_);
  saved_in_.reset();
}

void TtySysopTerminal::release_screen() {
  // Nothing was drawn since the terminal was taken: nothing to undo.
  if (on_alt_screen_ && out_ok_) send("\x1b[0m\x1b[?25h\x1b[?1049l");
  on_alt_screen_ = false;
  shown_.reset();
  notice_shown_ = false;
}

bool TtySysopTerminal::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    pollfd p{out_fd_, POLLOUT, 0};
    int r = poll(&p, 1, kWriteWaitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      out_ok_ = false;
      return false;
    }
    size_t n = std::min(kWriteChunk, bytes.size() - done);
    ssize_t w = ::write(out_fd_, bytes.data() + done, n);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      out_ok_ = false;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

void TtySysopTerminal::query_size(int& cols, int& rows) const {
  winsize ws{};
  cols = Screen::kCols;
  rows = Screen::kRows;
  if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    cols = ws.ws_col;
    rows = ws.ws_row;
  }
}

void TtySysopTerminal::draw(const Screen& screen) {
  latest_ = screen;
  if (out_fd_ < 0 || !out_ok_ || suspended_) return;
  int cols = 0, rows = 0;
  query_size(cols, rows);
  if (cols != shown_cols_ || rows != shown_rows_) {
    shown_.reset();
    notice_shown_ = false;
  }
  shown_cols_ = cols;
  shown_rows_ = rows;
  std::string out;
  if (!on_alt_screen_) out += "\x1b[?1049h";
  if (cols < Screen::kCols || rows < kShortRows) {
    // A picture cut or wrapped by a small terminal would mislead; say what
    // is needed, on one line that fits.
    if (notice_shown_) return;
    std::string notice = "needs " + std::to_string(Screen::kCols) + "x" +
                         std::to_string(kShortRows) + ", this terminal is " + std::to_string(cols) +
                         "x" + std::to_string(rows);
    notice.resize(std::min(notice.size(), static_cast<size_t>(cols)));
    out += "\x1b[0m\x1b[2J\x1b[1;1H" + notice;
    // The door does not wait for the sysop's screen: the call runs on, and
    // the hot keys still work, unseen.
    if (rows >= 2) {
      std::string goes_on = kCallGoesOn;
      goes_on.resize(std::min(goes_on.size(), static_cast<size_t>(cols)));
      out += "\x1b[2;1H" + goes_on;
    }
    out += "\x1b[?25l";
    if (out.starts_with("\x1b[?1049h")) on_alt_screen_ = true;
    notice_shown_ = send(out);
    return;
  }
  // Centred; the odd column or row goes to the right and bottom.
  const int col_offset = (cols - Screen::kCols) / 2;
  const bool short_rows = rows < Screen::kRows;
  const int row_offset = short_rows ? 0 : (rows - Screen::kRows) / 2;
  // A stock 80x24 terminal has one row less than the screen. Rows 1-23 (the
  // door's text window and panels) are drawn as they are, and row 24 shows
  // the status area in one row as the kit words it; with the area off, the
  // window's last row, where new text appears.
  const Screen view = short_rows ? one_status_row(screen) : screen;
  const int shown_rows = short_rows ? kShortRows : Screen::kRows;
  if (!shown_) {
    out += "\x1b[0m\x1b[2J";
    out += render_screen(view, nullptr, col_offset, row_offset, shown_rows);
  } else {
    out = render_screen(view, &*shown_, col_offset, row_offset, shown_rows);
  }
  // Entering the alternate screen counts as done even if the frame was cut
  // short, so leaving it is never forgotten.
  if (out.starts_with("\x1b[?1049h")) on_alt_screen_ = true;
  if (out.empty()) return;
  if (send(out))
    shown_ = view;
  else
    shown_.reset();
}

Screen TtySysopTerminal::one_status_row(const Screen& screen) const {
  Screen view = screen;
  if (!short_status_.empty()) {
    view.put_at(1, kShortRows, short_status_, short_status_attr_);
    return view;
  }
  for (int c = 1; c <= Screen::kCols; ++c) {
    const Cell& cell = screen.cell(c, Screen::kRows);
    view.put_at(c, kShortRows, std::string(1, static_cast<char>(cell.ch)), cell.attr);
  }
  return view;
}

void TtySysopTerminal::set_short_status(std::string_view row, uint8_t attr) {
  short_status_ = row;
  short_status_attr_ = attr;
}

bool TtySysopTerminal::fill(int wait_ms) {
  if (in_fd_ < 0 || !in_open_ || suspended_) return false;
  pollfd p{in_fd_, POLLIN, 0};
  int r = poll(&p, 1, wait_ms);
  if (r <= 0) return false;
  if (!(p.revents & POLLIN)) {
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) in_open_ = false;
    return false;
  }
  char buf[256];
  ssize_t n = ::read(in_fd_, buf, sizeof buf);
  if (n > 0) {
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Readable yet nothing to read is the end of the keyboard (a hung-up tty,
  // a closed pipe); it is not polled again.
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) in_open_ = false;
  return false;
}

int TtySysopTerminal::decode() {
  while (!pending_.empty()) {
    uint8_t b = static_cast<uint8_t>(pending_[0]);
    if (b != 0x1B) {
      pending_.erase(0, 1);
      return b;
    }
    bool complete = false;
    Parsed parsed;
    while (!(parsed = parse_escape(pending_, complete)))
      if (!fill(esc_wait_ms_)) complete = true;
    pending_.erase(0, parsed->len);
    if (parsed->key != kNoKey) return parsed->key;
  }
  return kNoKey;
}

int TtySysopTerminal::read_key() {
  unsigned changes = window_changes();
  if (changes != seen_window_changes_) {
    seen_window_changes_ = changes;
    // A resize may leave anything on the terminal: everything again.
    shown_.reset();
    notice_shown_ = false;
    if (latest_) draw(*latest_);
  } else if (latest_ && out_fd_ >= 0 && !suspended_) {
    // A terminal named by the setting is not the door's own, so its resize
    // signal goes elsewhere; its size is looked at here instead.
    int cols = 0, rows = 0;
    query_size(cols, rows);
    if (cols != shown_cols_ || rows != shown_rows_) draw(*latest_);
  }
  if (pending_.empty()) fill(0);
  return decode();
}

void TtySysopTerminal::suspend() {
  if (suspended_) return;
  release_screen();
  release_keyboard();
  suspended_ = true;
}

void TtySysopTerminal::resume() {
  if (!suspended_) return;
  suspended_ = false;
  take_keyboard();
  shown_.reset();
  notice_shown_ = false;
}

util::Result<std::unique_ptr<SysopTerminal>> open_sysop_terminal(
    const std::string& setting, const std::vector<int>& caller_line_fds) {
  if (setting == "none") return util::Failure{"the sysop terminal is switched off"};
  if (!setting.empty()) {
    int fd = open(setting.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return util::Failure{"cannot open " + setting + ": " + std::strerror(errno)};
    if (!isatty(fd)) {
      close(fd);
      return util::Failure{setting + " is not a terminal"};
    }
    if (is_callers(fd, caller_line_fds)) {
      close(fd);
      return util::Failure{setting + " is the caller's line"};
    }
    return std::make_unique<TtySysopTerminal>(fd, fd, true);
  }
  auto usable = [&](int fd) {
    return isatty(fd) && !is_callers(fd, caller_line_fds) && !hung_up(fd);
  };
  int out = usable(STDOUT_FILENO) ? STDOUT_FILENO : -1;
  int in = usable(STDIN_FILENO) ? STDIN_FILENO : -1;
  if (out < 0 && in < 0)
    return util::Failure{"neither stdout nor stdin is a terminal apart from the caller's line"};
  return std::make_unique<TtySysopTerminal>(out, in);
}

}  // namespace doorkit
