// Parsing and rewriting drop files as BBSes really write them.
#include "doorkit/dropfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace doorkit {
namespace {

// Reads in binary so that CR LF, control bytes and a missing final line end reach the parser
// unchanged. A file that can't be opened fails the test by name but still returns an empty string,
// as EXPECT_TRUE does not stop the run. The name may climb out of the dropfiles directory, as the
// real-drop-files rows do.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/dropfiles/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last line gets `eol` too, so a file without a final line end has to be cut or joined by the
// caller.
std::string lines(const std::vector<std::string>& ls, const std::string& eol = "\n") {
  std::string s;
  for (const auto& l : ls) s += l + eol;
  return s;
}

// One fixture and the DropInfo it must give, filled by position, so a new field has to go into
// each row at the same place. -1 stands for a value the format did not supply: comm_type and
// handle are set in the DOOR32 rows, com_port in rows of the other formats. `seconds` is the time
// after conversion. `in_seconds` is true just for DOOR32.SYS from WWIV; the CHAIN.TXT rows expect
// false although their time line holds seconds.
struct ParseCase {
  const char* file;
  DropFormat format;
  const char* name;
  const char* location;
  const char* bbs_id;
  long baud;
  int node;
  int comm_type;
  long handle;
  int com_port;
  bool local;
  long seconds;
  bool in_seconds;
  bool ansi, avatar, rip;
  int security;
};

constexpr auto D32 = DropFormat::kDoor32;
constexpr auto DSYS = DropFormat::kDoorSys;
constexpr auto DOR = DropFormat::kDorInfo;
constexpr auto CHN = DropFormat::kChainTxt;
constexpr auto SFD = DropFormat::kSfDoors;
constexpr auto CAL = DropFormat::kCallInfo;

// clang-format off
const ParseCase kParseCases[] = {
  // file                            fmt   name           location           bbs_id                                      baud    node ct  hnd com local secs   in_s   ansi   avatar rip    sec
  {"door32-mystic-lf.sys",           D32,  "James Coyle", "",                "Mystic 1.10 A38",                          38400,  1,   2,  0,  -1, false, 3480,  false, true,  false, false, 255},
  // WWIV counts seconds; comm type 0 is stdio, not a local session.
  {"door32-wwiv-seconds.sys",        D32,  "SYSOP",       "",                "WWIV 5.7.2",                               38400,  2,   0,  5,  -1, false, 3480,  true,  true,  false, false, 255},
  {"door32-sbbs-crlf-nofinal.sys",   D32,  "Rick Greer",  "",                "Synchronet BBS for Linux  Version 3.22a",  115200, 4,   2,  7,  -1, false, 2700,  false, true,  false, true,  60},
  {"door32-avatar-huge-time.sys",    D32,  "Ann Lee",     "",                "EleBBS/W32 v20130208.d",                   19200,  3,   1,  3,  -1, false, 86400, false, true,  true,  false, 20},
  {"door32-esc-name.sys",            D32,  "Evil Name",   "",                "Mystic",                                   38400,  1,   2,  0,  -1, false, 0,     false, false, false, false, 10},
  {"door-gap52-crlf.sys",            DSYS, "Rick Greer",  "Lewisville, Tx.", "",                                         2400,   1,   -1, -1, 1,  false, 7560,  false, true,  false, false, 110},
  // Line 18 garbled: the minutes on line 19 stand in.
  {"door-31-local-padded.sys",       DSYS, "SYSOP",       "Anytown",         "",                                         38400,  2,   -1, -1, 0,  true,  2700,  false, true,  false, true,  90},
  {"door-100k-line.sys",             DSYS, "Rick Greer",  "Lewisville, Tx.", "",                                         2400,   1,   -1, -1, 2,  false, 7560,  false, false, false, false, 110},
  {"door-doorway.sys",               DSYS, "JOHN DOE",    "",                "",                                         9600,   1,   -1, -1, 2,  false, 1800,  false, true,  false, false, 0},
  {"dorinfo1-qbbs-crlf.def",         DOR,  "Jose Canseco","Middletown NY",   "Dix Bates Gates BBS",                      2400,   1,   -1, -1, 1,  false, 3600,  false, true,  false, false, 10},
  {"dorinfo1-sbbs-local.def",        DOR,  "JOHN",        "EARTH",           "VERTRAUEN",                                38400,  1,   -1, -1, 0,  true,  86400, false, true,  false, false, 50},
  {"chain-wwiv-local.txt",           CHN,  "Bob Marx",    "",                "The Board",                                0,      1,   -1, -1, 0,  true,  86220, false, true,  false, false, 255},
  {"chain-remote-lf.txt",            CHN,  "EDITOR",      "",                "The Board",                                14400,  1,   -1, -1, 2,  false, 0,     false, false, false, false, 255},
  // WWIV 5.9 as it wrote it: LF lines but the baud line's CR LF, the seconds
  // padded with a decimal part, one log file name (line 19) so the baud rate
  // is on 20 and the BBS name on 22.
  {"chain-wwiv5-lf.txt",             CHN,  "Rip Caller",  "",                "My WWIV BBS",                              38400,  1,   -1, -1, 1,  false, 15300, false, true,  false, false, 255},
  // Drop files real BBSes wrote for one call each, byte for byte.
  {"../real-drop-files/wwiv-5.9-stdio/door32.sys", D32, "Rip Caller", "",    "WWIV 5.9.0",                               38400,  1,   0,  4,  -1, false, 15240, true,  true,  false, false, 255},
  {"../real-drop-files/envy/door32.sys",  D32, "Gk Tester",   "",           "Envy 0.1-release",                         38400,  1,   0,  4,  -1, false, 6840,  false, true,  false, false, 10},
  {"../real-drop-files/envy/chain.txt",   CHN, "Gk Tester",   "",           "GK Test Envy",                             9600,   1,   -1, -1, 1,  false, 6900,  false, true,  false, false, 10},
  {"../real-drop-files/magicka/door32.sys", D32, "Gk Tester", "",           "Magicka 0.9",                              38400,  1,   2,  4,  -1, false, 14280, false, true,  false, false, 10},
  {"sfdoors-local.dat",              SFD,  "Ann Other",   "Springfield, IL", "",                                         0,      2,   -1, -1, 1,  true,  1500,  false, true,  false, false, 30},
  {"callinfo-remote.bbs",            CAL,  "FRED SMITH",  "ANYTOWN, USA",    "",                                         9600,   3,   -1, -1, 2,  false, 2700,  false, true,  false, false, 50},
  {"callinfo-local-lf.bbs",          CAL,  "FRED SMITH",  "ANYTOWN, USA",    "",                                         0,      1,   -1, -1, -1, true,  2700,  false, false, false, false, 50},
};
// clang-format on

TEST(DropFileParse, FixturesAsBbsesWriteThem) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.file);
    util::Result<DropInfo> parsed = parse_drop_file(c.format, fixture(c.file));
    ASSERT_TRUE(parsed) << parsed.reason();
    DropInfo info = *parsed;
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.user_name, c.name);
    EXPECT_EQ(info.location, c.location);
    EXPECT_EQ(info.bbs_id, c.bbs_id);
    EXPECT_EQ(info.baud, c.baud);
    EXPECT_EQ(info.node, c.node);
    EXPECT_EQ(info.comm_type, c.comm_type);
    EXPECT_EQ(info.handle, c.handle);
    EXPECT_EQ(info.com_port, c.com_port);
    EXPECT_EQ(info.local, c.local);
    EXPECT_EQ(info.seconds_left, c.seconds);
    EXPECT_EQ(info.time_in_seconds, c.in_seconds);
    EXPECT_EQ(info.ansi, c.ansi);
    EXPECT_EQ(info.avatar, c.avatar);
    EXPECT_EQ(info.rip, c.rip);
    EXPECT_EQ(info.security_level, c.security);
    EXPECT_TRUE(info.clear_screen);
  }
}

// WWIV 5.9 marks a call at its own keyboard with KB where the baud rate
// goes, line 20 in its layout; the older layout keeps it on 21.
TEST(DropFileParse, ChainKbMarkerInEitherLayout) {
  const std::string real = fixture("chain-wwiv5-lf.txt");
  std::string local = real;
  const size_t at = local.find("\n38400\r\n");
  ASSERT_NE(at, std::string::npos);
  local.replace(at + 1, 5, "KB");
  const struct {
    const char* what;
    std::string bytes;
    bool local;
    long baud;
    int com;
    const char* bbs;
  } cases[] = {
      {"5.9 remote", real, false, 38400, 1, "My WWIV BBS"},
      {"5.9 local", local, true, 0, 1, "My WWIV BBS"},
      {"older local", fixture("chain-wwiv-local.txt"), true, 0, 0, "The Board"},
      {"older remote", fixture("chain-remote-lf.txt"), false, 14400, 2, "The Board"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    util::Result<DropInfo> parsed = parse_drop_file(CHN, c.bytes);
    ASSERT_TRUE(parsed) << parsed.reason();
    DropInfo info = *parsed;
    EXPECT_EQ(info.local, c.local);
    EXPECT_EQ(info.baud, c.baud);
    EXPECT_EQ(info.com_port, c.com);
    EXPECT_EQ(info.bbs_id, c.bbs);
  }
  // The time goes back in the file's own shape; every other byte stays.
  std::string want = local;
  want.replace(want.find("   15300.00\n"), 11, "    1234.00");
  EXPECT_EQ(rewrite_drop_file(CHN, local, 1234, std::nullopt), want);
}

// The handle the caller goes by on the board, where the format keeps one
// beside the real name; formats without one leave it empty.
TEST(DropFileParse, HandleApartFromTheRealName) {
  const struct {
    const char* file;
    DropFormat format;
    const char* name;
    const char* alias;
  } cases[] = {
      {"door32-mystic-lf.sys", D32, "James Coyle", "g00r00"},
      {"door32-sbbs-crlf-nofinal.sys", D32, "Rick Greer", "RickG"},
      {"door32-wwiv-seconds.sys", D32, "SYSOP", "SYSOP"},
      {"door-gap52-crlf.sys", DSYS, "Rick Greer", "Stud"},
      {"door-31-local-padded.sys", DSYS, "SYSOP", ""},
      {"door-doorway.sys", DSYS, "JOHN DOE", ""},
      {"chain-wwiv-local.txt", CHN, "Bob Marx", "EDITOR"},
      {"chain-remote-lf.txt", CHN, "EDITOR", "EDITOR"},  // no real name: the handle stands in
      {"dorinfo1-qbbs-crlf.def", DOR, "Jose Canseco", ""},
      {"sfdoors-local.dat", SFD, "Ann Other", ""},
      {"callinfo-remote.bbs", CAL, "FRED SMITH", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    util::Result<DropInfo> parsed = parse_drop_file(c.format, fixture(c.file));
    ASSERT_TRUE(parsed) << parsed.reason();
    DropInfo info = *parsed;
    EXPECT_EQ(info.user_name, c.name);
    EXPECT_EQ(info.alias, c.alias);
  }
}

TEST(DropFileParse, RejectsWhatIsNotADropFile) {
  const std::string garbage_text = lines({"Dear sysop,", "please call me back.", "Bob"});
  std::string mostly_control(200, '\x01');
  mostly_control += "\n1\n";
  const struct {
    DropFormat format;
    std::string bytes;
    const char* error;
  } cases[] = {
      {D32, fixture("empty.sys"), "empty file"},
      {DSYS, fixture("blank-lines.sys"), "empty file"},
      {D32, fixture("binary.sys"), "binary data (NUL bytes)"},
      {DOR, mostly_control, "binary data"},
      {D32, fixture("door32-bad-type.sys"), "line 1 comm type \"x\" is not 0, 1 or 2"},
      {D32, fixture("door-gap52-crlf.sys"), "line 1 comm type \"COM1:\" is not 0, 1 or 2"},
      {D32, lines({"3", "0", "38400", "BBS", "1", "A", "B", "10", "60"}),
       "line 1 comm type \"3\" is not 0, 1 or 2"},
      {D32, fixture("door32-short.sys"), "only 5 lines, the time left is on line 9"},
      {DSYS, fixture("door-truncated.sys"), "only 12 lines, the time left is on line 19"},
      {DSYS, garbage_text, "line 1 \"Dear sysop,\" is not a COM port"},
      {DOR, fixture("dorinfo1-truncated.def"), "only 7 lines, the time left is on line 12"},
      // Padding does not make a short file long enough.
      {CHN, lines({"1", "BOB", "Bob", "", "20"}) + std::string(40, '\n'),
       "only 5 lines, the time left is on line 16"},
      {SFD, lines({"1", "Bob"}), "only 2 lines, the time left is on line 7"},
      {SFD, lines({"1"}), "only 1 line, the time left is on line 7"},
      {CAL, lines({"BOB", "3", "HERE", "10"}), "only 4 lines, the time left is on line 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    DropInfo info;
    info.user_name = "untouched";
    const util::Result<DropInfo> parsed = parse_drop_file(c.format, c.bytes);
    if (parsed) info = *parsed;
    EXPECT_FALSE(parsed);
    EXPECT_EQ(parsed.reason(), c.error);
    EXPECT_EQ(info.user_name, "untouched");
  }
}

// DOOR32.SYS with the given time left (line 9), BBSID and emulation.
std::string door32_with_time(const std::string& time, const std::string& bbs = "Mystic",
                             const std::string& emulation = "1") {
  return lines({"2", "0", "38400", bbs, "1", "Bob", "bob", "10", time, emulation, "1"}, "\r\n");
}

TEST(DropFileParse, TimeLeftIsClampedAndGarbageGetsAnHour) {
  const struct {
    std::string time;
    std::string bbs;
    long seconds;
  } cases[] = {
      {"30", "Mystic", 1800},
      {" 30 ", "Mystic", 1800},
      {"+5", "Mystic", 300},
      {"0", "Mystic", 0},
      {"-1", "Mystic", 0},
      {"-99999999999999999999999", "Mystic", 0},
      {"1440", "Mystic", 86400},
      {"1441", "Mystic", 86400},
      {"99999999999999999999999", "Mystic", 86400},
      {"", "Mystic", 3600},
      {"abc", "Mystic", 3600},
      {"5 min", "Mystic", 3600},
      {"0x10", "Mystic", 3600},
      {"90", "wwiv 5.0", 90},
      {"90000", "WWIV 5.0", 86400},
      {"90", "Not WWIV", 5400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.time + "\" from " + c.bbs);
    util::Result<DropInfo> parsed = parse_drop_file(D32, door32_with_time(c.time, c.bbs));
    ASSERT_TRUE(parsed) << parsed.reason();
    DropInfo info = *parsed;
    EXPECT_EQ(info.seconds_left, c.seconds);
  }
}

// CHAIN.TXT with the given seconds left (line 16).
std::string chain_with_time(const std::string& time) {
  std::vector<std::string> ls = {"1",  "BOB", "Bob", "",  "30", "M", "0", "01/01/26",
                                 "80", "25",  "20",  "0", "0",  "1", "1", time};
  return lines(ls);
}

TEST(DropFileParse, ChainSecondsMayCarryADecimalPart) {
  const struct {
    std::string time;
    long seconds;
  } cases[] = {
      {"   15300.00", 15300}, {"15300.99", 15300},  {"15300.", 15300}, {"15300", 15300},
      {"  -60.00", 0},        {"999999.00", 86400}, {".50", 3600},     {"1.2.3", 3600},
      {"15300,00", 3600},     {"15300.0x", 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.time + "\"");
    util::Result<DropInfo> parsed = parse_drop_file(CHN, chain_with_time(c.time));
    ASSERT_TRUE(parsed) << parsed.reason();
    DropInfo info = *parsed;
    EXPECT_EQ(info.seconds_left, c.seconds);
  }
}

TEST(DropFileParse, DoorSysPrefersSecondsOverMinutes) {
  auto gap = [](const std::string& secs, const std::string& mins) {
    std::vector<std::string> ls(20, "0");
    ls[0] = "COM1:";
    ls[17] = secs;
    ls[18] = mins;
    ls[19] = "GR";
    return lines(ls);
  };
  const struct {
    const char* secs;
    const char* mins;
    long expected;
  } cases[] = {
      {"15360", "256", 15360},  // disagreeing host: seconds win
      {"", "10", 600},         {"lots", "10", 600},
      {"-5", "10", 0},  // a number, even a bad one, is what the host said
      {"", "", 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secs) + " / " + c.mins);
    util::Result<DropInfo> parsed = parse_drop_file(DSYS, gap(c.secs, c.mins));
    ASSERT_TRUE(parsed) << parsed.reason();
    DropInfo info = *parsed;
    EXPECT_EQ(info.seconds_left, c.expected);
  }
}

TEST(DropFileParse, PortForms) {
  // DOOR.SYS line 1 in the spellings hosts use; 0 is local.
  const struct {
    const char* line1;
    int port;
    bool local;
  } cases[] = {
      {"COM1:", 1, false}, {"COM1", 1, false}, {"com2:", 2, false}, {" COM3 ", 3, false},
      {"COM0:", 0, true},  {"COM0", 0, true},  {"0", 0, true},      {"4", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line1);
    std::vector<std::string> ls(19, "1");
    ls[0] = c.line1;
    util::Result<DropInfo> parsed = parse_drop_file(DSYS, lines(ls));
    ASSERT_TRUE(parsed) << parsed.reason();
    DropInfo info = *parsed;
    EXPECT_EQ(info.com_port, c.port);
    EXPECT_EQ(info.local, c.local);
  }
  // Not a port at all: "COM", "COM-1", "COMX", a 3-digit port beyond 255.
  for (const char* bad : {"COM", "COM-1", "COMX", "COM256", "-1"}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> ls(19, "1");
    ls[0] = bad;
    EXPECT_FALSE(parse_drop_file(DSYS, lines(ls)));
  }
}

TEST(DropFileParse, NamesKeepOnlyPrintableBytes) {
  const std::string long_name(size_t{100} * 1024, 'N');
  const struct {
    std::string raw;
    std::string expected;
  } cases[] = {
      {"\x1b[1;31mRed\x1b[0m Baron", "Red Baron"},
      {"Bell\x07\x08\x7f\xff Boy", "Bell Boy"},
      {"\x1b"
       "cReset",
       "cReset"},                        // a lone ESC goes, the rest is text
      {"\x1b[", ""},                     // a sequence cut off by the line end
      {"Ren\x82 \xe1", "Ren\x82 \xe1"},  // CP437 letters stay
      {"  padded  ", "padded"},
      {long_name, std::string(60, 'N')},
      {std::string(59, 'x') + "\x1b[0m" + "yz", std::string(59, 'x') + "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string bytes =
        lines({"2", "0", "38400", "BBS", "1", c.raw, "", "10", "60", "1", "1"});
    util::Result<DropInfo> parsed = parse_drop_file(D32, bytes);
    ASSERT_TRUE(parsed) << parsed.reason();
    DropInfo info = *parsed;
    EXPECT_EQ(info.user_name, c.expected);
  }
}

TEST(DropFileParse, GraphicsMarks) {
  const struct {
    DropFormat format;
    std::string bytes;
    bool ansi, avatar, rip;
  } cases[] = {
      {D32, door32_with_time("60", "BBS", "0"), false, false, false},
      {D32, door32_with_time("60", "BBS", "2"), false, true, false},
      {D32, door32_with_time("60", "BBS", "5"), false, false, false},
      {D32, door32_with_time("60", "BBS", ""), false, false, false},
      {DOR, lines({"B", "S", "O", "COM1", "2400 BAUD", "0", "J", "C", "X", "0", "10", "60"}), false,
       false, false},
      {DOR, lines({"B", "S", "O", "COM1", "2400 BAUD", "0", "J", "C", "X", "3", "10", "60"}), false,
       false, false},
      {DSYS, lines({"COM1:", "0", "0", "1", "0",  "",  "", "",   "",  "A",
                    "",      "",  "",  "",  "10", "0", "", "60", "1", "7E"}),
       false, false, false},
      {DSYS, lines({"COM1:", "0", "0", "1", "0",  "",  "", "",   "",  "A",
                    "",      "",  "",  "",  "10", "0", "", "60", "1", "gr"}),
       true, false, false},
      {SFD, lines({"1", "A", "", "A", "2400", "1", "60", "0", "", "FALSE"}), false, false, false},
      {CAL, lines({"A", "3", "X", "10", "60", "colour"}), true, false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    util::Result<DropInfo> parsed = parse_drop_file(c.format, c.bytes);
    ASSERT_TRUE(parsed) << parsed.reason();
    DropInfo info = *parsed;
    EXPECT_EQ(info.ansi, c.ansi);
    EXPECT_EQ(info.avatar, c.avatar);
    EXPECT_EQ(info.rip, c.rip);
  }
}

TEST(DropFileParse, LineEndingsDoNotChangeTheFields) {
  const std::vector<std::string> ls = {"1", "4",  "57600", "BBS", "1", "Cy",
                                       "",  "20", "33",    "3",   "9"};
  const util::Result<DropInfo> wanted = parse_drop_file(D32, lines(ls, "\r\n"));
  ASSERT_TRUE(wanted);
  const DropInfo& want = *wanted;
  for (const std::string& bytes :
       {lines(ls, "\n"), lines(ls, "\r"), lines(ls, "\r\r\n"), "\xEF\xBB\xBF" + lines(ls),
        lines(ls) + "\x1a", lines(ls).substr(0, lines(ls).size() - 1)}) {
    const util::Result<DropInfo> parsed = parse_drop_file(D32, bytes);
    ASSERT_TRUE(parsed) << parsed.reason();
    const DropInfo& got = *parsed;
    EXPECT_EQ(got.user_name, want.user_name);
    EXPECT_EQ(got.comm_type, 1);
    EXPECT_EQ(got.seconds_left, 33 * 60);
    EXPECT_EQ(got.node, 9);
    EXPECT_TRUE(got.rip);
  }
}

// The file as the lines-and-endings it is made of, with `edits` put in
// place of the named lines' text: the oracle for a rewrite.
std::string with_lines_replaced(const std::string& bytes,
                                const std::map<size_t, std::string>& edits) {
  // Works apart from the parser's own line splitting, so a mistake there can't hide in both. Only
  // LF starts a new line here; a bare CR does not.
  std::string out;
  size_t pos = 0, n = 0;
  while (pos < bytes.size()) {
    // `end` is where the text stops and `next` where the following line starts; between them lies
    // the ending, which is copied as it is. For "10\r\n60" the first round has end 2 and next 4.
    // The second finds no LF, so both are 6 and no ending is added.
    size_t lf = bytes.find('\n', pos);
    size_t next = lf == std::string::npos ? bytes.size() : lf + 1;
    size_t end = lf == std::string::npos ? bytes.size() : lf;
    while (end > pos && bytes[end - 1] == '\r') --end;
    // Counted up before the lookup, so keys are line numbers from 1. A key past the last line is
    // never looked up and adds nothing.
    auto it = edits.find(++n);
    out += it == edits.end() ? bytes.substr(pos, end - pos) : it->second;
    out += bytes.substr(end, next - end);
    pos = next;
  }
  return out;
}

TEST(DropFileRewrite, ReplacesOnlyTheTimeAndLevelLines) {
  const struct {
    const char* file;
    DropFormat format;
    long seconds;
    // nullopt leaves the level line alone; 0 is a real level and is written.
    std::optional<int> security;
    // Tells the rewriter the unit of the DOOR32.SYS time line, which parsing found out from the
    // BBSID: 1234 seconds go back as "1234" when true and as "20" when false. CHAIN.TXT gets
    // seconds even with false.
    bool in_seconds;
    std::map<size_t, std::string> edits;
  } cases[] = {
      {"door32-mystic-lf.sys", D32, 1234, std::nullopt, false, {{9, "20"}}},
      {"door32-wwiv-seconds.sys", D32, 1234, 0, true, {{8, "0"}, {9, "1234"}}},
      {"door32-sbbs-crlf-nofinal.sys", D32, 600, 0, false, {{8, "0"}, {9, "10"}}},
      {"door32-avatar-huge-time.sys", D32, -50, std::nullopt, false, {{9, "0"}}},
      {"door-gap52-crlf.sys", DSYS, 3599, 0, false, {{15, "0"}, {18, "3599"}, {19, "59"}}},
      {"door-31-local-padded.sys", DSYS, 61, std::nullopt, false, {{18, "61"}, {19, "1"}}},
      {"door-100k-line.sys", DSYS, 120, 5, false, {{15, "5"}, {18, "120"}, {19, "2"}}},
      {"door-doorway.sys", DSYS, 300, 0, false, {{4, "5"}}},
      {"dorinfo1-qbbs-crlf.def", DOR, 119, 0, false, {{11, "0"}, {12, "1"}}},
      {"dorinfo1-sbbs-local.def", DOR, 86400, std::nullopt, false, {{12, "1440"}}},
      {"chain-wwiv-local.txt", CHN, 100, 0, false, {{11, "0"}, {16, "100"}}},
      {"chain-remote-lf.txt", CHN, 100, std::nullopt, false, {{16, "100"}}},
      // The decimal form is kept, padded to its width; the CR LF stays.
      {"chain-wwiv5-lf.txt", CHN, 15240, std::nullopt, false, {{16, "   15240.00"}}},
      {"chain-wwiv5-lf.txt", CHN, 59, 0, false, {{11, "0"}, {16, "      59.00"}}},
      {"sfdoors-local.dat", SFD, 600, 0, false, {{7, "10"}, {11, "0"}}},
      {"callinfo-remote.bbs", CAL, 600, 0, false, {{4, "0"}, {5, "10"}}},
      {"callinfo-local-lf.bbs", CAL, 600, std::nullopt, false, {{5, "10"}}},
      // Too short to hold the lines: nothing is added.
      {"door32-short.sys", D32, 600, 0, false, {}},
      {"dorinfo1-truncated.def", DOR, 600, 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string before = fixture(c.file);
    const std::string after =
        rewrite_drop_file(c.format, before, c.seconds, c.security, c.in_seconds);
    // Compares the whole file, so a changed line end, lost padding or added line fails as surely
    // as a wrong number.
    EXPECT_EQ(after, with_lines_replaced(before, c.edits));
  }
}

// The number of decimals is kept and filled with zeros, and blanks in front restore the old width:
// "15300." becomes "  600.". A longer number widens the field instead of being cut, as 1234567
// does in the place of "100.00". Without a decimal point there is no padding.
TEST(DropFileRewrite, ChainDecimalsKeepTheirShape) {
  const struct {
    std::string time;
    long seconds;
    std::string want;
  } cases[] = {
      {"   15300.00", 600, "     600.00"}, {"1.5", 600, "600.0"}, {"15300.", 600, "  600."},
      {"100.00", 1234567, "1234567.00"},   {"15300", 600, "600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.time + "\"");
    EXPECT_EQ(rewrite_drop_file(CHN, chain_with_time(c.time), c.seconds, std::nullopt),
              chain_with_time(c.want));
  }
}

TEST(DropFileRewrite, EditedLastLineKeepsItsMissingEnding) {
  const std::string head = "B\r\nS\r\nO\r\nCOM1\r\n2400 BAUD,N,8,1\r\n0\r\nJ\r\nC\r\nX\r\n1\r\n";
  EXPECT_EQ(rewrite_drop_file(DOR, head + "10\r\n60", 300, 7), head + "7\r\n5");
  // Mixed endings: each line keeps its own.
  const std::string odd = "B\nS\nO\nCOM1\n2400\n0\nJ\nC\nX\n1\n10\r\n60\n";
  EXPECT_EQ(rewrite_drop_file(DOR, odd, 0, 255), "B\nS\nO\nCOM1\n2400\n0\nJ\nC\nX\n1\n255\r\n0\n");
}

std::string exitinfo(size_t size, const std::map<size_t, unsigned char>& bytes) {
  std::string s(size, '\0');
  for (const auto& [at, v] : bytes) s[at] = static_cast<char>(v);
  return s;
}

// Offset 360 holds flag bits, 0x02 for clear screen and 0x08 for ANSI: 0x0A sets both, 0xF5
// neither. The level is two bytes at 373, low byte first, so 0x34 0x12 reads as 0x1234. Bytes 701
// and 703 add ANSI and RIP, and RIP brings ANSI with it. A field counts only if the file holds all
// of it: 374 bytes end halfway through the level, which then stays.
TEST(ExitInfo, AddsMarksFromTheFieldsTheFileHolds) {
  const struct {
    const char* what;
    std::string bytes;
    bool ansi, rip, clear;
    int security;
  } cases[] = {
      {"all zero", exitinfo(903, {}), false, false, false, 0},
      {"attrib clear+ansi", exitinfo(903, {{360, 0x0A}}), true, false, true, 0},
      {"attrib other bits", exitinfo(903, {{360, 0xF5}}), false, false, false, 0},
      {"level", exitinfo(903, {{373, 0x34}, {374, 0x12}}), false, false, false, 0x1234},
      {"ansi capable", exitinfo(702, {{701, 1}}), true, false, false, 0},
      {"rip active", exitinfo(704, {{703, 1}}), true, true, false, 0},
      {"too short for attrib", exitinfo(360, {}), false, false, true, 77},
      {"half a level", exitinfo(374, {{373, 5}}), false, false, false, 77},
      {"ends before RIP", exitinfo(703, {{360, 2}}), false, false, true, 0},
      {"empty", "", false, false, true, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DropInfo info;
    // A level no row holds, so a field that was skipped (77) can be told from one read as zero.
    info.security_level = 77;
    apply_exitinfo(c.bytes, info);
    EXPECT_EQ(info.ansi, c.ansi);
    EXPECT_EQ(info.rip, c.rip);
    EXPECT_EQ(info.clear_screen, c.clear);
    EXPECT_EQ(info.security_level, c.security);
  }
  // Marks from the drop file are never taken away.
  DropInfo info;
  // ANSI, AVATAR and RIP are only ever added, so an all-zero file must leave them on. clear_screen
  // is different: the "all zero" row above turns it off.
  info.ansi = info.avatar = info.rip = true;
  apply_exitinfo(exitinfo(903, {}), info);
  EXPECT_TRUE(info.ansi && info.avatar && info.rip);
}

// An EXITINFO.BBS of `size` bytes: a level of 100, a time limit of 999
// minutes and the given login time, where the file reaches them.
std::string exitinfo_at_login(size_t size, long login) {
  // 0xE7 and 0x03 are 999 with the low byte first (231 + 3 * 256). The login time follows in four
  // bytes from 437, so 10:00, which is 36000 or 0x8CA0, is stored as A0 8C 00 00.
  std::map<size_t, unsigned char> b = {{0, 0x60}, {373, 100}, {435, 0xE7}, {436, 0x03}};
  for (size_t i = 0; i < 4; ++i) b[437 + i] = static_cast<unsigned char>(login >> (8 * i));
  // Built at full size and cut afterwards, so the offsets above stay in range however small `size`
  // is. The 9 in the last byte shows whether a rewrite carries the end of the file along.
  std::string s = exitinfo(903, b);
  s[902] = 9;
  return s.substr(0, size);
}

TEST(ExitInfo, RewriteSetsTheLimitFromLoginAndLevel) {
  constexpr long kTen = 10L * 3600;  // login at 10:00
  const struct {
    const char* what;
    std::string bytes;
    long seconds_left, now;
    std::optional<int> security;
    std::map<size_t, unsigned char> changed;
  } cases[] = {
      {"time written",
       exitinfo_at_login(903, kTen),
       1800,
       kTen + 600,
       std::nullopt,
       {{435, 40}, {436, 0}}},
      {"whole minutes only",
       exitinfo_at_login(903, kTen),
       1859,
       kTen + 659,
       std::nullopt,
       {{435, 40}, {436, 0}}},
      {"login before midnight",
       exitinfo_at_login(903, 86000),
       600,
       400,
       std::nullopt,
       {{435, 23}, {436, 0}}},
      {"no time left",
       exitinfo_at_login(903, kTen),
       0,
       kTen + 120,
       std::nullopt,
       {{435, 2}, {436, 0}}},
      {"negative time left",
       exitinfo_at_login(903, kTen),
       -90,
       kTen + 120,
       std::nullopt,
       {{435, 2}, {436, 0}}},
      {"login no time of day",
       exitinfo_at_login(903, -5),
       1800,
       kTen,
       std::nullopt,
       {{435, 30}, {436, 0}}},
      {"login past a day",
       exitinfo_at_login(903, 90000),
       1800,
       kTen,
       std::nullopt,
       {{435, 30}, {436, 0}}},
      {"a day and more left",
       exitinfo_at_login(903, kTen),
       200000,
       kTen,
       std::nullopt,
       {{435, 0xA0}, {436, 0x05}}},
      {"security and time together",
       exitinfo_at_login(903, kTen),
       1800,
       kTen + 600,
       300,
       {{373, 0x2C}, {374, 0x01}, {435, 40}, {436, 0}}},
      {"lock-out level",
       exitinfo_at_login(903, kTen),
       1800,
       kTen,
       0,
       {{373, 0}, {435, 30}, {436, 0}}},
      {"short of the login time", exitinfo_at_login(440, kTen), 1800, kTen, 0, {{373, 0}}},
      {"short of the time limit", exitinfo_at_login(436, kTen), 1800, kTen, 0, {{373, 0}}},
      {"short of the level", exitinfo_at_login(374, kTen), 1800, kTen, 0, {}},
      {"empty", "", 1800, kTen, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string want = c.bytes;
    for (const auto& [at, v] : c.changed) want[at] = static_cast<char>(v);
    EXPECT_EQ(rewrite_exitinfo(c.bytes, c.seconds_left, c.now, c.security), want);
  }
}

}  // namespace
}  // namespace doorkit
