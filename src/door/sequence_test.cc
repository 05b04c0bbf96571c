// How a whole run ends at each of the door's waits: the caller's time used
// up, the caller idle, the sysop's keys, a lost carrier, a sender that eats
// the remaining time, and the normal ends. The door runs from its entry
// routine over the kit's fakes; the fake clock makes every timer instant.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "door/help.h"
#include "door/log.h"
#include "door/report.h"
#include "support/call_rig.h"
#include "support/temp_dir.h"

namespace glyph {
namespace {

using doorkit::ExitCode;
using testsupport::CallRig;
using testsupport::Path;
using testsupport::Wait;
using testsupport::wait_name;

// A wait looks at the clock at least every 50 ms, so a timer fires within
// that much of its moment on the fake clock.
constexpr int64_t kJitterMs = 100;
constexpr int64_t kMinute = 60'000;

// The kit's notices, as the caller reads them.
constexpr char kTimeUp[] = "Your time for today is used up";
constexpr char kIdleWarning[] = "Are you still there?";
constexpr char kIdleNotice[] = "No key for 200 seconds";

struct WaitCase {
  Wait wait;
  Path path;  // a way through the door that passes that wait
};

constexpr WaitCase kEveryWait[] = {
    {Wait::kTitle, Path::kCurrent},    {Wait::kSurveyReply, Path::kCurrent},
    {Wait::kUpToDate, Path::kCurrent}, {Wait::kTransferMenu, Path::kDeclined},
    {Wait::kSender, Path::kSent},      {Wait::kFinal, Path::kSent},
    {Wait::kTextFinal, Path::kText},
};

std::string minutes_left(int n) {
  return "You have " + std::to_string(n) + (n == 1 ? " minute" : " minutes") + " left today";
}

TEST(DoorEnds, NormallyWithCodeTenAndTheLineUp) {
  struct Case {
    Path path;
    size_t sender_runs;
  } cases[] = {
      {Path::kText, 0},
      {Path::kCurrent, 0},
      {Path::kDeclined, 0},
      {Path::kSent, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.path));
    CallRig call(c.path);
    EXPECT_EQ(call.run(), ExitCode::kNormal);
    EXPECT_FALSE(call.line().hung_up);
    EXPECT_TRUE(call.line().released);
    EXPECT_EQ(call.rig.runner.runs.size(), c.sender_runs);
    ASSERT_TRUE(call.rig.written_seconds.has_value());
    EXPECT_GT(*call.rig.written_seconds, 59 * 60);
    EXPECT_EQ(call.rig.written_security, std::nullopt);
    // RIPscrip found: the farewell scene; icons needed: the transfer menu.
    EXPECT_EQ(call.count("$REVPHASER$"), c.path == Path::kText ? 0u : 1u);
    EXPECT_EQ(call.count("Abort ICON Transfer"),
              c.path == Path::kText || c.path == Path::kCurrent ? 0u : 1u);
    EXPECT_EQ(call.count(kTimeUp) + call.count(kIdleWarning), 0u);
  }
}

TEST(DoorEnds, TimeUsedUpAtEveryWait) {
  // 3 min 20 s left: every minute warning falls inside the wait. During the
  // sender the kit cannot speak, so the child simply outlasts the time.
  constexpr long kLeft = 200;
  for (const WaitCase& c : kEveryWait) {
    SCOPED_TRACE(wait_name(c.wait));
    const bool in_sender = c.wait == Wait::kSender;
    CallRig call(c.path, kLeft);
    call.stall = c.wait;
    if (in_sender) call.child = [&] { call.rig.clock.advance(4 * kMinute); };
    call.at_stall = [&] {
      // Keep-alive keys that answer nothing, so inactivity never fires.
      for (int k = 1; k <= 4; ++k) call.line().at(call.rig.clock.now_ms() + k * kMinute, "x");
    };
    EXPECT_EQ(call.run(), ExitCode::kTimeUp);
    ASSERT_GE(call.stall_ms, 0) << "the wait was never reached";
    const int64_t deadline = call.start_ms + kLeft * 1000;
    if (!in_sender) {
      for (int n = 3; n >= 1; --n) {
        EXPECT_EQ(call.count(minutes_left(n)), 1u) << n;
        EXPECT_NEAR(call.time_of(minutes_left(n)), deadline - n * kMinute, kJitterMs) << n;
      }
      EXPECT_NEAR(call.end_ms, deadline, kJitterMs);
    } else {
      EXPECT_EQ(call.count("left today"), 0u);
    }
    EXPECT_EQ(call.count(kTimeUp), 1u);
    EXPECT_NE(call.sent_after_stall().find(kTimeUp), std::string::npos);
    EXPECT_EQ(call.count(kIdleWarning), 0u);
    EXPECT_FALSE(call.line().hung_up);
    EXPECT_EQ(call.rig.written_seconds, 0);
    EXPECT_EQ(call.rig.written_security, std::nullopt);
  }
}

TEST(DoorEnds, InactivityAtEveryWait) {
  for (const WaitCase& c : kEveryWait) {
    SCOPED_TRACE(wait_name(c.wait));
    CallRig call(c.path);
    call.stall = c.wait;
    // A long transfer with no key is no idleness: the idle clock starts
    // again when the sender ends.
    call.child = [&] { call.rig.clock.advance(10 * kMinute); };
    EXPECT_EQ(call.run(), ExitCode::kInactive);
    ASSERT_GE(call.stall_ms, 0) << "the wait was never reached";
    EXPECT_EQ(call.count(kIdleWarning), 1u);
    EXPECT_NEAR(call.end_ms - call.time_of(kIdleWarning), 5000, kJitterMs);
    EXPECT_NEAR(call.end_ms - call.active_ms, 200'000, kJitterMs);
    std::string after = call.sent_after_stall();
    EXPECT_LT(after.find(kIdleWarning), after.find(kIdleNotice));
    EXPECT_NE(after.find(kIdleNotice), std::string::npos);
    EXPECT_TRUE(call.line().hung_up);
    EXPECT_TRUE(call.rig.written_seconds.has_value());
    EXPECT_EQ(call.count(kTimeUp), 0u);
  }
}

TEST(DoorEnds, SysopKeysAtEveryWait) {
  struct Key {
    int key;
    ExitCode code;
    bool hung_up;
    std::optional<int> security;
  } keys[] = {
      {doorkit::kKeyAltBase + 'h', ExitCode::kSysopHangUp, true, std::nullopt},
      {doorkit::kKeyAltBase + 'l', ExitCode::kSysopHangUp, true, 0},  // locked out
      {doorkit::kKeyAltBase + 'x', ExitCode::kSysopReturn, false, std::nullopt},
  };
  for (const WaitCase& c : kEveryWait) {
    for (const Key& k : keys) {
      SCOPED_TRACE(std::string(wait_name(c.wait)) + " key " + std::to_string(k.key));
      CallRig call(c.path);
      call.stall = c.wait;
      call.at_stall = [&] { call.rig.sysop.keys.push_back(k.key); };
      EXPECT_EQ(call.run(), k.code);
      ASSERT_GE(call.stall_ms, 0) << "the wait was never reached";
      EXPECT_EQ(call.sent_after_stall(), "");  // the caller is shown nothing
      EXPECT_EQ(call.line().hung_up, k.hung_up);
      EXPECT_TRUE(call.rig.written_seconds.has_value());
      EXPECT_EQ(call.rig.written_security, k.security);
    }
  }
}

TEST(DoorEnds, CarrierLostAtEveryWait) {
  for (const WaitCase& c : kEveryWait) {
    SCOPED_TRACE(wait_name(c.wait));
    CallRig call(c.path);
    call.stall = c.wait;
    call.at_stall = [&] {
      int64_t now = call.rig.clock.now_ms();
      call.line().drop_carrier_at(c.wait == Wait::kSender ? now : now + 1000);
    };
    EXPECT_EQ(call.run(), ExitCode::kCarrierLost);
    ASSERT_GE(call.stall_ms, 0) << "the wait was never reached";
    EXPECT_EQ(call.sent_after_stall(), "");
    EXPECT_FALSE(call.line().hung_up);
    EXPECT_TRUE(call.line().released);
    ASSERT_TRUE(call.rig.written_seconds.has_value());
    EXPECT_GT(*call.rig.written_seconds, 0);
    EXPECT_EQ(call.rig.written_security, std::nullopt);
  }
}

TEST(DoorEnds, SenderIsChargedInWholeMinutes) {
  struct Case {
    long left_s;
    int64_t took_ms;
    ExitCode code;
    long charged_s;  // when the door goes on
  } cases[] = {
      {150, 3 * kMinute, ExitCode::kTimeUp, 0},  // 2:30 left, 3 minutes charged
      {150, 239'000, ExitCode::kTimeUp, 0},      // 3:59 is 3 minutes, still too many
      {150, 179'000, ExitCode::kNormal, 120},    // 2:59 is 2 minutes: 30 s remain
      {150, 150'000, ExitCode::kNormal, 120},    // the whole remaining time, but 2 minutes
      {150, 59'000, ExitCode::kNormal, 0},       // under a minute costs nothing
      {150, kMinute, ExitCode::kNormal, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.took_ms);
    CallRig call(Path::kSent, c.left_s);
    long before = -1;
    call.child = [&] {
      before = call.rig.kit->seconds_left();
      call.rig.clock.advance(c.took_ms);
    };
    EXPECT_EQ(call.run(), c.code);
    ASSERT_EQ(call.rig.runner.runs.size(), 1u);
    ASSERT_TRUE(call.rig.written_seconds.has_value());
    EXPECT_FALSE(call.line().hung_up);
    if (c.code == ExitCode::kTimeUp) {
      EXPECT_EQ(*call.rig.written_seconds, 0);
      EXPECT_EQ(call.count(kTimeUp), 1u);
      EXPECT_EQ(call.count("(R)eturn To BBS"), 0u);  // ended as the sender returned
    } else {
      // And the second the line takes to settle after the sender.
      EXPECT_EQ(*call.rig.written_seconds, before - c.charged_s - 1);
      EXPECT_EQ(call.count(kTimeUp), 0u);
    }
  }
}

// The call log of a run over the fakes, at a fixed moment.
struct LoggedCall {
  testsupport::TempDir dir;
  calllog::CallLog log = calllog::CallLog::open(dir / "glyphkpr.log", [] { return 86400; });
  SysopReport report{&log, [] { return false; }};
  std::string text() const { return dir.get("glyphkpr.log"); }
};

// Every way a run ends leaves exactly one end line, last, with its code
// and reason; nothing of the sysop's reaches the caller meanwhile.
TEST(DoorEnds, EveryEndIsLoggedOnce) {
  struct Case {
    const char* reason;
    Path path;
    ExitCode code;
    std::function<void(CallRig&)> stage;
  } cases[] = {
      {"normal", Path::kSent, ExitCode::kNormal, [](CallRig&) {}},
      {"carrier_lost", Path::kDeclined, ExitCode::kCarrierLost,
       [](CallRig& c) {
         c.stall = Wait::kTransferMenu;
         c.at_stall = [&c] { c.line().drop_carrier_at(c.rig.clock.now_ms() + 1000); };
       }},
      {"time_up", Path::kText, ExitCode::kTimeUp,
       [](CallRig& c) {
         c.rig.info.seconds_left = 30;
         c.stall = Wait::kTextFinal;
       }},
      {"idle", Path::kCurrent, ExitCode::kInactive, [](CallRig& c) { c.stall = Wait::kTitle; }},
      {"sysop_hangup", Path::kCurrent, ExitCode::kSysopHangUp,
       [](CallRig& c) {
         c.stall = Wait::kUpToDate;
         c.at_stall = [&c] { c.rig.sysop.keys.push_back(doorkit::kKeyAltBase + 'h'); };
       }},
      {"sysop_lockout", Path::kCurrent, ExitCode::kSysopHangUp,
       [](CallRig& c) {
         c.stall = Wait::kUpToDate;
         c.at_stall = [&c] { c.rig.sysop.keys.push_back(doorkit::kKeyAltBase + 'l'); };
       }},
      {"sysop_return", Path::kSent, ExitCode::kSysopReturn,
       [](CallRig& c) {
         c.stall = Wait::kFinal;
         c.at_stall = [&c] { c.rig.sysop.keys.push_back(doorkit::kKeyAltBase + 'x'); };
       }},
      {"start_failed", Path::kText, ExitCode::kStartFailed,
       [](CallRig& c) { c.rig.drops.read_error = "no drop file in /bbs/node9"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    LoggedCall logged;
    CallRig call(c.path);
    call.report = &logged.report;
    c.stage(call);
    EXPECT_EQ(call.run(), c.code);
    const std::string text = logged.text();
    const std::string end =
        "event=end exit=" + std::to_string(doorkit::exit_status(c.code)) + " reason=" + c.reason;
    EXPECT_EQ(testsupport::count_of(text, "event=end "), 1u) << text;
    ASSERT_GE(text.size(), end.size() + 1);
    EXPECT_EQ(text.substr(text.size() - end.size() - 1), end + "\n") << text;
    EXPECT_EQ(call.count("/bbs/node9"), 0u);
  }
}

// The events of a call with a transfer whose sender failed, in order.
TEST(DoorEnds, EventsOfACallWithAFailedSender) {
  LoggedCall logged;
  CallRig call(Path::kSent);
  call.rig.runner.exit_status = 2;
  call.icons.put("A.ICN", "abc");
  call.report = &logged.report;
  EXPECT_EQ(call.run(), ExitCode::kNormal);
  const std::string text = logged.text();
  const std::string at = "1970-01-02T00:00:00Z node=1 event=";
  const std::string icons = call.icons.dir();
  EXPECT_EQ(text,
            at + "start version=" + version_number() +
                " user=\"Test Caller\" alias=\"\" bbs=\"\" drop=/nonexistent/door32.sys"
                " format=DOOR32.SYS seconds_left=3600 icons=" +
                icons + " sender=SENDFILE survey=sequential\n" + at +
                "probe found=yes reply=RIPSCRIP015410\n" + at +
                "icon_warning file=A.ICN breaks=yes"
                " message=\"A.ICN: 3 bytes, shorter than the 4-byte header\"\n" +
                at +
                "survey surveyed=2 current=0 different=0 absent=2 queued=\"A.ICN DCEARTH.ICN\"\n" +
                at + "transfer choice=send argv=\"SENDFILE 0 @" + icons +
                "files.lst\" exit=2 seconds=0\n" + at +
                "error what=sender message=\"SENDFILE failed with exit status 2\"\n" + at +
                "end exit=10 reason=normal\n");
}

// A sender that cannot start: the transfer line has no exit status and the
// error carries the runner's reason, not only the guesses.
TEST(DoorEnds, ASenderThatCannotStartIsLoggedWithItsReason) {
  LoggedCall logged;
  CallRig call(Path::kSent);
  call.rig.runner.can_start = false;
  call.rig.runner.start_error = "Permission denied";
  call.report = &logged.report;
  EXPECT_EQ(call.run(), ExitCode::kNormal);
  const std::string text = logged.text();
  EXPECT_NE(text.find(" exit=- seconds="), std::string::npos) << text;
  EXPECT_NE(text.find("event=error what=sender message=\"SENDFILE could not be started: "
                      "Permission denied (not found, not executable, or its #! interpreter "
                      "missing); put an executable SENDFILE in the door's directory or "
                      "reinstall glyphkpr\"\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace glyph
