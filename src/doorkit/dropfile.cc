// Drop-file parsing and rewriting: pure functions over bytes.
//
// BBSes disagree on nearly everything in these files (line ends, units,
// which lines they bother to fill), so the readers are lenient about form
// and strict only about what would make the door misbehave: a file that is
// not text, or one too short to say how long the caller may stay.
#include "doorkit/dropfile.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doorkit/ascii.h"

namespace doorkit {
namespace {

constexpr long kMaxSeconds = 24L * 60 * 60;
// A time field that is blank or not a number: the BBS meant to give some
// time, so the caller gets an hour rather than being thrown out at once.
constexpr long kDefaultSeconds = 60L * 60;
constexpr size_t kMaxTextField = 60;
// No format defines more than 52 lines; nothing past this is ever looked at,
// so a file of millions of blank lines costs nothing to split.
constexpr size_t kMaxLines = 64;

// One line of a drop file: its text [begin, end) and the start of the next
// line (so [end, next) is this line's own ending, possibly empty).
struct Line {
  size_t begin = 0, end = 0, next = 0;
};

// Lines end at LF, with any CRs before it counted as part of the ending
// (CR LF, and the CR CR LF some converters leave). A file with no LF at all
// but with CRs is split at each CR.
std::vector<Line> split_lines(std::string_view b, size_t max_lines = kMaxLines) {
  std::vector<Line> lines;
  size_t pos = 0;
  // A UTF-8 byte-order mark is not part of the first field.
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
  const char sep = b.find('\n') != std::string_view::npos ? '\n' : '\r';
  while (pos < b.size() && lines.size() < max_lines) {
    size_t at = b.find(sep, pos);
    Line l;
    l.begin = pos;
    if (at == std::string_view::npos) {
      l.end = l.next = b.size();
    } else {
      l.end = at;
      l.next = at + 1;
      if (sep == '\n')
        while (l.end > l.begin && b[l.end - 1] == '\r') --l.end;
    }
    lines.push_back(l);
    pos = l.next;
  }
  return lines;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Leading digits of `s` as a number, saturating instead of overflowing.
// Returns the count of digits consumed in `used`.
long leading_digits(std::string_view s, size_t& used) {
  long v = 0;
  used = 0;
  while (used < s.size() && s[used] >= '0' && s[used] <= '9') {
    int d = s[used] - '0';
    v = v > (LONG_MAX - d) / 10 ? LONG_MAX : v * 10 + d;
    ++used;
  }
  return v;
}

// A whole field as a signed integer; anything else in the field (units,
// words, a second number) makes it not a number.
std::optional<long> to_long(std::string_view s) {
  s = trim(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t used = 0;
  long v = leading_digits(s, used);
  if (used == 0 || used != s.size()) return std::nullopt;
  return neg ? -v : v;
}

// A field that may carry a decimal part, as WWIV's "   15300.00": the whole
// part, the fraction dropped so the caller never gets more than was given.
std::optional<long> whole_of_decimal(std::string_view s) {
  s = trim(s);
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return to_long(s);
  const std::string_view fraction = s.substr(dot + 1);
  if (dot == 0 ||
      !std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return to_long(s.substr(0, dot));
}

// `value` written the way `old` was: with as many decimals (all zero) and
// padded to its width when it had a decimal part; plain otherwise.
std::string shaped_like(std::string_view old, long value) {
  std::string text = std::to_string(value);
  const size_t dot = old.find('.');
  if (dot == std::string_view::npos) return text;
  text += '.';
  text.append(trim(old.substr(dot + 1)).size(), '0');
  if (text.size() < old.size()) text.insert(0, old.size() - text.size(), ' ');
  return text;
}

long clamp_long(std::optional<long> v, long lo, long hi, long fallback) {
  if (!v) return fallback;
  return std::clamp(*v, lo, hi);
}

// A time field in units of `unit` seconds, clamped to 0..24 h.
long time_field(std::optional<long> v, long unit) {
  if (!v) return kDefaultSeconds;
  if (*v <= 0) return 0;
  if (*v >= kMaxSeconds / unit) return kMaxSeconds;
  return *v * unit;
}

// "COM1", "COM1:", "com2", "1", "0": the port number, or -1.
int com_port(std::string_view s) {
  s = trim(s);
  if (istarts_with(s, "COM")) s.remove_prefix(3);
  if (!s.empty() && s.back() == ':') s.remove_suffix(1);
  size_t used = 0;
  long v = leading_digits(s, used);
  if (used == 0 || used != s.size() || v > 255) return -1;
  return static_cast<int>(v);
}

// Caller-supplied text goes to the sysop's screen and into the door's
// output, so only printable CP437 survives, and ANSI sequences are dropped
// whole rather than leaving their parameters behind as text.
std::string printable(std::string_view s, size_t max_len = kMaxTextField) {
  std::string out;
  for (size_t i = 0; i < s.size() && out.size() < max_len; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      continue;
    }
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE)) out.push_back(static_cast<char>(c));
  }
  std::string_view t = trim(out);
  return std::string(t);
}

// Short, safe rendering of a field for an error message.
std::string quoted(std::string_view s) { return "\"" + printable(trim(s), 20) + "\""; }

class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes), lines_(split_lines(bytes)) {
    for (size_t i = 0; i < lines_.size(); ++i)
      if (!trim(raw(i + 1)).empty()) last_filled_ = i + 1;
  }
  // Line `n` (1-based) without its ending; empty when the file is shorter.
  std::string_view raw(size_t n) const {
    if (n == 0 || n > lines_.size()) return {};
    const Line& l = lines_[n - 1];
    return bytes_.substr(l.begin, l.end - l.begin);
  }
  std::string_view operator[](size_t n) const { return trim(raw(n)); }
  std::optional<long> num(size_t n) const { return to_long(raw(n)); }
  std::string text(size_t n) const { return printable(raw(n)); }
  // The last line that holds anything but blanks: padding does not count.
  size_t filled() const { return last_filled_; }

 private:
  std::string_view bytes_;
  std::vector<Line> lines_;
  size_t last_filled_ = 0;
};

// Returns an error text when `bytes` is not text at all.
std::optional<std::string> not_text(std::string_view bytes) {
  if (trim(bytes).empty()) return "empty file";
  size_t odd = 0;
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0) return "binary data (NUL bytes)";
    // Tab, line ends, ESC (names with colour codes) and the DOS end-of-file
    // mark are at home in a drop file; other control bytes are not.
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != 0x1A && c != 0x1B) || c == 0x7F)
      ++odd;
  }
  if (odd * 10 > bytes.size()) return "binary data";
  return std::nullopt;
}

// Whether the file reaches line `need`, where the time left is.
util::Status reaches(const Fields& f, size_t need) {
  if (f.filled() >= need) return util::ok();
  return util::Failure{"only " + std::to_string(f.filled()) +
                       (f.filled() == 1 ? " line" : " lines") + ", the time left is on line " +
                       std::to_string(need)};
}

int security(std::optional<long> v) { return static_cast<int>(clamp_long(v, 0, 65535, 0)); }
int node(std::optional<long> v) { return static_cast<int>(clamp_long(v, 1, 65535, 1)); }
long baud(std::optional<long> v) { return clamp_long(v, 0, LONG_MAX, 0); }

std::string first_of(const Fields& f, size_t a, size_t b) {
  std::string s = f.text(a);
  return s.empty() ? f.text(b) : s;
}

util::Status parse_door32(const Fields& f, DropInfo& out) {
  auto type = f.num(1);
  if (!type || *type < 0 || *type > 2) {
    return util::Failure{"line 1 comm type " + quoted(f[1]) + " is not 0, 1 or 2"};
  }
  if (util::Status long_enough = reaches(f, 9); !long_enough) return long_enough;
  out.comm_type = static_cast<int>(*type);
  out.handle = clamp_long(f.num(2), -1, INT_MAX, -1);
  out.baud = baud(f.num(3));
  out.bbs_id = f.text(4);
  out.user_name = first_of(f, 6, 7);
  out.alias = f.text(7);
  out.security_level = security(f.num(8));
  // WWIV writes seconds where the format says minutes.
  out.time_in_seconds = istarts_with(out.bbs_id, "WWIV");
  out.seconds_left = time_field(f.num(9), out.time_in_seconds ? 1 : 60);
  switch (f.num(10).value_or(0)) {
    case 1:
      out.ansi = true;
      break;
    case 2:
      out.avatar = true;
      break;
    case 3:
      out.rip = out.ansi = true;
      break;
    case 4:
      out.ansi = out.avatar = true;
      break;
    default:
      break;
  }
  out.node = node(f.num(11));
  return util::ok();
}

// DoorWay's six-line DOOR.SYS: name, port digit, baud, minutes, G/M, A/S.
bool is_doorway(const Fields& f) {
  auto port = f.num(2);
  return com_port(f[1]) < 0 && port && *port >= 0 && *port <= 9 &&
         (iequals(f[5], "G") || iequals(f[5], "M"));
}

util::Status parse_doorsys(const Fields& f, DropInfo& out) {
  if (com_port(f[1]) < 0) {
    if (!is_doorway(f)) {
      return util::Failure{"line 1 " + quoted(f[1]) + " is not a COM port"};
    }
    out.user_name = f.text(1);
    out.com_port = static_cast<int>(*f.num(2));
    out.local = out.com_port == 0;
    out.baud = baud(f.num(3));
    out.seconds_left = time_field(f.num(4), 60);
    out.ansi = iequals(f[5], "G");
    return util::ok();
  }
  if (util::Status long_enough = reaches(f, 19); !long_enough) return long_enough;
  out.com_port = com_port(f[1]);
  out.local = out.com_port == 0;
  out.baud = baud(f.num(2));
  out.node = node(f.num(4));
  out.user_name = f.text(10);
  out.location = f.text(11);
  out.alias = f.text(36);
  out.security_level = security(f.num(15));
  auto seconds = f.num(18);
  out.seconds_left = seconds ? time_field(seconds, 1) : time_field(f.num(19), 60);
  if (iequals(f[20], "GR")) out.ansi = true;
  if (iequals(f[20], "RIP")) out.rip = out.ansi = true;
  return util::ok();
}

util::Status parse_dorinfo(const Fields& f, DropInfo& out) {
  if (util::Status long_enough = reaches(f, 12); !long_enough) return long_enough;
  out.bbs_id = f.text(1);
  out.com_port = iequals(f[4], "LOCAL") ? 0 : com_port(f[4]);
  out.local = out.com_port == 0;
  size_t used = 0;
  long rate = leading_digits(f[5], used);
  out.baud = used ? rate : 0;
  std::string first = f.text(7), last = f.text(8);
  out.user_name = printable(last.empty() ? first : first + " " + last);
  out.location = f.text(9);
  auto graphics = f.num(10);
  out.ansi = graphics && (*graphics == 1 || *graphics == 2);
  out.security_level = security(f.num(11));
  out.seconds_left = time_field(f.num(12), 60);
  return util::ok();
}

// Where CHAIN.TXT keeps its connection lines: the older layout has a second
// log file name on line 20 and the baud rate (or KB) on 21; WWIV 5 (and Envy
// after it) writes one log file name, on 19, and the baud rate on 20, so
// everything from there on sits one line higher. A rate or KB on line 20
// tells the newer layout.
size_t chain_baud_line(const Fields& f) { return f.num(20) || iequals(f[20], "KB") ? 20 : 21; }

util::Status parse_chain(const Fields& f, DropInfo& out) {
  if (util::Status long_enough = reaches(f, 16); !long_enough) return long_enough;
  out.user_name = first_of(f, 3, 2);
  out.alias = f.text(2);
  out.security_level = security(f.num(11));
  out.ansi = f.num(14) == 1;
  out.seconds_left = time_field(whole_of_decimal(f.raw(16)), 1);
  const size_t at = chain_baud_line(f);
  out.local = iequals(f[at], "KB");
  out.baud = out.local ? 0 : baud(f.num(at));
  out.com_port = com_port(f[at + 1]);
  out.bbs_id = f.text(at + 2);
  return util::ok();
}

util::Status parse_sfdoors(const Fields& f, DropInfo& out) {
  if (util::Status long_enough = reaches(f, 7); !long_enough) return long_enough;
  out.user_name = first_of(f, 2, 4);
  out.baud = baud(f.num(5));
  out.local = f.num(5) == 0;
  out.com_port = com_port(f[6]);
  out.seconds_left = time_field(f.num(7), 60);
  out.ansi = iequals(f[10], "TRUE");
  out.security_level = security(f.num(11));
  out.node = node(f.num(24));
  out.location = f.text(32);
  return util::ok();
}

util::Status parse_callinfo(const Fields& f, DropInfo& out) {
  if (util::Status long_enough = reaches(f, 5); !long_enough) return long_enough;
  out.user_name = f.text(1);
  static constexpr long kRates[] = {2400, 300, 1200, 9600, 19200, 0, 38400};
  auto code = f.num(2);
  if (code && *code >= 0 && *code < 7) {
    out.baud = kRates[*code];
  } else {
    size_t used = 0;
    long rate = leading_digits(f[31], used);
    out.baud = used ? rate : 0;
  }
  out.location = f.text(3);
  out.security_level = security(f.num(4));
  out.seconds_left = time_field(f.num(5), 60);
  out.ansi = istarts_with(f[6], "COLO");
  out.local = code == 5 || iequals(f[28], "LOCAL");
  out.com_port = com_port(f[29]);
  out.node = node(f.num(35));
  return util::ok();
}

// Replaces the text of the given lines, keeping every other byte (line
// endings included). Lines the file does not have are left out.
using Edits = std::vector<std::pair<size_t, std::string>>;

std::string replace_lines(std::string_view bytes, Edits edits) {
  std::sort(edits.begin(), edits.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto lines = split_lines(bytes, edits.empty() ? 0 : edits.back().first);
  std::string out;
  out.reserve(bytes.size() + 16);
  size_t copied = 0;
  for (const auto& [n, value] : edits) {
    if (n == 0 || n > lines.size()) continue;
    const Line& l = lines[n - 1];
    out.append(bytes.substr(copied, l.begin - copied));
    out.append(value);
    copied = l.end;
  }
  out.append(bytes.substr(copied));
  return out;
}

}  // namespace

const char* drop_format_name(DropFormat f) {
  switch (f) {
    case DropFormat::kDoor32:
      return "DOOR32.SYS";
    case DropFormat::kDoorSys:
      return "DOOR.SYS";
    case DropFormat::kDorInfo:
      return "DORINFO1.DEF";
    case DropFormat::kChainTxt:
      return "CHAIN.TXT";
    case DropFormat::kSfDoors:
      return "SFDOORS.DAT";
    case DropFormat::kCallInfo:
      return "CALLINFO.BBS";
  }
  return "drop file";
}

util::Result<DropInfo> parse_drop_file(DropFormat format, std::string_view bytes) {
  if (auto why = not_text(bytes)) return util::Failure{*why};
  Fields f(bytes);
  DropInfo info;
  info.format = format;
  util::Status parsed = util::ok();
  switch (format) {
    case DropFormat::kDoor32:
      parsed = parse_door32(f, info);
      break;
    case DropFormat::kDoorSys:
      parsed = parse_doorsys(f, info);
      break;
    case DropFormat::kDorInfo:
      parsed = parse_dorinfo(f, info);
      break;
    case DropFormat::kChainTxt:
      parsed = parse_chain(f, info);
      break;
    case DropFormat::kSfDoors:
      parsed = parse_sfdoors(f, info);
      break;
    case DropFormat::kCallInfo:
      parsed = parse_callinfo(f, info);
      break;
  }
  if (!parsed) return util::Failure{parsed.reason()};
  return info;
}

// EXITINFO.BBS offsets (QuickBBS 2.x layout; older writers stop earlier, so
// each field is used only when the file reaches it).
namespace {
constexpr size_t kAttrib = 360;  // bit 1: clear screens, bit 3: ANSI
constexpr size_t kSecLvl = 373;  // 16-bit little-endian
// The call's time limit in minutes (16-bit) and the login time in seconds
// past midnight (32-bit), both little-endian.
constexpr size_t kTimeLimit = 435;
constexpr size_t kLoginSec = 437;
constexpr long kSecondsPerDay = 24L * 60 * 60;

void put_u16(std::string& out, size_t at, unsigned v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
constexpr size_t kAnsiCapable = 701;
constexpr size_t kRipActive = 703;
}  // namespace

void apply_exitinfo(std::string_view bytes, DropInfo& info) {
  auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[at]); };
  if (bytes.size() > kAttrib) {
    info.clear_screen = (byte(kAttrib) & 0x02) != 0;
    if (byte(kAttrib) & 0x08) info.ansi = true;
  }
  if (bytes.size() > kSecLvl + 1) info.security_level = byte(kSecLvl) | (byte(kSecLvl + 1) << 8);
  if (bytes.size() > kAnsiCapable && byte(kAnsiCapable) != 0) info.ansi = true;
  if (bytes.size() > kRipActive && byte(kRipActive) != 0) info.rip = info.ansi = true;
}

std::string rewrite_drop_file(DropFormat format, std::string_view bytes, long seconds_left,
                              std::optional<int> security, bool time_in_seconds) {
  const long secs = std::clamp(seconds_left, 0L, LONG_MAX);
  const long mins = secs / 60;
  Edits edits;
  auto put = [&](size_t line, long value) { edits.emplace_back(line, std::to_string(value)); };
  auto level = [&](size_t line) {
    if (security) put(line, std::clamp(*security, 0, 65535));
  };
  switch (format) {
    case DropFormat::kDoor32:
      put(9, time_in_seconds ? secs : mins);
      level(8);
      break;
    case DropFormat::kDoorSys: {
      Fields f(bytes);
      if (com_port(f[1]) >= 0) {
        put(18, secs);
        put(19, mins);
        level(15);
      } else if (is_doorway(f)) {
        put(4, mins);
      }
      break;
    }
    case DropFormat::kDorInfo:
      put(12, mins);
      level(11);
      break;
    case DropFormat::kChainTxt:
      edits.emplace_back(16, shaped_like(Fields(bytes).raw(16), secs));
      level(11);
      break;
    case DropFormat::kSfDoors:
      put(7, mins);
      level(11);
      break;
    case DropFormat::kCallInfo:
      put(5, mins);
      level(4);
      break;
  }
  return replace_lines(bytes, std::move(edits));
}

std::string rewrite_exitinfo(std::string_view bytes, long seconds_left, long seconds_of_day,
                             std::optional<int> security) {
  std::string out(bytes);
  if (security && out.size() >= kSecLvl + 2)
    put_u16(out, kSecLvl, static_cast<unsigned>(std::clamp(*security, 0, 65535)));
  if (out.size() >= kLoginSec + 4) {
    auto byte = [&](size_t at) {
      return static_cast<uint32_t>(static_cast<unsigned char>(out[at]));
    };
    const int32_t login =
        static_cast<int32_t>(byte(kLoginSec) | byte(kLoginSec + 1) << 8 |
                             byte(kLoginSec + 2) << 16 | byte(kLoginSec + 3) << 24);
    // A login time that is no time of day tells nothing; count from now.
    long since_login = 0;
    if (login >= 0 && login < kSecondsPerDay) {
      since_login = seconds_of_day - login;
      if (since_login < 0) since_login += kSecondsPerDay;  // logged in before midnight
      since_login = std::clamp(since_login, 0L, kSecondsPerDay);
    }
    const long left = std::clamp(seconds_left, 0L, kSecondsPerDay);
    const long limit = since_login / 60 + left / 60;
    put_u16(out, kTimeLimit, static_cast<unsigned>(std::clamp(limit, 0L, 65535L)));
  }
  return out;
}

}  // namespace doorkit
