// What the sysop asks the binary itself: --help and --version, and the
// options a BBS never passes (--config, --local) taken off the command
// line before the door sees its two arguments.
#pragma once

#include <string>
#include <vector>

namespace glyph {

// "1.0.0", the project version.
const char* version_number();
// "glyphkpr 1.0.0\n", what --version prints.
std::string version_text();
// What --help prints: synopsis, arguments, options, every setting with its
// default and ini key, the config file, where SENDFILE and DCEARTH.ICN are
// looked for, the exit codes and the sysop's keys.
std::string help_text();

struct CommandLine {
  enum class Action {
    kRun,      // a call: `args` go to the door as its argv (usage screen when short)
    kHelp,     // print help_text() on stdout, exit 0
    kVersion,  // print version_text() on stdout, exit 0
    kLocal,    // a local session on the sysop's terminal with `local_icons`
    kError,    // `error` on stderr, exit 1
  };
  Action action = Action::kRun;
  std::string config_file;  // --config FILE; "" = glyphkpr.ini in the working directory
  std::string local_icons;  // --local IconPath
  // argv[0] and the arguments that are not options, in their order.
  std::vector<std::string> args;
  std::string error;
};

// Options are recognised anywhere; everything else (a BBS's DropfilePath
// and IconPath) passes through untouched, so a call with missing arguments
// still reaches the door's usage screen.
CommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace glyph
