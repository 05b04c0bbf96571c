// What a call runs on besides its kit and its arguments: built by main()
// from the settings and its seams (a test builds its own).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "door/log.h"
#include "door/report.h"
#include "icons/shipped.h"
#include "icons/survey.h"

namespace glyph {

// What ships beside the door, where the call's events go, and how its
// survey and sender run.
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

}  // namespace glyph
