// Which line to talk on. The drop file's comm type and handle are only a hint:
// hosts write type 2 with handle -1, type 2 with a pty on fd 0, type 0 for
// remote callers on stdin/stdout, and type 0 with the caller's own socket in
// the handle line (WWIV on Linux), so every handle is checked against what is
// really open before it is trusted. Type 0 with a live socket is still no
// socket line when stdin/stdout are a terminal: hosts that run the door on a
// pty they relay (Envy, WWIV's STDIO mode) leave the caller's socket open in
// the door and go on reading it themselves.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "doorkit/ascii.h"
#include "doorkit/line.h"

namespace doorkit {
namespace {

const char* kind_word(FdKind k) {
  switch (k) {
    case FdKind::kClosed:
      return "not open";
    case FdKind::kSocket:
      return "a socket";
    case FdKind::kTty:
      return "a terminal";
    case FdKind::kOther:
      return "neither a socket nor a terminal";
  }
  return "unknown";
}

// A whole non-negative decimal number that fits an int.
bool parse_fd(const std::string& s, int& fd) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  fd = std::atoi(s.c_str());
  return true;
}

// HOST:PORT, the host a name or an address ([...] around an IPv6 one), the
// port a number from 1 to 65535.
bool parse_host_port(const std::string& s, LineChoice& c) {
  const auto colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = s.substr(0, colon);
  const std::string port = s.substr(colon + 1);
  int n = -1;
  if (!parse_fd(port, n) || n < 1 || n > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find_first_of(" \t[]") != std::string::npos) return false;
  c.connect_host = host;
  c.connect_port = std::to_string(n);
  return true;
}

// Applies the override setting. A malformed one gives stdio, and `why` tells
// the sysop what was wrong with it.
void from_override(const std::string& setting, LineChoice& c) {
  std::string word = to_lower(setting);
  int fd = -1;
  if (word == "stdio") {
    c.kind = LineKind::kStdio;
    c.why = "stdin/stdout (GLYPHKPR_LINE=stdio)";
  } else if (word == "local") {
    c.kind = LineKind::kLocal;
    c.why = "local run, no caller (GLYPHKPR_LINE=local)";
  } else if (word.rfind("socket:", 0) == 0 && parse_fd(setting.substr(7), fd)) {
    c.kind = LineKind::kSocket;
    c.fd = fd;
    c.why = "socket on descriptor " + std::to_string(fd) + " (GLYPHKPR_LINE)";
  } else if (word.rfind("connect:", 0) == 0 && parse_host_port(setting.substr(8), c)) {
    c.kind = LineKind::kSocket;
    c.why = "connect to " + c.connect_host + " port " + c.connect_port + " (GLYPHKPR_LINE)";
  } else if (word.rfind("serial:", 0) == 0 && setting.size() > 7) {
    c.kind = LineKind::kSerial;
    c.device = setting.substr(7);
    c.why = "serial device " + c.device + " (GLYPHKPR_LINE)";
  } else {
    c.kind = LineKind::kStdio;
    c.why = "GLYPHKPR_LINE=\"" + setting +
            "\" is not stdio, local, socket:FD, serial:DEVICE or connect:HOST:PORT; using "
            "stdin/stdout";
  }
}

// The DOOR32.SYS handle as a descriptor, where it can be one.
bool handle_is_fd(const DropInfo& info) { return info.handle >= 0 && info.handle <= INT_MAX; }

// Type 0 is stdin/stdout unless the handle is a live connection and
// stdin/stdout are no terminal. Any socket would not do: the same process
// may hold the host's listening socket.
bool type_zero_names_a_call(const DropInfo& info, const FdProbe& probe) {
  return info.format == DropFormat::kDoor32 && info.comm_type == 0 && handle_is_fd(info) &&
         probe.connected_stream(static_cast<int>(info.handle));
}

// A terminal on stdin/stdout is a pty the host relays while it reads the
// socket itself; taking the socket would split the caller's bytes between
// the two readers.
void from_type_zero_call(const DropInfo& info, const FdProbe& probe, LineChoice& c) {
  const std::string said = "DOOR32.SYS says comm type 0 with handle " +
                           std::to_string(info.handle) + ", a connected socket";
  if (probe.kind(0) == FdKind::kTty || probe.kind(1) == FdKind::kTty) {
    c.kind = LineKind::kStdio;
    c.why = said + ", but stdin/stdout are a terminal the host relays; using stdin/stdout";
    return;
  }
  c.kind = LineKind::kSocket;
  c.fd = static_cast<int>(info.handle);
  c.why = said + ", and stdin/stdout are no terminal; using the socket";
}

bool names_a_door32_line(const DropInfo& info) {
  return info.format == DropFormat::kDoor32 && (info.comm_type == 1 || info.comm_type == 2);
}

// Comm type 1 (serial) or 2 (socket): the handle is used where it is what
// it is said to be, or a socket where serial was said.
void from_door32_line(const DropInfo& info, const FdProbe& probe, LineChoice& c) {
  const char* type = info.comm_type == 2 ? "socket" : "serial";
  const FdKind k = handle_is_fd(info) ? probe.kind(static_cast<int>(info.handle)) : FdKind::kClosed;
  std::string said =
      std::string("DOOR32.SYS names a ") + type + " on handle " + std::to_string(info.handle);
  if (k == FdKind::kSocket) {
    c.kind = LineKind::kSocket;
    c.fd = static_cast<int>(info.handle);
    c.why = said + (info.comm_type == 2 ? "" : ", which is a socket") + "; using it";
    return;
  }
  if (k == FdKind::kTty && info.comm_type == 1) {
    c.kind = LineKind::kSerial;
    c.fd = static_cast<int>(info.handle);
    c.why = said + "; using it";
    return;
  }
  c.kind = LineKind::kStdio;
  c.why = said + ", which is " + kind_word(k) + "; using stdin/stdout";
}

void from_com_port(const DropInfo& info, const KitConfig& config, LineChoice& c) {
  auto it = config.com_devices.find(info.com_port);
  std::string com = "COM" + std::to_string(info.com_port);
  if (it != config.com_devices.end() && !it->second.empty()) {
    c.kind = LineKind::kSerial;
    c.device = it->second;
    c.why = "the drop file names " + com + "; serial device " + c.device;
  } else {
    c.kind = LineKind::kStdio;
    c.why = "the drop file names " + com + ", no GLYPHKPR_COM" + std::to_string(info.com_port) +
            " set; using stdin/stdout";
  }
}

void from_drop_file(const DropInfo& info, const KitConfig& config, const FdProbe& probe,
                    LineChoice& c) {
  if (type_zero_names_a_call(info, probe)) {
    from_type_zero_call(info, probe, c);
  } else if (names_a_door32_line(info)) {
    from_door32_line(info, probe, c);
  } else if (info.local) {
    c.kind = LineKind::kLocal;
    c.why = "the drop file marks a local run; no caller";
  } else if (info.com_port > 0) {
    from_com_port(info, config, c);
  } else {
    c.kind = LineKind::kStdio;
    c.why = "stdin/stdout";
  }
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

}  // namespace

FdKind probe_fd(int fd) {
  if (fd < 0 || fcntl(fd, F_GETFD) == -1) return FdKind::kClosed;
  struct stat st {};
  if (fstat(fd, &st) != 0) return FdKind::kClosed;
  if (S_ISSOCK(st.st_mode)) return FdKind::kSocket;
  if (isatty(fd)) return FdKind::kTty;
  return FdKind::kOther;
}

bool probe_connected_stream(int fd) {
  if (fd < 0) return false;
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0;
}

LineChoice choose_line(const DropInfo& info, const KitConfig& config, const FdProbe& probe) {
  LineChoice c;
  if (config.line_override.empty())
    from_drop_file(info, config, probe, c);
  else
    from_override(config.line_override, c);  // a malformed one means stdio, with the reason

  const bool synchronet = contains_nocase(info.bbs_id, "synchronet");
  switch (config.telnet) {
    case Telnet::kOn:
      c.double_iac = true;
      break;
    case Telnet::kOff:
      c.double_iac = false;
      break;
    case Telnet::kAuto:
      // Synchronet's passthru socket escapes 0xFF itself, and so does a host
      // that opened a port for the door to connect to: that host is the
      // telnet end, and doubling again would corrupt every 0xFF the caller
      // receives.
      c.double_iac = !synchronet && c.connect_host.empty();
      break;
  }

  if (!config.hangup_file.empty()) {
    c.hangup_file = config.hangup_file;
  } else if (synchronet) {
    std::string dir = config.sbbs_node.empty() ? dir_of(info.path) : config.sbbs_node;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    c.hangup_file = dir + "hangup.now";
  }
  return c;
}

}  // namespace doorkit
