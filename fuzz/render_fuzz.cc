// Random bytes drawn by the simulated terminal's screen: no command, however
// odd its numbers, may draw outside the screen or crash the renderer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ripterm/parser.h"
#include "ripterm/render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One renderer for the whole run: the fonts are read once, and state left
  // by earlier inputs is part of what gets tried.
  static ripterm::Renderer* renderer = [] {
    ripterm::RenderOptions o;
    o.cache_dir = "/nonexistent";
    o.outline_regions = true;
    auto* r = new ripterm::Renderer(o);
    r->on_scene = [](const ripterm::Scene&) {};
    return r;
  }();
  for (const ripterm::Event& e :
       ripterm::parse_all(std::string_view(reinterpret_cast<const char*>(data), size))) {
    renderer->feed(e);
  }
  renderer->finish();
  return 0;
}
