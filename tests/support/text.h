// Small text helpers shared by the tests.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// How often `needle` occurs in `haystack`, overlaps counted.
inline size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

}  // namespace testsupport
