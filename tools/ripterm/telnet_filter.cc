/*
 * Strips telnet framing from bytes read off the line and doubles 0xFF in bytes going out. decode
 * is a state machine whose state outlives the call, so a command split between two reads is still
 * recognised; encode keeps no state.
 */
#include "ripterm/telnet_filter.h"

#include <cstring>

namespace ripterm {

namespace {
constexpr unsigned char kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDont = 254;
}

void TelnetFilter::decode(std::string_view wire, std::string& out) {
  for (size_t i = 0; i < wire.size(); ++i) {
    const auto c = static_cast<unsigned char>(wire[i]);
    switch (state_) {
      case State::kData: {
        // Runs of data go across whole: a transfer is megabytes of them.
        const void* iac = std::memchr(wire.data() + i, kIac, wire.size() - i);
        const size_t end =
            iac ? static_cast<size_t>(static_cast<const char*>(iac) - wire.data()) : wire.size();
        out.append(wire.data() + i, end - i);
        // Rests on the IAC itself, so the loop's ++i moves to the byte after it; without an IAC,
        // end is the size and the loop stops.
        i = end;
        if (iac) state_ = State::kIac;
        break;
      }
      case State::kIac:
        if (c == kIac) {
          out += static_cast<char>(c);
          state_ = State::kData;
        } else if (c == kSb) {
          state_ = State::kSub;
        } else if (c >= kWill && c <= kDont) {
          state_ = State::kOption;
        } else {
          state_ = State::kData;  // a two-byte command (NOP, GA, ...)
        }
        break;
      case State::kOption:
        state_ = State::kData;
        break;
      case State::kSub:
        if (c == kIac) state_ = State::kSubIac;
        break;
      case State::kSubIac:
        // IAC SE alone ends a subnegotiation; after any other pair, a doubled 0xFF included,
        // dropping goes on.
        state_ = c == kSe ? State::kData : State::kSub;
        break;
    }
  }
}

std::string TelnetFilter::encode(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    out += c;
    if (static_cast<unsigned char>(c) == kIac) out += c;
  }
  return out;
}

}  // namespace ripterm
