// The command line: glyphkpr DropfilePath IconPath.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace glyph {

// Each argument is cut where its fixed field once ended, so a long path
// names the same directory it always did.
inline constexpr size_t kDropPathMax = 59;
inline constexpr size_t kIconPathMax = 79;

struct Args {
  std::string drop_path;  // where the kit looks for the drop file
  std::string icon_path;  // the sysop's icon directory as given
};

// nullopt when fewer than two arguments were given; extra ones are ignored.
std::optional<Args> parse_args(int argc, const char* const* argv);

}  // namespace glyph
