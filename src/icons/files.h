// The icon directory on disk: the scan, the farewell-icon copy, the list
// file and the lock that keeps two nodes' transfers apart. Every path here
// is a directory that ends with "/" followed by a plain name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/posix_io.h"
#include "util/result.h"

namespace glyph::icons {

class EntryInspector;

// A master icon: its name as stored in the directory, case kept, and size.
using IconFile = util::DirEntry;

// The master icons of `dir`: entries whose names pass is_icon_name and
// that inspect_entry and refusal_message let leave the directory (regular
// files the door can read, links to such files beside them, none with a
// name outside the directory, none bigger than an icon can be), sorted by
// name in byte order. A missing or unreadable directory gives none.
std::vector<IconFile> scan_icons(const std::string& dir);

// An icon that may no longer leave the directory, checked again just before
// it is listed for the sender: a link or a hard link planted since the
// survey, a file grown past any icon's size or made unreadable.
struct RefusedIcon {
  std::string name;
  std::string reason;   // refusal_code's word: "link_outside", "too_large", ...
  std::string message;  // the sysop's line, as the icon check words it
};
std::optional<RefusedIcon> refusal(const std::string& dir, const std::string& name);
// The same for icons checked one after another.
std::optional<RefusedIcon> refusal(EntryInspector& inspector, const std::string& dir,
                                   const std::string& name);

// Whether `dir` can serve as the icon directory: a directory the door can
// list, or the reason it cannot ("not a directory", "No such file or
// directory", ...).
util::Status usable_icon_dir(const std::string& dir);

// Whether the door may create files in `dir`: write and search permission
// for its effective user, on a file system mounted for writing. The reason
// is the system's ("Permission denied", "Read-only file system").
util::Status writable_dir(const std::string& dir);

// `path` with every link and "." or ".." resolved; `path` itself when that
// cannot be done.
std::string real_path(const std::string& path);

// The entry of `dir` whose name equals `name` without regard to case and
// that is a regular file (symlinks followed); empty when there is none.
std::string find_regular_file(const std::string& dir, const std::string& name);

// Copies `source` to `dir` + `name` through a hidden temporary file, never
// replacing anything already at the destination. On any failure nothing is
// left behind and the reason names the failed step.
util::Status copy_without_replacing(const std::string& source, const std::string& dir,
                                    const std::string& name);

// True when `name` in `dir` is a regular file (not a link) holding `bytes`.
bool file_holds(const std::string& dir, const std::string& name, const std::string& bytes);

// Writes `bytes` to `dir` + `name` all at once (util::replace_file): a
// new file gets mode 0644, an old one keeps its own. On failure the old file
// stays as it was and the reason names the failed step and the system's
// ("write: No space left on device").
util::Status write_file_atomically(const std::string& dir, const std::string& name,
                                   const std::string& bytes);

// An exclusive flock() on the directory itself. Nodes that share an icon
// directory hold it while they rewrite the list file there and run the
// sender, so a sender never reads another caller's list. flock() needs only
// a descriptor open for reading, so it works on a directory the door may
// not write as well; a list kept elsewhere is one node's own and is not
// locked at all.
using DirLock = util::DirLock;

}  // namespace glyph::icons
