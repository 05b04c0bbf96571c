// The typed values a call runs on, built once from the door's settings:
// what the kit needs (KitConfig) and what the door itself reads.
#pragma once

#include "door/config.h"
#include "door/door.h"
#include "doorkit/line.h"

namespace glyph {

// The line, serial devices, telnet rule, console, hang-up file and screen
// dump. Values Settings refused are already gone, so each field is either
// unset (its default) or one the kit can use.
doorkit::KitConfig kit_config_from(const config::Settings& settings);

// A DoorEnv with the door's own settings in it (the survey mode); main adds
// what it finds at run time.
DoorEnv door_env_from(const config::Settings& settings);

}  // namespace glyph
