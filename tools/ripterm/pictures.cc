/*
 * Saves each scene the renderer reports as a numbered PNG: attach() chains the renderer behind a
 * terminal's event handler, the renderer calls back into write(), and finish() brings out the last
 * scene.
 */
#include "ripterm/pictures.h"

#include <cstdio>

#include "icontool/png_io.h"

namespace ripterm {

ScenePictures::ScenePictures(std::string dir, RenderOptions options)
    : dir_(std::move(dir)), renderer_(std::move(options)) {
  renderer_.on_scene = [this](const Scene& s) { write(s); };
  renderer_.on_warning = [](const std::string& w) {
    std::fprintf(stderr, "ripterm: %s\n", w.c_str());
  };
}

void ScenePictures::attach(Terminal& terminal) {
  auto before = terminal.on_event;
  // Both this handler and the renderer's callback capture `this`, so the object must stay put and
  // outlive the terminal's events.
  terminal.on_event = [this, before](const Event& e) {
    if (before) before(e);
    renderer_.feed(e);
  };
}

void ScenePictures::finish() { renderer_.finish(); }

void ScenePictures::write(const Scene& s) {
  char number[16];
  std::snprintf(number, sizeof number, "%02d", s.number);
  const std::string path = dir_ + "/" + number + "-" + s.name + ".png";
  picture::Indexed image{s.picture.width, s.picture.height, s.picture.pixels};
  std::string error;
  if (!picture::write_png(path, image, error)) {
    std::fprintf(stderr, "ripterm: scene %d not saved: %s\n", s.number, error.c_str());
    ok_ = false;
    return;
  }
  written_.push_back(path);
}

}  // namespace ripterm
