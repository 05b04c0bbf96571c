// ripterm-shotdiff [--exact | --frame DX,DY] REAL.png OURS.png [DIFF.png]:
// the share of a simulated terminal's picture that differs from a real
// terminal's screenshot of the same scene, the screenshot first brought to
// the picture's size by nearest pixel. --exact: no scaling, the screenshot
// must be the picture's size and is compared pixel for pixel. DX,DY: where
// the screen starts inside the screenshot, in the screenshot's pixels.
// DIFF.png: where they differ.
#include <cstdio>
#include <cstring>
#include <string>

#include "icontool/png_io.h"
#include "ripterm/shot_compare.h"

int main(int argc, char** argv) {
  ripterm::ShotFrame frame;
  int i = 1;
  bool exact = false;
  if (i < argc && std::strcmp(argv[i], "--exact") == 0) {
    exact = true;
    ++i;
  } else if (i + 1 < argc && std::strcmp(argv[i], "--frame") == 0) {
    if (std::sscanf(argv[i + 1], "%d,%d", &frame.dx, &frame.dy) != 2) {
      std::fprintf(stderr, "--frame takes DX,DY, not %s\n", argv[i + 1]);
      return 2;
    }
    i += 2;
  }
  if (argc - i != 2 && argc - i != 3) {
    std::fprintf(stderr, "usage: %s [--exact | --frame DX,DY] REAL.png OURS.png [DIFF.png]\n",
                 argv[0]);
    return 2;
  }
  picture::Rgba real, ours;
  picture::TextChunks text;
  std::string error;
  for (auto [path, image] : {std::pair{argv[i], &real}, std::pair{argv[i + 1], &ours}}) {
    if (!picture::read_png(path, *image, text, error)) {
      std::fprintf(stderr, "%s: %s\n", path, error.c_str());
      return 2;
    }
  }
  if (exact && (real.width != ours.width || real.height != ours.height)) {
    std::fprintf(stderr, "%s is %dx%d, %s %dx%d: not an exact screenshot of it\n", argv[i],
                 real.width, real.height, argv[i + 1], ours.width, ours.height);
    return 2;
  }
  const picture::Rgba scaled =
      exact ? real : ripterm::scale_nearest(real, ours.width, ours.height, frame);
  const ripterm::ShotDifference d = ripterm::compare_shots(scaled, ours);
  std::printf("%.2f %% differ; %.2f %% of the pixels an EGA picture can match; %.2f %% blended\n",
              d.percent(), d.percent_unblended(), d.percent_blended());
  if (argc - i == 3) {
    const picture::Indexed diff = picture::to_ega(ripterm::difference_picture(scaled, ours), false);
    if (!picture::write_png(argv[i + 2], diff, error)) {
      std::fprintf(stderr, "%s: %s\n", argv[i + 2], error.c_str());
      return 2;
    }
  }
  return 0;
}
