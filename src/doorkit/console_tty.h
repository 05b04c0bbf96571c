// The sysop's own terminal on a real tty: the console model drawn with ANSI
// sequences and UTF-8, and the keyboard read raw and decoded into LocalKeys.
#pragma once

#include <termios.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doorkit/console.h"
#include "doorkit/seams.h"

namespace doorkit {

class TtySysopTerminal : public SysopTerminal {
 public:
  // Either descriptor may be -1 (no screen, or no keyboard); both may be the
  // same descriptor. With `owns_fds` they are closed on destruction.
  // `esc_wait_ms` is how long a lone ESC waits for the rest of a sequence.
  TtySysopTerminal(int out_fd, int in_fd, bool owns_fds = false, int esc_wait_ms = 30);
  ~TtySysopTerminal() override;
  TtySysopTerminal(const TtySysopTerminal&) = delete;
  TtySysopTerminal& operator=(const TtySysopTerminal&) = delete;

  // Draws the 80 x 25 screen centred on a larger terminal, and on one of
  // 24 rows (a stock 80 x 24) its first 23 rows over the status area in one
  // row; a smaller one gets a one-line notice instead of a wrapped picture.
  // After SIGWINCH the next read_key() draws the last screen again at the
  // new size.
  void draw(const Screen& screen) override;
  int read_key() override;
  void suspend() override;
  void resume() override;
  void set_short_status(std::string_view row, uint8_t attr) override;

  // The fewest rows the screen is drawn on.
  static constexpr int kShortRows = Screen::kRows - 1;

  int out_fd() const { return out_fd_; }
  int in_fd() const { return in_fd_; }

 private:
  void take_keyboard();
  void release_keyboard();
  void release_screen();
  bool send(const std::string& bytes);
  // Moves whatever the keyboard has into pending_, waiting up to `wait_ms`
  // for the first byte. False once nothing more can ever come.
  bool fill(int wait_ms);
  int decode();
  // The terminal's size; 80 x 25 when it cannot say (not a tty, or a pty
  // nobody has sized).
  void query_size(int& cols, int& rows) const;
  // `screen` as a 24-row terminal shows it: row 24 holds the short status,
  // or row 25 while there is none.
  Screen one_status_row(const Screen& screen) const;

  int out_fd_;
  int in_fd_;
  bool owns_fds_;
  int esc_wait_ms_;
  bool out_ok_;
  bool in_open_;
  bool suspended_ = false;
  bool on_alt_screen_ = false;
  std::optional<termios> saved_in_;      // the keyboard's modes before raw
  std::optional<Screen> shown_;          // the last frame drawn; none: full redraw
  std::optional<Screen> latest_;         // the last screen handed in, drawn or not
  int shown_cols_ = 0, shown_rows_ = 0;  // the terminal's size for shown_
  bool notice_shown_ = false;            // the too-small notice is up
  unsigned seen_window_changes_ = 0;
  std::string pending_;       // keyboard bytes not yet decoded
  std::string short_status_;  // the status area in one row; "" while it is off
  uint8_t short_status_attr_ = 0x07;
};

// Picks the sysop's terminal from a setting: "none" for no terminal; a
// device path to open (a tty, not the caller's line); "" to use stdout as
// the screen and stdin as the keyboard, each only when it is a tty and not
// one of `caller_line_fds`. The reason, when there is none, is for the log.
util::Result<std::unique_ptr<SysopTerminal>> open_sysop_terminal(
    const std::string& setting, const std::vector<int>& caller_line_fds);

// The sysop's terminal from a setting (as open_sysop_terminal), found once
// the caller's line is open; kept until the finder goes. The door's own
// terminal ("" setting) is the sysop's only when `own_terminal_is_sysops`
// (a person started the door there) or when there is no caller's line at
// all (a local call): a terminal a BBS made for the door is one it relays
// to the caller, however the line was chosen.
class TtySysopFinder : public SysopFinder {
 public:
  TtySysopFinder(std::string setting, bool own_terminal_is_sysops)
      : setting_(std::move(setting)), own_terminal_is_sysops_(own_terminal_is_sysops) {}
  SysopTerminal* find(const std::vector<int>& caller_line_fds) override {
    why_.clear();
    if (setting_.empty() && !own_terminal_is_sysops_ && !caller_line_fds.empty()) {
      why_ =
          "started by a BBS, whose terminal may reach the caller; no console unless one is named";
      terminal_.reset();
      return nullptr;
    }
    util::Result<std::unique_ptr<SysopTerminal>> opened =
        open_sysop_terminal(setting_, caller_line_fds);
    why_ = opened.reason();
    terminal_ = opened ? std::move(*opened) : nullptr;
    return terminal_.get();
  }
  // Why find() gave no terminal.
  const std::string& why() const { return why_; }

 private:
  std::string setting_;
  bool own_terminal_is_sysops_;
  std::string why_;
  std::unique_ptr<SysopTerminal> terminal_;
};

}  // namespace doorkit
