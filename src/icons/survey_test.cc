#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "rip/scenes.h"
#include "support/door_rigs.h"
#include "support/text.h"

namespace glyph {
namespace {

using testsupport::DoorRig;
using testsupport::pad12;
using testsupport::ScriptedTerminal;
using testsupport::TempDir;
namespace fs = std::filesystem;

const std::string kOpening =
    "\f\n\r!|*|\n\r"
    "!|1K|w0000000000\n\r"
    "!|1B0000010PVS050E000B010900000000000000|W00\n\r"
    "!|Y00000100|1U4B36BY510000<>Checking For ICONS:<>\n\r"
    "!|c00|Y02000500|@5G3IChecking For ICONS:\n\r"
    "!|1B00000200LC030F000F080700000103000000\n\r";
const std::string kRed = "!|1B00000200LC0304000F080700000103000000\n\r";
const std::string kBlue = "!|1B00000200LC0301000F080700000103000000\n\r";
const std::string kAbsent = kRed + "!|1U4U48BF4O0000<>NOT FOUND<>";
const std::string kDifferent = kRed + "!|1U4U48BF4O0000<>FOUND<>";
const std::string kCurrent = kBlue + "!|1U4U48BF4O0000<>ICON FOUND<>";

// What the caller receives for one icon: name button, query, the echo of
// its reply, the outcome's style and status button.
std::string icon_bytes(const std::string& name, const std::string& echo,
                       const std::string& outcome) {
  return "!|1U4U48BF4O0000<>" + pad12(name) + "<>" + "\n\r!|1F020000" + name + "\n\r" + echo +
         "\n\r" + outcome;
}

std::string up_to_date_scene() {
  DoorRig ref;
  rip::show_up_to_date_scene(ref.kit);
  return ref.rig.line->sent;
}

TEST(Survey, MixedSetExactBytesQueueAndProgress) {
  TempDir t;
  t.put_size("A.ICN", 10);
  t.put_size("BIG.ICN", 300);
  t.put_size("CUR.ICN", 262);
  t.put_size("DCEARTH.ICN", 5);
  t.put_size("SMALL.ICN", 5);
  t.put_size("late.icn", 3);
  t.put_size("NOTES.TXT", 9);

  DoorRig r;
  r.set_icon_path(t.dir());
  ScriptedTerminal term;
  term.replies = {{"BIG.ICN", "1.262\r\n"},
                  {"CUR.ICN", "1.262\r\n"},
                  {"DCEARTH.ICN", "1.5\r"},
                  {"SMALL.ICN", "1.262\r"},
                  {"late.icn", "0\r"}};
  std::vector<std::string> name_texts;
  term.on_query = [&](const std::string&) { name_texts.push_back(r.progress(17)); };
  term.attach(*r.rig.line);
  r.rig.line->feed("1.10\r");  // typed before the survey: never taken for a reply

  ASSERT_EQ(r.rig.run([&] { r.survey(); }), std::nullopt);

  EXPECT_EQ(
      r.rig.line->sent,
      kOpening + icon_bytes("A.ICN", "0", kAbsent) + icon_bytes("BIG.ICN", "1.262", kDifferent) +
          icon_bytes("CUR.ICN", "1.262", kCurrent) + icon_bytes("DCEARTH.ICN", "1.5", kCurrent) +
          icon_bytes("SMALL.ICN", "1.262", kDifferent) + icon_bytes("late.icn", "0", kAbsent));
  EXPECT_EQ(r.queue.needed_icons,
            (std::vector<std::string>{"A.ICN", "BIG.ICN", "SMALL.ICN", "late.icn"}));
  EXPECT_EQ(r.queue.needed_count(), 4u);
  EXPECT_TRUE(r.queue.icons_need_update());
  EXPECT_EQ(r.icon_dir, t.dir());

  EXPECT_EQ(name_texts, (std::vector<std::string>{" A.ICN           ", " BIG.ICN         ",
                                                  " CUR.ICN         ", " DCEARTH.ICN     ",
                                                  " SMALL.ICN       ", " late.icn        "}));
  // The finished text over the last outcome text, white on magenta; then
  // the background goes back to black.
  EXPECT_EQ(r.progress(25), "     FINISHED         " + std::string(3, ' '));
  for (int col = 27; col <= 51; ++col) EXPECT_EQ(r.kit.console().cell(col, 14).attr, 0x5F) << col;
  EXPECT_EQ(r.kit.console().attr(), 0x0F);
}

TEST(Survey, OutcomeTextsCoverNameAndEcho) {
  // Ten reply characters echo into columns 44-53; each outcome text covers
  // its own width of the field and leaves the rest of the echo visible.
  struct Case {
    std::string reply;
    size_t size;
    std::string field;  // columns 27-53 of row 14
  } cases[] = {
      {"0.34567890\r", 1, "       NOT FOUND        890"},
      {"1.12345678\r", 1, "       NOT FOUND          8"},
      {"1.00012345\r", 12345, "      ICON FOUND         45"},
  };
  for (const Case& c : cases) {
    TempDir t;
    t.put_size("NAMEWIDE.ICN", c.size);
    t.put_size("ZZ.ICN", 1);
    DoorRig r;
    r.set_icon_path(t.dir());
    ScriptedTerminal term;
    term.replies = {{"NAMEWIDE.ICN", c.reply}};
    term.attach(*r.rig.line);
    // The field as the first outcome left it, seen when the next query
    // goes out: the next name text covers columns 27-43, the rest is the
    // outcome text and what it left of the echo.
    std::string field;
    term.on_query = [&](const std::string& name) {
      if (name == "ZZ.ICN") field = r.kit.console().row_text(14).substr(43, 10);
    };
    ASSERT_EQ(r.rig.run([&] { r.survey(); }), std::nullopt);
    EXPECT_EQ(field, c.field.substr(17)) << c.reply;
  }
}

TEST(Survey, NothingToAskShowsTheUpToDateScene) {
  TempDir t;
  t.put("FILE", "x");
  t.put_size("ICON.RIP", 1);
  for (const std::string& path : {t.dir(), t.path("missing"), t.path("FILE")}) {
    DoorRig r;
    r.set_icon_path(path);
    ScriptedTerminal term;
    term.after_scene = "xc";  // the wait drops x and takes c
    term.attach(*r.rig.line);
    ASSERT_EQ(r.rig.run([&] { r.survey(); }), std::nullopt) << path;
    EXPECT_EQ(r.rig.line->sent, kOpening + up_to_date_scene()) << path;
    EXPECT_EQ(r.rig.line->pending(), 0u) << path;
    EXPECT_EQ(r.queue.needed_count(), 0u);
    EXPECT_FALSE(r.queue.icons_need_update());
    EXPECT_EQ(r.progress(28), "  All ICONS Are (C)urrent   ");
    EXPECT_EQ(r.kit.console().cell(27, 14).attr, 0x5F);
    EXPECT_EQ(r.kit.console().cell(54, 14).attr, 0x5F);
    EXPECT_EQ(r.kit.console().attr(), 0x0F);
  }
}

TEST(Survey, AllCurrentWaitsForContinue) {
  TempDir t;
  t.put_size("ONE.ICN", 4);
  DoorRig r;
  r.set_icon_path(t.dir());
  ScriptedTerminal term;
  term.replies = {{"ONE.ICN", "1.4\r\n"}};
  term.after_scene = "C";
  term.attach(*r.rig.line);
  ASSERT_EQ(r.rig.run([&] { r.survey(); }), std::nullopt);
  EXPECT_EQ(r.rig.line->sent,
            kOpening + icon_bytes("ONE.ICN", "1.4", kCurrent) + up_to_date_scene());
  EXPECT_TRUE(r.queue.needed_icons.empty());
  EXPECT_FALSE(r.queue.icons_need_update());
}

TEST(Survey, IconDirKeepsCaseAndGetsOneSlash) {
  TempDir t;
  fs::create_directory(t.path("MiXed"));
  t.put_size("MiXed/X.ICN", 1);
  t.put_size("HERE.ICN", 1);
  struct Case {
    std::string arg, dir, asked;
  } cases[] = {
      {t.path("MiXed"), t.path("MiXed/"), "X.ICN"},
      {t.path("MiXed/"), t.path("MiXed/"), "X.ICN"},
      {"MiXed", "MiXed/", "X.ICN"},  // relative to the current directory
      {"", "./", "HERE.ICN"},
  };
  std::string cwd = fs::current_path();
  fs::current_path(t.dir());
  for (const Case& c : cases) {
    DoorRig r;
    r.set_icon_path(c.arg);
    ScriptedTerminal term;
    term.attach(*r.rig.line);
    ASSERT_EQ(r.rig.run([&] { r.survey(); }), std::nullopt) << c.arg;
    EXPECT_EQ(r.icon_dir, c.dir) << c.arg;
    EXPECT_EQ(term.asked, std::vector<std::string>{c.asked}) << c.arg;
  }
  fs::current_path(cwd);
}

TEST(Survey, FarewellIconProvidedWithoutReplacing) {
  TempDir a, b, c;
  b.put("dcearth.icn", "EARTH");
  c.put("DCEARTH.ICN", "OTHER");
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> assets;
    std::vector<std::string> names_after;
    std::vector<std::string> asked;
  } cases[] = {
      {"copied from the first asset dir that has one, any case",
       [](const TempDir&) {},
       {a.path("missing"), a.dir(), b.dir(), c.dir()},
       {"DCEARTH.ICN"},
       {"DCEARTH.ICN"}},
      {"asset dir given without its slash",
       [](const TempDir&) {},
       {c.dir().substr(0, c.dir().size() - 1)},
       {"DCEARTH.ICN"},
       {"DCEARTH.ICN"}},
      {"present in another case: left alone",
       [](const TempDir& d) { d.put("DCEarth.Icn", "MINE"); },
       {b.dir()},
       {"DCEarth.Icn"},
       {"DCEarth.Icn"}},
      {"a directory of that name is no icon and is not replaced",
       [](const TempDir& d) { fs::create_directory(d.path("DCEARTH.ICN")); },
       {b.dir()},
       {"DCEARTH.ICN"},
       {}},
      {"nowhere to copy from", [](const TempDir&) {}, {a.dir()}, {}, {}},
  };
  for (const Case& k : cases) {
    TempDir icons;
    k.setup(icons);
    DoorEnv env;
    env.asset_dirs = k.assets;
    DoorRig r(env);
    r.set_icon_path(icons.dir());
    ScriptedTerminal term;
    term.after_scene = "C";
    term.attach(*r.rig.line);
    ASSERT_EQ(r.rig.run([&] { r.survey(); }), std::nullopt) << k.what;
    EXPECT_EQ(icons.names(), k.names_after) << k.what;
    EXPECT_EQ(term.asked, k.asked) << k.what;
    EXPECT_EQ(r.queue.needed_icons, k.asked) << k.what;
  }
  TempDir icons;
  DoorEnv env;
  env.asset_dirs = {b.dir()};
  DoorRig r(env);
  r.set_icon_path(icons.dir());
  ScriptedTerminal term;
  term.attach(*r.rig.line);
  ASSERT_EQ(r.rig.run([&] { r.survey(); }), std::nullopt);
  EXPECT_EQ(icons.get("DCEARTH.ICN"), "EARTH");
  EXPECT_EQ(r.rig.line->sent, kOpening + icon_bytes("DCEARTH.ICN", "0", kAbsent));
}

// An icon from outside the icon directory (the earth icon, where the door
// may not put a copy) is asked about in its name's place and listed by its
// own full path.
TEST(Survey, AnIconFromOutsideIsAskedInNameOrderAndListedWhereItIs) {
  TempDir icons, door, node;
  icons.put_size("A.ICN", 10);
  icons.put_size("Z.ICN", 10);
  door.put("DCEARTH.ICN", "EARTH");
  DoorRig r;
  ScriptedTerminal term;
  term.replies["A.ICN"] = "1.10\r";
  term.attach(*r.rig.line);
  const std::vector<icons::OutsideIcon> also = {{door.dir(), "DCEARTH.ICN"}};
  ASSERT_EQ(r.rig.run([&] {
    r.queue = icons::survey_icons(r.kit, icons.dir(), icons::SurveyMode::kSequential, {}, also);
  }),
            std::nullopt);
  EXPECT_EQ(term.asked, (std::vector<std::string>{"A.ICN", "DCEARTH.ICN", "Z.ICN"}));
  EXPECT_EQ(r.queue.needed_icons, (std::vector<std::string>{"DCEARTH.ICN", "Z.ICN"}));
  ASSERT_EQ(r.queue.outside.size(), 1u);
  EXPECT_EQ(r.queue.dir_of(icons.dir(), "DCEARTH.ICN"), door.dir());
  EXPECT_EQ(r.queue.dir_of(icons.dir(), "Z.ICN"), icons.dir());

  // A path through a file stands for an icon directory the door may not write.
  ASSERT_EQ(icons::write_file_list(icons::ListHome::choose(icons.path("A.ICN/"), node.dir()),
                                   icons.dir(), r.queue)
                .state,
            icons::ListWrite::kWritten);
  EXPECT_EQ(node.get("files.lst"), door.dir() + "DCEARTH.ICN\r\n" + icons.dir() + "Z.ICN\r\n");
  EXPECT_FALSE(fs::exists(icons.path("files.lst")));
}

TEST(Survey, ReplyLineEditing) {
  struct Case {
    std::string reply;  // as the terminal sends it
    uint64_t size;
    std::string echo;
    bool queued;
  } cases[] = {
      {"1.9\b1234\r", 1234, "1.9\b \b1234", false},
      {"1.12\n34\x01\x80\r\n", 1234, "1.1234", false},
      {"\b\b0\r", 1, "0", true},
      // Only ten characters kept: the size read is 1000, not 100000.
      {"1.0000100000\r", 1000, "1.00001000", false},
      {"1.00012345\r", 12345, "1.00012345", false},
      {"\r", 0, "", true},
  };
  for (const Case& c : cases) {
    TempDir t;
    t.put_size("E.ICN", c.size);
    DoorRig r;
    r.set_icon_path(t.dir());
    ScriptedTerminal term;
    term.replies = {{"E.ICN", c.reply}};
    term.after_scene = "C";
    term.attach(*r.rig.line);
    ASSERT_EQ(r.rig.run([&] { r.survey(); }), std::nullopt);
    std::string want =
        kOpening +
        icon_bytes("E.ICN", c.echo, c.queued ? (c.size == 1 ? kAbsent : kDifferent) : kCurrent);
    EXPECT_EQ(r.rig.line->sent.substr(0, want.size()), want) << c.echo;
    EXPECT_EQ(r.queue.needed_count(), c.queued ? 1u : 0u) << c.echo;
  }
}

TEST(Survey, TwoThousandIconsAllQueuedInOrder) {
  TempDir t;
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    char name[16];
    snprintf(name, sizeof name, "I%04d.ICN", 1999 - i);
    t.put_size(name, 1);
    names.insert(names.begin(), name);
  }
  DoorRig r;
  r.set_icon_path(t.dir());
  ScriptedTerminal term;
  term.attach(*r.rig.line);
  ASSERT_EQ(r.rig.run([&] { r.survey(); }), std::nullopt);
  EXPECT_EQ(term.asked, names);
  EXPECT_EQ(r.queue.needed_icons, names);
  EXPECT_EQ(r.queue.needed_count(), 2000u);

  ASSERT_EQ(r.write_file_list(), icons::ListWrite::kWritten);
  std::string want;
  for (const std::string& n : names) want += t.dir() + n + "\r\n";
  EXPECT_EQ(t.get("files.lst"), want);
}

// Forty icons of every outcome, more than one window of queries, with
// replies split across reads and a CR LF among them.
struct PipelineSet {
  TempDir t;
  std::map<std::string, std::string> replies;
  explicit PipelineSet(int icons = 40) {
    for (int i = 0; i < icons; ++i) {
      char name[16];
      snprintf(name, sizeof name, "P%02d.ICN", i);
      t.put_size(name, 100 + i);
      if (i % 3 == 0) replies[name] = "0\r";
      if (i % 3 == 1) replies[name] = "1." + std::to_string(100 + i) + "\r\n";
      if (i % 3 == 2) replies[name] = "1.7\b" + std::to_string(1 + i) + "\r";
    }
  }
};

struct SurveyRun {
  std::vector<std::string> queue;
  std::vector<std::string> screen;  // the sysop's rows, text and colours
  std::string sent;
  std::vector<std::string> writes;
};

SurveyRun run_survey(PipelineSet& set, icons::SurveyMode mode,
                     std::optional<icons::SurveyWindow> window = std::nullopt) {
  DoorRig r;
  r.env.survey = mode;
  if (window) r.env.survey_window = [w = *window] { return w; };
  r.set_icon_path(set.t.dir());
  ScriptedTerminal term;
  term.replies = set.replies;
  term.attach(*r.rig.line);
  SurveyRun run;
  auto answer = r.rig.line->on_write;
  r.rig.line->on_write = [&](const std::string& bytes) {
    run.writes.push_back(bytes);
    answer(bytes);
  };
  EXPECT_EQ(r.rig.run([&] { r.survey(); }), std::nullopt);
  run.queue = r.queue.needed_icons;
  for (int row = 1; row <= doorkit::Screen::kRows; ++row) {
    std::string attrs;
    for (int col = 1; col <= doorkit::Screen::kCols; ++col)
      attrs += static_cast<char>(r.kit.console().cell(col, row).attr);
    run.screen.push_back(r.kit.console().row_text(row) + attrs);
  }
  run.sent = r.rig.line->sent;
  return run;
}

TEST(PipelinedSurvey, EndsAsTheSequentialSurvey) {
  PipelineSet set;
  SurveyRun one_by_one = run_survey(set, icons::SurveyMode::kSequential);
  SurveyRun pipelined = run_survey(set, icons::SurveyMode::kPipelined);
  EXPECT_EQ(pipelined.queue, one_by_one.queue);
  EXPECT_EQ(pipelined.screen, one_by_one.screen);
  // The caller's screen ends on the last status button in its style; the
  // stream holds every icon's bytes, only in another order.
  const std::string last = icon_bytes("P39.ICN", "0", kAbsent);
  const std::string last_outcome = "0\n\r" + kAbsent;
  EXPECT_TRUE(one_by_one.sent.ends_with(last));
  EXPECT_TRUE(pipelined.sent.ends_with(last_outcome));
  std::string a = one_by_one.sent, b = pipelined.sent;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);

  // Windows bounded in queries and bytes, and more than one query in flight.
  size_t widest = 0;
  for (const std::string& w : pipelined.writes) {
    size_t queries = testsupport::count_of(w, "!|1F020000");
    widest = std::max(widest, queries);
    EXPECT_LE(queries, 16u);
    EXPECT_LE(w.size(), 2048u);
  }
  EXPECT_EQ(widest, 16u);
  EXPECT_LT(pipelined.writes.size(), one_by_one.writes.size() / 8);
}

// After each write: queries asked and not yet answered, their own bytes
// (name button and query), and all bytes past the last answered query.
// Every answer taken before a write has its outcome in that write or an
// earlier one, so the outcome styles count the answers.
struct InFlight {
  size_t queries = 0, query_bytes = 0, bytes = 0;
  bool topped_up = false;  // the write asked more while some were unanswered
};
std::vector<InFlight> in_flight(const std::vector<std::string>& writes) {
  const std::string query = "!|1F020000";
  const size_t button = std::string("!|1U4U48BF4O0000<>").size() + 12 + 4;  // "<>\n\r"
  std::vector<InFlight> out;
  std::string stream;
  std::vector<size_t> starts, ends;  // of each query asked, name button first
  size_t asked_before = 0;
  for (const std::string& w : writes) {
    stream += w;
    for (size_t q = stream.find(query, ends.empty() ? 0 : ends.back()); q != std::string::npos;
         q = stream.find(query, ends.back())) {
      starts.push_back(q - button);
      ends.push_back(stream.find("\n\r", q) + 2);
    }
    const size_t asked = ends.size();
    const size_t answered =
        testsupport::count_of(stream, kRed) + testsupport::count_of(stream, kBlue);
    InFlight f;
    f.queries = asked - answered;
    for (size_t i = answered; i < asked; ++i) f.query_bytes += ends[i] - starts[i];
    f.bytes = stream.size() - (answered ? ends[answered - 1] : 0);
    f.topped_up = asked > asked_before && asked_before > answered;
    out.push_back(f);
    asked_before = asked;
  }
  return out;
}

// On a socket the window is wide and topped up as answers come in, so that
// queries stay in flight across a round trip; the bounds still hold, and the
// call ends as asking one by one does.
TEST(PipelinedSurvey, AWideWindowKeepsQueriesInFlightWithinItsBounds) {
  PipelineSet set(600);
  SurveyRun one_by_one = run_survey(set, icons::SurveyMode::kSequential);
  SurveyRun wide = run_survey(set, icons::SurveyMode::kPipelined, icons::kWideWindow);
  EXPECT_EQ(wide.queue, one_by_one.queue);
  EXPECT_EQ(wide.screen, one_by_one.screen);
  std::string a = one_by_one.sent, b = wide.sent;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);

  size_t widest = 0, top_ups = 0;
  for (const InFlight& f : in_flight(wide.writes)) {
    EXPECT_LE(f.queries, icons::kWideWindow.queries);
    EXPECT_LE(f.query_bytes, icons::kWideWindow.bytes);
    widest = std::max(widest, f.queries);
    top_ups += f.topped_up;
  }
  EXPECT_GT(widest, 4 * icons::kNarrowWindow.queries);
  EXPECT_GE(top_ups, 3u);
  EXPECT_LT(wide.writes.size(), one_by_one.writes.size() / 8);

  // The narrow window never tops up: all its answers come in first.
  SurveyRun narrow = run_survey(set, icons::SurveyMode::kPipelined, icons::kNarrowWindow);
  EXPECT_EQ(narrow.sent, run_survey(set, icons::SurveyMode::kPipelined).sent);
  for (const InFlight& f : in_flight(narrow.writes)) {
    EXPECT_LE(f.queries, icons::kNarrowWindow.queries);
    EXPECT_LE(f.bytes, icons::kNarrowWindow.bytes);
    EXPECT_FALSE(f.topped_up);
  }
}

TEST(PipelinedSurvey, AMissingReplyEndsTheCallByTheInactivityRule) {
  PipelineSet set;
  set.replies["P05.ICN"] = "";  // never answered
  for (icons::SurveyMode mode : {icons::SurveyMode::kSequential, icons::SurveyMode::kPipelined}) {
    DoorRig r;
    r.env.survey = mode;
    r.set_icon_path(set.t.dir());
    ScriptedTerminal term;
    term.replies = set.replies;
    term.attach(*r.rig.line);
    const int64_t start = r.rig.clock.now_ms();
    EXPECT_EQ(r.rig.run([&] { r.survey(); }), doorkit::ExitCode::kInactive);
    EXPECT_GE(r.rig.clock.now_ms() - start, 200'000);
    EXPECT_LT(r.rig.clock.now_ms() - start, 201'000);
  }
}

}  // namespace
}  // namespace glyph
