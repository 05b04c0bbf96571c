#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "ripterm/ripterm_test_support.h"
#include "ripterm/terminal.h"

namespace ripterm {
namespace {

using testing::HostEnd;
using testing::TempDir;

const std::string kProbe =
    "\n\r!|1K|1\x1b"
    "0000$RIPVER$|#|#|#\n\r";

std::string file_query(int mode, const std::string& name) {
  const char digits[] = {'0', static_cast<char>('0' + mode), 0};
  return "\n\r!|1F" + std::string(digits) + "0000" + name + "\n\r";
}

// A query that always gets an answer: what arrives before its "0\r" came
// from what was sent before it.
const std::string kMarker = file_query(1, "MARKER.NONE");

Options with_cache(const TempDir& dir) {
  Options o;
  o.cache_dir = dir.path();
  return o;
}

// The title scene up to, and without, its closing RIP_NO_MORE.
const std::string kTitleBody =
    "\f\n\r!|1K|*|w0000270N12|W00|Y00000100\n\r"
    "!|1B4V0J0202YW030F000B010900040E0300004V\n\r"
    "!|1U5V6I00001V00<>Continue<>C\n\r"
    "!|1B0000010PVS050E000B010900000000000000\n\r"
    "!|1U110PG25Z0000<><>|c00|Y04000500\n\r"
    "!|@3G1WGLYPH KEEPER|c0F|@3E1YGLYPH KEEPER|c0E\n\r"
    "!|@555S ";
const std::string kNoMore = "|#|#|#\n\r";

const std::string kTransferMenu =
    "\f\n\r!|1K|*|w0000270N12|c0F|W00|Y00000100\n\r"
    "!|1B00000102ZW050E000F080700040000000000\n\r"
    "!|1U9Q4GAK542B00<>Send Updated ICONS<>S\n\r"
    "!|1U9Q5KAK681T00<>Abort ICON Transfer<>A\n\r"
    "!|1B00000200LC030F000F080700000103000000\n\r"
    "!|1U1O0OG43S0000<><>|Y02000800|@5K0SGLYPH KEEPER\n\r"
    "!|@262Pterminal's icon directory on the fly !|#|#|#\n\r";

const std::string kFarewell =
    "\f\n\r!|1K|*|w0000270N12|1I480M00110DCEARTH|c07|W00\n\r"
    "!|@DH1AR|1M004C0OC04A1100000R|#|#|#\n\r";

TEST(Terminal, AnswersTheVersionQueryWithExactly14Bytes) {
  TempDir cache;
  HostEnd host(with_cache(cache));
  host.send(kProbe);
  EXPECT_EQ(host.read(14), "RIPSCRIP015410");
  host.send(kMarker);
  EXPECT_EQ(host.read(2), "0\r");  // nothing between the version and the marker's answer
  host.send("\x1b[!");
  EXPECT_EQ(host.read(14), "RIPSCRIP015410");
}

TEST(Terminal, VersionChoicesAndSilence) {
  TempDir cache;
  {
    Options o = with_cache(cache);
    o.version = "RIPSCRIP015400";
    o.reply_delay_ms = 50;  // a slow terminal still answers, in order
    HostEnd host(o);
    host.send(kProbe + kMarker);
    EXPECT_EQ(host.read(16), "RIPSCRIP0154000\r");
  }
  {
    Options o = with_cache(cache);
    o.version.clear();
    HostEnd host(o);
    host.send(kProbe + "\x1b[!" + kMarker);
    EXPECT_EQ(host.read(2), "0\r");
  }
  {
    // Other queries and other modes get nothing.
    HostEnd host(with_cache(cache));
    host.send(
        "!|1\x1b"
        "1000$RIPVER$\r!|1\x1b"
        "0000$DATE$\r" +
        kMarker);
    EXPECT_EQ(host.read(2), "0\r");
  }
}

TEST(Terminal, AnswersFileQueriesLikeRipscrip154) {
  TempDir cache;
  cache.put("present.icn", std::string(262, 'x'));
  struct tm tm {};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 22;
  tm.tm_hour = 10;
  tm.tm_min = 8;
  tm.tm_sec = 44;
  tm.tm_isdst = -1;
  const timespec times[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, cache.path("present.icn").c_str(), times, 0), 0);

  const struct {
    int mode;
    const char* name;
    bool crlf;
    const char* reply;
  } cases[] = {
      {0, "PRESENT.ICN", false, "1"},
      {0, "NOSUCH.ICN", false, "0"},
      {1, "PRESENT.ICN", false, "1\r"},
      {1, "NOSUCH.ICN", true, "0\r\n"},
      {2, "PRESENT.ICN", false, "1.262\r"},
      {2, "Present.Icn", true, "1.262\r\n"},
      {2, "present.icn", false, "1.262\r"},
      {2, "NOSUCH.ICN", false, "0\r"},
      {2, "NOSUCH.ICN", true, "0\r\n"},
      {2, "PRESENT", false, "0\r"},  // no extension is added
      {3, "PRESENT.ICN", false, "1.262.12/22/26.10:08:44\r"},
      {4, "PRESENT.ICN", true, "1.PRESENT.ICN.262.12/22/26.10:08:44\r\n"},
      {4, "NOSUCH.ICN", false, "0\r"},
  };
  for (const auto& c : cases) {
    Options o = with_cache(cache);
    o.crlf = c.crlf;
    HostEnd host(o);
    host.send(file_query(c.mode, c.name));
    const std::string want = c.reply;
    EXPECT_EQ(host.read(want.size()), want) << c.mode << " " << c.name << " crlf " << c.crlf;
    host.send(kMarker);
    EXPECT_EQ(host.read(c.crlf ? 3 : 2), c.crlf ? "0\r\n" : "0\r");
  }
}

TEST(Terminal, RefusedFileQueriesGetNoAnswer) {
  TempDir cache;
  cache.put("A.ICN", "a");
  HostEnd host(with_cache(cache));
  for (const std::string& q :
       {file_query(2, "../A.ICN"), file_query(2, "sub/A.ICN"),
        file_query(2, "x\\\\A.ICN") /* "\\" on the wire is one backslash */, file_query(2, ""),
        file_query(5, "A.ICN"), std::string("\n\r!|1F02zz00A.ICN\n\r"),
        std::string("text !|1F020000A.ICN\n\r")}) {
    host.send(q);
  }
  host.send(file_query(2, "A.ICN"));
  EXPECT_EQ(host.read(4), "1.1\r");
  const Results& r = host.hang_up();
  size_t ignored = 0;
  for (const LogEntry& e : r.log) ignored += e.kind == LogEntry::Kind::kIgnored;
  EXPECT_EQ(ignored, 5u);  // the malformed one and the one in text are not even queries
}

TEST(Terminal, ClickWaitsForTheEndOfTheScene) {
  TempDir cache;
  Options o = with_cache(cache);
  o.script = parse_script("click:Continue;click:Continue");
  HostEnd host(o);
  host.send(kTitleBody + kMarker);
  EXPECT_EQ(host.read(2), "0\r") << "clicked before the scene ended";
  host.send("!" + kNoMore);
  EXPECT_EQ(host.read(1), "C");
  // The same screen's button does not answer the second step.
  host.send(kMarker);
  EXPECT_EQ(host.read(2), "0\r");
  host.send(
      "\f\n\r!|1K|*|w0000270N12\n\r"
      "!|1B00000201E4030F0009080100060E07000000\n\r"
      "!|1U5O43AI4S1V00<>Continue<>C|#|#|#\n\r");
  EXPECT_EQ(host.read(1), "C");
  const Results& r = host.hang_up();
  EXPECT_EQ(r.steps_done, 2u);
  EXPECT_EQ(r.sent, "0\rC0\rC");
}

TEST(Terminal, WhatMakesAButtonClickable) {
  TempDir cache;
  const struct {
    const char* scene;
    bool clicks;
  } cases[] = {
      // A style without the mouse-button flag (1024) draws a plain button.
      {"!|1B00000200LC030F000F080700000103000000|1U9Q4GAK542B00<>Go<>G|#\r", false},
      {"!|1B00000102ZW050E000F080700040000000000|1U9Q4GAK542B00<>Go<>G|#\r", true},
      // No host command, nothing to send.
      {"!|1B00000102ZW050E000F080700040000000000|1U9Q4GAK542B00<>Go<>|#\r", false},
      // Killed mouse fields take the buttons with them.
      {"!|1B00000102ZW050E000F080700040000000000|1U9Q4GAK542B00<>Go<>G|1K|#\r", false},
      // A reset of the windows does not.
      {"!|1B00000102ZW050E000F080700040000000000|1U9Q4GAK542B00<>Go<>G|*|#\r", true},
      // A malformed button is no button.
      {"!|1B00000102ZW050E000F080700040000000000|1U9Q4GAK54?B00<>Go<>G|#\r", false},
  };
  for (const auto& c : cases) {
    Options o = with_cache(cache);
    o.script = parse_script("click:Go");
    HostEnd host(o);
    host.send(std::string(c.scene) + kMarker);
    EXPECT_EQ(host.read(c.clicks ? 3 : 2), c.clicks ? "G0\r" : "0\r") << c.scene;
  }
}

TEST(Terminal, PlaysTransferMenuAndFarewell) {
  TempDir cache;
  Options o = with_cache(cache);
  o.script = parse_script("click:Send Updated ICONS;mouse:500,100;mouse:300,100");
  HostEnd host(o);
  host.send(kTransferMenu);
  EXPECT_EQ(host.read(1), "S");
  host.send(kFarewell + kMarker);
  // (500,100) lies outside the earth ball's region; the next step waits.
  EXPECT_EQ(host.read(2), "0\r");
  const Results& r = host.hang_up();
  EXPECT_EQ(r.steps_done, 1u);
  EXPECT_EQ(r.sent, "S0\r");

  Options o2 = with_cache(cache);
  o2.script = parse_script("mouse:156,24;mouse:432,154");
  HostEnd host2(o2);
  host2.send(kFarewell);
  EXPECT_EQ(host2.read(1), "R");
  host2.send(kFarewell);
  EXPECT_EQ(host2.read(1), "R");
  host2.hang_up();
  ASSERT_EQ(host2.terminal().regions().size(), 1u);
  const MouseRegion& m = host2.terminal().regions()[0];
  EXPECT_EQ(m.x0, 156);
  EXPECT_EQ(m.y1, 154);
  EXPECT_EQ(m.host_command, "R");
}

TEST(Terminal, KeyWaitSleepAndClose) {
  TempDir cache;
  Options o = with_cache(cache);
  o.script = parse_script("key:\\x1b[A;wait:Ready;key:y\\r;sleep:20;wait:Ready;key:n;close");
  HostEnd host(o);
  EXPECT_EQ(host.read(3), "\x1b[A");
  host.send("Not Rea");
  host.send("dy yet.");
  EXPECT_EQ(host.read(2), "y\r");
  // The second wait needs a match after the first one's.
  host.send(kMarker);
  EXPECT_EQ(host.read(2), "0\r");
  host.send("Ready");
  EXPECT_EQ(host.read(1), "n");
  EXPECT_TRUE(host.at_eof());
  const Results& r = host.hang_up();
  EXPECT_EQ(r.steps_done, 7u);
  ASSERT_FALSE(r.log.empty());
  EXPECT_EQ(r.log.back().kind, LogEntry::Kind::kClosed);
}

TEST(Terminal, RecordsWhatWasSentAgainstWhatHadArrived) {
  TempDir cache;
  Options o = with_cache(cache);
  o.script = parse_script("click:Continue");
  HostEnd host(o);
  host.send(kProbe);
  ASSERT_EQ(host.read(14), "RIPSCRIP015410");
  host.send(kTitleBody + kNoMore);
  ASSERT_EQ(host.read(1), "C");
  const Results& r = host.hang_up();
  EXPECT_EQ(r.received, kProbe + kTitleBody + kNoMore);
  EXPECT_EQ(r.wire, r.received);
  std::vector<std::pair<size_t, std::string>> sent;
  for (const LogEntry& e : r.log) {
    if (e.kind == LogEntry::Kind::kSent) sent.emplace_back(e.at, e.bytes);
  }
  // The version went out as soon as the bar after the query had arrived,
  // the click once the scene's first RIP_NO_MORE was complete.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, kProbe.find("|#") + 1);
  EXPECT_EQ(sent[0].second, "RIPSCRIP015410");
  EXPECT_EQ(sent[1].first, kProbe.size() + kTitleBody.size() + 3);
  EXPECT_EQ(sent[1].second, "C");
  EXPECT_EQ(r.log.back().kind, LogEntry::Kind::kEof);
}

TEST(Terminal, TelnetModeUndoublesAndStripsInAndDoublesOut) {
  TempDir cache;
  Options o = with_cache(cache);
  o.telnet = true;
  o.script = parse_script("click:Go");
  HostEnd host(o);
  // Negotiations, a subnegotiation and a NOP inside the probe.
  host.send("\xff\xfb\x01\xff\xfd\x03\xff\xfa\x18\x01\xff\xf0" + kProbe.substr(0, 10) + "\xff\xf1" +
            kProbe.substr(10));
  EXPECT_EQ(host.read(14), "RIPSCRIP015410");
  // A button whose host command is the byte 0xFF, sent IAC IAC.
  host.send(
      "!|1B00000102ZW050E000F080700040000000000|1U9Q4GAK542B00<>Go<>\xff\xff"
      "|#\r");
  EXPECT_EQ(host.read(2), "\xff\xff");
  const Results& r = host.hang_up();
  EXPECT_EQ(r.received, kProbe +
                            "!|1B00000102ZW050E000F080700040000000000|1U9Q4GAK542B00<>Go<>\xff"
                            "|#\r");
  EXPECT_EQ(r.sent, "RIPSCRIP015410\xff");
  EXPECT_EQ(r.wire.size(), r.received.size() + 12 + 2 + 1);
}

// The terminal's own reports, sent as a script says, and its answer to a
// device-attribute query. On a telnet line a report's bytes are data
// (0xFF would be doubled); a raw step goes on the wire as it is.
TEST(Terminal, ReportsRawBytesAndDeviceAttributes) {
  TempDir cache;
  Options o = with_cache(cache);
  o.telnet = true;
  o.script = parse_script("wait:go;report:status;report:c1-da;raw:\\xff\\xfb\\x01;key:\\xff");
  HostEnd host(o);
  host.send("go");
  EXPECT_EQ(host.read(64, 500),
            "\x1bX"
            "CTerm:STS:0:\x1b\\"
            "\x9b?1;2c"
            "\xff\xfb\x01"
            "\xff\xff");
  host.send("\x1b[c");
  EXPECT_EQ(host.read(64, 500), "\x1b[=67;84;101;0;0c");
  host.send("\x1b[0c");
  EXPECT_EQ(host.read(64, 500), "\x1b[=67;84;101;0;0c");
  host.hang_up();

  Options quiet = with_cache(cache);
  quiet.da_reply.clear();
  HostEnd silent(quiet);
  silent.send("\x1b[c" + kMarker);
  EXPECT_EQ(silent.read(64, 500), "0\r");
}

// A host relay like WWIV's or ENiGMA's: LF becomes CR LF on the way to the
// caller, 0xFF stays single.
TEST(Terminal, CrlfHostRelayRewritesLineFeedsOnly) {
  TempDir cache;
  Options o = with_cache(cache);
  o.host_relay = HostRelay::kCrlf;
  HostEnd host(o);
  host.send("a\nb\r\n\xff\xff" + kMarker);
  EXPECT_EQ(host.read(2), "0\r");
  const Results& r = host.hang_up();
  EXPECT_EQ(r.wire, "a\r\nb\r\r\n\xff\xff\r\n\r!|1F010000MARKER.NONE\r\n\r");
  EXPECT_EQ(r.received, r.wire);
}

TEST(Script, StepsParseAndBadOnesAreRefused) {
  const std::vector<Step> s = parse_script(
      "click:Send Updated ICONS;mouse:300,100;key:C\\r\\x41;;wait:a\\x3bb;sleep:5;close");
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0].kind, Step::Kind::kClick);
  EXPECT_EQ(s[0].text, "Send Updated ICONS");
  EXPECT_EQ(s[1].x, 300);
  EXPECT_EQ(s[1].y, 100);
  EXPECT_EQ(s[2].text, "C\rA");
  EXPECT_EQ(s[3].text, "a;b");
  EXPECT_EQ(s[4].ms, 5);
  EXPECT_EQ(s[5].kind, Step::Kind::kClose);
  EXPECT_EQ(parse_step("report:da").text, "\x1b[?1;2c");
  EXPECT_EQ(parse_step("report:cterm-da").text, "\x1b[=67;84;101;0;0c");
  EXPECT_EQ(parse_step("report:c1-status").text,
            "\x98"
            "CTerm:STS:0:\x9c");
  EXPECT_EQ(parse_step("raw:\\xff\\xf1").kind, Step::Kind::kRaw);
  for (const char* bad : {"click:", "mouse:1", "mouse:a,b", "mouse:-1,2", "sleep:x",
                          "key:", "tap:1", "closed", "wait:", "raw:", "report:", "report:nope"}) {
    EXPECT_THROW(parse_step(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(unescape_c(escape_c(std::string("\0\x1b\xff\\\"ok\r\n", 9))),
            std::string("\0\x1b\xff\\\"ok\r\n", 9));
}

}  // namespace
}  // namespace ripterm
