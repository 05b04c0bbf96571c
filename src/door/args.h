// The door's arguments: glyphkpr DropfilePath IconPath, or --local IconPath.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace glyph {

// Each argument is cut where its fixed field once ended, so a long path
// names the same directory it always did.
inline constexpr size_t kDropPathMax = 59;
inline constexpr size_t kIconPathMax = 79;

struct Args {
  std::string drop_path;  // where the kit looks for the drop file; "" when local
  std::string icon_path;  // the sysop's icon directory as given
  // --local: a session on the sysop's terminal, with no drop file and no
  // caller's line of the BBS's.
  bool local = false;
};

// DropfilePath and IconPath from the arguments that are not options; nullopt
// when fewer than two were given, extra ones are ignored.
std::optional<Args> parse_args(std::span<const std::string> operands);

}  // namespace glyph
