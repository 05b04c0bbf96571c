// ripterm --png: a picture of the screen after each scene, as
// DIR/NN-<headline>.png.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ripterm/render.h"
#include "ripterm/terminal.h"

namespace ripterm {

class ScenePictures {
 public:
  ScenePictures(std::string dir, RenderOptions options);

  // Draws everything `terminal` receives from now on, after whatever it
  // already does with each event.
  void attach(Terminal& terminal);
  // The scene still on screen when the line ended.
  void finish();

  const std::vector<std::string>& written() const { return written_; }
  // False once a picture could not be written (each failure went to stderr).
  bool ok() const { return ok_; }

 private:
  void write(const Scene& s);

  std::string dir_;
  Renderer renderer_;
  std::vector<std::string> written_;
  bool ok_ = true;
};

}  // namespace ripterm
