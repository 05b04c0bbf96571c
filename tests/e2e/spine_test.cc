// The road every caller walks: start-up, the probe, the text path or the
// RIPscrip path with its fixed scenes, and the end.
#include <gtest/gtest.h>

#include "call.h"
#include "literals.h"

namespace e2e {
namespace {

using ripterm::parse_script;

// The RIPscrip path for a terminal whose only icon is the current farewell
// icon, as the door's survey sees it.
string rip_path_after_probe(const string& earth_reply) {
  return kRevPhaser + kLightCyan + kSceneReset + kTitleScene + kSurveyHeader +
         survey_item("DCEARTH.ICN", earth_reply, Outcome::kCurrent) + kUpToDateScene +
         kFarewellScene;
}

// A terminal that holds the farewell icon already, so the survey finds all
// current and nothing is transferred.
Call current_caller(const TempDir& dir) {
  Call call;
  mkdir((dir / "cache").c_str(), 0755);
  write_file(dir / "cache/dcearth.icn", read_file(build_dir() + "/DCEARTH.ICN"));
  call.terminal.script = parse_script("click:Continue;click:Continue;mouse:300,100");
  return call;
}

string earth_reply() {
  return "1." + std::to_string(read_file(build_dir() + "/DCEARTH.ICN").size());
}

TEST(Spine, SilentTerminalGetsTheTextPathAfterThreeQueries) {
  TempDir dir;
  Call call;
  call.terminal.version = "";
  call.terminal.script = parse_script("wait:eturn To BBS;key:r");
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(r.terminal.received, kStartup + kFirstTry + kLaterTry + kLaterTry + kTextPath);
  // Neither sysop panel is drawn for a caller without RIPscrip.
  EXPECT_EQ(r.screen.find("WAITING ON USER"), string::npos);
  EXPECT_EQ(r.screen.find("Welcome To The GLYPH Keeper door!"), string::npos);
  EXPECT_NE(r.screen.find("RIP Terminal Not Detected (local)"), string::npos);
}

TEST(Spine, MixedCaseAnswerIsRefused) {
  TempDir dir;
  Call call;
  call.terminal.version = "RipSCRIP015410";
  call.terminal.script = parse_script("wait:eturn To BBS;key:R");
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(count(r.terminal.received, kVersionQuery), 3u);
  EXPECT_NE(r.terminal.received.find("RIP Terminal Not Detected"), string::npos);
}

TEST(Spine, PromptTerminalIsAskedOnceAndWalksTheRipPath) {
  TempDir dir;
  Call call = current_caller(dir);
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(r.terminal.received, kStartup + kFirstTry + rip_path_after_probe(earth_reply()));
  // The sysop's last picture is the credits panel.
  EXPECT_NE(r.screen.find("WAITING ON USER TO (R)ETURN TO BBS"), string::npos);
}

TEST(Spine, SlowTerminalIsRecognisedOnTheSecondTry) {
  TempDir dir;
  Call call = current_caller(dir);
  // The answer to the first query comes only once the second has been
  // sent: too late for the first reads, in time for the second.
  call.terminal.version = "";
  call.terminal.script = parse_script(
      "wait:$RIPVER$;wait:$RIPVER$;key:RIPSCRIP015410;click:Continue;click:Continue;"
      "mouse:300,100");
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(r.terminal.received,
            kStartup + kFirstTry + kLaterTry + rip_path_after_probe(earth_reply()));
}

TEST(Spine, ExtraKeysAtTheTitleSceneAreThrownAwayByTheSurvey) {
  TempDir dir;
  Call call = current_caller(dir);
  // A double click and stray keys: none may be taken for a file-query reply.
  call.terminal.script = parse_script(
      "wait:!|@555S |#|#|#\n\r;key:Cc0xyz\r;wait:Up To Date.;click:Continue;mouse:300,100");
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(r.terminal.received, kStartup + kFirstTry + rip_path_after_probe(earth_reply()));
}

TEST(Spine, StdioLaunchOnAPtyWalksTheSameRoad) {
  TempDir dir;
  Call call = current_caller(dir);
  call.line = LineKind::kPty;
  call.terminal.crlf = true;
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(r.terminal.received, kStartup + kFirstTry + rip_path_after_probe(earth_reply()));
}

TEST(Spine, SysopSeesTheWelcomePanelWhileTheCallerIsAtTheTitle) {
  TempDir dir;
  Call call = current_caller(dir);
  call.terminal.script = parse_script("wait:!|@555S |#|#|#\n\r;close");
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 1);  // carrier lost
  EXPECT_NE(r.screen.find("Welcome To The GLYPH Keeper door!"), string::npos);
  EXPECT_NE(r.screen.find("One Moment Please"), string::npos);
}

TEST(Spine, UsageScreenWithoutArguments) {
  DoorRun run;
  run.args = {"only-one"};
  TempDir dir;
  run.stderr_path = dir / "err";
  int code = wait_door(start_door(run));
  EXPECT_EQ(code, 1);
  EXPECT_NE(read_file(dir / "err").find("ERROR  Missing parameter!"), string::npos);
}

}  // namespace
}  // namespace e2e
