#include <gtest/gtest.h>

#include <string>

#include "icons/rules.h"

namespace glyph::icons {
namespace {

TEST(IconName, AcceptsOnlyAskable83Names) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"DCEARTH.ICN", true},
      {"a.icn", true},
      {"MiXeD.IcN", true},
      {"12345678.ICN", true},
      {"!#$%&'()-.ICN", false},  // nine name characters
      {"!#$%&'().ICN", true},
      {"-@^_`{}~.ICN", true},
      {".ICN", false},  // no name, and hidden
      {".HIDDEN.ICN", false},
      {"123456789.ICN", false},
      {"A.ICNX", false},
      {"A.IC", false},
      {"A.RIP", false},
      {"AICN", false},
      {"A B.ICN", false},
      {"A|B.ICN", false},
      {"A<>B.ICN", false},
      {"A.B.ICN", false},
      {"A\\B.ICN", false},
      {"A/B.ICN", false},
      {"A*.ICN", false},
      {"A\x7f.ICN", false},
      {"A\n.ICN", false},
      {"CAF\xc3\xa9.ICN", false},
      {std::string("A\0B.ICN", 7), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_icon_name(c.name), c.ok) << c.name;
}

TEST(IconName, SameNameIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(same_name("dcearth.icn", "DCEARTH.ICN"));
  EXPECT_FALSE(same_name("DCEARTH.ICN", "DCEARTH.ICN "));
  EXPECT_FALSE(same_name("\xc3\xa9.ICN", "\xc3\x89.ICN"));
  EXPECT_FALSE(same_name("@.ICN", "`.ICN"));  // 0x40/0x60 are not letters
}

TEST(ClassifyReply, EveryReplyForm) {
  using S = IconStatus;
  struct Case {
    const char* reply;
    uint64_t size;
    S want;
  } cases[] = {
      // Only the first character decides absence.
      {"0", 1234, S::kAbsent},
      {"0.123", 123, S::kAbsent},
      {"01", 1, S::kAbsent},
      {"0abc", 0, S::kAbsent},
      // The normal answer.
      {"1.1234", 1234, S::kCurrent},
      {"1.1234", 1233, S::kDifferent},
      {"1.1234", 12345, S::kDifferent},
      {"1.0", 0, S::kCurrent},
      {"1.0", 1, S::kDifferent},
      {"1.262", 262, S::kCurrent},
      // Size text read like a number prefix.
      {"1.abc", 0, S::kCurrent},
      {"1.abc", 1, S::kDifferent},
      {"1. 1234", 1234, S::kCurrent},
      {"1.   +1234", 1234, S::kCurrent},
      {"1.1234xyz", 1234, S::kCurrent},
      {"1.12 34", 12, S::kCurrent},
      {"1..5", 0, S::kCurrent},
      {"1..5", 5, S::kDifferent},
      {"1.5.12/22/26", 5, S::kCurrent},  // a mode-03 style tail is ignored
      {"1.-0", 0, S::kCurrent},
      {"1.-5", 5, S::kDifferent},
      {"1.+", 0, S::kCurrent},
      {"1. ", 0, S::kCurrent},
      // Leading stops are skipped before the stop that opens the size.
      {".1.5", 5, S::kCurrent},
      {"...7.9", 9, S::kCurrent},
      {"x.42", 42, S::kCurrent},
      // At most eight digits arrive: a 100,000,000-byte file never matches.
      {"1.99999999", 99999999, S::kCurrent},
      {"1.10000000", 100000000, S::kDifferent},
      // The 32-bit range, without wrapping.
      {"1.2147483647", 2147483647, S::kCurrent},
      {"1.2147483648", 2147483648, S::kDifferent},
      {"1.4294967296", 0, S::kDifferent},
      {"1.4294967296", 4294967296, S::kDifferent},
      {"1.99999999999999999999999", 0, S::kDifferent},
      {"1.-2147483648", 0, S::kDifferent},
      // No size text at all: sent again.
      {"", 0, S::kDifferent},
      {"1", 1, S::kDifferent},
      {"1234", 1234, S::kDifferent},
      {"1.", 0, S::kDifferent},
      {"..5", 5, S::kDifferent},
      {"..5", 0, S::kDifferent},
      {".", 0, S::kDifferent},
      {"....", 0, S::kDifferent},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_reply(c.reply, c.size), c.want) << '"' << c.reply << "\" size " << c.size;
}

}  // namespace
}  // namespace glyph::icons
