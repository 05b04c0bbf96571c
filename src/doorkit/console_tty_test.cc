#include "doorkit/console_tty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

namespace doorkit {
namespace {

// A pseudo-terminal: the test plays the sysop's keyboard and screen on the
// master, the terminal under test sits on the slave.
class Pty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tcgetattr(slave_, &cooked_), 0);
    ASSERT_TRUE(cooked_.c_lflag & ICANON) << "a fresh pty starts cooked";
  }

  void type(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }

  // The next key, allowing for the pty's own delivery delay.
  int next_key(TtySysopTerminal& t) {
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
  bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME] &&
           a.c_cc[VSUSP] == b.c_cc[VSUSP];
  }

  testsupport::PtyPair pty_;
  int& master_ = pty_.master;
  int& slave_ = pty_.slave;
  const std::string& path_ = pty_.path;
  termios cooked_{};
};

struct KeyCase {
  const char* name;
  std::string typed;
  std::vector<int> keys;
};

TEST_F(Pty, DecodesKeys) {
  const int alt = kKeyAltBase;
  const KeyCase cases[] = {
      {"plain bytes", std::string("a\xff\x00 ", 4), {'a', 0xFF, 0x00, ' '}},
      {"Enter is CR", "\r", {13}},
      {"flow and suspend keys come through", "\x11\x13\x1a\x16", {0x11, 0x13, 0x1A, 0x16}},
      {"Alt-letter", "\x1bh", {alt + 'h'}},
      {"Alt-capital is lower-cased", "\x1bQ", {alt + 'q'}},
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
    TtySysopTerminal t(-1, slave_, false, 100);
    type(c.typed);
    for (int want : c.keys) EXPECT_EQ(next_key(t), want);
    EXPECT_EQ(t.read_key(), kNoKey);
  }
}

TEST_F(Pty, EscapeWaitsForTheRestOfASequence) {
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
    tcflush(slave_, TCIFLUSH);
  }
  EXPECT_TRUE(same_modes(modes(), cooked_));
}

TEST_F(Pty, KeyboardThatHangsUpGoesQuiet) {
  TtySysopTerminal t(-1, slave_);
  close(master_);
  master_ = -1;
  EXPECT_EQ(t.read_key(), kNoKey);
  EXPECT_EQ(t.read_key(), kNoKey);
}

// Everything the slave side sends to the master, collected until EOF.
class Capture {
 public:
  explicit Capture(int master)
      : reader_([this, master] {
          char buf[4096];
          for (;;) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            got_.append(buf, size_t(n));
          }
        }) {}
  std::string finish() {
    reader_.join();
    return got_;
  }

 private:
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
  std::string want = enter + render_screen(a, nullptr) + render_screen(b, &a) + leave + enter +
                     render_screen(b, nullptr) + leave;
  EXPECT_EQ(got, want);
}

TEST_F(Pty, OpenPicksTheRightDevice) {
  std::string why;
  EXPECT_EQ(open_sysop_terminal("none", {}, why), nullptr);
  EXPECT_FALSE(why.empty());

  EXPECT_EQ(open_sysop_terminal("/nonexistent/tty9", {}, why), nullptr);
  EXPECT_NE(why.find("/nonexistent/tty9"), std::string::npos) << why;

  char file[] = "/tmp/console_tty_testXXXXXX";
  int f = mkstemp(file);
  ASSERT_GE(f, 0);
  EXPECT_EQ(open_sysop_terminal(file, {}, why), nullptr);
  EXPECT_NE(why.find("not a terminal"), std::string::npos) << why;
  close(f);
  unlink(file);

  // The caller's line is recognised even through a separate open.
  EXPECT_EQ(open_sysop_terminal(path_, {-1, slave_}, why), nullptr);
  EXPECT_NE(why.find("caller"), std::string::npos) << why;

  auto term = open_sysop_terminal(path_, {-1}, why);
  ASSERT_NE(term, nullptr) << why;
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
    auto term = open_sysop_terminal("", caller, r.why);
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

}  // namespace
}  // namespace doorkit
