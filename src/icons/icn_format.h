// The RIPscrip icon file (.ICN): a BGI getimage() buffer for 16 colours
// written to disk as it is, and the rules that tell a master icon that
// would reach callers broken. Pure: bytes and names in, values out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace glyph::icons {

// A terminal keeps the image in a buffer whose size is a 16-bit value, and
// refuses anything larger.
inline constexpr size_t kMaxIconBytes = 65535;

// The largest icon a RIPscrip screen can hold is the whole screen, 640x350
// in 16 colours: the 4-byte header (width - 1 and height - 1 as 16-bit
// words), then for each of the 350 rows four bit planes of 640 / 8 = 80
// bytes, and BGI's 2 bytes of slack: 4 + 350 * 4 * 80 + 2 = 112006 bytes.
// A bigger file cannot be an icon, so the door never offers it.
inline constexpr uint64_t kScreenWidth = 640;
inline constexpr uint64_t kScreenHeight = 350;
inline constexpr uint64_t kLargestIconFile = 4 + kScreenHeight * 4 * ((kScreenWidth + 7) / 8) + 2;

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // EGA colour indexes 0-15, row by row, top row first
  // Whatever follows the pixel rows. BGI leaves two bytes of slack there and
  // readers ignore them; zero keeps written files reproducible.
  std::string tail = std::string(2, '\0');
  // Empty when every unused bit at the right end of a plane row is clear;
  // else one byte per plane row holding those bits, so that an odd file
  // written back comes out as it went in.
  std::string padding;
};

// Bytes the pixel rows of a w x h icon take, and the whole file with the
// two-byte tail.
size_t icn_row_bytes(int width, int height);
size_t icn_file_size(int width, int height);

// Throws std::invalid_argument for an empty image, a file over
// kMaxIconBytes, a pixel count other than width*height, an index above 15
// or padding of the wrong length.
std::string encode_icn(const Icon& icon);

struct Decoded {
  std::optional<Icon> icon;
  std::string error;  // why there is no icon
};

// Reads the header and the rows; anything after the rows is the tail. A file
// shorter than its header promises gives an error, not a partial picture.
Decoded decode_icn(std::string_view bytes);

// What an entry of the icon directory is, by the rule that only icons
// leave it: a master icon is a regular file in the directory itself, or a
// symbolic link that resolves to one, and no file that also has a name
// (a hard link) somewhere else. A link to a file anywhere else is never
// followed: whoever can add an entry to the directory could otherwise have
// any file the door can read sent to the caller.
enum class EntryKind {
  kRegular,          // a regular file, not a link
  kLinkInside,       // a link to a regular file in the same directory
  kLinkOutside,      // a link to a regular file somewhere else
  kHardLinkOutside,  // a regular file with names outside the directory too
  kUnreadable,       // an icon by the rule above that cannot be opened
  kOther,            // anything else: a directory, a device, a dangling link, gone
};
struct EntryFacts {
  EntryKind kind = EntryKind::kOther;
  uint64_t size = 0;          // of the file itself, or of the file a link leads to
  std::string target;         // a link's resolved path
  uint64_t names = 1;         // the file's link count...
  uint64_t names_inside = 1;  // ...and how many of those names are in the directory
  std::string error;          // why it cannot be opened
};

// The rule, on the descriptor that is to be read: opens `name` in the
// directory open as `dir_fd` without blocking (a FIFO or a device put in an
// icon's place) and without following a link out of that directory, and
// tells what the opened file is. When it is an icon (kRegular or
// kLinkInside) and `fd` is given, *fd is the open descriptor, which the
// caller closes; otherwise *fd is -1. The facts are those of the opened
// file (fstat), so what is checked is what is read. `dir` is the
// directory's path, used only to say where a link out leads.
EntryFacts open_entry(int dir_fd, const std::string& dir, const std::string& name, int* fd);

// open_entry on `dir` by its path, `dir` with or without its closing "/".
EntryFacts inspect_entry(const std::string& dir, const std::string& name);

// inspect_entry for entries looked at one after another: a directory is
// opened once for as long as its entries come in a row, not once for each.
class EntryInspector {
 public:
  EntryInspector() = default;
  ~EntryInspector();
  EntryInspector(const EntryInspector&) = delete;
  EntryInspector& operator=(const EntryInspector&) = delete;
  EntryFacts inspect(const std::string& dir, const std::string& name);

 private:
  std::string dir_;
  int fd_ = -1;
};

// Why the rule keeps an entry in the directory, without the name ("a
// symbolic link to ..."), or empty when it may leave...
std::string refusal_text(const EntryFacts& facts);
// ...and the sysop's word for it, one line starting with the name.
std::string refusal_message(const std::string& name, const EntryFacts& facts);
// The log's short word for it: "link_outside", "hard_link_outside",
// "unreadable", "too_large" or "not_regular"; empty when it may leave.
std::string refusal_code(const EntryFacts& facts);

// One directory entry as the checker sees it.
struct IconEntry {
  std::string name;
  bool regular = true;        // a regular file, or a link to one inside the directory
  bool link_outside = false;  // a link to a regular file outside the directory
  std::string link_target;    // where such a link leads
  bool readable = true;
  std::string read_error;  // why it cannot be read
  // A file with names outside the directory as well: how many it has, and
  // how many of them are here.
  bool hard_link_outside = false;
  uint64_t names = 1, names_inside = 1;
  uint64_t size = 0;
  std::string head;  // the first bytes of the file, at least four when it has them
};

enum class Problem {
  kSkippedName,      // the door will not offer it: not a valid 8.3 icon name
  kNotRegular,       // an icon name on something that is not a regular file
  kUnreadable,       // cannot be opened: not offered
  kEmpty,            // no bytes at all
  kNoHeader,         // fewer than the four header bytes
  kShort,            // the header promises more bytes than the file holds
  kOversize,         // over kMaxIconBytes
  kLinkOutside,      // a link out of the directory: not offered
  kHardLinkOutside,  // a file with another name outside the directory: not offered
  kCaseClash,        // another offered icon has the same name in another case
  kExtraBytes,       // more bytes after the rows than BGI's two of slack
  kOffScreen,        // wider or taller than the terminal's screen
};

struct Finding {
  std::string file;  // the entry's name as stored
  Problem problem;
  // It would reach callers and they could not use it. Everything else is a
  // warning: a skipped file never reaches anyone.
  bool breaks = false;
  std::string message;  // one line, starting with the file's name
  // The door does not offer it at all: a link out of the directory, a
  // file with a name outside it, one it cannot read, or a file bigger than
  // any icon can be.
  bool refused = false;
};

// The log's short word for a refused finding, as refusal_code gives it.
std::string refusal_code(Problem problem);

// Every problem of the entries of one icon directory, in entry order. Names
// the door skips without a word are told why; only files named like icons
// (ending .ICN in any case) are looked at, so notes and lists beside them
// raise nothing.
std::vector<Finding> check_icons(const std::vector<IconEntry>& entries);

// Whether the door offers the entry: named like an icon, and let leave the
// directory by the rule.
bool is_offered(const IconEntry& e);

// The name under which the door offers `name`, or nothing when it skips it.
std::optional<std::string> offered_name(std::string_view name);

// Reads `dir` for check_icons: every entry but "." and "..", sorted by name,
// or why the directory cannot be read ("<dir>: Permission denied").
util::Result<std::vector<IconEntry>> read_icon_dir(const std::string& dir);

// read_icon_dir then check_icons: what the sysop should hear about `dir`,
// each finding's message one line for a log.
util::Result<std::vector<Finding>> check_icon_dir(const std::string& dir);

}  // namespace glyph::icons
