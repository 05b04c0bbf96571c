// The names of what ships beside the door: the sender it runs on the
// caller's line and the farewell icon every call makes sure of. The door
// looks for both by these names, and the icon code sends and stocks them.
#pragma once

namespace glyph::icons {

inline constexpr char kSender[] = "SENDFILE";
inline constexpr char kEarthIcon[] = "DCEARTH.ICN";

}  // namespace glyph::icons
