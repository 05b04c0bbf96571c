#include "util/tcp_watch.h"

// The kernel's own tcp_info: glibc's copy in <netinet/tcp.h> stops before
// tcpi_bytes_acked, and the two headers cannot meet in one file.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace util {

std::optional<TcpProgress> tcp_progress(int fd) {
  if (fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // A kernel older than the field leaves it out of what it fills in.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return std::nullopt;
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
  TcpProgress p;
  p.since_data_in_ms = info.tcpi_last_data_recv;
  p.bytes_acked = info.tcpi_bytes_acked;
  p.not_yet_taken = queued;
  return p;
}

}  // namespace util
