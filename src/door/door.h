// The door's entry routine: the one place that knows the order of a call.
#pragma once

#include <string>
#include <vector>

#include "doorkit/doorkit.h"
#include "icons/survey.h"

namespace glyph {

// Where the door finds what ships beside it.
struct DoorEnv {
  // Directories searched, in order, for DCEARTH.ICN (the door's current
  // directory first, then the directory of the glyphkpr binary).
  std::vector<std::string> asset_dirs = {"."};
  // The sender, run from an argument vector (looked up by the kit).
  std::string sender = "SENDFILE";
  icons::SurveyMode survey = icons::SurveyMode::kSequential;
};

// The kit's status banner, 79 characters: the bottom row of the help display.
extern const char kBanner[];

// The survey step of the RIPscrip path: the farewell icon stocked, the
// survey, and the up-to-date scene (with its Continue) when the queue is
// empty.
icons::IconQueue survey_phase(doorkit::Kit& kit, const DoorEnv& env, const std::string& icon_dir);

// Runs one call from argv as main() got it and returns the exit code; the
// kit's own ends arrive as doorkit::KitExit and are turned into codes here.
int run_door(doorkit::Kit& kit, const DoorEnv& env, int argc, const char* const* argv);

}  // namespace glyph
