// The four fixed RIPscrip scenes, sent to the caller only.
#pragma once

#include "doorkit/doorkit.h"

namespace glyph::rip {

// Sends the title scene and waits for its Continue.
void show_title_scene(doorkit::Kit& kit);
void show_up_to_date_scene(doorkit::Kit& kit);
void show_transfer_menu_scene(doorkit::Kit& kit);
void show_farewell_scene(doorkit::Kit& kit);

}  // namespace glyph::rip
