/*
 * Plain functions of their arguments, with no state or I/O. Name checks are strict, while replies
 * are read leniently: unless absence is clear, a missing, negative or oversized size yields
 * kDifferent, so doubt costs a resend, not a stale icon.
 */
#include "icons/rules.h"

#include <limits>

#include "doorkit/ascii.h"

namespace glyph::icons {

namespace {

bool is_name_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '-':
    case '@':
    case '^':
    case '_':
    case '`':
    case '{':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool same_name(std::string_view a, std::string_view b) { return doorkit::iequals(a, b); }

bool is_icon_name(std::string_view name) {
  // One to eight name characters plus the four of ".icn"; the lower bound also keeps the
  // subtraction below from wrapping.
  if (name.size() < 5 || name.size() > 12) return false;
  size_t stem = name.size() - 4;
  if (!same_name(name.substr(stem), ".icn")) return false;
  for (size_t i = 0; i < stem; ++i)
    if (!is_name_char(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

IconStatus classify_reply(std::string_view reply, uint64_t size) {
  if (!reply.empty() && reply[0] == '0') return IconStatus::kAbsent;

  // "...7.9" skips to the 7 and reads 9, while "..5" has no later stop and so no size.
  size_t start = 0;
  while (start < reply.size() && reply[start] == '.') ++start;
  size_t dot = reply.find('.', start);
  // No size text: CR alone, no full stop, a trailing full stop, only stops.
  if (dot == std::string_view::npos || dot + 1 == reply.size()) return IconStatus::kDifferent;
  std::string_view text = reply.substr(dot + 1);

  // Read like atoi on a 32-bit int, but never wrap: a number outside the
  // 32-bit range cannot be the size the terminal meant.
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checking after each digit keeps the value small enough that the next multiplication cannot
    // overflow, however long the digit run.
    if (value > kLimit) return IconStatus::kDifferent;
  }
  if (negative) value = -value;
  // "-0" passes as zero. Text without digits also leaves zero, so "1.abc" matches only an empty
  // icon.
  if (value < 0 || value >= kLimit) return IconStatus::kDifferent;
  return static_cast<uint64_t>(value) == size ? IconStatus::kCurrent : IconStatus::kDifferent;
}

}  // namespace glyph::icons
