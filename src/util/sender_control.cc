#include "util/sender_control.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>
#include <vector>

namespace util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::optional<int64_t> number(std::string_view v) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::optional<std::string> unhex(std::string_view v) {
  if (v.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < v.size(); i += 2) {
    int byte = 0;
    const auto [end, ec] = std::from_chars(v.data() + i, v.data() + i + 2, byte, 16);
    if (ec != std::errc() || end != v.data() + i + 2) return std::nullopt;
    out += static_cast<char>(byte);
  }
  return out;
}

// "a=1 b=2" as its words, split at blanks and at the first '='.
std::vector<std::pair<std::string_view, std::string_view>> words(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  while (!text.empty()) {
    const size_t blank = text.find_first_of(" \n");
    const std::string_view word = text.substr(0, blank);
    text = blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);
    if (word.empty()) continue;
    const size_t eq = word.find('=');
    out.emplace_back(word.substr(0, eq),
                     eq == std::string_view::npos ? std::string_view{} : word.substr(eq + 1));
  }
  return out;
}

}  // namespace

std::string sender_control_text(const SenderControl& c) {
  std::string out = "telnet=" + std::to_string(c.telnet ? 1 : 0);
  out += " time=" + std::to_string(c.limits.time_left_ms);
  out += " idle=" + std::to_string(c.limits.idle_limit_ms);
  out += " quiet=" + std::to_string(c.limits.quiet_ms);
  out += " stall=" + std::to_string(c.limits.stall_ms);
  out += " report=" + std::to_string(c.report_fd);
  out += " status=" + std::to_string(c.status_fd);
  out += " heard=";
  for (unsigned char b : c.heard) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace {

// The control text's numbers, each with where it goes.
struct NumberWord {
  std::string_view key;
  void (*keep)(SenderControl&, int64_t);
};
constexpr NumberWord kNumberWords[] = {
    {"telnet", [](SenderControl& c, int64_t n) { c.telnet = n != 0; }},
    {"time", [](SenderControl& c, int64_t n) { c.limits.time_left_ms = n; }},
    {"idle", [](SenderControl& c, int64_t n) { c.limits.idle_limit_ms = n; }},
    {"quiet", [](SenderControl& c, int64_t n) { c.limits.quiet_ms = n; }},
    {"stall", [](SenderControl& c, int64_t n) { c.limits.stall_ms = n; }},
    {"report", [](SenderControl& c, int64_t n) { c.report_fd = static_cast<int>(n); }},
    {"status", [](SenderControl& c, int64_t n) { c.status_fd = static_cast<int>(n); }},
};

// One word into `c`; false for a malformed value of a word it knows.
bool take_control_word(SenderControl& c, std::string_view key, std::string_view value) {
  if (key == "heard") {
    std::optional<std::string> bytes = unhex(value);
    if (!bytes) return false;
    c.heard = std::move(*bytes);
    return true;
  }
  const NumberWord* word = std::ranges::find(kNumberWords, key, &NumberWord::key);
  if (word == std::end(kNumberWords)) return true;
  const std::optional<int64_t> n = number(value);
  if (!n) return false;
  word->keep(c, *n);
  return true;
}

}  // namespace

std::optional<SenderControl> parse_sender_control(std::string_view text) {
  SenderControl c;
  for (const auto& [key, value] : words(text))
    if (!take_control_word(c, key, value)) return std::nullopt;
  return c;
}

std::string sender_status_text(PumpEnd end, int64_t quiet_ms, bool abort_sent) {
  return std::string("end=") + pump_end_name(end) + " quiet=" + std::to_string(quiet_ms) +
         (abort_sent ? " abort=1" : "") + "\n";
}

std::optional<SenderStatus> parse_sender_status(std::string_view text) {
  SenderStatus s;
  bool have_end = false;
  for (const auto& [key, value] : words(text)) {
    if (key == "end") {
      for (PumpEnd e : {PumpEnd::kChildEnded, PumpEnd::kLineGone, PumpEnd::kTimeUp, PumpEnd::kIdle,
                        PumpEnd::kStalled, PumpEnd::kStopped})
        if (value == pump_end_name(e)) {
          s.end = e;
          have_end = true;
        }
    } else if (key == "quiet") {
      if (const std::optional<int64_t> n = number(value)) s.quiet_ms = *n;
    } else if (key == "abort") {
      s.abort_sent = value == "1";
    }
  }
  if (!have_end) return std::nullopt;
  return s;
}

}  // namespace util
