#include "doorkit/console_tty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "doorkit/signal_posix.h"
#include "support/ansi_screen.h"
#include "support/pty_pair.h"

namespace doorkit {
namespace {

// A pseudo-terminal: the test plays the sysop's keyboard and screen on the
// master, the terminal under test sits on the slave.
class Pty : public ::testing::Test {
 protected:
  // Keeps the modes from before any terminal touches the slave; later tests compare with cooked_
  // to prove that the keyboard was handed back as it was found.
  void SetUp() override {
    ASSERT_EQ(tcgetattr(slave_, &cooked_), 0);
    ASSERT_TRUE(cooked_.c_lflag & ICANON) << "a fresh pty starts cooked";
  }

  void type(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }

  // The next key, allowing for the pty's own delivery delay.
  int next_key(TtySysopTerminal& t) {
    // Reads before polling, because an earlier read may already have moved several bytes into the
    // terminal's own buffer, where a poll on the slave would not see them. If nothing turns up
    // within two seconds the second read returns kNoKey, so the test fails instead of hanging.
    int k = t.read_key();
    if (k != kNoKey) return k;
    pollfd p{slave_, POLLIN, 0};
    poll(&p, 1, 2000);
    return t.read_key();
  }

  termios modes() {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  // Compares the input, output and local flags and three control characters. A test that depends
  // on another part of termios has to add it here.
  bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME] &&
           a.c_cc[VSUSP] == b.c_cc[VSUSP];
  }

  testsupport::PtyPair pty_;
  // These are references into pty_, so pty_ has to be declared before them, and a test that closes
  // an end and stores -1 changes the pair itself.
  int& master_ = pty_.master;
  int& slave_ = pty_.slave;
  const std::string& path_ = pty_.path;
  termios cooked_{};
};

// Counts matches that do not overlap. `what` must not be empty: the search would then stay at the
// same position and loop for ever.
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// `typed` is a std::string so that it can hold a NUL byte; `keys` lists the expected results in
// order.
struct KeyCase {
  const char* name;
  std::string typed;
  std::vector<int> keys;
};

TEST_F(Pty, DecodesKeys) {
  const int alt = kKeyAltBase;
  // The first case gives its length, 4, or the string would stop at the NUL. "ESC then a digit" is
  // written as two literals because a hex escape takes in every hex digit that follows it, so the
  // 1 would become part of the escape.
  const KeyCase cases[] = {
      {"plain bytes", std::string("a\xff\x00 ", 4), {'a', 0xFF, 0x00, ' '}},
      {"Enter is CR", "\r", {13}},
      {"flow and suspend keys come through", "\x11\x13\x1a\x16", {0x11, 0x13, 0x1A, 0x16}},
      {"Alt-letter", "\x1bh", {alt + 'h'}},
      {"Alt-capital is lower-cased", "\x1bQ", {alt + 'q'}},
      {"Alt-? (the help key)", "\x1b?", {alt + '?'}},
      {"Alt-? among text", "a\x1b?b", {'a', alt + '?', 'b'}},
      {"CSI up", "\x1b[A", {kKeyUp}},
      {"SS3 up", "\x1bOA", {kKeyUp}},
      {"CSI down", "\x1b[B", {kKeyDown}},
      {"SS3 down", "\x1bOB", {kKeyDown}},
      {"SS3 F1", "\x1bOP", {kKeyF1}},
      {"CSI F1", "\x1b[11~", {kKeyF1}},
      {"Linux console F1", "\x1b[[A", {kKeyF1}},
      {"SS3 F2", "\x1bOQ", {kKeyF2}},
      {"CSI F2", "\x1b[12~", {kKeyF2}},
      {"Linux console F2", "\x1b[[B", {kKeyF2}},
      {"lone ESC", "\x1b", {27}},
      {"two ESCs", "\x1b\x1b", {27, 27}},
      {"ESC then a digit",
       "\x1b"
       "1",
       {27, '1'}},
      {"ESC O alone is Alt-o", "\x1bO", {alt + 'o'}},
      {"unknown sequences vanish", "\x1b[C\x1b[1;5A\x1bORz", {'z'}},
      {"sequences among text", "ab\x1b[Bc\x1bOAd", {'a', 'b', kKeyDown, 'c', kKeyUp, 'd'}},
      {"cut-off CSI gives its bytes back", "\x1b[1", {27, '[', '1'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new terminal for each case, so bytes left undecoded by one cannot leak into the next. The
    // 100 ms wait also bounds how long the lone-ESC and cut-off cases take.
    TtySysopTerminal t(-1, slave_, false, 100);
    type(c.typed);
    for (int want : c.keys) EXPECT_EQ(next_key(t), want);
    // Catches surplus keys, such as the tail of a sequence that was decoded too early.
    EXPECT_EQ(t.read_key(), kNoKey);
  }
}

TEST_F(Pty, EscapeWaitsForTheRestOfASequence) {
  // Ten seconds is far longer than the 50 ms pauses below, so a decoder that waits properly joins
  // the pieces. ESC, then "k", gives Alt-k; the ESC and "[" left over from that second write must
  // be kept until "A" completes them as the up key.
  TtySysopTerminal t(-1, slave_, false, 10'000);
  std::thread later([&] {
    type("\x1b");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    type("k\x1b[");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    type("A");
  });
  EXPECT_EQ(next_key(t), kKeyAltBase + 'k');
  EXPECT_EQ(next_key(t), kKeyUp);
  // The thread must be joined before it goes out of scope, or its destructor ends the process.
  later.join();
}

TEST_F(Pty, RawWhileHeldCookedWhenSuspendedOrGone) {
  {
    TtySysopTerminal t(-1, slave_);
    termios raw = modes();
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO));
    EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON));

    t.suspend();
    EXPECT_TRUE(same_modes(modes(), cooked_));
    type("x\r");  // cooked: readable once the line is complete
    pollfd p{slave_, POLLIN, 0};
    poll(&p, 1, 2000);
    EXPECT_EQ(t.read_key(), kNoKey) << "a suspended terminal leaves the keyboard alone";

    t.resume();
    EXPECT_TRUE(same_modes(modes(), raw));
    // The line typed while suspended is still unread in the slave's queue; it is dropped so that
    // nothing is left over when the terminal goes.
    tcflush(slave_, TCIFLUSH);
  }
  // The block's end has destroyed the terminal, so this checks the destructor's restore and not
  // suspend()'s.
  EXPECT_TRUE(same_modes(modes(), cooked_));
}

TEST_F(Pty, KeyboardThatHangsUpGoesQuiet) {
  TtySysopTerminal t(-1, slave_);
  close(master_);
  master_ = -1;
  EXPECT_EQ(t.read_key(), kNoKey);
  // Asked twice, since the hang-up must stay quiet after it has been noticed as well.
  EXPECT_EQ(t.read_key(), kNoKey);
}

// Everything the slave side sends to the master, collected until EOF.
class Capture {
 public:
  // Reads on a thread of its own because a pty holds a limited amount: a full frame could block
  // the writer if nobody emptied the master meanwhile.
  explicit Capture(int master)
      : reader_([this, master] {
          char buf[4096];
          for (;;) {
            ssize_t n = read(master, buf, sizeof buf);
            // On Linux a master whose last slave descriptor is closed fails with EIO instead of
            // returning 0, so an error ends the capture just as EOF does.
            if (n <= 0) break;
            got_.append(buf, size_t(n));
          }
        }) {}
  // Blocks until the reader has seen the end, so close the slave first. The join also makes got_
  // safe to read without a lock, and it can be done once only.
  std::string finish() {
    reader_.join();
    return got_;
  }

 private:
  // Must stay declared before reader_: members are built in this order, and the thread appends to
  // got_ as soon as it starts.
  std::string got_;
  std::thread reader_;
};

TEST_F(Pty, DrawsFullFrameThenDiffsAndRestoresTheScreen) {
  termios t0 = modes();
  cfmakeraw(&t0);  // so the capture sees exactly the bytes written
  tcsetattr(slave_, TCSANOW, &t0);

  Screen a;
  a.set_window(1, 23);
  a.put_at(1, 24, "status", 0x70);
  a.write("hello\n\r\xDA\xC4\xBF");
  Screen b = a;
  b.put_at(3, 1, "L", 0x0E);

  Capture cap(master_);
  {
    TtySysopTerminal t(slave_, -1);
    t.draw(a);
    t.draw(a);  // unchanged: nothing sent
    t.draw(b);
    t.suspend();
    t.draw(b);  // suspended: nothing sent
    t.resume();
    t.draw(b);
  }
  close(slave_);
  slave_ = -1;
  std::string got = cap.finish();

  const std::string enter = "\x1b[?1049h\x1b[0m\x1b[2J";
  const std::string leave = "\x1b[0m\x1b[?25h\x1b[?1049l";
  // In order: a in full, b as its difference from a, and the leave sequence from suspend(). After
  // resume() b is sent in full, not as a difference, because the screen was given up in between.
  // The last leave comes from the destructor.
  std::string want = enter + render_screen(a, nullptr) + render_screen(b, &a) + leave + enter +
                     render_screen(b, nullptr) + leave;
  EXPECT_EQ(got, want);
}

void set_size(int fd, int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ASSERT_EQ(ioctl(fd, TIOCSWINSZ, &ws), 0);
}

// A screen with a mark in each corner and the cursor on row 2.
Screen corners() {
  Screen s;
  s.put_at(1, 1, "A", 0x07);
  s.put_at(80, 1, "B", 0x07);
  s.put_at(1, 25, "C", 0x70);
  s.put_at(80, 25, "D", 0x70);
  s.gotoxy(5, 2);
  return s;
}

TEST(SysopTerminalSize, CentredOnALargerTerminalANoticeOnASmallerOne) {
  const struct {
    int cols, rows;
    int col_offset, row_offset;  // -1: too small
    std::string notice, goes_on;
  } cases[] = {
      {80, 25, 0, 0, "", ""},
      {81, 26, 0, 0, "", ""},
      {100, 30, 10, 2, "", ""},
      {132, 50, 26, 12, "", ""},
      {60, 20, -1, -1, "needs 80x24, this terminal is 60x20",
       "the call goes on, keys still work; enlarge to see it"},
      {79, 25, -1, -1, "needs 80x24, this terminal is 79x25",
       "the call goes on, keys still work; enlarge to see it"},
      {80, 23, -1, -1, "needs 80x24, this terminal is 80x23",
       "the call goes on, keys still work; enlarge to see it"},
      {20, 5, -1, -1, "needs 80x24, this te", "the call goes on, ke"},
      {40, 1, -1, -1, "needs 80x24, this terminal is 40x1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    testsupport::PtyPair pty;
    set_size(pty.slave, c.cols, c.rows);
    Capture cap(pty.master);
    {
      TtySysopTerminal t(pty.slave, -1);
      t.draw(corners());
    }
    pty.close_slave();
    testsupport::AnsiScreen shown(c.cols, c.rows);
    shown.feed(cap.finish());
    if (c.col_offset < 0) {
      EXPECT_EQ(shown.row_text(1), c.notice + std::string(c.cols - c.notice.size(), ' '));
      if (c.rows >= 2) {
        EXPECT_EQ(shown.row_text(2), c.goes_on + std::string(c.cols - c.goes_on.size(), ' '));
      }
      for (int r = 3; r <= c.rows; ++r) EXPECT_EQ(shown.row_text(r), std::string(c.cols, ' '));
      continue;
    }
    EXPECT_EQ(shown.cell(1 + c.col_offset, 1 + c.row_offset), "A");
    EXPECT_EQ(shown.cell(80 + c.col_offset, 1 + c.row_offset), "B");
    EXPECT_EQ(shown.cell(1 + c.col_offset, 25 + c.row_offset), "C");
    EXPECT_EQ(shown.cell(80 + c.col_offset, 25 + c.row_offset), "D");
    EXPECT_EQ(shown.cursor_col(), 5 + c.col_offset);
    EXPECT_EQ(shown.cursor_row(), 2 + c.row_offset);
  }
}

// A stock 80x24 terminal: rows 1-23 as they are, and on row 24 the status
// area in one row as the kit words it, or with the area off the screen's
// last row; the cursor never lands below the picture.
TEST(SysopTerminalSize, OnTwentyFourRowsTheStatusAreaTakesOneRow) {
  const std::string status(80, 'S');
  const struct {
    const char* what;
    std::string short_status;
    std::string row24;  // "" : the screen's row 25 ("C" ... "D")
    int cols, cursor_row, col_offset;
  } cases[] = {
      {"the status area", status, status, 80, 2, 0},
      {"the area off", "", "", 80, 2, 0},
      {"the cursor on row 25", "", "", 80, 25, 0},
      {"a wide terminal", status, status, 100, 2, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::PtyPair pty;
    set_size(pty.slave, c.cols, 24);
    Capture cap(pty.master);
    {
      TtySysopTerminal t(pty.slave, -1);
      Screen s = corners();
      s.put_at(1, 23, "E", 0x07);
      s.put_at(1, 24, "status row 24", 0x70);
      s.gotoxy(5, c.cursor_row);
      t.set_short_status(c.short_status, 0x70);
      t.draw(s);
    }
    pty.close_slave();
    testsupport::AnsiScreen shown(c.cols, 24);
    shown.feed(cap.finish());
    EXPECT_EQ(shown.cell(1 + c.col_offset, 1), "A");
    EXPECT_EQ(shown.cell(80 + c.col_offset, 1), "B");
    EXPECT_EQ(shown.cell(1 + c.col_offset, 23), "E");
    const std::string row24 = shown.row_text(24).substr(c.col_offset, 80);
    if (c.row24.empty()) {
      EXPECT_EQ(row24, "C" + std::string(78, ' ') + "D");
    } else {
      EXPECT_EQ(row24, c.row24);
    }
    EXPECT_EQ(shown.cursor_col(), 5 + c.col_offset);
    EXPECT_EQ(shown.cursor_row(), std::min(c.cursor_row, 24));
  }
}

TEST(SysopTerminalSize, DrawnAgainAtTheNewSize) {
  // Once by the door's own resize signal, once with no signal at all (a
  // terminal named by the setting, whose signal goes to its own shell).
  for (bool signalled : {true, false}) {
    SCOPED_TRACE(signalled ? "SIGWINCH" : "no signal");
    testsupport::PtyPair pty;
    set_size(pty.slave, 100, 30);
    Capture cap(pty.master);
    auto resize = [&](int cols, int rows) {
      set_size(pty.slave, cols, rows);
      if (signalled) raise(SIGWINCH);
    };
    // The handlers are the whole process's: a child of its own keeps them
    // away from the other tests.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (signalled) install_signal_handlers();
      TtySysopTerminal t(pty.slave, -1);
      Screen s = corners();
      t.draw(s);
      t.draw(s);  // same size, nothing new: no frame
      resize(60, 20);
      t.read_key();
      t.read_key();  // nothing changed since: nothing drawn
      resize(90, 27);
      t.read_key();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pty.close_slave();
    std::string got = cap.finish();
    EXPECT_EQ(count_of(got, "needs 80x24, this terminal is 60x20"), 1u);
    EXPECT_EQ(count_of(got, "\x1b[2J"), 3u);  // the first frame, the notice, the new size
    testsupport::AnsiScreen shown(90, 27);
    shown.feed(got.substr(got.rfind("\x1b[2J")));
    EXPECT_EQ(shown.cell(6, 2), "A");
    EXPECT_EQ(shown.cell(85, 26), "D");
  }
}

TEST_F(Pty, OpenPicksTheRightDevice) {
  util::Result<std::unique_ptr<SysopTerminal>> opened = open_sysop_terminal("none", {});
  EXPECT_FALSE(opened);
  EXPECT_FALSE(opened.reason().empty());

  opened = open_sysop_terminal("/nonexistent/tty9", {});
  EXPECT_FALSE(opened);
  EXPECT_NE(opened.reason().find("/nonexistent/tty9"), std::string::npos) << opened.reason();

  char file[] = "/tmp/console_tty_testXXXXXX";
  int f = mkstemp(file);
  ASSERT_GE(f, 0);
  opened = open_sysop_terminal(file, {});
  EXPECT_FALSE(opened);
  EXPECT_NE(opened.reason().find("not a terminal"), std::string::npos) << opened.reason();
  close(f);
  unlink(file);

  // The caller's line is recognised even through a separate open.
  opened = open_sysop_terminal(path_, {-1, slave_});
  EXPECT_FALSE(opened);
  EXPECT_NE(opened.reason().find("caller"), std::string::npos) << opened.reason();

  opened = open_sysop_terminal(path_, {-1});
  ASSERT_TRUE(opened) << opened.reason();
  std::unique_ptr<SysopTerminal> term = std::move(*opened);
  ASSERT_NE(term, nullptr);
  auto* tty = dynamic_cast<TtySysopTerminal*>(term.get());
  ASSERT_NE(tty, nullptr);
  EXPECT_EQ(tty->in_fd(), tty->out_fd());
  EXPECT_FALSE(modes().c_lflag & ICANON) << "the device's keyboard is raw";
  term.reset();
  EXPECT_TRUE(same_modes(modes(), cooked_));
}

TEST_F(Pty, AutoUsesStdioOnlyWhenItIsASysopTty) {
  struct Case {
    const char* name;
    bool stdin_pty, stdout_pty, slave_is_caller;
    bool want_terminal;
    int want_in, want_out;
  };
  const Case cases[] = {
      {"both on the sysop's tty", true, true, false, true, 0, 1},
      {"stdin not a tty", false, true, false, true, -1, 1},
      {"stdout not a tty", true, false, false, true, 0, -1},
      {"neither a tty", false, false, false, false, -1, -1},
      {"the tty is the caller's line", true, true, true, false, -1, -1},
  };
  int saved_in = dup(0), saved_out = dup(1);
  int null = open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  struct Result {
    bool terminal;
    int in, out;
    std::string why;
  };
  std::vector<Result> results;
  fflush(stdout);
  for (const auto& c : cases) {
    dup2(c.stdin_pty ? slave_ : null, 0);
    dup2(c.stdout_pty ? slave_ : null, 1);
    std::vector<int> caller;
    if (c.slave_is_caller) caller.push_back(slave_);
    Result r{false, -1, -1, ""};
    util::Result<std::unique_ptr<SysopTerminal>> opened = open_sysop_terminal("", caller);
    r.why = opened.reason();
    std::unique_ptr<SysopTerminal> term = opened ? std::move(*opened) : nullptr;
    if (auto* t = dynamic_cast<TtySysopTerminal*>(term.get())) {
      r = {true, t->in_fd(), t->out_fd(), r.why};
    }
    term.reset();
    results.push_back(r);
  }
  dup2(saved_in, 0);
  dup2(saved_out, 1);
  close(saved_in);
  close(saved_out);
  close(null);

  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(results[i].terminal, cases[i].want_terminal) << results[i].why;
    if (!results[i].terminal) {
      EXPECT_FALSE(results[i].why.empty());
      continue;
    }
    EXPECT_EQ(results[i].in, cases[i].want_in);
    EXPECT_EQ(results[i].out, cases[i].want_out);
  }
}

// Under a BBS (not started by a person at that terminal) the door's own
// terminal is never the console while there is a caller's line: a pty the
// BBS made is relayed to the caller. A named device still is; with no
// caller's line (a local call) the own terminal is too.
TEST_F(Pty, FinderKeepsAutoOffTheTerminalABbsMade) {
  struct Case {
    const char* name;
    std::string setting;
    bool by_hand;
    std::vector<int> caller;
    bool want_terminal;
  };
  // A caller's line that is surely not the pty (a bare number might be it).
  const int line = open("/dev/null", O_RDWR | O_CLOEXEC);
  const Case cases[] = {
      {"auto under a BBS, a caller's line", "", false, {line}, false},
      {"auto under a BBS, no caller's line", "", false, {}, true},
      {"auto started by hand", "", true, {line}, true},
      {"named device under a BBS", "<pty>", false, {line}, true},
      {"none started by hand", "none", true, {}, false},
  };
  int saved_in = dup(0), saved_out = dup(1);
  fflush(stdout);
  std::vector<std::pair<bool, std::string>> results;
  for (const Case& c : cases) {
    dup2(slave_, 0);
    dup2(slave_, 1);
    TtySysopFinder finder(c.setting == "<pty>" ? path_ : c.setting, c.by_hand);
    const bool got = finder.find(c.caller) != nullptr;
    results.emplace_back(got, finder.why());
  }
  dup2(saved_in, 0);
  dup2(saved_out, 1);
  close(saved_in);
  close(saved_out);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(results[i].first, cases[i].want_terminal) << results[i].second;
    if (!results[i].first) {
      EXPECT_FALSE(results[i].second.empty());
    }
  }
  EXPECT_NE(results[0].second.find("BBS"), std::string::npos) << results[0].second;
  close(line);
}

}  // namespace
}  // namespace doorkit
