/*
 * Turns the text of a caller script into Step records and converts between raw bytes and their C
 * escapes. parse_script cuts the text at semicolons and hands each piece to parse_step, which
 * splits it at the first colon and fills in only the fields its kind uses. The cut comes before
 * any unescaping, so a semicolon inside a key, raw or wait argument has to be written \x3B. A
 * malformed step throws, and parse_script then returns no steps at all.
 */
#include "ripterm/script.h"

#include <charconv>

namespace ripterm {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts only a whole, non-negative decimal number: "12a" stops short of the end, "+5" and " 5"
// do not parse, and an overflow sets r.ec. "-5" is rejected after `out` has been written, so `out`
// means nothing on failure.
bool parse_int(std::string_view s, int& out) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && out >= 0;
}

[[noreturn]] void bad(std::string_view step, const char* why) {
  throw std::invalid_argument("bad step \"" + std::string(step) + "\": " + why);
}

}  // namespace

std::string unescape_c(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash with nothing after it is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'e':
        out += '\x1b';
        break;
      case 'x': {
        // Exactly two hex digits are needed: \x41 gives 4 * 16 + 1 = 65, "A". With fewer, only the
        // x is emitted and the rest is read as plain text, so \x4 gives "x4".
        const int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          out += 'x';
          break;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

std::string escape_c(std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte such as 0x9B is not negative and c >> 4 stays within kHex.
  for (unsigned char c : s) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
    }
  }
  return out;
}

std::string terminal_report(std::string_view name) {
  struct Report {
    std::string_view name, bytes;
  };
  // The \x98 literal is split because the C after it is a hex digit and would be taken into the
  // escape.
  static constexpr Report kReports[] = {
      {"da", "\x1b[?1;2c"},
      {"cterm-da", "\x1b[=67;84;101;0;0c"},
      {"status",
       "\x1bX"
       "CTerm:STS:0:\x1b\\"},
      {"c1-da", "\x9b?1;2c"},
      {"c1-status",
       "\x98"
       "CTerm:STS:0:\x9c"},
  };
  for (const Report& r : kReports)
    if (r.name == name) return std::string(r.bytes);
  throw std::invalid_argument("unknown report \"" + std::string(name) + "\"");
}

Step parse_step(std::string_view step) {
  Step s;
  s.source = std::string(step);
  if (step == "close") {
    s.kind = Step::Kind::kClose;
    return s;
  }
  // Only the first colon separates, so key:a:b sends "a:b".
  const size_t colon = step.find(':');
  if (colon == std::string_view::npos) bad(step, "expected KIND:ARGUMENT or close");
  const std::string_view kind = step.substr(0, colon);
  const std::string_view arg = step.substr(colon + 1);
  if (kind == "click") {
    if (arg.empty()) bad(step, "no label");
    s.kind = Step::Kind::kClick;
    s.text = std::string(arg);
  } else if (kind == "mouse") {
    const size_t comma = arg.find(',');
    if (comma == std::string_view::npos || !parse_int(arg.substr(0, comma), s.x) ||
        !parse_int(arg.substr(comma + 1), s.y)) {
      bad(step, "expected mouse:X,Y");
    }
    s.kind = Step::Kind::kMouse;
  } else if (kind == "key") {
    s.kind = Step::Kind::kKey;
    s.text = unescape_c(arg);
    if (s.text.empty()) bad(step, "nothing to send");
  } else if (kind == "raw") {
    s.kind = Step::Kind::kRaw;
    s.text = unescape_c(arg);
    if (s.text.empty()) bad(step, "nothing to send");
  } else if (kind == "report") {
    // A report is stored as a key step with its bytes filled in; only `source` still shows how it
    // was written.
    s.kind = Step::Kind::kKey;
    // Caught and thrown again so that the message quotes the whole step and lists the valid names.
    try {
      s.text = terminal_report(arg);
    } catch (const std::invalid_argument&) {
      bad(step, "unknown report; da, cterm-da, status, c1-da or c1-status");
    }
  } else if (kind == "wait") {
    s.kind = Step::Kind::kWait;
    s.text = unescape_c(arg);
    if (s.text.empty()) bad(step, "nothing to wait for");
  } else if (kind == "sleep") {
    if (!parse_int(arg, s.ms)) bad(step, "expected sleep:MILLISECONDS");
    s.kind = Step::Kind::kSleep;
  } else {
    bad(step, "unknown kind");
  }
  return s;
}

std::vector<Step> parse_script(std::string_view script) {
  std::vector<Step> steps;
  while (!script.empty()) {
    const size_t semi = script.find(';');
    const std::string_view one = script.substr(0, semi);
    if (!one.empty()) steps.push_back(parse_step(one));
    // Without this break the loop would never end: npos + 1 wraps to 0 and nothing would be
    // removed.
    if (semi == std::string_view::npos) break;
    script.remove_prefix(semi + 1);
  }
  return steps;
}

}  // namespace ripterm
