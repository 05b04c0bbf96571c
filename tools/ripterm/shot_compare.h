// How far a picture of the simulated terminal's screen is from a screenshot
// of a real terminal showing the same scene. The real terminal's window may
// be taller (640 x 480 for the 640 x 350 EGA screen): it is brought to the
// picture's size by nearest pixel first.
#pragma once

#include <cstddef>

#include "icontool/png_io.h"

namespace ripterm {

// Where the EGA screen sits in the screenshot: the window's own frame may
// push it right and down by a few of the screenshot's pixels.
struct ShotFrame {
  int dx = 0, dy = 0;
};

// `real` brought to `width` x `height` by nearest pixel: row y takes source
// row floor((y + 0.5) * real.height / height) + frame.dy, columns alike.
// Pixels from outside the screenshot are black.
picture::Rgba scale_nearest(const picture::Rgba& real, int width, int height, ShotFrame frame = {});

struct ShotDifference {
  size_t differing = 0;  // pixels whose red, green or blue differ
  size_t total = 0;
  // Pixels where the screenshot holds none of the 16 EGA colours: the real
  // terminal's scaler blended neighbouring rows there, so no EGA picture
  // can match them.
  size_t blended = 0;
  size_t blended_differing = 0;  // always all of them; kept for the sums
  double percent() const { return total == 0 ? 0 : 100.0 * differing / total; }
  // The share among the pixels an EGA picture could match at all.
  double percent_unblended() const {
    const size_t n = total - blended;
    return n == 0 ? 0 : 100.0 * (differing - blended_differing) / n;
  }
  double percent_blended() const { return total == 0 ? 0 : 100.0 * blended / total; }
};

// Both pictures at the same size; alpha is ignored. `a` is the screenshot.
ShotDifference compare_shots(const picture::Rgba& a, const picture::Rgba& b);

// A picture to look at: where the two agree, dark grey (or black where both
// are black); where they differ, magenta if only `ours` has ink there (not
// black), green if only `real` has, white if both have ink of different
// colours, dark blue where the screenshot is a blend.
picture::Rgba difference_picture(const picture::Rgba& real, const picture::Rgba& ours);

}  // namespace ripterm
