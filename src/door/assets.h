// Where the door finds what ships with it: the sender SENDFILE and the
// farewell icon DCEARTH.ICN. A door directory (everything side by side), an
// installed tree (<prefix>/bin, <prefix>/lib/glyphkpr, <prefix>/share/glyphkpr)
// and an unpacked Debian package anywhere on disk all work, and a sysop's own
// file in the working directory always wins. The binary is found without
// /proc too (a jail, a mount namespace), the way the shell that started it
// found it, and the package's own directories come last.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "icons/shipped.h"

namespace glyph::assets {

using icons::kEarthIcon;
using icons::kSender;

struct AssetDirs {
  std::vector<std::string>
      sender;  // the working directory, beside the binary, <prefix>/lib/glyphkpr
  std::vector<std::string>
      earth;  // the working directory, beside the binary, <prefix>/share/glyphkpr
  // Of `sender`, the directories that are the door's own (beside the binary,
  // the package's): a SENDFILE there is the one that ships with the door.
  std::vector<std::string> own_sender;
};

// Whether `path` (as find_in() gave it) is a SENDFILE of the door's own.
bool shipped_sender(const AssetDirs& dirs, const std::string& path);

// The candidate directories, in search order, without repeats. `binary` is
// the running glyphkpr's path (absolute, as /proc/self/exe gives it, or
// relative to `cwd`); `cwd` is the working directory (absolute, or "."); each
// of `prefixes` (the package's install prefixes) adds <prefix>/lib/glyphkpr
// and <prefix>/share/glyphkpr at the end. Paths are cleaned lexically:
// "/opt/g/bin/../lib/glyphkpr" is "/opt/g/lib/glyphkpr".
AssetDirs candidate_dirs(const std::string& binary, const std::string& cwd,
                         const std::vector<std::string>& prefixes = {});

// Where this build is installed: the configured prefix and the Debian
// package's.
std::vector<std::string> package_prefixes();

// The first "<dir>/<name>" for which `usable` holds, e.g. an executable
// sender or a readable icon.
std::optional<std::string> find_in(const std::vector<std::string>& dirs, const std::string& name,
                                   const std::function<bool(const std::string&)>& usable);

// The directories, in order, separated by blanks, for the log.
std::string joined_dirs(const std::vector<std::string>& dirs);

// When DCEARTH.ICN is in none of the places it is looked for: what the
// caller loses and what to do (the log's message, beside the directories)...
std::string missing_earth_icon_cost();
// ...and the whole sentence for stderr, naming the directories of `dirs`.
std::string missing_earth_icon_text(const std::vector<std::string>& dirs);

// "/a/./b/../c" -> "/a/c"; "" -> ".".
std::string clean_path(const std::string& path);

// What a shell ran for `argv0`: with a slash, that path (relative to
// `cwd`); without one, the first `executable` file of that name in the
// directories of `path` (colon-separated; an empty entry is the working
// directory). "" when there is none.
std::string binary_from_argv0(const std::string& argv0, const std::string& path,
                              const std::string& cwd,
                              const std::function<bool(const std::string&)>& executable);

// The running binary's path: from /proc/self/exe, else from `argv0` and
// PATH (the system's default search path when PATH is unset); "" when
// neither tells.
std::string running_binary(const char* argv0, const std::string& cwd);

}  // namespace glyph::assets
