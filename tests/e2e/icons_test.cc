// The door's one job, end to end: the survey finds what the terminal lacks
// or holds at another size, and the real sender (SENDFILE running lrzsz sz)
// brings the terminal's cache up to date over the telnet line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "call.h"
#include "literals.h"

namespace e2e {
namespace {

using ripterm::parse_script;

Call sending_call(const string& choice) {
  Call call;
  call.terminal.script =
      parse_script("click:Continue;click:" + choice + ";wait:Click On Earth Ball;mouse:300,100");
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  return call;
}

string survey_of_mixed_set(const string& cache_dir) {
  auto reply = [&](const string& name, Outcome o) {
    if (o == Outcome::kAbsent) return string("0");
    return "1." + std::to_string(read_file(cache_dir + "/" + name).size());
  };
  return kSurveyHeader +
         survey_item("A.ICN", reply("A.ICN", Outcome::kCurrent), Outcome::kCurrent) +
         survey_item("B.ICN", reply("B.ICN", Outcome::kDifferent), Outcome::kDifferent) +
         survey_item("C.ICN", reply("C.ICN", Outcome::kDifferent), Outcome::kDifferent) +
         survey_item("D.ICN", "0", Outcome::kAbsent) +
         survey_item("DCEARTH.ICN", "0", Outcome::kAbsent) +
         survey_item("FF.ICN", "0", Outcome::kAbsent);
}

class IconTransfer : public ::testing::TestWithParam<bool> {};

TEST_P(IconTransfer, StaleCacheEndsByteIdenticalToTheMasterSet) {
  TempDir dir;
  MixedSet set = stage_stale_set(dir);
  string before = kStartup + kFirstTry + kRevPhaser + kLightCyan + kSceneReset + kTitleScene +
                  survey_of_mixed_set(dir / "cache") + kLightMagenta + kTransferMenuScene +
                  kBlockMode;
  Call call = sending_call("Send Updated ICONS");
  call.terminal.crlf = GetParam();
  CallResult r = place_call(dir, call);
  ASSERT_EQ(r.exit_code, 10) << r.errors;

  ASSERT_EQ(r.terminal.transfers.size(), 1u);
  const auto& t = r.terminal.transfers[0];
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_EQ(r.terminal.received.substr(0, t.begin), before);
  EXPECT_EQ(r.terminal.received.substr(t.end), kFarewellScene);
  for (const auto& [name, bytes] : set.master)
    EXPECT_EQ(read_file(dir / "cache/" + name), bytes) << name;

  string icon_dir = dir / "icons/";
  EXPECT_EQ(read_file(dir / "icons/files.lst"), icon_dir + "B.ICN\r\n" + icon_dir + "C.ICN\r\n" +
                                                    icon_dir + "D.ICN\r\n" + icon_dir +
                                                    "DCEARTH.ICN\r\n" + icon_dir + "FF.ICN\r\n");

  // The next call finds every icon current and sees the up-to-date scene.
  Call again;
  again.terminal.crlf = GetParam();
  again.terminal.script = parse_script("click:Continue;click:Continue;mouse:300,100");
  CallResult second = place_call(dir, again);
  EXPECT_EQ(second.exit_code, 10);
  EXPECT_EQ(count(second.terminal.received, "<>ICON FOUND<>"), set.master.size());
  EXPECT_NE(second.terminal.received.find(kUpToDateScene), string::npos);
  EXPECT_EQ(second.terminal.transfers.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(ReplyEnds, IconTransfer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CrLf" : "Cr"; });

// A natural set-up: the icons belong to the sysop, the BBS runs as a user
// of its own that may read them but not write there. As root the door runs
// as nobody; as anyone else the directories are shut to the test itself.
// Every queued icon still arrives, the earth icon straight from the door's
// directory, and the log says once where files.lst went and why.
TEST(IconTransfer, AnIconDirectoryTheDoorMayNotWriteStillSends) {
  constexpr int kNobody = 65534;
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    bool node_writable;
    const char* place;
  } cases[] = {{"node directory", true, "node_dir"}, {"private directory", false, "private_dir"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MixedSet set = stage_stale_set(dir);
    mkdir((dir / "node").c_str(), 0755);
    mkdir((dir / "tmp").c_str(), 0777);
    Call call = sending_call("Send Updated ICONS");
    // The call's own files (screen dump, log) where the door may write.
    call.env["GLYPHKPR_LOG"] = dir / "tmp/glyphkpr.log";
    call.env["TMPDIR"] = dir / "tmp";
    if (root) {
      chmod(dir.path().c_str(), 0755);
      chmod((dir / "tmp").c_str(), 01777);
      write_file(dir / "screen.txt", "");
      chown((dir / "screen.txt").c_str(), kNobody, kNobody);
      if (c.node_writable) chown((dir / "node").c_str(), kNobody, kNobody);
      call.uid = kNobody;
    } else {
      chmod((dir / "icons").c_str(), 0555);
      // The drop file is written over in place, into a directory shut already.
      write_file(dir / "node/door32.sys", "");
      if (!c.node_writable) chmod((dir / "node").c_str(), 0555);
    }
    if (c.node_writable) {
      // The sysop's own earth icon, a link in the working directory to the
      // door's: listed where the link leads, which the sender takes.
      ASSERT_EQ(symlink((build_dir() + "/DCEARTH.ICN").c_str(), (dir / "DCEARTH.ICN").c_str()), 0);
    }
    const auto icons_before = snapshot_tree(dir / "icons");
    CallResult r = place_call(dir, call);
    chmod((dir / "icons").c_str(), 0755);
    chmod((dir / "node").c_str(), 0755);
    if (r.exit_code == 125) GTEST_SKIP() << "cannot run the door as nobody here";
    ASSERT_EQ(r.exit_code, 10) << r.errors << r.log;

    ASSERT_EQ(r.terminal.transfers.size(), 1u);
    EXPECT_EQ(r.terminal.transfers[0].exit_code, 0);
    for (const auto& [name, bytes] : set.master)
      EXPECT_EQ(read_file(dir / "cache/" + name), bytes) << name;
    // Everything arrived: the farewell as always.
    EXPECT_EQ(r.terminal.received.substr(r.terminal.transfers[0].end), kFarewellScene);
    EXPECT_EQ(snapshot_tree(dir / "icons"), icons_before) << "nothing written there";
    EXPECT_EQ(r.log.find("Permission denied\" what="), string::npos) << r.log;
    // Only a node directory shut too costs something: the drop file's write-back.
    EXPECT_EQ(count(r.log, " event=error "), c.node_writable ? 0u : 1u) << r.log;

    // The earth icon by its own full path, the others in the icon directory.
    const string icons = dir / "icons/";
    const string earth = std::filesystem::canonical(build_dir() + "/DCEARTH.ICN").string();
    string list;
    for (const string& name : set.queue) {
      list += name == "DCEARTH.ICN" ? earth : icons + name;
      list += "\r\n";
    }
    EXPECT_EQ(count(r.log, " event=farewell_icon_outside "), 1u) << r.log;
    EXPECT_NE(r.log.find(" event=farewell_icon_outside file=" + earth +
                         " reason=icon_dir_not_writable message="),
              string::npos)
        << r.log;
    EXPECT_EQ(count(r.log, " event=list_place "), 1u) << r.log;
    const string place_line = r.log.substr(r.log.find(" event=list_place "));
    string list_path;
    if (c.node_writable) {
      list_path = dir / "node/files.lst";
      EXPECT_EQ(read_file(list_path), list);
    } else {
      const size_t at = place_line.find(" file=") + 6;
      list_path = place_line.substr(at, place_line.find(' ', at) - at);
      EXPECT_TRUE(list_path.starts_with(dir / "tmp/glyphkpr-list-")) << place_line;
      EXPECT_TRUE(list_path.ends_with("/files.lst")) << place_line;
      // The private directory went with the call.
      EXPECT_FALSE(std::filesystem::exists(list_path.substr(0, list_path.size() - 10)));
    }
    string place = " event=list_place place=";
    place += c.place;
    place += " file=" + list_path;
    place += " message=\"the icon directory " + icons;
    place += " is not writable for user ";
    EXPECT_TRUE(place_line.starts_with(place)) << place_line;
    EXPECT_NE(place_line.find("(Permission denied)"), string::npos) << place_line;
    EXPECT_NE(r.log.find(" event=transfer choice=send argv=\"" + build_dir() + "/SENDFILE 0 @" +
                         list_path + "\" exit=0 "),
              string::npos)
        << r.log;
    EXPECT_NE(r.log.find(" sent=5 skipped=0 failed=0 unsent=0 "), string::npos) << r.log;
  }
}

TEST(IconTransferChoice, AbortSendsNothingButLeavesTheListWritten) {
  TempDir dir;
  MixedSet set = stage_stale_set(dir);
  CallResult r = place_call(dir, sending_call("Abort ICON Transfer"));
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(r.terminal.transfers.size(), 0u);
  EXPECT_EQ(r.terminal.received.find(kBlockMode), string::npos);
  EXPECT_NE(r.terminal.received.find(kTransferMenuScene + kFarewellScene), string::npos);
  EXPECT_EQ(count(read_file(dir / "icons/files.lst"), "\r\n"), 5u);
  EXPECT_EQ(read_file(dir / "cache/D.ICN"), "");
}

TEST(IconTransferChoice, StdioLaunchOnAPtyDeliversTheIconsToo) {
  TempDir dir;
  MixedSet set = stage_stale_set(dir);
  Call call = sending_call("Send Updated ICONS");
  call.line = LineKind::kPty;
  CallResult r = place_call(dir, call);
  ASSERT_EQ(r.exit_code, 10) << r.errors;
  for (const auto& [name, bytes] : set.master)
    EXPECT_EQ(read_file(dir / "cache/" + name), bytes) << name;
}

// The pipelined survey against the simulated terminal: the same call as
// asking one icon at a time, over a socket and a pty.
TEST(PipelinedSurvey, WholeCallEndsAsTheSequentialOne) {
  for (LineKind line : {LineKind::kSocket, LineKind::kPty}) {
    std::map<string, CallResult> results;
    std::map<string, string> lists;
    for (const string mode : {"sequential", "pipelined"}) {
      SCOPED_TRACE(mode);
      TempDir dir;
      MixedSet set = stage_stale_set(dir);
      Call call = sending_call("Send Updated ICONS");
      call.line = line;
      call.env["GLYPHKPR_SURVEY"] = mode;
      CallResult r = place_call(dir, call);
      ASSERT_EQ(r.exit_code, 10) << r.errors;
      for (const auto& [name, bytes] : set.master)
        EXPECT_EQ(read_file(dir / "cache/" + name), bytes) << name;
      lists[mode] = read_file(dir / "icons/files.lst");
      // The list names the icons by their full path; compare the names.
      size_t at;
      while ((at = lists[mode].find(dir.path())) != string::npos)
        lists[mode].erase(at, dir.path().size());
      results[mode] = r;
    }
    const CallResult& one = results["sequential"];
    const CallResult& many = results["pipelined"];
    EXPECT_EQ(lists["pipelined"], lists["sequential"]);
    EXPECT_EQ(many.screen, one.screen);
    ASSERT_EQ(many.terminal.transfers.size(), 1u);
    ASSERT_EQ(one.terminal.transfers.size(), 1u);
    EXPECT_EQ(many.terminal.transfers[0].files, one.terminal.transfers[0].files);
    // What the caller's screen ends on before the transfer: the last status
    // button, then the transfer menu. Asked one by one, the last icon's name
    // and query come right before its answer; pipelined, with its window.
    const string after = kLightMagenta + kTransferMenuScene + kBlockMode;
    const string last = survey_item("FF.ICN", "0", Outcome::kAbsent);
    const string answer = last.substr(last.find("\n\r0\n\r") + 2);
    EXPECT_TRUE(
        one.terminal.received.substr(0, one.terminal.transfers[0].begin).ends_with(last + after));
    EXPECT_TRUE(many.terminal.received.substr(0, many.terminal.transfers[0].begin)
                    .ends_with(answer + after));
  }
}

// A reply the terminal never gives leaves the door waiting, still watching
// the line: the caller's own answer (or the inactivity rule) ends the wait.
TEST(PipelinedSurvey, AMissingReplyWaitsForTheCaller) {
  TempDir dir;
  MixedSet set = stage_stale_set(dir);
  Call call;
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  call.env["GLYPHKPR_SURVEY"] = "pipelined";
  call.terminal.unanswered = {"D.ICN"};
  call.terminal.script = parse_script(
      "click:Continue;wait:!|1F020000FF.ICN;sleep:300;key:0\\r;click:Abort ICON "
      "Transfer;wait:Click On Earth Ball;mouse:300,100");
  CallResult r = place_call(dir, call);
  ASSERT_EQ(r.exit_code, 10) << r.errors;
  // Every query went out before the missing reply held the door up.
  const string& got = r.terminal.received;
  EXPECT_LT(got.find("!|1F020000FF.ICN"), got.find("<>NOT FOUND<>"));
  string icon_dir = dir / "icons/";
  EXPECT_EQ(read_file(dir / "icons/files.lst"), icon_dir + "B.ICN\r\n" + icon_dir + "C.ICN\r\n" +
                                                    icon_dir + "D.ICN\r\n" + icon_dir +
                                                    "DCEARTH.ICN\r\n" + icon_dir + "FF.ICN\r\n");
}

// The survey as the terminal received it: runs of queries, each with the
// number of outcomes (answers taken) that came before it.
struct QueryRun {
  size_t queries = 0, answered_before = 0;
};
std::vector<QueryRun> query_runs(const string& received, size_t icons) {
  const string query = "!|1F020000", outcome = "!|1B00000200LC030";
  std::vector<QueryRun> runs;
  size_t asked = 0, answered = 0, at = 0;
  bool in_run = false;
  while (answered < icons) {
    const size_t q = received.find(query, at), o = received.find(outcome, at);
    if (q == string::npos && o == string::npos) break;
    if (q < o) {
      if (!in_run) runs.push_back({0, answered});
      in_run = true;
      ++runs.back().queries;
      ++asked;
      at = q + query.size();
    } else {
      // The scene's own style (LC030F) comes before any query.
      if (asked > 0) ++answered, in_run = false;
      at = o + outcome.size();
    }
  }
  return runs;
}

// How far a pipelined survey runs ahead depends on the line. A terminal on a
// serial line, or past a host's stdio relay (which may lead to a modem), may
// have a small receive buffer and nothing to hold the door back: sixteen
// queries, all answered before the next sixteen go. A socket has flow control
// to the caller: its first window holds all sixty.
TEST(PipelinedSurvey, TheWindowFitsTheLine) {
  struct Case {
    LineKind line;
    const char* name;
    size_t first_window;
    bool one_window_at_a_time;
  };
  const size_t icons = 60;  // A00..A58 and the farewell icon
  for (const Case c :
       {Case{LineKind::kSerial, "serial", 16, true}, Case{LineKind::kPty, "stdio", 16, true},
        Case{LineKind::kSocket, "socket", icons, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    mkdir((dir / "icons").c_str(), 0755);
    std::vector<string> names;
    for (size_t i = 0; i < icons; ++i) {
      char name[16];
      snprintf(name, sizeof name, i + 1 < icons ? "A%02zu.ICN" : "DCEARTH.ICN", i);
      write_file(dir / ("icons/" + string(name)), string(100 + i, 'x'));
      names.push_back(name);
    }
    Call call = sending_call("Abort ICON Transfer");
    call.line = c.line;
    call.env["GLYPHKPR_SURVEY"] = "pipelined";
    CallResult r = place_call(dir, call);
    ASSERT_EQ(r.exit_code, 10) << r.errors;
    const std::vector<QueryRun> runs = query_runs(r.terminal.received, icons);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front().queries, c.first_window);
    size_t asked = 0;
    for (const QueryRun& run : runs) {
      if (c.one_window_at_a_time) {
        EXPECT_LE(run.queries, 16u);
        EXPECT_EQ(run.answered_before, asked);
      }
      asked += run.queries;
    }
    // Every icon asked about once, in order, and all of them queued.
    EXPECT_EQ(asked, icons);
    string list;
    for (const string& n : names) list += dir / "icons/" + n + "\r\n";
    EXPECT_EQ(read_file(dir / "icons/files.lst"), list);
  }
}

}  // namespace
}  // namespace e2e
