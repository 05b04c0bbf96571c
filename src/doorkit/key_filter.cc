#include "doorkit/key_filter.h"

namespace doorkit {

namespace {

constexpr uint8_t kEscByte = 0x1B;
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kSt8 = 0x9C;

bool is_parameter_or_intermediate(uint8_t b) { return b >= 0x20 && b <= 0x3F; }
bool is_parameter(uint8_t b) { return b >= 0x30 && b <= 0x3F; }
bool is_final(uint8_t b) { return b >= 0x40 && b <= 0x7E; }
bool opens_string(uint8_t b) { return b == 'X' || b == 'P' || b == ']' || b == '^' || b == '_'; }

}  // namespace

void KeyFilter::release_esc(std::string& keys) {
  if (!esc_stale_) keys += static_cast<char>(kEscByte);
  esc_stale_ = false;
  state_ = State::kText;
}

void KeyFilter::text(uint8_t b, int64_t now_ms, std::string& keys) {
  if (b == kEscByte) {
    state_ = State::kEsc;
    esc_stale_ = false;
    length_ = 0;
    last_ms_ = now_ms;
    return;
  }
  keys += static_cast<char>(b);
}

void KeyFilter::feed(const uint8_t* in, size_t n, int64_t now_ms, std::string& keys) {
  tick(now_ms, keys);
  for (size_t i = 0; i < n; ++i) {
    step(in[i], now_ms, keys);
    if (state_ != State::kText) last_ms_ = now_ms;
  }
}

void KeyFilter::step(uint8_t b, int64_t now_ms, std::string& keys) {
  switch (state_) {
    case State::kText:
      text(b, now_ms, keys);
      return;
    case State::kEsc:
      if (b == '[') {
        state_ = State::kCsi;
      } else if (b == 'O') {
        state_ = State::kSs3;
      } else if (opens_string(b)) {
        state_ = State::kString;
      } else if (b == '\\') {
        state_ = State::kText;  // a terminator with no string: nothing typed
      } else {
        // Nothing a report starts with: the ESC was typed, and so is this.
        release_esc(keys);
        text(b, now_ms, keys);
      }
      return;
    case State::kCsi:
    case State::kSs3:
      if (is_final(b)) {
        state_ = State::kText;
      } else if (state_ == State::kCsi ? is_parameter_or_intermediate(b) : is_parameter(b)) {
        if (++length_ > kMaxSequence) state_ = State::kText;
      } else {
        // A control or a high byte cuts the sequence short; it is input.
        state_ = State::kText;
        text(b, now_ms, keys);
      }
      return;
    case State::kString:
      if (b == kEscByte) {
        state_ = State::kStringEsc;
      } else if (b == kBel || b == kSt8 || ++length_ > kMaxString) {
        state_ = State::kText;
      }
      return;
    case State::kStringEsc:
      if (b == '\\') {
        state_ = State::kText;
        return;
      }
      // The string ended without its terminator. Its ESC belongs to the
      // report: it may open the next one, but it is never a typed ESC.
      state_ = State::kEsc;
      esc_stale_ = true;
      length_ = 0;
      step(b, now_ms, keys);
      return;
  }
}

void KeyFilter::tick(int64_t now_ms, std::string& keys) {
  switch (state_) {
    case State::kText:
      return;
    case State::kEsc:
      if (now_ms - last_ms_ >= kLoneEscMs) release_esc(keys);
      return;
    default:
      if (now_ms - last_ms_ >= kReportQuietMs) state_ = State::kText;
      return;
  }
}

void KeyFilter::drop_held() {
  if (state_ == State::kEsc) esc_stale_ = true;
}

void KeyFilter::reset() {
  state_ = State::kText;
  esc_stale_ = false;
  length_ = 0;
}

}  // namespace doorkit
