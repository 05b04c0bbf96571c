// The RIPscrip icon file (.ICN): a BGI getimage() buffer for 16 colours
// written to disk as it is, and the rules that tell a master icon that
// would reach callers broken. Pure: bytes and names in, values out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glyph::icons {

// A terminal keeps the image in a buffer whose size is a 16-bit value, and
// refuses anything larger.
inline constexpr size_t kMaxIconBytes = 65535;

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

// One directory entry as the checker sees it.
struct IconEntry {
  std::string name;
  bool regular = true;  // a regular file (symlinks followed)
  bool readable = true;
  uint64_t size = 0;
  std::string head;  // the first bytes of the file, at least four when it has them
};

enum class Problem {
  kSkippedName,  // the door will not offer it: not a valid 8.3 icon name
  kNotRegular,   // an icon name on something that is not a regular file
  kUnreadable,   // cannot be opened
  kEmpty,        // no bytes at all
  kNoHeader,     // fewer than the four header bytes
  kShort,        // the header promises more bytes than the file holds
  kOversize,     // over kMaxIconBytes
  kCaseClash,    // another offered icon has the same name in another case
  kExtraBytes,   // more bytes after the rows than BGI's two of slack
};

struct Finding {
  std::string file;  // the entry's name as stored
  Problem problem;
  // It would reach callers and they could not use it. Everything else is a
  // warning: a skipped file never reaches anyone.
  bool breaks = false;
  std::string message;  // one line, starting with the file's name
};

// Every problem of the entries of one icon directory, in entry order. Names
// the door skips without a word are told why; only files named like icons
// (ending .ICN in any case) are looked at, so notes and lists beside them
// raise nothing.
std::vector<Finding> check_icons(const std::vector<IconEntry>& entries);

// The name under which the door offers `name`, or nothing when it skips it.
std::optional<std::string> offered_name(std::string_view name);

// Reads `dir` for check_icons: every entry but "." and "..", sorted by name.
// A directory that cannot be read gives nothing and sets `error`.
std::vector<IconEntry> read_icon_dir(const std::string& dir, std::string* error = nullptr);

// read_icon_dir then check_icons: what the sysop should hear about `dir`,
// each finding's message one line for a log.
std::vector<Finding> check_icon_dir(const std::string& dir, std::string* error = nullptr);

}  // namespace glyph::icons
