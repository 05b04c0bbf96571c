// A stand-in for sz in tests: writes a batch's worth of bytes ending in the
// closing "OO" of a Zmodem session, then drains and flushes its terminal the
// way lrzsz's sz does on its way out. On a pty whose reader is slow, the
// flush throws away what the reader has not taken yet.
#include <termios.h>
#include <unistd.h>

#include <string>

int main() {
  std::string out(8192, 'x');
  out += "OO";
  for (size_t done = 0; done < out.size();) {
    ssize_t n = write(1, out.data() + done, out.size() - done);
    if (n <= 0) return 1;
    done += static_cast<size_t>(n);
  }
  if (isatty(1)) {
    tcdrain(1);
    tcflush(1, TCIOFLUSH);
  }
  return 0;
}
