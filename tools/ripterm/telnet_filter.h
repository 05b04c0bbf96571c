// The caller's side of a raw telnet line: the terminal sees data bytes only.
#pragma once

#include <string>
#include <string_view>

namespace ripterm {

class TelnetFilter {
 public:
  // Appends the data bytes of `wire` to `out`: IAC IAC becomes one 0xFF,
  // option negotiations and subnegotiations are dropped (this caller never
  // answers them). State carries across calls.
  void decode(std::string_view wire, std::string& out);
  // Every 0xFF doubled.
  static std::string encode(std::string_view data);

 private:
  enum class State { kData, kIac, kOption, kSub, kSubIac };
  State state_ = State::kData;
};

}  // namespace ripterm
