#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ripterm/parser.h"
#include "ripterm/transcript.h"

namespace ripterm {
namespace {

using Kind = Event::Kind;

// Text and ANSI events are dropped, so an index into the result counts RIPscrip commands only,
// even when plain text lies between them. The commands are copied out, since the events they come
// from are gone once the loop ends.
std::vector<Command> commands(std::string_view bytes) {
  std::vector<Command> out;
  for (const Event& e : parse_all(bytes)) {
    if (e.kind == Kind::kCommand) out.push_back(e.command);
  }
  return out;
}

// "x0=211 y0=234 ...": every numeric field, as decoded.
std::string fields(const Command& c) {
  // A command without fields gives the empty string, which is what the rows for 1K, * and #
  // expect.
  std::string s;
  for (const Field& f : c.fields) {
    if (!s.empty()) s += ' ';
    s += std::string(f.name) + "=" + std::to_string(f.value);
  }
  return s;
}

// The digits are 0-9 and then A-Z for 10 to 35, the most significant first: "HR" is 17 * 36 + 27 =
// 639 and "9P" is 9 * 36 + 25 = 349, the last column and row of the screen. Leading zeros add
// nothing, so "00004V" is 4 * 36 + 31 = 175.
TEST(Meganum, DecodesFixedWidthBase36) {
  const struct {
    const char* digits;
    int64_t value;
  } cases[] = {
      {"0", 0},      {"Z", 35},         {"0F", 15},      {"2G", 88},      {"HR", 639},
      {"9P", 349},   {"ZZ", 1295},      {"0000", 0},     {"02YW", 3848},  {"0PVS", 33544},
      {"00LC", 768}, {"ZZZZ", 1679615}, {"00004V", 175}, {"1000", 46656},
  };
  for (const auto& c : cases) {
    // meganum() returns an optional, and an empty one never equals a plain number, so a string
    // refused by mistake fails here as an ordinary mismatch.
    EXPECT_EQ(meganum(c.digits), c.value) << c.digits;
  }
}

// One bad character spoils the string even after a good digit, as in "0f" and "1 ". The empty
// string is refused as well and not read as 0, which keeps a missing number distinct from a zero.
TEST(Meganum, RefusesWhatIsNotADigit) {
  // Writers use upper case; a lower-case digit is a host bug worth seeing.
  for (const char* bad : {"", "0f", "-1", "1 ", "A.", "\x1b"}) {
    EXPECT_FALSE(meganum(bad).has_value()) << '"' << bad << '"';
  }
}

// Every command of the door's scenes decoded to the values its tables give.
TEST(Parser, DecodesTheScenesCommands) {
  // The index counts the commands of a line from 0, so in "!|1K|*|w...|W00|Y..." index 3 is W00. A
  // key holds the level digit and any sub-level byte, as in "1B" or "1\x1b". Literals are broken
  // after \x1b because a hex escape swallows all hex digits that follow, and the "0000" behind it
  // would become part of the escape.
  const struct {
    const char* line;
    size_t index;
    const char* key;
    const char* name;
    const char* fields;
    const char* text;
  } cases[] = {
      {"!|1K|*|w0000270N12|W00|Y00000100\n\r", 0, "1K", "RIP_KILL_MOUSE_FIELDS", "", ""},
      {"!|1K|*|w0000270N12|W00|Y00000100\n\r", 1, "*", "RIP_RESET_WINDOWS", "", ""},
      {"!|1K|*|w0000270N12|W00|Y00000100\n\r", 2, "w", "RIP_TEXT_WINDOW",
       "x0=0 y0=0 x1=79 y1=23 wrap=1 size=2", ""},
      {"!|1K|*|w0000270N12|W00|Y00000100\n\r", 3, "W", "RIP_WRITE_MODE", "mode=0", ""},
      {"!|1K|*|w0000270N12|W00|Y00000100\n\r", 4, "Y", "RIP_FONT_STYLE",
       "font=0 direction=0 size=1 res=0", ""},
      {"!|1B4V0J0202YW030F000B010900040E0300004V\n\r", 0, "1B", "RIP_BUTTON_STYLE",
       "wid=175 hgt=19 orient=2 flags=3848 bevsize=3 dfore=15 dback=0 bright=11 dark=1 "
       "surface=9 grp_no=0 flags2=4 uline_col=14 corner_col=3 res=175",
       ""},
      {"!|1U5V6I00001V00<>Continue<>C\n\r", 0, "1U", "RIP_BUTTON",
       "x0=211 y0=234 x1=0 y1=0 hotkey=67 flags=0 res=0", "<>Continue<>C"},
      {"!|1B0000010PVS050E000B010900000000000000\n\r", 0, "1B", "RIP_BUTTON_STYLE",
       "wid=0 hgt=0 orient=1 flags=33544 bevsize=5 dfore=14 dback=0 bright=11 dark=1 "
       "surface=9 grp_no=0 flags2=0 uline_col=0 corner_col=0 res=0",
       ""},
      {"!|1U110PG25Z0000<><>|c00|Y04000500\n\r", 0, "1U", "RIP_BUTTON",
       "x0=37 y0=25 x1=578 y1=215 hotkey=0 flags=0 res=0", "<><>"},
      {"!|1U110PG25Z0000<><>|c00|Y04000500\n\r", 1, "c", "RIP_COLOR", "color=0", ""},
      {"!|1U110PG25Z0000<><>|c00|Y04000500\n\r", 2, "Y", "RIP_FONT_STYLE",
       "font=4 direction=0 size=5 res=0", ""},
      {"!|@3G1WGLYPH KEEPER|c0F|@3E1YGLYPH KEEPER|c0E\n\r", 0, "@", "RIP_TEXT_XY", "x=124 y=68",
       "GLYPH KEEPER"},
      {"!|@3G1WGLYPH KEEPER|c0F|@3E1YGLYPH KEEPER|c0E\n\r", 2, "@", "RIP_TEXT_XY", "x=122 y=70",
       "GLYPH KEEPER"},
      {"!|Y08000100|@5F3QRED HERON SOFTWARE|c00|Y02000400\n\r", 1, "@", "RIP_TEXT_XY",
       "x=195 y=134", "RED HERON SOFTWARE"},
      {"!|@555S |#|#|#\n\r", 0, "@", "RIP_TEXT_XY", "x=185 y=208", " "},
      {"!|@555S |#|#|#\n\r", 3, "#", "RIP_NO_MORE", "", ""},
      {"!|1B00000201E4030F0009080100060E07000000\n\r", 0, "1B", "RIP_BUTTON_STYLE",
       "wid=0 hgt=0 orient=2 flags=1804 bevsize=3 dfore=15 dback=0 bright=9 dark=8 "
       "surface=1 grp_no=0 flags2=6 uline_col=14 corner_col=7 res=0",
       ""},
      {"!|1U5O43AI4S1V00<>Continue<>C|#|#|#\n\r", 0, "1U", "RIP_BUTTON",
       "x0=204 y0=147 x1=378 y1=172 hotkey=67 flags=0 res=0", "<>Continue<>C"},
      {"!|1B00000102ZW050E000F080700040000000000\n\r", 0, "1B", "RIP_BUTTON_STYLE",
       "wid=0 hgt=0 orient=1 flags=3884 bevsize=5 dfore=14 dback=0 bright=15 dark=8 "
       "surface=7 grp_no=0 flags2=4 uline_col=0 corner_col=0 res=0",
       ""},
      {"!|1U9Q4GAK542B00<>Send Updated ICONS<>S\n\r", 0, "1U", "RIP_BUTTON",
       "x0=350 y0=160 x1=380 y1=184 hotkey=83 flags=0 res=0", "<>Send Updated ICONS<>S"},
      {"!|1U9Q5KAK681T00<>Abort ICON Transfer<>A\n\r", 0, "1U", "RIP_BUTTON",
       "x0=350 y0=200 x1=380 y1=224 hotkey=65 flags=0 res=0", "<>Abort ICON Transfer<>A"},
      {"!|@262Pterminal's icon directory on the fly !|#|#|#\n\r", 0, "@", "RIP_TEXT_XY",
       "x=78 y=97", "terminal's icon directory on the fly !"},
      {"!|1K|*|w0000270N12|1I480M00110DCEARTH|c07|W00\n\r", 3, "1I", "RIP_LOAD_ICON",
       "x=152 y=22 mode=0 clipboard=1 res=36", "DCEARTH"},
      {"!|@DH1AR|1M004C0OC04A1100000R|#|#|#\n\r", 0, "@", "RIP_TEXT_XY", "x=485 y=46", "R"},
      {"!|@DH1AR|1M004C0OC04A1100000R|#|#|#\n\r", 1, "1M", "RIP_MOUSE",
       "num=0 x0=156 y0=24 x1=432 y1=154 clk=1 clr=1 res=0", "R"},
      {"\n\r!|1K|1\x1b"
       "0000$RIPVER$|#|#|#\n\r",
       1, "1\x1b", "RIP_QUERY", "mode=0 res=0", "$RIPVER$"},
      {"\n\r!|1F020000DCEARTH.ICN\n\r", 0, "1F", "RIP_FILE_QUERY", "mode=2 res=0", "DCEARTH.ICN"},
      {"\n\r!|9\x1b"
       "07040000<>\n\r",
       0, "9\x1b", "RIP_ENTER_BLOCK_MODE", "mode=0 proto=7 file_type=4 res=0", "<>"},
      {"!|1K|w0000000000\n\r", 1, "w", "RIP_TEXT_WINDOW", "x0=0 y0=0 x1=0 y1=0 wrap=0 size=0", ""},
      {"!|Y00000100|1U4B36BY510000<>Checking For ICONS:<>\n\r", 1, "1U", "RIP_BUTTON",
       "x0=155 y0=114 x1=430 y1=181 hotkey=0 flags=0 res=0", "<>Checking For ICONS:<>"},
      {"!|c00|Y02000500|@5G3IChecking For ICONS:\n\r", 2, "@", "RIP_TEXT_XY", "x=196 y=126",
       "Checking For ICONS:"},
  };
  for (const auto& c : cases) {
    // Adds the input line to each failure message of this round, as the checks below do not name
    // the row.
    SCOPED_TRACE(c.line);
    const std::vector<Command> cmds = commands(c.line);
    // Has to be an ASSERT: it leaves the test when the line gave too few commands, before the
    // index below could read past the end.
    ASSERT_GT(cmds.size(), c.index);
    const Command& cmd = cmds[c.index];
    EXPECT_TRUE(cmd.ok);
    EXPECT_EQ(cmd.key(), c.key);
    EXPECT_EQ(cmd.name, c.name);
    // Names, order and values are compared as one string. A field read with the wrong width shifts
    // the digits of those after it, so the mistake shows in the rest of the string too.
    EXPECT_EQ(fields(cmd), c.fields);
    EXPECT_EQ(cmd.text, c.text);
  }
}

TEST(Parser, ButtonStyleReservedDigitsAndButtonText) {
  const auto style = commands("!|1B4V0J0202YW030F000B010900040E0300004V\r");
  ASSERT_EQ(style.size(), 1u);
  EXPECT_EQ(style[0].fields.back().digits, "00004V");
  // The 38 characters are the key "1B" and 36 digits: thirteen fields of two, flags with four and
  // the last with six. Neither the bar before the command nor the carriage return after it counts
  // as raw. The digits stay as sent, "00004V", beside the decoded value 175.
  EXPECT_EQ(style[0].raw.size(), 2 + 36u);

  // Only the first two "<>" separate the parts, so "<>a<>b<>c" keeps "b<>c" whole as the host
  // command. Without any "<>" the entire text is the icon name, as "lonely" shows.
  const struct {
    const char* text;
    const char* icon;
    const char* label;
    const char* host;
  } cases[] = {
      {"<>Continue<>C", "", "Continue", "C"}, {"<><>", "", "", ""},
      {"<>NOT FOUND<>", "", "NOT FOUND", ""}, {"EARTH.ICN<>Go<>^M", "EARTH.ICN", "Go", "^M"},
      {"<>a<>b<>c", "", "a", "b<>c"},         {"lonely", "lonely", "", ""},
  };
  for (const auto& c : cases) {
    const ButtonText b = split_button_text(c.text);
    EXPECT_EQ(b.icon, c.icon) << c.text;
    EXPECT_EQ(b.label, c.label) << c.text;
    EXPECT_EQ(b.host_command, c.host) << c.text;
  }
}

// The survey glues lines together: a button without a line end, then the
// next line's "!|" directly after it. A terminal looks for "!" only at a
// line's start, so that "!" stays the button's text (its host command) and
// the bar after it opens the next command.
TEST(Parser, LinesGluedWithoutLineEnds) {
  const std::string stream =
      "!|1U4U48BF4O0000<>DCEARTH.ICN <>\n\r!|1F020000DCEARTH.ICN\n\r"
      "0\n\r"
      "!|1B00000200LC0304000F080700000103000000\n\r"
      "!|1U4U48BF4O0000<>NOT FOUND<>!|1U4U48BF4O0000<>NEXT.ICN    <>\n\r";
  const std::vector<Command> cmds = commands(stream);
  // Four RIPscrip lines give five commands, because the last line holds two buttons.
  ASSERT_EQ(cmds.size(), 5u);
  EXPECT_EQ(cmds[0].text, "<>DCEARTH.ICN <>");
  EXPECT_EQ(cmds[1].text, "DCEARTH.ICN");
  EXPECT_EQ(cmds[1].key(), "1F");
  // The stray "!" follows the second "<>", so it lands in the host command and leaves the label
  // intact.
  EXPECT_EQ(cmds[3].text, "<>NOT FOUND<>!");
  EXPECT_EQ(split_button_text(cmds[3].text).label, "NOT FOUND");
  // False because a bar closed this command; the next one was closed by the carriage return.
  EXPECT_FALSE(cmds[3].ended_line);
  EXPECT_EQ(cmds[4].text, "<>NEXT.ICN    <>");
  EXPECT_TRUE(cmds[4].ended_line);
  // The echoed reply between the lines is plain text.
  const std::vector<Event> events = parse_all(stream);
  // The two commands before it are events 0 and 1: the LF CR that ends their lines makes no text
  // event of its own.
  ASSERT_EQ(events[2].kind, Kind::kText);
  EXPECT_EQ(events[2].text, "0\n\r");
}

TEST(Parser, WhereRipscripLinesBeginAndEnd) {
  const struct {
    const char* stream;
    const char* transcript;  // describe() of each event, joined by " / "
  } cases[] = {
      // "!" opens a line only at its start and only before a bar.
      {"hello !|c0F\r\n", "TEXT \"hello !|c0F\\r\\n\""},
      {"!not rip\r\n!|c0F\r", "TEXT \"!not rip\\r\\n\" / RIP  c RIP_COLOR color=15"},
      {"!!|c0F\r", "TEXT \"!!|c0F\\r\""},
      // SOH and STX open one anywhere.
      {"ab\x01|c0F\r", "TEXT \"ab\" / RIP  c RIP_COLOR color=15"},
      {"\x02|#\r", "RIP  # RIP_NO_MORE"},
      // A line feed inside a line does not end it; a carriage return does.
      {"!|@0A0Bab\ncd\rxy", "RIP  @ RIP_TEXT_XY x=10 y=11 text=\"abcd\" / TEXT \"xy\""},
      // Escaped bar, bang and backslash stay in the text.
      {"!|@0000a\\|b\\!c\\\\|c01\r",
       "RIP  @ RIP_TEXT_XY x=0 y=0 text=\"a|b!c\\\\\" / RIP  c RIP_COLOR color=1"},
      // A "!" inside a line is text, escaped or not, whatever follows it.
      {"!|@0000wow\\!|#\r", "RIP  @ RIP_TEXT_XY x=0 y=0 text=\"wow!\" / RIP  # RIP_NO_MORE"},
      {"!|@0000on the fly !|#|#\r",
       "RIP  @ RIP_TEXT_XY x=0 y=0 text=\"on the fly !\" / RIP  # RIP_NO_MORE / RIP  # "
       "RIP_NO_MORE"},
      {"!|@0000!!|c01\r", "RIP  @ RIP_TEXT_XY x=0 y=0 text=\"!!\" / RIP  c RIP_COLOR color=1"},
      {"!|@0000a!b|c01!\r",
       "RIP  @ RIP_TEXT_XY x=0 y=0 text=\"a!b\" / RIP  c RIP_COLOR color=1 text=\"!\""},
      {"!|@0000x\\\\!|c01\r",
       "RIP  @ RIP_TEXT_XY x=0 y=0 text=\"x\\\\!\" / RIP  c RIP_COLOR color=1"},
      {"!|c01!\r!|c02\r", "RIP  c RIP_COLOR color=1 text=\"!\" / RIP  c RIP_COLOR color=2"},
      // Empty commands vanish; unknown ones keep their bytes.
      {"!|*|\n\r", "RIP  * RIP_RESET_WINDOWS"},
      {"!|1Zabc|3q\r", "RIP  1Zabc (unknown) / RIP  3q (unknown)"},
      // Fields cut short or holding a non-digit make the command not ok.
      {"!|c0\r", "RIP? c RIP_COLOR color=0"},
      {"!|1F0x0000A.ICN\r", "RIP? 1F RIP_FILE_QUERY mode=0x res=0000 text=\"A.ICN\""},
      // Trailing text after a command without a text argument is kept for
      // the transcript.
      {"!|#junk\r", "RIP  # RIP_NO_MORE text=\"junk\""},
      // The ANSI version query in plain text.
      {"x\x1b[!y\x1b[0!",
       "TEXT \"x\\x1B[!\" / ANSI ESC[! version query / TEXT \"y\\x1B[0!\" / "
       "ANSI ESC[! version query"},
      // Text runs end with their line ends.
      {"a\r\n\n\rb\rc", "TEXT \"a\\r\\n\\n\\r\" / TEXT \"b\\r\" / TEXT \"c\""},
      // Plain text before a command's end drops it; the rest of its line is
      // text. ESC is a command's own only as its type letter.
      {"!|1U4U48BF4O0000<>ICON FOUND<>\x1b[0;1;35;40m\f\n\r!|1K\r",
       "DROP 1U RIP_BUTTON x0=174 y0=152 x1=411 y1=168 hotkey=0 flags=0 res=0 "
       "text=\"<>ICON FOUND<>\" / TEXT \"\\x1B[0;1;35;40m\\x0C\\n\\r\" / "
       "RIP  1K RIP_KILL_MOUSE_FIELDS"},
      {"!|c0F\x07"
       "ding|c01\r\n!|c02\r",
       "DROP c RIP_COLOR color=15 / TEXT \"\\x07ding|c01\\r\\n\" / RIP  c RIP_COLOR color=2"},
      {"!|#\x1b[!\r",
       "DROP # RIP_NO_MORE / TEXT \"\\x1B[!\" / ANSI ESC[! version query / TEXT \"\\r\""},
      {"!|1\x1b"
       "0000$RIPVER$|9\x1b"
       "07040000<>\r",
       "RIP  1\\x1B RIP_QUERY mode=0 res=000 text=\"$RIPVER$\" / RIP  9\\x1B RIP_ENTER_BLOCK_MODE "
       "mode=0 proto=7 file_type=4 res=0000 text=\"<>\""},
      {"!|\x1b[!\r", "TEXT \"\\x1B[!\" / ANSI ESC[! version query / TEXT \"\\r\""},
      // A stream that stops inside a line still yields its command.
      {"!|1U5V6I00001V00<>Continue<>C",
       "RIP  1U RIP_BUTTON x0=211 y0=234 x1=0 y1=0 hotkey=67 "
       "flags=0 res=0 text=\"<>Continue<>C\""},
      {"!", "TEXT \"!\""},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const Event& e : parse_all(c.stream)) {
      if (!got.empty()) got += " / ";
      got += describe(e);
    }
    EXPECT_EQ(got, c.transcript) << c.stream;
  }
}

TEST(Parser, OffsetsPointIntoTheStream) {
  // A command's offset is that of the bar before it, not of the "!" that opens the line: here 5
  // for c0F and 9 for 1K, with the "!" at 4.
  const std::string s = "ab\r\n!|c0F|1K\r";
  const std::vector<Event> events = parse_all(s);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].offset, 0u);
  EXPECT_EQ(events[1].offset, s.find("|c0F"));
  EXPECT_EQ(events[2].offset, s.find("|1K"));
}

// The whole title scene, the start of the survey and the block-mode line:
// any split into two chunks, and byte by byte, gives the same events.
TEST(Parser, ChunkingDoesNotMatter) {
  // Holds sequences a cut can fall inside: escape sequences, an escaped bar, line ends of two
  // bytes, a line opened by \x01 and two buttons glued together.
  const std::string stream =
      "\f\n\r!|1K|*|w0000270N12|W00|Y00000100\n\r"
      "!|1B4V0J0202YW030F000B010900040E0300004V\n\r"
      "!|1U5V6I00001V00<>Continue<>C\n\r"
      "!|1B0000010PVS050E000B010900000000000000\n\r"
      "!|1U110PG25Z0000<><>|c00|Y04000500\n\r"
      "!|@3G1WGLYPH KEEPER|c0F|@3E1YGLYPH KEEPER|c0E\n\r"
      "!|Y08000100|@5F3QRED HERON SOFTWARE|c00|Y02000400\n\r"
      "!|@5556by A. Writer and B. Coder, all rights\n\r"
      "!|@555S |#|#|#\n\r"
      "\f\n\r!|*|\n\r!|1K|w0000000000\n\r"
      "!|1U4U48BF4O0000<>DCEARTH.ICN <>\n\r!|1F020000DCEARTH.ICN\n\r0\n\r"
      "!|1B00000200LC0304000F080700000103000000\n\r!|1U4U48BF4O0000<>NOT FOUND<>"
      "\x1b[1;35m\f\n\r!|@0000a\\|b\r\x01|#\x1b[!\n\r!|9\x1b"
      "07040000<>\n\r";
  // describe() leaves out the offset, so it is added here. A parser that counted from the start of
  // a chunk and not of the stream would otherwise go unnoticed.
  auto render = [](const std::vector<Event>& events) {
    std::string s;
    for (const Event& e : events) s += std::to_string(e.offset) + ":" + describe(e) + "\n";
    return s;
  };
  const std::string whole = render(parse_all(stream));
  // The block-mode command is the last in the stream. Finding it shows that the reference reaches
  // the end; without this, runs that all stopped early could still agree.
  ASSERT_NE(whole.find("RIP_ENTER_BLOCK_MODE"), std::string::npos);
  // Both ends are included, so the first chunk is empty once and so is the second. substr()
  // accepts a position equal to the length and returns an empty view.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Parser p;
    p.feed(std::string_view(stream).substr(0, cut));
    // Taking events between the two feeds checks that take() hands over finished events only,
    // without forcing out or losing the piece the cut left half read.
    std::vector<Event> events = p.take();
    p.feed(std::string_view(stream).substr(cut));
    // Must come before the last take(), as it completes whatever is still pending at the end of
    // the stream.
    p.finish();
    for (Event& e : p.take()) events.push_back(std::move(e));
    // ASSERT stops at the first bad cut, where EXPECT could repeat the long transcript for
    // hundreds of positions.
    ASSERT_EQ(render(events), whole) << "split at " << cut;
  }
  Parser bytewise;
  // Puts a boundary between all neighbouring bytes in a single run, where the loop above has one
  // boundary at a time.
  for (char c : stream) bytewise.feed(c);
  bytewise.finish();
  EXPECT_EQ(render(bytewise.take()), whole);
}

}  // namespace
}  // namespace ripterm
