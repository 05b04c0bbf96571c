// The door's entry routine: the one place that knows the order of a call.
#pragma once

#include <cstddef>
#include <string>

#include "door/args.h"
#include "door/door.h"
#include "doorkit/doorkit.h"
#include "icons/survey.h"

namespace glyph {

// The kit's status banner, 79 characters: the bottom row of the help display.
extern const char kBanner[];

// The survey step of the RIPscrip path: the farewell icon stocked, the
// survey, and the up-to-date scene (with its Continue) when the queue is
// empty.
icons::IconQueue survey_phase(doorkit::Kit& kit, const DoorEnv& env, const std::string& icon_dir);

// Runs one call and returns its exit code; the kit's own ends arrive as
// doorkit::KitExit and are turned into codes here.
doorkit::ExitCode run_door(doorkit::Kit& kit, const DoorEnv& env, const Args& args);

// A command line with fewer than two arguments (`operands` of them): the
// usage event, the usage screen, ExitCode::kUsage. Nothing else is touched.
doorkit::ExitCode run_usage(doorkit::Kit& kit, const DoorEnv& env, size_t operands);

}  // namespace glyph
