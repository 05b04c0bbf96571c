/*
 * Takes the first two operands as drop-file and icon paths, silently cutting each to its fixed
 * length.
 */
#include "door/args.h"

#include <string_view>

namespace glyph {

std::optional<Args> parse_args(std::span<const std::string> operands) {
  if (operands.size() < 2) return std::nullopt;
  auto cut = [](std::string_view arg, size_t max) { return std::string(arg.substr(0, max)); };
  return Args{cut(operands[0], kDropPathMax), cut(operands[1], kIconPathMax)};
}

}  // namespace glyph
