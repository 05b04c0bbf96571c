#include "door/args.h"

#include <string_view>

namespace glyph {

std::optional<Args> parse_args(int argc, const char* const* argv) {
  if (argc < 3) return std::nullopt;
  auto cut = [](const char* arg, size_t max) {
    return std::string(std::string_view(arg).substr(0, max));
  };
  return Args{cut(argv[1], kDropPathMax), cut(argv[2], kIconPathMax)};
}

}  // namespace glyph
