// The real clock: monotonic, so a change of the wall clock never shortens or
// stretches the caller's time.
#pragma once

#include "doorkit/seams.h"

namespace doorkit {

class PosixClock : public Clock {
 public:
  int64_t now_ms() override;
  // Sleeps the whole time even when a signal arrives meanwhile; what the
  // signal means is noticed by the next line operation.
  void sleep_ms(int64_t ms) override;
};

}  // namespace doorkit
