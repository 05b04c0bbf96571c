// The sysop's own screen, seen on a real terminal: the status area switched
// off and on, and a local session (no caller) on the sysop's keyboard.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "call.h"
#include "literals.h"
#include "support/ansi_screen.h"
#include "support/pty_pair.h"

namespace e2e {
namespace {

using std::string;
using testsupport::AnsiScreen;

// The sysop's terminal: a pty whose slave the door draws on; the test reads
// what it shows and types on its keyboard.
class SysopScreen {
 public:
  explicit SysopScreen(int cols = 80, int rows = 25) : screen_(cols, rows) {
    resize(cols, rows);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{pty_.master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(pty_.master, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        raw_.append(buf, static_cast<size_t>(n));
        screen_.feed(string(buf, static_cast<size_t>(n)));
      }
    });
  }
  ~SysopScreen() {
    stop_ = true;
    reader_.join();
  }
  SysopScreen(const SysopScreen&) = delete;
  SysopScreen& operator=(const SysopScreen&) = delete;

  // The terminal takes a new size; what it shows is then read at that size
  // from the next byte on.
  void resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(pty_.slave, TIOCSWINSZ, &ws);
    std::lock_guard<std::mutex> lock(mu_);
    screen_ = AnsiScreen(cols, rows);
  }
  const string& path() const { return pty_.path; }
  int slave() const { return pty_.slave; }
  void type(const string& keys) {
    ASSERT_EQ(write(pty_.master, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // Waits up to 20 s for what the screen shows to satisfy `ok`.
  bool wait_until(const std::function<bool(const AnsiScreen&)>& ok) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (ok(screen_)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  string shown() {
    std::lock_guard<std::mutex> lock(mu_);
    return screen_.text();
  }
  string raw() {
    std::lock_guard<std::mutex> lock(mu_);
    return raw_;
  }

 private:
  testsupport::PtyPair pty_{true};
  std::mutex mu_;
  AnsiScreen screen_;
  string raw_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

bool has(const AnsiScreen& s, int row, const string& text) {
  return s.row_text(row).find(text) != string::npos;
}
bool blank(const AnsiScreen& s, int row) { return s.row_text(row) == string(80, ' '); }
// The cells from (col, row) on, as text.
string text_at(const AnsiScreen& s, int col, int row, size_t len) {
  string out;
  for (size_t i = 0; i < len; ++i) out += s.cell(col + static_cast<int>(i), row);
  return out;
}

const string kF2 = "\x1bOQ";
const string kAltX = "\x1bx";

TEST(SysopConsole, F2BlanksTheStatusRowsAndBringsThemBackWithThePanelInPlace) {
  TempDir dir;
  SysopScreen sysop;
  Call call;
  call.limit_s = 60;
  call.env["GLYPHKPR_CONSOLE"] = sysop.path();
  // The caller sits at the title scene; the sysop ends the call with Alt-X.
  std::thread caller([&] {
    CallResult r = place_call(dir, call);
    EXPECT_EQ(r.exit_code, 5) << r.errors;
    EXPECT_EQ(r.terminal.received.find("Test Caller"), string::npos);
  });

  const string welcome = "Welcome To The GLYPH Keeper door!";
  auto panel_in_place = [&](const AnsiScreen& s) {
    return text_at(s, 21, 5, welcome.size()) == welcome &&
           text_at(s, 29, 14, 17) == "One Moment Please";
  };
  EXPECT_TRUE(sysop.wait_until([&](const AnsiScreen& s) {
    return panel_in_place(s) && has(s, 24, "Test Caller") && has(s, 25, "Time left");
  })) << sysop.shown();

  sysop.type(kF2);
  EXPECT_TRUE(sysop.wait_until([&](const AnsiScreen& s) {
    return blank(s, 24) && blank(s, 25) && panel_in_place(s);
  })) << sysop.shown();

  sysop.type(kF2);
  EXPECT_TRUE(sysop.wait_until([&](const AnsiScreen& s) {
    return has(s, 24, "Test Caller") && has(s, 25, "Time left") && panel_in_place(s);
  })) << sysop.shown();

  sysop.type(kAltX);
  caller.join();
}

// F1 and Alt-? (ESC ?, as terminals send it) each show the help line on
// row 24 and, pressed again, the caller's status; the caller sees none of it.
TEST(SysopConsole, F1AndAltQuestionMarkToggleTheHelpLine) {
  for (const string& key : {string("\x1bOP"), string("\x1b?")}) {
    SCOPED_TRACE(key == "\x1bOP" ? "F1" : "Alt-?");
    TempDir dir;
    SysopScreen sysop;
    Call call;
    call.limit_s = 60;
    call.env["GLYPHKPR_CONSOLE"] = sysop.path();
    std::thread caller([&] {
      CallResult r = place_call(dir, call);
      EXPECT_EQ(r.exit_code, 5) << r.errors;
      EXPECT_EQ(r.terminal.received.find("Alt-H"), string::npos);
    });
    EXPECT_TRUE(sysop.wait_until([&](const AnsiScreen& s) { return has(s, 24, "Test Caller"); }))
        << sysop.shown();
    sysop.type(key);
    EXPECT_TRUE(sysop.wait_until([&](const AnsiScreen& s) {
      return has(s, 24, "Alt-H Hang up") && !has(s, 24, "Test Caller");
    })) << sysop.shown();
    sysop.type(key);
    EXPECT_TRUE(sysop.wait_until([&](const AnsiScreen& s) {
      return has(s, 24, "Test Caller") && !has(s, 24, "Alt-H Hang up");
    })) << sysop.shown();
    sysop.type(kAltX);
    caller.join();
  }
}

// A sender that fails: its text stays in the progress field long enough to
// reach the sysop's screen before the credits panel replaces it.
TEST(SysopConsole, AFailedTransferIsShownBeforeTheFarewell) {
  const struct {
    const char* what;
    const char* sender;  // the door's SENDFILE; null: none that can run
    const char* field;
  } cases[] = {
      // It cancels the Zmodem session, as a failing sz does, so the terminal
      // leaves block mode.
      {"failed", "#!/bin/sh\nprintf '\\030\\030\\030\\030\\030\\030\\030\\030\\030\\030'\nexit 3\n",
       "  TRANSFER FAILED"},
      {"could not start", "#!/no/such/interpreter\n", "  SENDER COULD NOT START"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    stage_stale_set(dir);
    write_file(dir / "SENDFILE", c.sender);
    chmod((dir / "SENDFILE").c_str(), 0755);
    SysopScreen sysop;
    Call call;
    call.limit_s = 60;
    call.env["GLYPHKPR_CONSOLE"] = sysop.path();
    // A failed transfer's farewell may have no earth ball to click.
    call.terminal.script = ripterm::parse_script(kSendThenTypeR);
    std::thread caller([&] {
      CallResult r = place_call(dir, call);
      EXPECT_EQ(r.exit_code, 10) << r.errors;
    });
    const string field = c.field;
    EXPECT_TRUE(sysop.wait_until([&](const AnsiScreen& s) {
      return text_at(s, 27, 14, field.size()) == field;
    })) << sysop.shown();
    caller.join();
  }
}

TEST(SysopConsole, DrawnCentredOnALargeTerminalAndANoticeWhenItShrinks) {
  TempDir dir;
  SysopScreen sysop(100, 31);
  Call call;
  call.limit_s = 60;
  call.env["GLYPHKPR_CONSOLE"] = sysop.path();
  std::thread caller([&] {
    CallResult r = place_call(dir, call);
    EXPECT_EQ(r.exit_code, 5) << r.errors;
  });
  const string welcome = "Welcome To The GLYPH Keeper door!";
  auto centred = [&](const AnsiScreen& s) {
    return text_at(s, 31, 8, welcome.size()) == welcome && has(s, 27, "Test Caller");
  };
  EXPECT_TRUE(sysop.wait_until(centred)) << sysop.shown();

  sysop.resize(60, 20);
  EXPECT_TRUE(sysop.wait_until([](const AnsiScreen& s) {
    return s.row_text(1) == "needs 80x24, this terminal is 60x20" + string(25, ' ') &&
           s.row_text(2) ==
               "the call goes on, keys still work; enlarge to see it" + string(8, ' ') &&
           s.text().find("Welcome") == string::npos;
  })) << sysop.shown();

  sysop.resize(100, 31);
  EXPECT_TRUE(sysop.wait_until(centred)) << sysop.shown();
  sysop.type(kAltX);
  caller.join();
}

TEST(SysopConsole, LocalCallRunsOnTheSysopsTerminalWithoutCallerBytes) {
  // Each format's way of saying the call is at the BBS's own keyboard.
  const string data = TEST_DATA_DIR "/dropfiles/";
  const struct {
    const char* name;  // as the door looks for it
    string text;
    const char* user;
  } cases[] = {
      {"DOOR.SYS", door_sys("COM0:", "Sysop Self", "Here", 3600, 60), "Sysop Self"},
      {"DOOR.SYS", read_file(data + "door-31-local-padded.sys"), "SYSOP"},
      {"DORINFO1.DEF", read_file(data + "dorinfo1-sbbs-local.def"), "JOHN"},
      {"CHAIN.TXT", read_file(data + "chain-wwiv-local.txt"), "Bob Marx"},
      {"SFDOORS.DAT", read_file(data + "sfdoors-local.dat"), "Ann Other"},
      {"CALLINFO.BBS", read_file(data + "callinfo-local-lf.bbs"), "FRED SMITH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(string(c.name) + " for " + c.user);
    TempDir dir;
    mkdir((dir / "node").c_str(), 0755);
    mkdir((dir / "icons").c_str(), 0755);
    write_file(dir / "node/" + c.name, c.text);
    SysopScreen sysop;
    DoorRun run;
    run.args = {dir / "node", dir / "icons"};
    run.cwd = dir.path();
    run.stdin_fd = sysop.slave();
    run.stdout_fd = sysop.slave();
    run.stderr_path = dir / "stderr.txt";
    pid_t pid = start_door(run);

    EXPECT_TRUE(sysop.wait_until([&](const AnsiScreen& s) {
      return has(s, 24, c.user) && has(s, 24, "Local") &&
             s.text().find("eturn To BBS") != string::npos;
    })) << sysop.shown();
    EXPECT_NE(sysop.shown().find("RIP Terminal Not Detected (local)"), string::npos);
    // The sysop's keys work: F2 takes the status rows away, "r" is the
    // caller's answer typed at the same keyboard.
    sysop.type(kF2);
    EXPECT_TRUE(sysop.wait_until([](const AnsiScreen& s) { return blank(s, 24); }))
        << sysop.shown();
    sysop.type("r");
    EXPECT_EQ(wait_door(pid, 30), 10) << read_file(dir / "stderr.txt");
    // The probe's queries are the caller's alone: none reached this screen.
    EXPECT_EQ(sysop.raw().find("RIPVER"), string::npos);
    EXPECT_EQ(sysop.raw().find("!|"), string::npos);
  }
}

}  // namespace
}  // namespace e2e
