// Pure rules of the icon survey: which directory entries are icons a
// terminal can be asked about, and what a terminal's file-query reply means.
#pragma once

#include <cstdint>
#include <string_view>

namespace glyph::icons {

// True for a DOS 8.3 name "NAME.ICN": 1-8 name characters, a full stop and
// the extension ICN in any case. Name characters are letters, digits and
// the DOS punctuation ! # $ % & ' ( ) - @ ^ _ ` { } ~ only. Anything else
// (blanks, "|", "<>", bytes from 0x80 up, a leading full stop) is refused:
// such a name could not be asked for, and would end up inside RIPscrip
// commands sent to the caller.
bool is_icon_name(std::string_view name);

// ASCII-only case-insensitive comparison, the way DOS names compare.
bool same_name(std::string_view a, std::string_view b);

enum class IconStatus { kAbsent, kDifferent, kCurrent };

// Classifies the reply to a mode-02 file query ("0" absent, "1.<size>"
// present) against the size of the master icon. A reply that carries no
// size text at all counts as different, so the icon is sent again.
IconStatus classify_reply(std::string_view reply, uint64_t size);

}  // namespace glyph::icons
