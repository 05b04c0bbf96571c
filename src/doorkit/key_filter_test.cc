/*
 * Checks which bytes KeyFilter passes on as keys and which it swallows as terminal reports. A
 * table of timed inputs goes through run(), which feeds a fresh filter and then lets its time
 * limits expire, so its result includes bytes that only a timeout releases. The remaining tests
 * call the filter directly, because they need to look between calls or use drop_held() and
 * reset(). Time is just a number handed to the filter, so no test waits.
 */
#include "doorkit/key_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace doorkit {
namespace {

using std::string;

// One feed() call. Splitting input over several chunks shows that the filter keeps its state
// between reads. Times must not decrease, since the filter subtracts the previous one.
struct Chunk {
  int64_t at_ms;
  string bytes;
};

struct Case {
  const char* name;
  std::vector<Chunk> chunks;
  string keys;  // what reaches the key queue once everything has settled
};

constexpr int64_t kLone = KeyFilter::kLoneEscMs;
constexpr int64_t kQuiet = KeyFilter::kReportQuietMs;

// The closing tick comes 1250 ms after the last chunk, past both limits. A held ESC or an
// unfinished 8-bit sequence then comes out as keys, while an unfinished 7-bit report yields
// nothing.
string run(const std::vector<Chunk>& chunks) {
  KeyFilter f;
  string keys;
  int64_t last = 0;
  for (const Chunk& c : chunks) {
    f.feed(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.at_ms, keys);
    last = c.at_ms;
  }
  f.tick(last + kQuiet + kLone, keys);
  return keys;
}

TEST(KeyFilter, DropsReportsAndKeepsTypedKeys) {
  const string sos_sts =
      "\x1bX"
      "CTerm:STS:0:"
      "\x1b\\";
  // Some literals are split because a hex escape takes in every hex digit after it: \x98 directly
  // before CTerm would swallow the C. The bounds differ by form: after 512 x's a 7-bit string
  // gives up on the "!" and loses it, while an 8-bit one holds 513 bytes with its introducer, so
  // the "!" releases them all and is typed too.
  const Case cases[] = {
      {"plain keys, CP437 and controls",
       {{0, "SAr\r\b\x01\x7f\x80\xff"}},
       "SAr\r\b\x01\x7f\x80\xff"},
      {"SyncTERM's status string", {{0, "a" + sos_sts + "b"}}, "ab"},
      {"device attributes, private", {{0, "\x1b[?1;2cR"}}, "R"},
      {"device attributes, CTerm's", {{0, "\x1b[=67;84;101;0;0c"}}, ""},
      {"cursor report and arrow keys", {{0, "\x1b[24;80R\x1b[A\x1b[1;5Dx"}}, "x"},
      {"SS3 function keys, with modifier", {{0, "\x1bOR\x1bOP\x1bO2Sy"}}, "y"},
      {"DCS, OSC, PM, APC strings to ST",
       {{0,
         "\x1bP1$r0m\x1b\\\x1b]11;rgb:0/0/0\x1b\\"
         "\x1b^pm\x1b\\\x1b_apc\x1b\\z"}},
       "z"},
      {"OSC ended by BEL", {{0, "\x1b]10;rgb:f/f/f\x07q"}}, "q"},
      {"string ended by 8-bit ST", {{0, "\x1bXsos\x9cq"}}, "q"},
      {"stray ST", {{0, "\x1b\\q"}}, "q"},
      {"a report split across reads", {{0, "\x1b"}, {10, "[?1;"}, {20, "2c"}, {30, "C"}}, "C"},
      {"string split at its ESC", {{0, "\x1bXab\x1b"}, {10, "\\S"}}, "S"},
      {"8-bit device attributes", {{0, "\x9b?1;2cR"}}, "R"},
      {"8-bit status string",
       {{0,
         "\x98"
         "CTerm:STS:0:\x9c"
         "S"}},
       "S"},
      {"8-bit string ended by ESC \\",
       {{0,
         "\x90"
         "1$r0m\x1b\\"
         "A"}},
       "A"},
      {"8-bit string split across reads",
       {{0,
         "\x98"
         "CTerm:"},
        {10, "STS:0:\x9c"},
        {20, "C"}},
       "C"},
      {"CP437 letter before a choice",
       {{0,
         "\x9bR\x9b"
         "1"},
        {10, "\rx"}},
       "\x9bR\x9b"
       "1\rx"},
      {"CP437 letters never closed are typed",
       {{0, "\x90x\x98S"}, {kQuiet, "\x9d\x9e\x9f"}},
       "\x90x\x98S\x9d\x9e\x9f"},
      {"CP437 letters among high bytes are typed", {{0, "\x98\x9f\xa6\x07S"}}, "\x98\x9f\xa6\x07S"},
      {"an 8-bit string cut by ESC and a letter",
       {{0,
         "\x9d"
         "ab\x1bq"}},
       "\x9d"
       "ab\x1bq"},
      {"an endless 8-bit string is typed text",
       {{0, "\x98" + string(KeyFilter::kMaxString, 'x') + "!S"}},
       "\x98" + string(KeyFilter::kMaxString, 'x') + "!S"},
      {"lone ESC at the end", {{0, "\x1b"}}, "\x1b"},
      {"ESC then a letter", {{0, "\x1br"}}, "\x1br"},
      {"two ESCs", {{0, "\x1b\x1b"}}, "\x1b\x1b"},
      {"ESC, then a bracket too late", {{0, "\x1b"}, {kLone, "[A"}}, "\x1b[A"},
      {"ESC, then a bracket in time", {{0, "\x1b"}, {kLone - 1, "[A"}}, ""},
      {"CSI cut by a control", {{0, "\x1b[12\rx"}}, "\rx"},
      {"CSI cut by a new report", {{0, "\x1b[12\x1b[?6cx"}}, "x"},
      {"string cut by a new report", {{0, "\x1bXab\x1b[?6cx"}}, "x"},
      {"string cut by ESC and a letter", {{0, "\x1bXab\x1bqx"}}, "qx"},
      {"a report gone quiet is given up", {{0, "\x1bXnever ends"}, {kQuiet, "S"}}, "S"},
      {"a quiet CSI is given up", {{0, "\x1b[1;2"}, {kQuiet, "A"}}, "A"},
      {"an endless string is bounded",
       {{0, "\x1bX" + string(KeyFilter::kMaxString, 'x') + "!S"}},
       "S"},
      {"an endless CSI is bounded",
       {{0, "\x1b[" + string(KeyFilter::kMaxSequence, '1') + "!2"}},
       "2"},
      {"survey reply after a report", {{0, "\x1b[?1;2c1.1234\r"}}, "1.1234\r"},
  };
  // The case name is printed on a mismatch, and EXPECT_EQ lets the remaining cases run.
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.chunks), c.keys) << c.name;
  }
}

TEST(KeyFilter, HeldEscapeIsReleasedOnlyByTickOrTheNextByte) {
  KeyFilter f;
  string keys;
  f.feed(reinterpret_cast<const uint8_t*>("\x1b"), 1, 100, keys);
  EXPECT_TRUE(f.in_sequence());
  // 249 ms after the ESC it is still held; the limit is inclusive, so the tick at 250 ms releases
  // it.
  f.tick(100 + kLone - 1, keys);
  EXPECT_EQ(keys, "");
  f.tick(100 + kLone, keys);
  EXPECT_EQ(keys, "\x1b");
  EXPECT_FALSE(f.in_sequence());
}

TEST(KeyFilter, FlushedEscapeNeverBecomesAKeyButAReportStillEnds) {
  KeyFilter f;
  string keys;
  f.feed(reinterpret_cast<const uint8_t*>("\x1b"), 1, 0, keys);
  f.drop_held();
  // The time limit still ends the wait, but the stale mark makes the release add nothing.
  f.tick(kLone, keys);
  EXPECT_EQ(keys, "");

  const string head = "\x1b";
  const string tail = "XCTerm:STS:0:\x1b\\A";
  f.feed(reinterpret_cast<const uint8_t*>(head.data()), head.size(), 1000, keys);
  // The flush marks only the ESC as stale and keeps the state, so the X that follows still opens a
  // string and just the A after its terminator is a key.
  f.drop_held();
  f.feed(reinterpret_cast<const uint8_t*>(tail.data()), tail.size(), 1010, keys);
  EXPECT_EQ(keys, "A");
}

TEST(KeyFilter, ResetForgetsAReportInProgress) {
  KeyFilter f;
  string keys;
  f.feed(reinterpret_cast<const uint8_t*>("\x1bXabc"), 5, 0, keys);
  // Without this the S, arriving 1 ms later, would be swallowed as part of the open string.
  f.reset();
  f.feed(reinterpret_cast<const uint8_t*>("S"), 1, 1, keys);
  EXPECT_EQ(keys, "S");
}

}  // namespace
}  // namespace doorkit
