// A line of key=value pairs in the order it is written: what the call log
// writes, and what SENDFILE's report holds before the door copies it in.
#pragma once

#include <string>
#include <vector>

namespace util {

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

}  // namespace util
