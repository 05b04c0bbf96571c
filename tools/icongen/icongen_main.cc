// icongen OUTPUT.ICN: writes the door's earth-ball icon.
#include <cstdio>
#include <exception>
#include <fstream>

#include "icongen/earth.h"
#include "icongen/icn.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.ICN\n", argc > 0 ? argv[0] : "icongen");
    return 2;
  }
  try {
    const icn::IndexedImage img = icn::draw_earth();
    const std::string bytes = icn::encode_icn(img.w, img.h, img.pixels);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Close comes before the test because buffered bytes can still fail on their way to disk. A
    // failed open keeps the stream failed through write and close, so the one test below covers
    // open, write and flush.
    out.close();
    if (!out) {
      std::fprintf(stderr, "icongen: cannot write %s\n", argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "icongen: %s\n", e.what());
    return 1;
  }
  return 0;
}
