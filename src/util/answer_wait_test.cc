#include "util/answer_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace util {
namespace {

int64_t fake_now = 0;
int64_t fake_clock() { return fake_now; }
bool spare() { return true; }
bool busy() { return false; }

using Peer = AnswerWait::Peer;
constexpr Peer kLine = AnswerWait::kLine;
constexpr Peer kChild = AnswerWait::kChild;

// Hands bytes to `peer` and has it answer `us` later.
void exchange(AnswerWait& w, Peer peer, int64_t us) {
  w.handed_to(peer);
  fake_now += us;
  w.heard_from(peer);
}

// Hands bytes to `peer`, says whether its answer would be awaited awake, and
// has it answer `us` later.
bool awaited_awake(AnswerWait& w, Peer peer, int64_t us) {
  w.handed_to(peer);
  const bool awake = w.next_awake().until > 0;
  fake_now += us;
  w.heard_from(peer);
  return awake;
}

TEST(AnswerWait, NapsUntilShortlyBeforeTheSoonerOfTheLastTwoAnswers) {
  fake_now = 1'000'000;
  AnswerWait w(fake_clock, spare);
  EXPECT_EQ(w.next_awake().until, 0) << "nothing awaited";

  // Nothing heard yet: awake from the hand-off.
  w.handed_to(kChild);
  AnswerWait::Awake a = w.next_awake();
  EXPECT_EQ(a.from, fake_now);
  EXPECT_EQ(a.until, fake_now + AnswerWait::kLeadUs);
  fake_now += 100;
  w.heard_from(kChild);
  EXPECT_EQ(w.next_awake().until, 0) << "answered";

  exchange(w, kLine, 600);
  exchange(w, kLine, 400);
  w.handed_to(kLine);
  a = w.next_awake();
  EXPECT_EQ(a.from, fake_now + 400 - AnswerWait::kLeadUs);
  EXPECT_EQ(a.until, fake_now + 400 + AnswerWait::kLeadUs);

  // Never past the longest awake wait, however the answers went.
  exchange(w, kLine, 950);
  exchange(w, kLine, 990);
  w.handed_to(kLine);
  EXPECT_EQ(w.next_awake().until, fake_now + AnswerWait::kAwakeUs);
}

TEST(AnswerWait, AsleepWhileTheCallerIsFarOrThePeerSlow) {
  fake_now = 5'000'000;
  AnswerWait w(fake_clock, spare);
  // The caller's last answer took 20 ms: neither peer is awaited awake.
  exchange(w, kLine, 20'000);
  EXPECT_FALSE(awaited_awake(w, kChild, 100));
  EXPECT_FALSE(awaited_awake(w, kLine, 300));
  // One fast answer is not yet enough: the slow one is still among the last two.
  EXPECT_FALSE(awaited_awake(w, kLine, 300));
  EXPECT_TRUE(awaited_awake(w, kLine, 300));

  // A child that answered slowly is waited for asleep; the line still awake.
  exchange(w, kChild, 3000);
  w.handed_to(kChild);
  EXPECT_EQ(w.next_awake().until, 0);
  w.handed_to(kLine);
  EXPECT_EQ(w.next_awake().until, fake_now + 300 + AnswerWait::kLeadUs);
}

TEST(AnswerWait, NeverAwakeWhereThatWouldOnlyKeepThePeerFromTheProcessor) {
  fake_now = 0;
  AnswerWait w(fake_clock, busy);
  w.handed_to(kLine);
  w.handed_to(kChild);
  EXPECT_EQ(w.next_awake().until, 0);
}

// On the real clock: an answer that comes during the awake part, or after
// it, is seen; no answer is a timeout.
TEST(AnswerWait, PollSeesTheAnswerWhenItComes) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  AnswerWait w(mono_us, spare);
  for (int delay_us : {0, 300, 5000}) {
    w.handed_to(kChild);
    std::thread peer([&] {
      usleep(static_cast<useconds_t>(delay_us));
      ASSERT_EQ(write(sv[1], "x", 1), 1);
    });
    pollfd p{sv[0], POLLIN, 0};
    EXPECT_EQ(w.poll(&p, 1, 10'000), 1) << delay_us;
    peer.join();
    char c;
    ASSERT_EQ(read(sv[0], &c, 1), 1);
    w.heard_from(kChild);
  }
  w.handed_to(kChild);
  pollfd p{sv[0], POLLIN, 0};
  EXPECT_EQ(w.poll(&p, 1, 20), 0);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
}  // namespace util
