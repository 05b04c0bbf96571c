// What the kit's own source files share besides the Kit's members; not for
// the door.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "doorkit/doorkit.h"

namespace doorkit {

// Bounds the key queue; past it, bytes wait in the line rather than be lost.
inline constexpr size_t kMaxPendingKeys = 4096;
inline constexpr int64_t kIdleLimitMs = 200'000;
inline constexpr int64_t kIdleWarningMs = 195'000;
// The longest a wait sleeps before it looks at the sysop's keyboard again.
inline constexpr int kWaitSliceMs = 50;
// After a program has had the line: how long the caller's side must have
// been quiet before the kit lets anything more go out, and the longest it
// waits for that.
inline constexpr int64_t kSettleQuietMs = 1000;
inline constexpr int64_t kSettleMaxMs = 5000;

// kit_format.cc
// Parses colour words ("bright yellow on blue", "flashing red"); nullopt when
// the words name no colour.
std::optional<uint8_t> parse_colour_words(std::string_view words);
// The bytes that set `attr` on an ANSI terminal.
std::string ansi_colour(uint8_t attr);

}  // namespace doorkit
