// The door's entry routine: the one place that knows the order of a call.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "door/args.h"
#include "door/log.h"
#include "door/report.h"
#include "doorkit/doorkit.h"
#include "icons/shipped.h"
#include "icons/survey.h"

namespace glyph {

// Where the door finds what ships beside it.
struct DoorEnv {
  DoorEnv() = default;
  DoorEnv(std::vector<std::string> dirs, std::string sender_program)
      : asset_dirs(std::move(dirs)), sender(std::move(sender_program)) {}

  // Directories searched, in order, for DCEARTH.ICN (the door's current
  // directory first, then the directory of the glyphkpr binary).
  std::vector<std::string> asset_dirs = {"."};
  // The sender, run from an argument vector (looked up by the kit).
  std::string sender = icons::kSender;
  // It is the door's own (found beside the binary or in the package): it
  // takes the caller's line itself and its report as a descriptor.
  bool sender_shipped = false;
  // Where events and the sysop's messages go; null: nowhere.
  SysopReport* report = nullptr;
  // The start event's facts about the caller's line, once it is open.
  std::function<calllog::Fields()> line_facts;
  // Gives SENDFILE a file for its per-icon report, copied into the log.
  bool send_report = true;
  // The signal that ended the run ("SIGINT"), or "" when none did: the kit
  // sees any of them as the carrier gone, the log names it.
  std::function<std::string()> ending_signal;
  // Where glyphkpr.ini set sz ("glyphkpr.ini, line 4"), "" when it did not.
  std::string sz_in_file;
  // How the survey asks the terminal: one icon at a time, or a window ahead.
  icons::SurveyMode survey = icons::SurveyMode::kSequential;
  // How far a pipelined survey may run ahead, asked once the line is open;
  // unset: the narrow window.
  std::function<icons::SurveyWindow()> survey_window;
};

// The kit's status banner, 79 characters: the bottom row of the help display.
extern const char kBanner[];

// The survey step of the RIPscrip path: the farewell icon stocked, the
// survey, and the up-to-date scene (with its Continue) when the queue is
// empty.
icons::IconQueue survey_phase(doorkit::Kit& kit, const DoorEnv& env, const std::string& icon_dir);

// Runs one call and returns the exit code; the kit's own ends arrive as
// doorkit::KitExit and are turned into codes here.
int run_door(doorkit::Kit& kit, const DoorEnv& env, const Args& args);

// A command line with fewer than two arguments (`operands` of them): the
// usage event, the usage screen, exit code 1. Nothing else is touched.
int run_usage(doorkit::Kit& kit, const DoorEnv& env, size_t operands);

}  // namespace glyph
