#include "sendfile/sendfile.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sendfile {

std::optional<Request> parse_command_line(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  Request r;
  r.port = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '@') {
      r.lists.push_back(a.substr(1));
    } else if (!a.empty() && a != "@") {
      r.files.push_back(a);
    } else {
      return std::nullopt;
    }
  }
  return r;
}

std::vector<std::string> parse_list(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) paths.emplace_back(line);
  }
  return paths;
}

std::vector<std::string> sz_command(const std::string& sz, const std::vector<std::string>& files) {
  // -b: icons are binary, no newline translation.
  // -q: no progress output, wherever stderr goes.
  // -y: ask the receiver to replace a file it already has. A terminal that
  //     holds an icon of another size must end with ours; resuming or
  //     skipping would keep the stale one. sz never asks for resume itself
  //     (no -r).
  // Not -e: it escapes 0x01-0x03 as ZDLE 'A'-'C', so file data then holds
  // "*" ZDLE 'A' and the like, the start of a header. A receiver that hunts
  // for the next header after a line error takes that for one and gives up
  // on the batch. The one control a host is known to touch, LF, is escaped
  // by escape_for_line().
  std::vector<std::string> argv = {sz, "-b", "-q", "-y", "--"};
  argv.insert(argv.end(), files.begin(), files.end());
  return argv;
}

std::string without_cr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

void escape_for_line(std::string_view in, std::string& out, bool escape_ff) {
  out.clear();
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p < end) {
    const char* stop = p;
    while (stop < end && *stop != '\n' && !(escape_ff && *stop == '\xff')) ++stop;
    out.append(p, stop);
    if (stop == end) break;
    out += *stop == '\n' ? "\x18\x4a" : "\x18\x6d";
    p = stop + 1;
  }
}

StderrPlan plan_stderr(const util::FdId& in, const util::FdId& out, const util::FdId& err,
                       bool log_requested) {
  if (log_requested) return StderrPlan::kLog;
  // A closed fd 2 would be taken by the next file sz opens.
  if (!err.open) return StderrPlan::kDevNull;
  if (util::same_file(err, in) || util::same_file(err, out)) return StderrPlan::kDevNull;
  return StderrPlan::kKeep;
}

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::kUnsent:
      return "unsent";
    case Outcome::kSent:
      return "sent";
    case Outcome::kSkipped:
      return "skipped";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kUnreadable:
      return "unreadable";
  }
  return "unknown";
}

namespace {
constexpr int kZrinit = 1, kZfile = 4, kZskip = 5, kZrpos = 9;
constexpr unsigned char kZpad = '*', kZdle = 0x18;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

// A receiver sends hex headers only: "**" ZDLE "B", the type and four
// bytes in hex, and their CRC-16. One whose CRC is wrong was spoilt on the
// line and is passed over, as sz passes it over.
void OutcomeTracker::feed(std::string_view from_receiver) {
  for (char c : from_receiver) receiver_byte(c);
}

namespace {
// A byte that breaks off a header may be the first ZPAD of the next.
constexpr bool is_zpad(char c) { return c == static_cast<char>(kZpad); }

// The type of a hex header from its 14 digits, or -1 when its CRC is wrong.
int hex_header_type(std::string_view hex) {
  std::array<char, 7> raw{};
  for (size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<char>(hex_digit(hex[2 * i]) * 16 + hex_digit(hex[2 * i + 1]));
  const uint16_t crc = static_cast<uint16_t>(static_cast<unsigned char>(raw[5]) << 8 |
                                             static_cast<unsigned char>(raw[6]));
  if (zmodem_crc16(std::string_view(raw.data(), 5)) != crc) return -1;
  return static_cast<unsigned char>(raw[0]);
}
}  // namespace

void OutcomeTracker::receiver_byte(char c) {
  switch (hex_state_) {
    case Hex::kHunt:
      hex_state_ = is_zpad(c) ? Hex::kPad : Hex::kHunt;
      return;
    case Hex::kPad:
      if (c == static_cast<char>(kZdle)) {
        hex_state_ = Hex::kZdle;
      } else {
        hex_state_ = is_zpad(c) ? Hex::kPad : Hex::kHunt;
      }
      return;
    case Hex::kZdle:
      if (c == 'B') {
        hex_state_ = Hex::kDigits;
      } else {
        hex_state_ = is_zpad(c) ? Hex::kPad : Hex::kHunt;
      }
      hex_.clear();
      return;
    case Hex::kDigits:
      hex_digit_byte(c);
      return;
  }
}

void OutcomeTracker::hex_digit_byte(char c) {
  if (hex_digit(c) < 0) {
    hex_state_ = is_zpad(c) ? Hex::kPad : Hex::kHunt;
    return;
  }
  hex_ += c;
  if (hex_.size() < 14) return;
  hex_state_ = Hex::kHunt;
  if (const int type = hex_header_type(hex_); type >= 0) header(type);
}

void OutcomeTracker::header(int type) {
  if (current_ >= files_.size()) return;
  if (type == kZrpos) {
    under_way_ = true;
  } else if (type == kZskip) {
    files_[current_].outcome = Outcome::kSkipped;
    ++changes_;
    current_ = SIZE_MAX;
    under_way_ = false;
  } else if (type == kZrinit && under_way_) {
    files_[current_].outcome = Outcome::kSent;
    ++changes_;
    current_ = SIZE_MAX;
    under_way_ = false;
  }
}

// The file of that name that has no outcome yet (or is the one on offer
// already: sz offers a file again when its header was spoilt).
void OutcomeTracker::offered(std::string_view name) {
  if (current_ < files_.size() && base_name(files_[current_].path) == name) return;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (files_[i].outcome == Outcome::kUnsent && base_name(files_[i].path) == name) {
      current_ = i;
      under_way_ = false;
      return;
    }
  }
}

void OutcomeTracker::from_sender(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (scan_ == Scan::kHunt) {
      // Nearly all of a transfer is file data: skip to the next ZPAD.
      const size_t pad = bytes.find(static_cast<char>(kZpad), i);
      if (pad == std::string_view::npos) return;
      i = pad;
    }
    sender_byte(static_cast<unsigned char>(bytes[i++]));
  }
}

namespace {
// One byte of a frame whose bytes are ZDLE-escaped, once decoded.
enum class Decoded {
  kNothing,   // a ZDLE, or flow control: no byte of the frame
  kByte,      // a byte of the frame
  kFrameEnd,  // ZDLE and one of the frame ends
  kBad,       // ZDLE and a byte no sender escapes: no frame after all
};

// The byte after a ZDLE, decoded in place.
inline Decoded after_zdle(unsigned char& c) {
  if (c >= 'h' && c <= 'k') return Decoded::kFrameEnd;
  if (c == 'l') {
    c = 0x7F;
  } else if (c == 'm') {
    c = 0xFF;
  } else if ((c & 0x60) == 0x40) {
    c ^= 0x40;
  } else {
    return Decoded::kBad;
  }
  return Decoded::kByte;
}

inline Decoded decode(unsigned char& c, bool& escaped) {
  if (escaped) {
    escaped = false;
    return after_zdle(c);
  }
  if (c == kZdle) {
    escaped = true;
    return Decoded::kNothing;
  }
  // XON and XOFF on the line are flow control, never data.
  if ((c & 0x7F) == 0x11 || (c & 0x7F) == 0x13) return Decoded::kNothing;
  return Decoded::kByte;
}

// A binary header's five bytes against the CRC after them (the CRC-32's
// bytes lowest first, the CRC-16's highest first).
bool header_crc_good(std::string_view frame, bool crc32) {
  const std::string_view head = frame.substr(0, 5);
  if (crc32) {
    uint32_t sent = 0;
    for (int k = 3; k >= 0; --k) sent = sent << 8 | static_cast<unsigned char>(frame[5 + k]);
    return zmodem_crc32(head) == sent;
  }
  return zmodem_crc16(head) ==
         (static_cast<unsigned char>(frame[5]) << 8 | static_cast<unsigned char>(frame[6]));
}
}  // namespace

// sz sends ZFILE as a binary header, "*" ZDLE "A" (CRC-16) or "*" ZDLE "C"
// (CRC-32), its bytes ZDLE-escaped, then a data subpacket that begins with
// the file's name and a NUL and ends with ZDLE and a frame end.
void OutcomeTracker::sender_byte(unsigned char c) {
  switch (scan_) {
    case Scan::kHunt:
      if (c == kZpad) scan_ = Scan::kPad;
      return;
    case Scan::kPad:
      if (c == kZdle) {
        scan_ = Scan::kZdle;
      } else {
        scan_ = c == kZpad ? Scan::kPad : Scan::kHunt;
      }
      return;
    case Scan::kZdle:
      zdle_byte(c);
      return;
    case Scan::kHeader:
    case Scan::kName:
      frame_byte(c);
      return;
  }
}

void OutcomeTracker::zdle_byte(unsigned char c) {
  if (c != 'A' && c != 'C') {
    scan_ = c == kZpad ? Scan::kPad : Scan::kHunt;
    return;
  }
  crc32_ = c == 'C';
  scan_ = Scan::kHeader;
  frame_.clear();
  escaped_ = false;
}

void OutcomeTracker::frame_byte(unsigned char c) {
  const Decoded d = decode(c, escaped_);
  if (d == Decoded::kNothing) return;
  if (d == Decoded::kBad) {
    scan_ = Scan::kHunt;
    return;
  }
  const bool frame_end = d == Decoded::kFrameEnd;
  if (scan_ == Scan::kHeader) {
    header_byte(c, frame_end);
  } else {
    name_byte(c, frame_end);
  }
}

void OutcomeTracker::header_byte(unsigned char c, bool frame_end) {
  if (frame_end) {
    scan_ = Scan::kHunt;
    return;
  }
  frame_ += static_cast<char>(c);
  const size_t crc_len = crc32_ ? 4 : 2;
  if (frame_.size() < 5 + crc_len) return;
  scan_ = header_crc_good(frame_, crc32_) && frame_[0] == kZfile ? Scan::kName : Scan::kHunt;
  frame_.clear();
}

// The subpacket: the name ends at its NUL; the rest does not matter.
void OutcomeTracker::name_byte(unsigned char c, bool frame_end) {
  if (frame_end || c == 0 || frame_.size() > 1024) {
    if (c == 0 || frame_end) offered(frame_.substr(0, frame_.find('\0')));
    scan_ = Scan::kHunt;
    frame_.clear();
    return;
  }
  frame_ += static_cast<char>(c);
}

void OutcomeTracker::finish(int exit_status) {
  (void)exit_status;
  if (under_way_ && current_ < files_.size()) {
    files_[current_].outcome = Outcome::kFailed;
    ++changes_;
  }
  under_way_ = false;
}

std::string no_dev_null_text(const std::string& why) {
  return "/dev/null cannot be opened (" + why +
         "): SENDFILE's and sz's messages are dropped, none reaches the caller's line; give the "
         "door's jail a /dev/null (mknod -m 666 dev/null c 1 3)";
}

std::string logfmt_value(std::string_view v) {
  bool bare = !v.empty();
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7F) bare = false;
  if (bare) return std::string(v);
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < ' ' || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string file_line(const FileOutcome& f) {
  std::string out =
      "file=" + logfmt_value(base_name(f.path)) + " outcome=" + outcome_name(f.outcome);
  if (f.outcome == Outcome::kSent) out += " bytes=" + std::to_string(f.bytes);
  if (f.outcome == Outcome::kUnreadable && !f.why.empty()) out += " reason=" + logfmt_value(f.why);
  return out + '\n';
}

std::string sender_line(const std::string& sender, int exit_status, const std::string& error) {
  std::string out = "sender=" + logfmt_value(sender) + " exit=" + std::to_string(exit_status);
  if (!error.empty()) out += " error=" + logfmt_value(error);
  return out + '\n';
}

std::string report_text(const std::vector<FileOutcome>& files, const std::string& sender,
                        int exit_status, const std::string& error) {
  std::string out;
  for (const FileOutcome& f : files) out += file_line(f);
  return out + sender_line(sender, exit_status, error);
}

void ReportWriter::settled(const std::vector<FileOutcome>& files) {
  if (fd_ < 0) return;
  written_.resize(files.size(), false);
  std::string text;
  for (size_t i = 0; i < files.size(); ++i) {
    if (written_[i] || files[i].outcome == Outcome::kUnsent) continue;
    written_[i] = true;
    text += file_line(files[i]);
  }
  put(text);
}

void ReportWriter::finish(const std::vector<FileOutcome>& files, const std::string& sender,
                          int exit_status, const std::string& error) {
  if (fd_ < 0) return;
  written_.resize(files.size(), false);
  std::string text;
  for (size_t i = 0; i < files.size(); ++i)
    if (!written_[i]) text += file_line(files[i]);
  written_.assign(files.size(), true);
  put(text + sender_line(sender, exit_status, error));
}

void ReportWriter::put(const std::string& text) {
  if (text.empty() || util::write_all(fd_, text) || failed_) return;
  failed_ = true;
  std::fprintf(stderr, "SENDFILE: cannot write the report: %s\n", std::strerror(errno));
}

}  // namespace sendfile
