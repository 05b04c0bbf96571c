// The four fixed RIPscrip scenes, sent to the caller only.
#pragma once

#include "doorkit/doorkit.h"

namespace glyph::rip {

// Sends the title scene and waits for its Continue.
void show_title_scene(doorkit::Kit& kit);
void show_up_to_date_scene(doorkit::Kit& kit);
void show_transfer_menu_scene(doorkit::Kit& kit);
void show_farewell_scene(doorkit::Kit& kit);

// What the farewell must not take for granted after a transfer that did
// not deliver everything.
struct TransferShortfall {
  bool icons_missing = false;  // some queued icon did not arrive
  bool earth_missing = false;  // DCEARTH.ICN among them: the terminal lacks it
};
// The farewell scene; with a shortfall one short line says so, and the
// earth ball is not loaded when the terminal lacks it (its mouse region,
// which sends "R", stays). With none, byte for byte the scene above.
void show_farewell_scene(doorkit::Kit& kit, const TransferShortfall& shortfall);

}  // namespace glyph::rip
