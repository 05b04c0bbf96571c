// The survey against terminals that answer file queries badly: replies far
// too long, full of NULs, 0xFF, high bytes, backspaces or telnet commands,
// and lines that never end. Each reply must come out as one clear outcome,
// with the next icon still asked about and answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/door_rigs.h"
#include "util/telnet.h"

namespace glyph {
namespace {

using std::string;
using namespace std::string_literals;
using testsupport::DoorRig;
using testsupport::pad12;
using testsupport::ScriptedTerminal;
using testsupport::TempDir;

enum Outcome { kAbsent, kDifferent, kCurrent };

string outcome_bytes(Outcome o) {
  const string red = "!|1B00000200LC0304000F080700000103000000\n\r";
  const string blue = "!|1B00000200LC0301000F080700000103000000\n\r";
  switch (o) {
    case kAbsent:
      return red + "!|1U4U48BF4O0000<>NOT FOUND<>";
    case kDifferent:
      return red + "!|1U4U48BF4O0000<>FOUND<>";
    case kCurrent:
      return blue + "!|1U4U48BF4O0000<>ICON FOUND<>";
  }
  return {};
}

string decode_telnet(const string& wire) {
  util::TelnetCodec codec(true);
  string out;
  codec.decode(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), out);
  return out;
}

// A.ICN (1234 bytes) gets the hostile reply; B.ICN (7 bytes) then gets a
// plain "1.7" and must still come out current.
struct Survey {
  TempDir icons;
  DoorRig r;
  ScriptedTerminal term;

  explicit Survey(const string& reply) {
    icons.put_size("A.ICN", 1234);
    icons.put_size("B.ICN", 7);
    r.set_icon_path(icons.dir());
    term.replies = {{"A.ICN", reply}, {"B.ICN", "1.7\r"}};
    term.after_scene = "C";
    term.attach(*r.rig.line);
  }
  // What the caller received from A's query up to B's name button.
  string first_answer() const {
    const string& sent = r.rig.line->sent;
    size_t from = sent.find("\n\r!|1F020000A.ICN\n\r");
    size_t to = sent.find("!|1U4U48BF4O0000<>" + pad12("B.ICN") + "<>");
    if (from == string::npos || to == string::npos || to < from) return "<missing>";
    return sent.substr(from, to - from);
  }
};

TEST(HostileReply, EachReplyGivesOneOutcomeAndTheNextIconIsStillAsked) {
  const string ten_thousand = "1.1234" + string(9993, '9') + "\r";
  ASSERT_EQ(ten_thousand.size(), 10000u);
  struct Case {
    const char* what;
    string reply;  // as the kit receives it
    string echo;   // the stored characters as they were echoed
    Outcome outcome;
  } cases[] = {
      // Only ten characters are kept; the rest up to the CR is dropped.
      {"10 000 bytes", ten_thousand, "1.12349999", kDifferent},
      {"10 000 bytes, absent", "0" + string(9998, 'x') + "\r", "0xxxxxxxxx", kAbsent},
      {"reply behind 9 994 control bytes", string(9994, '\x01') + "1.1234\r", "1.1234", kCurrent},
      {"NULs inside",
       "1\0.\0"
       "1234\0\r"s,
       "1.1234", kCurrent},
      {"NULs only", string(50, '\0') + "\r", "", kDifferent},
      {"0xFF around",
       "\xff"
       "1.1234\xff\xff\r",
       "1.1234", kCurrent},
      {"0xFF only", "\xff\xff\r", "", kDifferent},
      {"bytes from 0x80 up",
       "1.\x80\x9f\xa0"
       "12\xfe"
       "34\xff\r",
       "1.1234", kCurrent},
      {"backspace over the 0", "0\b1.1234\r", "0\b \b1.1234", kCurrent},
      {"backspace after ten characters", "1.12345678\b\r", "1.12345678\b \b", kDifferent},
      {"5 000 backspaces first", string(5000, '\b') + "0\r", "0", kAbsent},
      {"LF before CR", "1.1234\n\r", "1.1234", kCurrent},
      {"CR LF: the LF falls into the next read", "1.1234\r\n", "1.1234", kCurrent},
      // Telnet commands that no decoder removed: bytes below 0x20 and from
      // 0x80 up drop out, but a printable option byte is stored.
      {"raw IAC WILL ECHO",
       "1.1\xff\xfb\x01"
       "234\r",
       "1.1234", kCurrent},
      {"raw IAC DO LINEMODE",
       "1.1\xff\xfd\x22"
       "234\r",
       "1.1\"234", kDifferent},
      // What a socket line's decoder leaves of commands inside a reply.
      {"decoded negotiation",
       decode_telnet("1.1\xff\xfb\x01"
                     "234\r"),
       "1.1234", kCurrent},
      {"decoded subnegotiation",
       decode_telnet("1.12\xff\xfa\x18\x00VT100\xff\xf0"
                     "34\r\0"s),
       "1.1234", kCurrent},
      {"decoded IAC IAC",
       decode_telnet("1.\xff\xff"
                     "1234\r"),
       "1.1234", kCurrent},
  };
  for (const Case& c : cases) {
    Survey s(c.reply);
    ASSERT_EQ(s.r.rig.run([&] { s.r.survey(); }), std::nullopt) << c.what;
    EXPECT_EQ(s.term.asked, (std::vector<string>{"A.ICN", "B.ICN"})) << c.what;
    EXPECT_EQ(s.first_answer(),
              "\n\r!|1F020000A.ICN\n\r" + c.echo + "\n\r" + outcome_bytes(c.outcome))
        << c.what;
    std::vector<string> queued;
    if (c.outcome != kCurrent) queued.push_back("A.ICN");
    EXPECT_EQ(s.r.queue.needed_icons, queued) << c.what;
    // Nothing of A's reply leaked into B's.
    EXPECT_NE(s.r.rig.line->sent.find("\n\r!|1F020000B.ICN\n\r1.7\n\r" + outcome_bytes(kCurrent)),
              string::npos)
        << c.what;
  }
}

TEST(HostileReply, TheDecoderRemovesCommandsInsideAReply) {
  EXPECT_EQ(decode_telnet("1.1\xff\xfb\x01"
                          "234\r"),
            "1.1234\r");
}

TEST(HostileReply, ALineThatNeverEndsWaitsUntilTheInactivityHangUp) {
  // LF-only line ends: the reply is never finished, so nothing is classified
  // and the kit's inactivity watch ends the call.
  Survey s("1.1234\n");
  EXPECT_EQ(s.r.rig.run([&] { s.r.survey(); }), doorkit::ExitCode::kInactive);
  EXPECT_EQ(s.term.asked, (std::vector<string>{"A.ICN"}));
  EXPECT_TRUE(s.r.rig.line->hung_up);
  EXPECT_TRUE(s.r.queue.needed_icons.empty());
}

}  // namespace
}  // namespace glyph
