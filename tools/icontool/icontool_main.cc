// glyphkpr-icons: checks, pictures and conversions for the door's master icons.
#include <iostream>
#include <string>
#include <vector>

#include "icontool/icontool.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return icontool::run(args, std::cout, std::cerr);
}
