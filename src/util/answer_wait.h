// A relay's wait for the next bytes, awake at the moment a fast answer is
// due.
//
// Each process that passes a Zmodem handshake on sleeps until the answer
// comes back, and waking a sleeping process costs tens of microseconds (on
// a virtual machine, whose idle processors must be woken too, often more).
// A batch of small icons is mostly handshakes, so every hop between sz and
// a nearby caller's receiver would add most of a millisecond per icon.
// A relay that has just handed bytes on therefore naps until shortly before
// the answer is due (as long as the peer's recent answers took) and then
// polls without sleeping until it is in or a moment overdue. Only while the
// caller answers within a millisecond (across a network a wake-up is lost
// in the round trip, and the relay spends no processor time on it) and a
// processor is free.
#pragma once

#include <poll.h>

#include <cstdint>

#include "util/posix_io.h"

namespace util {

// Whether a processor is free for polling awake: fewer tasks runnable than
// processors this process may use (the kernel's count, looked at no more
// than every 100 ms). Never on one processor, nor where every one is busy:
// there a relay polling awake takes the processor from the peers whose
// answer it awaits, and is itself late to run once it sleeps.
bool spare_cpu();

class AnswerWait {
 public:
  // The relay's two peers: bytes read from one are handed to the other.
  enum Peer { kLine = 0, kChild = 1 };
  // The slowest answer still waited for awake, and how long after a
  // hand-off the awake polls end at the latest.
  static constexpr int64_t kAwakeUs = 1000;
  // How long before an answer is due the nap ends (more than a wake-up
  // takes, so the relay is awake when the answer comes), and how long
  // after it the relay stays awake.
  static constexpr int64_t kLeadUs = 250;

  // `clock` gives microseconds and `may_stay_awake` says whether a
  // processor is free to poll on (tests give their own).
  explicit AnswerWait(int64_t (*clock)() = mono_us, bool (*may_stay_awake)() = spare_cpu);

  // Bytes were just handed to `peer`: its answer is awaited.
  void handed_to(Peer peer);
  // Bytes came from `peer`; if they answer what it was handed, how long
  // that took tells when its next answer is due.
  void heard_from(Peer peer);

  // The awake part of the next wait, on the clock: nap until `from`, poll
  // awake until `until`. Both 0: sleep at once.
  struct Awake {
    int64_t from = 0, until = 0;
  };
  Awake next_awake() const;
  // poll(): the nap, the awake polls, then asleep for `timeout_ms`.
  int poll(pollfd* fds, nfds_t count, int timeout_ms) const;

 private:
  struct Awaited {
    int64_t handed_at = -1;       // -1: nothing awaited
    int64_t answers[2] = {0, 0};  // how long the last two answers took
    bool fast() const { return answers[0] <= kAwakeUs && answers[1] <= kAwakeUs; }
  };
  int64_t (*clock_)();
  bool (*may_stay_awake_)();
  Awaited peers_[2];
};

}  // namespace util
