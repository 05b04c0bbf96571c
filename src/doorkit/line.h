// Choosing and opening the caller's line on a POSIX system.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "doorkit/dropfile.h"
#include "doorkit/seams.h"

namespace doorkit {

// How 0xFF is sent on a socket line.
enum class Telnet {
  kAuto,  // off for Synchronet and on a connect: line, on otherwise
  kOn,    // the door doubles each 0xFF
  kOff,   // the host already escapes (input is still filtered)
};

// The settings the kit runs on, as typed values. The door builds them from
// its settings (glyphkpr.ini under the GLYPHKPR_* environment), checked there.
struct KitConfig {
  // line: "" (from the drop file), "stdio", "local", "socket:FD",
  // "serial:DEVICE", "connect:HOST:PORT" (a port the host opened for the door).
  std::string line_override;
  // com1 .. com8: serial device for a drop file's COMn.
  std::map<int, std::string> com_devices;
  Telnet telnet = Telnet::kAuto;
  // console: "" (auto: a tty that is not the caller's line), "none", or a
  // terminal device to draw the sysop's screen on.
  std::string console_device;
  // hangup_file: a file whose creation asks the host to hang up. Default:
  // hangup.now in sbbs_node or the drop file's directory when the host is
  // Synchronet.
  std::string hangup_file;
  // SBBSNODE: the host's node directory (set by Synchronet), where its
  // hang-up request file goes.
  std::string sbbs_node;
  // screen_dump: where the sysop's screen is written as text at the end; "" none.
  std::string screen_dump;
};

enum class LineKind { kSocket, kSerial, kStdio, kLocal };

struct LineChoice {
  LineKind kind = LineKind::kStdio;
  int fd = -1;         // socket or serial descriptor (kStdio: 0 and 1)
  std::string device;  // serial device to open (when fd is -1)
  // A socket line to connect to (when fd is -1): the host listens there and
  // relays what the door sends.
  std::string connect_host, connect_port;
  bool double_iac = true;   // socket lines: the door escapes 0xFF
  std::string hangup_file;  // host hang-up request file, "" when none
  std::string why;          // one line for the sysop's log
  // A socket line that takes no byte for this long counts as gone: a caller
  // who stopped reading would otherwise hold the door (and the node) in one
  // send, out of reach of the time limit and the inactivity rule.
  int write_stall_ms = 200'000;
};

// What kind of thing a descriptor is.
enum class FdKind { kClosed, kSocket, kTty, kOther };
FdKind probe_fd(int fd);
// True for a stream socket with a peer: a caller's connection, not a
// listening socket, a datagram socket or one never connected.
bool probe_connected_stream(int fd);

// Tells what a descriptor is; tests hand in their own.
class FdProbe {
 public:
  virtual ~FdProbe() = default;
  virtual FdKind kind(int fd) const = 0;
  virtual bool connected_stream(int fd) const = 0;
};

class PosixFdProbe : public FdProbe {
 public:
  FdKind kind(int fd) const override { return probe_fd(fd); }
  bool connected_stream(int fd) const override { return probe_connected_stream(fd); }
};

// Picks the line from the drop file and the settings, checked against what
// is really open. Pure apart from `probe`.
LineChoice choose_line(const DropInfo& info, const KitConfig& config, const FdProbe& probe);

// Whether a stdio line can carry a call before it starts, or why not:
// standard input or output is /dev/null, or standard input is closed or
// already at its end.
util::Status stdio_line_usable();

// Opens the chosen line (raw mode on a tty; restored by release()), or says
// why it cannot be had.
util::Result<std::unique_ptr<Line>> open_line(const LineChoice& choice);

}  // namespace doorkit
