#include "util/sender_control.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

// Each word lands in its own field, whatever the order; a later word of the
// same name wins.
TEST(SenderControlText, EachWordInItsField) {
  const std::optional<SenderControl> c = parse_sender_control(
      "status=9 stall=8 report=7 quiet=6 idle=5 time=4 telnet=2 heard=4142 time=44\n");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->telnet);
  EXPECT_EQ(c->limits.time_left_ms, 44);
  EXPECT_EQ(c->limits.idle_limit_ms, 5);
  EXPECT_EQ(c->limits.quiet_ms, 6);
  EXPECT_EQ(c->limits.stall_ms, 8);
  EXPECT_EQ(c->report_fd, 7);
  EXPECT_EQ(c->status_fd, 9);
  EXPECT_EQ(c->heard, "AB");
}

TEST(SenderControlText, MalformedKnownWordsRefusedUnknownOnesPassedOver) {
  const struct {
    const char* text;
    bool read;
  } cases[] = {
      {"", true},
      {"  telnet=0   newer=x? bare", true},
      {"heard=", true},
      {"telnet=x", false},
      {"idle=1.5", false},
      {"stall=", false},
      {"status=-", false},
      {"quiet=12ms", false},
      {"time=1 heard=4", false},
      {"telnet", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sender_control(c.text).has_value(), c.read) << c.text;
  const std::optional<SenderControl> defaults = parse_sender_control("telnet=0");
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->telnet);
  EXPECT_EQ(defaults->report_fd, -1);
  EXPECT_EQ(defaults->status_fd, -1);
  EXPECT_EQ(defaults->limits.stall_ms, -1);
  EXPECT_TRUE(defaults->heard.empty());
}

}  // namespace
}  // namespace util
