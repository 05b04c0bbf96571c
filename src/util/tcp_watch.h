// What the kernel knows of a TCP connection whose bytes the door does not
// see: while a child program has the caller's socket itself, these counters
// stand in for the reads and writes the door would otherwise watch.
#pragma once

#include <cstdint>
#include <optional>

namespace util {

struct TcpProgress {
  int64_t since_data_in_ms = 0;  // since the caller's last byte arrived
  uint64_t bytes_acked = 0;      // of everything sent, what the caller's side has taken
  int64_t not_yet_taken = 0;     // bytes queued or sent but not acknowledged
};

// Nothing for a descriptor that is not a TCP socket (a socketpair, a tty).
std::optional<TcpProgress> tcp_progress(int fd);

}  // namespace util
