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
constexpr uint8_t kCsi8 = 0x9B;
bool opens_string8(uint8_t b) {
  return b == 0x90 || b == 0x98 || b == 0x9D || b == 0x9E || b == 0x9F;
}

}  // namespace

void KeyFilter::release_esc(std::string& keys) {
  if (!esc_stale_) keys += static_cast<char>(kEscByte);
  esc_stale_ = false;
  state_ = State::kText;
}

void KeyFilter::release_held(std::string& keys) {
  if (!held_stale_) keys += held_;
  held_.clear();
  held_stale_ = false;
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
  if (b == kCsi8 || opens_string8(b)) {
    state_ = b == kCsi8 ? State::kC1Csi : State::kC1String;
    held_.assign(1, static_cast<char>(b));
    held_params_ = false;
    held_stale_ = false;
    last_ms_ = now_ms;
    return;
  }
  keys += static_cast<char>(b);
}

void KeyFilter::step_c1(uint8_t b, int64_t now_ms, std::string& keys) {
  switch (state_) {
    case State::kC1Csi:
      if (is_parameter_or_intermediate(b) && held_.size() <= kMaxSequence) {
        held_ += static_cast<char>(b);
        held_params_ = held_params_ || is_parameter(b);
      } else if (is_final(b) && held_params_) {
        held_.clear();  // a whole report: ¢ and digits are not typed before a letter
        state_ = State::kText;
      } else {
        release_held(keys);
        text(b, now_ms, keys);
      }
      return;
    case State::kC1String:
      if (b == kBel || b == kSt8) {
        held_.clear();
        state_ = State::kText;
      } else if (held_.size() > kMaxString || ((b < 0x20 || b > 0x7E) && b != kEscByte)) {
        // Reports are printable ASCII; a high or control byte means typing.
        release_held(keys);
        text(b, now_ms, keys);
      } else {
        held_ += static_cast<char>(b);
        if (b == kEscByte) state_ = State::kC1StringEsc;
      }
      return;
    default:  // kC1StringEsc
      if (b == '\\') {
        held_.clear();
        state_ = State::kText;
        return;
      }
      // No terminator after all: what was held was typed, and the ESC may
      // open a report of its own.
      held_.pop_back();
      release_held(keys);
      text(kEscByte, now_ms, keys);
      step(b, now_ms, keys);
      return;
  }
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
    case State::kC1Csi:
    case State::kC1String:
    case State::kC1StringEsc:
      step_c1(b, now_ms, keys);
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
    case State::kC1Csi:
    case State::kC1String:
    case State::kC1StringEsc:
      if (now_ms - last_ms_ >= kReportQuietMs) release_held(keys);
      return;
    default:
      if (now_ms - last_ms_ >= kReportQuietMs) state_ = State::kText;
      return;
  }
}

void KeyFilter::drop_held() {
  if (state_ == State::kEsc) esc_stale_ = true;
  if (!held_.empty()) held_stale_ = true;
}

void KeyFilter::reset() {
  state_ = State::kText;
  esc_stale_ = false;
  length_ = 0;
  held_.clear();
  held_stale_ = false;
}

}  // namespace doorkit
