// What the sysop asks the binary itself: --help and --version, and the
// options a BBS never passes (--config, --local) taken off the command
// line before the door sees its two arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "door/args.h"
#include "util/result.h"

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
    kRun,      // a call: `door`, or the usage screen when it is unset
    kHelp,     // print help_text() on stdout, exit 0
    kVersion,  // print version_text() on stdout, exit 0
    kError,    // `error` for the sysop, exit 1
  };
  Action action = Action::kRun;
  std::string config_file;  // --config FILE; "" = glyphkpr.ini in the working directory
  // The door's arguments, parsed (a --local session's have `local` set);
  // unset when fewer than two were given.
  std::optional<Args> door;
  // How many arguments that are not options there were, as the usage event
  // counts them.
  size_t operands = 0;
  // "--config needs a file (glyphkpr --help tells more)"
  std::string error;
};

// Options are recognised anywhere; everything else (a BBS's DropfilePath
// and IconPath) is the door's, so a call with missing arguments still
// reaches the door's usage screen. Any other word that starts with "-" is
// an unknown option and an error that names it ("unknown option --locl; did
// you mean --local?"); "--" ends the options, and "-" alone is a path.
CommandLine parse_command_line(int argc, const char* const* argv);

// Whether a --local session can run, or why not: it has no caller, so
// every key comes from the sysop's terminal, which must be there (the
// door's own standard input, or the device the console setting names).
util::Status local_session_usable(bool stdin_is_terminal, const std::string& console_setting);

}  // namespace glyph
