#include "door/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/temp_dir.h"

namespace glyph::config {
namespace {

// An environment made of a map. lookup() captures this, not a copy, so the FakeEnv has to outlive
// every Settings built on it, and a later change to vars is seen by lookups made after it.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  EnvLookup lookup() const {
    return [this](const char* name) -> const char* {
      auto it = vars.find(name);
      // A variable that is present but empty gives "" and an absent one gives null, as getenv
      // does, so the tests can tell the two cases apart. The pointer belongs to the map entry and
      // goes stale when vars is reassigned.
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

// Turns the diagnostics into their printed form, so one vector comparison checks file name, line,
// wording, order and the absence of further messages, and a failure prints the texts themselves.
std::vector<std::string> texts(const Settings& s) {
  std::vector<std::string> out;
  for (const Diagnostic& d : s.diagnostics()) out.push_back(d.text());
  return out;
}

TEST(Config, ReadsEveryKnownKeyFromItsSection) {
  FakeEnv env;
  // The text mixes forms that must all be accepted: a comment line before the section, a key in
  // mixed case (Telnet), no blanks around the equals sign, a comment after a value, and a quoted
  // path with a blank inside, whose quotes are not part of the value.
  Settings s = Settings::parse(
      "; a sysop's file\n"
      "[glyphkpr]\n"
      "line = socket:5\n"
      "Telnet=off\n"
      "console = none ; inline comment\n"
      "log = /var/log/glyphkpr.log\n"
      "survey = pipelined\n"
      "hangup_file = \"/srv/bbs/node 1/hangup.now\"\n"
      "sz = /usr/local/bin/sz\n"
      "screen_dump = /tmp/screen.txt\n"
      "com1 = /dev/ttyS0\n"
      "com8 = /dev/ttyUSB1\n"
      "sendfile_log = sz.log\n",
      "glyphkpr.ini", env.lookup());
  EXPECT_EQ(texts(s), std::vector<std::string>{});
  EXPECT_EQ(s.get("line"), "socket:5");
  EXPECT_EQ(s.get("telnet"), "off");
  EXPECT_EQ(s.get("console"), "none");
  EXPECT_EQ(s.get("log"), "/var/log/glyphkpr.log");
  EXPECT_EQ(s.get("survey"), "pipelined");
  EXPECT_EQ(s.get("hangup_file"), "/srv/bbs/node 1/hangup.now");
  EXPECT_EQ(s.get("sz"), "/usr/local/bin/sz");
  EXPECT_EQ(s.get("screen_dump"), "/tmp/screen.txt");
  EXPECT_EQ(s.get("com1"), "/dev/ttyS0");
  EXPECT_EQ(s.get("com8"), "/dev/ttyUSB1");
  EXPECT_EQ(s.get("sendfile_log"), "sz.log");
  // com1 and com8 are set and com2 is not: sharing one table row doesn't make the ports share a
  // value.
  EXPECT_EQ(s.get("com2"), std::nullopt);
  EXPECT_EQ(s.get_or("com2", "none set"), "none set");
  EXPECT_EQ(s.source("telnet"), Settings::Source::kFile);
  EXPECT_EQ(s.source("com2"), Settings::Source::kDefault);
}

TEST(Config, EnvironmentWinsOverTheFile) {
  FakeEnv env;
  // Three cases in one map: telnet is in both sources, line is empty here but set in the file, and
  // sz is set here alone.
  env.vars = {{"GLYPHKPR_TELNET", "on"}, {"GLYPHKPR_LINE", ""}, {"GLYPHKPR_SZ", "/opt/sz"}};
  Settings s = Settings::parse("[glyphkpr]\ntelnet = off\nline = stdio\n", "x.ini", env.lookup());
  EXPECT_EQ(s.get("telnet"), "on");
  EXPECT_EQ(s.source("telnet"), Settings::Source::kEnvironment);
  // An empty variable counts as unset, as it does for the kit.
  EXPECT_EQ(s.get("line"), "stdio");
  EXPECT_EQ(s.source("line"), Settings::Source::kFile);
  EXPECT_EQ(s.get("sz"), "/opt/sz");
  EXPECT_EQ(s.get("log"), std::nullopt);
}

TEST(Config, BadLinesAndUnknownKeysAreReportedByLineAndIgnored) {
  FakeEnv env;
  Settings s = Settings::parse(
      "telnet = on\n"              // 1: before any section
      "[glyphkpr]\n"               // 2
      "this line is no setting\n"  // 3
      "colour = blue\n"            // 4
      "telnet = maybe\n"           // 5
      "[glyphkpr\n"                // 6: unclosed section header
      "log = kept.log\n"           // 7: still in [glyphkpr]
      "com9 = /dev/ttyS8\n"        // 8
      "survey = sequential\n"      // 9
      "survey = pipelined\n"       // 10
      "[other]\n"                  // 11
      "line = stdio\n"             // 12
      "[GLYPHKPR]\n"               // 13
      "console = none\n"           // 14
      "  continued value\n"        // 15: libinih would glue it to line 14
      "no equals sign either\n"    // 16
          + std::string("sz = ") + std::string(300, 'x') + "\n"  // 17: longer than libinih's line
          + "screen_dump = after-the-long-line\n",               // 18
      "glyphkpr.ini", env.lookup());
  EXPECT_EQ(texts(s),
            (std::vector<std::string>{
                "glyphkpr.ini:1: \"telnet\" is outside [glyphkpr]; ignored",
                "glyphkpr.ini:3: not a setting (expected key = value or [section]); ignored",
                "glyphkpr.ini:4: unknown key \"colour\"; ignored",
                "glyphkpr.ini:5: telnet = \"maybe\" is not auto, on or off; ignored",
                "glyphkpr.ini:6: not a setting (expected key = value or [section]); ignored",
                "glyphkpr.ini:8: unknown key \"com9\"; ignored",
                "glyphkpr.ini:10: survey is set again (first on line 9); this one is used",
                "glyphkpr.ini:12: \"line\" is outside [glyphkpr]; ignored",
                ("glyphkpr.ini:15: an indented line continues the value above, which no "
                 "setting allows; ignored"),
                "glyphkpr.ini:16: not a setting (expected key = value or [section]); ignored",
                "glyphkpr.ini:17: line longer than 198 characters; ignored",
            }));
  EXPECT_EQ(s.get("telnet"), std::nullopt);
  EXPECT_EQ(s.get("log"), "kept.log");
  EXPECT_EQ(s.get("survey"), "pipelined");
  EXPECT_EQ(s.get("line"), std::nullopt);
  EXPECT_EQ(s.get("console"), "none");
  EXPECT_EQ(s.get("sz"), std::nullopt);
  EXPECT_EQ(s.get("screen_dump"), "after-the-long-line");
}

TEST(Config, CrLfFilesAndOddInputParse) {
  FakeEnv env;
  // One input holds a UTF-8 byte order mark before the section header, CR LF line ends, a colon as
  // separator and a last line without a newline. A carriage return left on the value would make
  // "none" compare unequal.
  Settings s = Settings::parse("\xEF\xBB\xBF[glyphkpr]\r\nlog = none\r\ntelnet: off", "dos.ini",
                               env.lookup());
  EXPECT_EQ(texts(s), std::vector<std::string>{});
  EXPECT_EQ(s.get("log"), "none");
  EXPECT_EQ(s.get("telnet"), "off");

  Settings empty = Settings::parse("", "empty.ini", env.lookup());
  EXPECT_TRUE(empty.diagnostics().empty());
  // The length is given because the text starts with a NUL, at which a plain C string would end.
  // It is 5 bytes of junk line, 11 of section header and 6 of setting, 22 in all. The test asks
  // that the good setting after the junk is still read, not what is said about the junk.
  Settings binary =
      Settings::parse(std::string("\0\x01\xff=\n[glyphkpr]\nlog=a\n", 22), "bin.ini", env.lookup());
  EXPECT_EQ(binary.get("log"), "a");
}

// Runs a test inside its own temporary directory. The working directory belongs to the whole
// process, so TearDown goes back to the old one; it runs before the members are destroyed, so the
// process has left the directory by the time dir's destructor runs.
struct ConfigFiles : ::testing::Test {
  testsupport::TempDir dir;
  std::string old;
  void SetUp() override {
    char buf[4096];
    old = getcwd(buf, sizeof buf);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(old.c_str()), 0); }
};

TEST_F(ConfigFiles, LoadsTheWorkingDirectorysFileOrTheNamedOne) {
  FakeEnv env;
  // An empty name means the default file, and its absence is silent. The named file that is
  // missing further down gives a diagnostic, and the two must stay distinct.
  Settings none = Settings::load("", env.lookup());
  EXPECT_TRUE(none.diagnostics().empty());  // no glyphkpr.ini is fine
  EXPECT_EQ(none.file(), "");

  // The stream is a temporary that closes, and so flushes, at the end of the statement; load() on
  // the next line therefore sees the full text.
  std::ofstream("glyphkpr.ini") << "[glyphkpr]\nlog = here.log\nbogus = 1\n";
  Settings here = Settings::load("", env.lookup());
  EXPECT_EQ(here.get("log"), "here.log");
  EXPECT_EQ(texts(here),
            std::vector<std::string>{"glyphkpr.ini:3: unknown key \"bogus\"; ignored"});

  std::ofstream("other.ini") << "[glyphkpr]\nlog = other.log\n";
  // glyphkpr.ini is still in the directory with its own log value, so this shows that the named
  // file is the one that counts.
  EXPECT_EQ(Settings::load("other.ini", env.lookup()).get("log"), "other.log");

  // A file the sysop named but that is not there is said, and the call goes on.
  Settings missing = Settings::load("nope.ini", env.lookup());
  // The message is about the file as a whole, so no line number follows the name. Its tail is the
  // system's text for ENOENT.
  EXPECT_EQ(texts(missing),
            std::vector<std::string>{"nope.ini: cannot read: No such file or directory"});
  EXPECT_EQ(missing.get("log"), std::nullopt);
}

// Only what SENDFILE reads goes to the environment; the door's own settings
// stay in Settings.
TEST(Config, SendfileGetsItsOwnSettingsAsTheDoorReadsThem) {
  FakeEnv env;
  env.vars = {{"GLYPHKPR_TELNET", "on"}, {"GLYPHKPR_SENDFILE_LOG", "/env/sz.log"}};
  // telnet, line and log are there to be left out. sz is set in the file alone, sendfile_log in
  // both sources, and escape_ff in capitals, which must reach SENDFILE in the table's spelling.
  Settings s = Settings::parse(
      "[glyphkpr]\ntelnet = off\nline = stdio\nlog = a.log\nsz = /opt/sz\n"
      "sendfile_log = /file/sz.log\nescape_ff = OFF\n",
      "x.ini", env.lookup());
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // sendfile_log is absent because its variable already wins over the file and SENDFILE inherits
  // it as it stands. The vector comparison fixes the order too, with sz before escape_ff.
  EXPECT_EQ(s.for_sendfile(), (Vars{{"GLYPHKPR_SZ", "/opt/sz"}, {"GLYPHKPR_ESCAPE_FF", "off"}}));
  for (const SettingInfo& info : known_settings()) {
    const std::string key = info.key;
    // The list is written out by hand, so giving a table row another reader fails here until this
    // line is changed with it.
    const bool sendfiles = key == "sz" || key == "sendfile_log" || key == "escape_ff";
    EXPECT_EQ(info.read_by == ReadBy::kSendfile, sendfiles) << info.key;
  }

  // A variable in another case is passed on as the table spells it; one the
  // table refuses gives way to the file's value, or goes.
  FakeEnv odd;
  // The door takes "Off" as off, but SENDFILE would inherit the raw spelling, so the variable is
  // listed with its corrected value although no file sets it.
  odd.vars = {{"GLYPHKPR_ESCAPE_FF", "Off"}};
  EXPECT_EQ(Settings::parse("", "", odd.lookup()).for_sendfile(),
            (Vars{{"GLYPHKPR_ESCAPE_FF", "off"}}));
  odd.vars = {{"GLYPHKPR_ESCAPE_FF", "maybe"}};
  EXPECT_EQ(Settings::parse("[glyphkpr]\nescape_ff = off\n", "y.ini", odd.lookup()).for_sendfile(),
            (Vars{{"GLYPHKPR_ESCAPE_FF", "off"}}));
  // With no file value to fall back on, the refused variable is listed with nullopt. That differs
  // from leaving it out, which would mean that the inherited value may stand.
  EXPECT_EQ(Settings::parse("", "", odd.lookup()).for_sendfile(),
            (Vars{{"GLYPHKPR_ESCAPE_FF", std::nullopt}}));
  // Both variables are already as the door reads them, and the file's sz loses to the environment,
  // so there is nothing to change.
  odd.vars = {{"GLYPHKPR_ESCAPE_FF", "off"}, {"GLYPHKPR_SZ", "/env/sz"}};
  EXPECT_EQ(Settings::parse("[glyphkpr]\nsz = /file/sz\n", "z.ini", odd.lookup()).for_sendfile(),
            Vars{});
}

TEST_F(ConfigFiles, ExportPutsSendfilesSettingsInTheEnvironment) {
  // The real environment has to be arranged before parse(), which gets no lookup here and so reads
  // through getenv. Clearing the other two keeps values from the developer's shell out of the
  // result.
  setenv("GLYPHKPR_SENDFILE_LOG", "/env/sz.log", 1);
  unsetenv("GLYPHKPR_SZ");
  unsetenv("GLYPHKPR_LOG");
  Settings s =
      Settings::parse("[glyphkpr]\nsz = /opt/sz\nsendfile_log = f.log\nlog = a.log\n", "x.ini");
  s.export_for_sendfile();
  EXPECT_STREQ(getenv("GLYPHKPR_SZ"), "/opt/sz");
  EXPECT_STREQ(getenv("GLYPHKPR_SENDFILE_LOG"), "/env/sz.log");
  EXPECT_EQ(getenv("GLYPHKPR_LOG"), nullptr);
  // The changes would otherwise last for the rest of the process. The checks above are EXPECT and
  // not ASSERT, so this cleanup is reached even when one of them fails.
  unsetenv("GLYPHKPR_SZ");
  unsetenv("GLYPHKPR_SENDFILE_LOG");
}

// One table for both sources: a value it does not allow is said and
// ignored, from the environment as from the file; a listed value is taken
// in any case.
TEST(Config, TheEnvironmentIsHeldToTheSameTable) {
  FakeEnv env;
  env.vars = {{"GLYPHKPR_TELNET", "maybe"},
              {"GLYPHKPR_SURVEY", "PIPELINED"},
              {"GLYPHKPR_CONSOLE", "/dev/pts/3"}};
  Settings s = Settings::parse("[glyphkpr]\ntelnet = off\nlog = x.log\nsurvey = Sequential\n",
                               "x.ini", env.lookup());
  // Only the refused variable is reported, with "environment" in place of a file name and no line.
  // PIPELINED and the file's Sequential are taken without a word despite their case.
  EXPECT_EQ(texts(s), std::vector<std::string>{"environment: GLYPHKPR_TELNET=\"maybe\" is not "
                                               "auto, on or off; ignored"});
  EXPECT_EQ(s.get("telnet"), "off");  // the file's, as if the variable were unset
  EXPECT_EQ(s.source("telnet"), Settings::Source::kFile);
  EXPECT_EQ(s.get("survey"), "pipelined");
  EXPECT_EQ(s.source("survey"), Settings::Source::kEnvironment);
  // A console value can be a device path, which passes through unchanged.
  EXPECT_EQ(s.get("console"), "/dev/pts/3");

  FakeEnv none;
  Settings file_case = Settings::parse("[glyphkpr]\ntelnet = ON\n", "y.ini", none.lookup());
  EXPECT_EQ(texts(file_case), std::vector<std::string>{});
  EXPECT_EQ(file_case.get("telnet"), "on");
}

TEST(Config, KnownKeys) {
  for (const char* key : {"line", "telnet", "console", "log", "survey", "hangup_file", "sz",
                          "screen_dump", "sendfile_log", "com1", "com8"})
    EXPECT_TRUE(is_known_key(key)) << key;
  // "comN" is the name of a table row and not a key to set. The ports run from 1 to 8, so com0,
  // com9 and com10 fall outside. This lookup minds case, unlike the ini reader, which accepts
  // "Telnet" above.
  for (const char* key : {"comN", "com0", "com9", "com10", "LINE", ""})
    EXPECT_FALSE(is_known_key(key)) << key;
  EXPECT_EQ(env_name("hangup_file"), "GLYPHKPR_HANGUP_FILE");
}

}  // namespace
}  // namespace glyph::config

namespace glyph::config {
namespace {

// A file that can't be opened gives an empty string and no error, which is why both callers assert
// that the text isn't empty before they use it.
std::string read_doc(const std::string& name) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/../../docs/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shipped sample, with every setting switched on, is a file the door
// reads without a complaint, and it shows every key.
TEST(Config, SampleFileHoldsEveryKeyAndParsesClean) {
  std::string sample = read_doc("glyphkpr.ini.sample");
  ASSERT_FALSE(sample.empty());
  std::string enabled;
  std::istringstream lines(sample);
  for (std::string line; std::getline(lines, line);) {
    // Uncomments lines such as ";log = none" and leaves prose such as "; a = b" alone: a setting
    // has no blank after the semicolon and has " = " in it. The sample has to keep to that form
    // for its keys to be found.
    if (line.size() > 1 && line[0] == ';' && line.find(" = ") != std::string::npos &&
        line[1] != ' ')
      line = line.substr(1);
    enabled += line + "\n";
  }
  // The lookup answers null for each name, so a variable in the developer's shell can't stand in
  // for a key the sample lacks.
  Settings s = Settings::parse(enabled, "glyphkpr.ini.sample", [](const char*) { return nullptr; });
  for (const Diagnostic& d : s.diagnostics()) ADD_FAILURE() << d.text();
  for (const SettingInfo& info : known_settings()) {
    // "comN" can't be looked up itself, so com1 stands for the row.
    const std::string key = std::string(info.key) == "comN" ? "com1" : info.key;
    EXPECT_TRUE(s.get(key).has_value()) << key << " missing from the sample";
  }
}

TEST(Config, ManPageNamesEverySetting) {
  const std::string man = read_doc("glyphkpr.1");
  ASSERT_FALSE(man.empty());
  for (const SettingInfo& info : known_settings()) {
    const std::string key = std::string(info.key) == "comN" ? "com1" : info.key;
    // Looks for the full variable name, for example GLYPHKPR_HANGUP_FILE, anywhere in the page;
    // the text around it isn't checked.
    EXPECT_NE(man.find(env_name(key)), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace glyph::config
