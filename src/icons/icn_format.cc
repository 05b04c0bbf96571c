#include "icons/icn_format.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "icons/rules.h"

namespace glyph::icons {

namespace {

// Each scan line carries its four bit planes intensity first, then red,
// green, blue: the order EGA planes come out of getimage().
constexpr int kPlaneBits[4] = {3, 2, 1, 0};

// Rounds up to whole bytes: 8 pixels take 1 byte, 9 take 2.
size_t plane_row(int width) { return (static_cast<size_t>(width) + 7) / 8; }

// The low bits in the last byte of a plane row that belong to no pixel. Width 10 uses 2 bits of
// that byte, so the mask is 0xFF >> 2 = 0x3F; a multiple of 8 leaves none over and gives 0.
uint8_t pad_mask(int width) {
  const int used = width % 8;
  return used == 0 ? 0 : static_cast<uint8_t>(0xFF >> used);
}

// ASCII only, whatever the locale; bytes from 0x80 up stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_name(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Accepts the suffix in any case, and also a bare ".icn", which why_skipped then reports as having
// no name.
bool named_like_icon(std::string_view name) {
  return name.size() >= 4 && same_name(name.substr(name.size() - 4), ".icn");
}

// Why the door's own name rule refuses `name`. The characters are tried one
// by one against that rule, so the two cannot drift apart.
std::string why_skipped(std::string_view name) {
  // Relies on named_like_icon having passed, so there are at least 4 characters to take off.
  const std::string_view stem = name.substr(0, name.size() - 4);
  if (stem.empty()) return "no name before .ICN";
  std::string bad;
  for (char c : stem) {
    if (is_icon_name(std::string(1, c) + ".ICN")) continue;
    // Where char is signed, a byte such as 0xE9 is negative and would give wrong hex digits.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      bad += std::string("0x") + kHex[u >> 4] + kHex[u & 15];
    } else if (c == ' ') {
      bad += "blank";
    } else {
      bad += std::string("\"") + c + "\"";
    }
    bad += ", ";
  }
  if (!bad.empty()) {
    bad.resize(bad.size() - 2);
    return "characters a DOS name cannot hold (" + bad + ")";
  }
  // Every character passed on its own, which leaves the length as the reason.
  return "name longer than 8 characters before .ICN";
}

std::string dims(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

// Widened before multiplying: 65536x65536 needs 65536 * 4 * 8192 = 2^31 bytes, one more than a
// 32-bit int holds. A 10x3 icon needs 3 * 4 * 2 = 24.
size_t icn_row_bytes(int width, int height) {
  return static_cast<size_t>(height) * 4 * plane_row(width);
}

// Header, planes and a 2-byte tail: 30 bytes for 10x3.
size_t icn_file_size(int width, int height) { return 4 + icn_row_bytes(width, height) + 2; }

namespace {

// Everything encode_icn refuses but a colour index, which it meets pixel by
// pixel.
void require_encodable(const Icon& icon) {
  const int w = icon.width, h = icon.height;
  if (w < 1 || h < 1 || w > 65536 || h > 65536) {
    throw std::invalid_argument("icon dimensions out of range");
  }
  if (4 + icn_row_bytes(w, h) + icon.tail.size() > kMaxIconBytes) {
    throw std::invalid_argument("icon too large for a 64 KB image buffer");
  }
  if (icon.pixels.size() != static_cast<size_t>(w) * static_cast<size_t>(h)) {
    throw std::invalid_argument("pixel count does not match the dimensions");
  }
  if (!icon.padding.empty() && icon.padding.size() != static_cast<size_t>(h) * 4) {
    throw std::invalid_argument("padding must hold one byte per plane row");
  }
}

// Bit plane `p` of the `w` pixels of `line`, into the plane row at `out`.
void put_plane_row(const uint8_t* line, int w, int p, char* out) {
  for (int x = 0; x < w; ++x) {
    if (line[x] > 15) throw std::invalid_argument("colour index above 15");
    if ((line[x] >> kPlaneBits[p]) & 1) {
      out[static_cast<size_t>(x) / 8] |= static_cast<char>(0x80 >> (x % 8));
    }
  }
}

}  // namespace

std::string encode_icn(const Icon& icon) {
  require_encodable(icon);
  const int w = icon.width, h = icon.height;
  const size_t row = plane_row(w);
  std::string out(4 + icn_row_bytes(w, h), '\0');
  out[0] = static_cast<char>((w - 1) & 0xFF);
  out[1] = static_cast<char>(((w - 1) >> 8) & 0xFF);
  out[2] = static_cast<char>((h - 1) & 0xFF);
  out[3] = static_cast<char>(((h - 1) >> 8) & 0xFF);

  size_t pos = 4;
  for (int y = 0; y < h; ++y) {
    const uint8_t* line = icon.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int p = 0; p < 4; ++p) {
      put_plane_row(line, w, p, &out[pos]);
      if (!icon.padding.empty()) {
        const auto pad = static_cast<uint8_t>(icon.padding[static_cast<size_t>(y) * 4 + p]);
        out[pos + row - 1] |= static_cast<char>(pad & pad_mask(w));
      }
      pos += row;
    }
  }
  out += icon.tail;
  return out;
}

// Fills `error` and leaves `icon` unset on failure. Bytes after the planes are not judged: none,
// two or many all go into the tail.
Decoded decode_icn(std::string_view f) {
  Decoded d;
  if (f.size() < 4) {
    d.error = f.empty() ? "empty file" : "shorter than the 4-byte header";
    return d;
  }
  // Made unsigned before the shifts, since a signed char from 0x80 up would spread its sign into
  // the higher bits.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(f[i]); };
  Icon icon;
  icon.width = (byte(0) | byte(1) << 8) + 1;
  icon.height = (byte(2) | byte(3) << 8) + 1;
  const size_t rows = icn_row_bytes(icon.width, icon.height);
  // Comes before the pixel buffer is allocated, so a few bytes whose header claims 65536x65536
  // cost no 4 GB. The tail may be absent, although the size in the message counts it.
  if (f.size() - 4 < rows) {
    d.error = "header says " + dims(icon.width, icon.height) + ", which needs " +
              std::to_string(icn_file_size(icon.width, icon.height)) +
              " bytes, but the file holds " + std::to_string(f.size());
    return d;
  }
  const size_t row = plane_row(icon.width);
  const size_t w = static_cast<size_t>(icon.width);
  icon.pixels.assign(w * static_cast<size_t>(icon.height), 0);
  std::string padding(static_cast<size_t>(icon.height) * 4, '\0');
  bool padded = false;
  const uint8_t mask = pad_mask(icon.width);
  for (size_t y = 0; y < static_cast<size_t>(icon.height); ++y) {
    for (size_t p = 0; p < 4; ++p) {
      const size_t base = 4 + (y * 4 + p) * row;
      for (size_t x = 0; x < w; ++x) {
        if (byte(base + x / 8) & (0x80 >> (x % 8))) {
          icon.pixels[y * w + x] |= static_cast<uint8_t>(1 << kPlaneBits[p]);
        }
      }
      const auto pad = static_cast<uint8_t>(byte(base + row - 1) & mask);
      padding[y * 4 + p] = static_cast<char>(pad);
      padded |= pad != 0;
    }
  }
  // Padding that is all zero stays empty, which encode_icn writes as the same zero bits.
  if (padded) icon.padding = std::move(padding);
  icon.tail = std::string(f.substr(4 + rows));
  d.icon = std::move(icon);
  return d;
}

namespace {

std::string joined_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The absolute path with every link followed, or "" when that fails, as for a dangling link.
// realpath allocates the buffer, so it is freed here.
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return "";
  std::string out = real;
  std::free(real);
  return out;
}

// What the door says of a file too big to be any icon, and refuses...
std::string too_large_text(uint64_t size) {
  return std::to_string(size) + " bytes, over the " + std::to_string(kLargestIconFile) +
         " bytes of the largest icon there can be (the whole " +
         dims(static_cast<int>(kScreenWidth), static_cast<int>(kScreenHeight)) +
         " screen in 16 colours)";
}

// ...and of one it still offers, whose image no terminal's buffer may hold.
std::string over_buffer_text(uint64_t size) {
  return std::to_string(size) + " bytes, over the " + std::to_string(kMaxIconBytes) +
         " bytes a terminal's image buffer holds: it is sent, but a terminal may refuse to load "
         "it and callers would not see it; keep icons within " +
         std::to_string(kMaxIconBytes) + " bytes (at 640 wide, 204 rows at most)";
}

std::string link_outside_text(const std::string& target) {
  return "a symbolic link to " + target +
         ", outside the icon directory; to offer an icon kept elsewhere, copy it into the icon "
         "directory (a link is followed only to a file in the directory itself)";
}

std::string hard_link_text(uint64_t names, uint64_t inside) {
  const uint64_t out = names > inside ? names - inside : 0;
  return "a file with " + std::to_string(names) + " names (hard links), " + std::to_string(out) +
         " of them outside the icon directory; to offer it, give the icon directory a copy of its "
         "own (a "
         "file is offered only when all its names are in the directory)";
}

std::string unreadable_text(const std::string& error) {
  return error.empty() ? "cannot be read" : "cannot be read (" + error + ")";
}

constexpr char kNotOffered[] = "skipped, not offered: ";

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How many names the directory open as `dir_fd` has for the file `st`.
uint64_t names_in(int dir_fd, const struct stat& st) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    struct stat es {};
    if (::fstatat(::dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(es.st_mode) &&
        same_file(es, st))
      ++n;
  }
  ::closedir(d);
  return n;
}

std::string link_text(int dir_fd, const std::string& name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return {buf, static_cast<size_t>(n)};
}

// A link that leads out of the directory: where to, by its path, for the
// sysop; only a link to a regular file counts as one.
EntryFacts led_out(const std::string& dir, const std::string& name) {
  EntryFacts f;
  const std::string target = resolved(joined_path(dir, name));
  struct stat ts {};
  if (target.empty() || ::stat(target.c_str(), &ts) != 0 || !S_ISREG(ts.st_mode)) return f;
  f.kind = EntryKind::kLinkOutside;
  f.size = static_cast<uint64_t>(ts.st_size);
  f.target = target;
  return f;
}

// A link within the directory may lead to another; a loop ends here.
constexpr int kMostHops = 8;

// Whether `where`, a link's directory part taken from the directory open
// as `dir_fd`, is that directory itself, judged by its identity `home`.
bool is_home(int dir_fd, const std::string& where, const struct stat& home) {
  const int wfd = ::openat(dir_fd, where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat ws {};
  const bool here = wfd >= 0 && ::fstat(wfd, &ws) == 0 && same_file(ws, home);
  if (wfd >= 0) ::close(wfd);
  return here;
}

// Where a link leads: to an entry beside it, out of the directory, or nowhere
// an icon can be.
enum class Hop { kBeside, kLeavesDirectory, kDead };

// One step along the link `file`: to the entry beside it that the link
// names, which then replaces `file`.
Hop follow_link(int dir_fd, const struct stat& home, std::string& file) {
  const std::string to = link_text(dir_fd, file);
  if (to.empty()) return Hop::kDead;
  const size_t slash = to.rfind('/');
  if (slash != std::string::npos && !is_home(dir_fd, slash == 0 ? "/" : to.substr(0, slash), home))
    return Hop::kLeavesDirectory;
  file = slash == std::string::npos ? to : to.substr(slash + 1);
  return file.empty() || file == "." || file == ".." ? Hop::kDead : Hop::kBeside;
}

// The entry of the directory that holds the bytes: `name` itself, or the
// one its links lead to, each hop checked against the directory's own
// identity rather than a path that could be swapped meanwhile.
struct Holder {
  enum class Found { kFile, kOutside, kNothing } found = Found::kNothing;
  std::string file;
  bool linked = false;
};

Holder entry_holding_bytes(int dir_fd, const std::string& name) {
  Holder h;
  h.file = name;
  // The directory's identity matters only to a link; most entries are none.
  struct stat home {};
  for (int hop = 0;; ++hop) {
    struct stat ls {};
    if (::fstatat(dir_fd, h.file.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0) return h;
    if (S_ISREG(ls.st_mode)) {
      h.found = Holder::Found::kFile;
      return h;
    }
    if (!S_ISLNK(ls.st_mode) || hop == kMostHops) return h;
    if (!h.linked && ::fstat(dir_fd, &home) != 0) return h;
    h.linked = true;
    switch (follow_link(dir_fd, home, h.file)) {
      case Hop::kBeside:
        break;
      case Hop::kLeavesDirectory:
        h.found = Holder::Found::kOutside;
        return h;
      case Hop::kDead:
        return h;
    }
  }
}

// Non-blocking: a FIFO or a device put in the file's place since it was
// looked at does not stop the call; no link followed: one put there does
// not lead out of the directory. What counts is the opened file. -1 when it
// cannot be opened, with `f` telling why when that is not a swap.
int open_unfollowed(int dir_fd, const std::string& file, EntryFacts& f) {
  const int fd =
      ::openat(dir_fd, file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT && errno != ELOOP && errno != ENXIO) {  // else gone or swapped
    f.kind = EntryKind::kUnreadable;
    f.error = std::strerror(errno);
  }
  return fd;
}

// Judged on the descriptor, not the name: that is the file that is read.
bool is_regular(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode); }

// The facts of the opened regular file `st`, which `held` names.
EntryFacts opened_file_facts(const std::string& dir, const Holder& held, const struct stat& st) {
  EntryFacts f;
  f.kind = held.linked ? EntryKind::kLinkInside : EntryKind::kRegular;
  f.size = static_cast<uint64_t>(st.st_size);
  if (held.linked) f.target = resolved(joined_path(dir, held.file));
  f.names = static_cast<uint64_t>(st.st_nlink);
  f.names_inside = f.names;
  return f;
}

// Another name of the file outside the directory would let whoever made
// it have that file sent as an icon.
void require_every_name_inside(int dir_fd, const struct stat& st, EntryFacts& f) {
  if (st.st_nlink <= 1) return;
  f.names_inside = names_in(dir_fd, st);
  if (f.names_inside < f.names) f.kind = EntryKind::kHardLinkOutside;
}

bool may_leave(const EntryFacts& f) {
  return f.kind == EntryKind::kRegular || f.kind == EntryKind::kLinkInside;
}

}  // namespace

EntryFacts open_entry(int dir_fd, const std::string& dir, const std::string& name, int* fd_out) {
  if (fd_out != nullptr) *fd_out = -1;
  const Holder held = entry_holding_bytes(dir_fd, name);
  if (held.found == Holder::Found::kOutside) return led_out(dir, name);
  EntryFacts f;
  if (held.found != Holder::Found::kFile) return f;
  const int fd = open_unfollowed(dir_fd, held.file, f);
  if (fd < 0) return f;
  struct stat st {};
  if (!is_regular(fd, st)) {
    ::close(fd);
    return f;
  }
  f = opened_file_facts(dir, held, st);
  require_every_name_inside(dir_fd, st, f);
  if (fd_out != nullptr && may_leave(f))
    *fd_out = fd;
  else
    ::close(fd);
  return f;
}

EntryFacts inspect_entry(const std::string& dir, const std::string& name) {
  EntryInspector one;
  return one.inspect(dir, name);
}

EntryInspector::~EntryInspector() {
  if (fd_ >= 0) ::close(fd_);
}

EntryFacts EntryInspector::inspect(const std::string& dir, const std::string& name) {
  if (fd_ < 0 || dir != dir_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dir_ = fd_ >= 0 ? dir : "";
  }
  if (fd_ < 0) return {};
  return open_entry(fd_, dir, name, nullptr);
}

std::string refusal_text(const EntryFacts& facts) {
  switch (facts.kind) {
    case EntryKind::kLinkOutside:
      return link_outside_text(facts.target);
    case EntryKind::kHardLinkOutside:
      return hard_link_text(facts.names, facts.names_inside);
    case EntryKind::kUnreadable:
      return unreadable_text(facts.error);
    case EntryKind::kOther:
      return "not a regular file";
    case EntryKind::kRegular:
    case EntryKind::kLinkInside:
      break;
  }
  if (facts.size > kLargestIconFile) return too_large_text(facts.size);
  return "";
}

std::string refusal_message(const std::string& name, const EntryFacts& facts) {
  const std::string why = refusal_text(facts);
  return why.empty() ? "" : name + ": " + kNotOffered + why;
}

std::string refusal_code(const EntryFacts& facts) {
  switch (facts.kind) {
    case EntryKind::kLinkOutside:
      return "link_outside";
    case EntryKind::kHardLinkOutside:
      return "hard_link_outside";
    case EntryKind::kUnreadable:
      return "unreadable";
    case EntryKind::kOther:
      return "not_regular";
    case EntryKind::kRegular:
    case EntryKind::kLinkInside:
      break;
  }
  return facts.size > kLargestIconFile ? "too_large" : "";
}

std::string refusal_code(Problem problem) {
  switch (problem) {
    case Problem::kLinkOutside:
      return "link_outside";
    case Problem::kHardLinkOutside:
      return "hard_link_outside";
    case Problem::kUnreadable:
      return "unreadable";
    case Problem::kNotRegular:
      return "not_regular";
    case Problem::kOversize:
      return "too_large";
    default:
      return "";
  }
}

bool is_offered(const IconEntry& e) {
  return e.regular && !e.link_outside && !e.hard_link_outside && e.readable &&
         e.size <= kLargestIconFile && is_icon_name(e.name);
}

std::optional<std::string> offered_name(std::string_view name) {
  if (!is_icon_name(name)) return std::nullopt;
  return std::string(name);
}

namespace {

// Offered names by their lower-case spelling, to find clashes.
using Spellings = std::map<std::string, std::vector<std::string>>;

Spellings offered_spellings(const std::vector<IconEntry>& entries) {
  Spellings spellings;
  for (const IconEntry& e : entries) {
    if (is_offered(e)) spellings[lower_name(e.name)].push_back(e.name);
  }
  return spellings;
}

Finding finding(const IconEntry& e, Problem p, bool breaks, const std::string& what) {
  return Finding{e.name, p, breaks, e.name + ": " + what};
}

Finding refusal(const IconEntry& e, Problem p, const std::string& why) {
  Finding f = finding(e, p, false, kNotOffered + why);
  f.refused = true;
  return f;
}

// Why the door does not offer an entry named like an icon, or nothing when
// it does.
std::optional<Finding> not_offered(const IconEntry& e) {
  if (!is_icon_name(e.name)) {
    return finding(e, Problem::kSkippedName, false, kNotOffered + why_skipped(e.name));
  }
  if (e.link_outside) return refusal(e, Problem::kLinkOutside, link_outside_text(e.link_target));
  if (!e.regular) {
    return finding(e, Problem::kNotRegular, false, std::string(kNotOffered) + "not a regular file");
  }
  if (e.hard_link_outside) {
    return refusal(e, Problem::kHardLinkOutside, hard_link_text(e.names, e.names_inside));
  }
  // Too big to be any icon: the door does not offer it, so it reaches no
  // caller, and nothing in it is worth reading for the other checks.
  if (e.size > kLargestIconFile) return refusal(e, Problem::kOversize, too_large_text(e.size));
  // The door cannot send it either: it is not offered, so no caller is
  // asked about a file that could never come.
  if (!e.readable) return refusal(e, Problem::kUnreadable, unreadable_text(e.read_error));
  return std::nullopt;
}

std::optional<Finding> case_clash(const IconEntry& e, const Spellings& spellings) {
  const auto same = spellings.find(lower_name(e.name));
  if (same == spellings.end() || same->second.size() <= 1) return std::nullopt;
  std::string others;
  for (const std::string& n : same->second) {
    if (n != e.name) others += (others.empty() ? "" : ", ") + n;
  }
  return finding(
      e, Problem::kCaseClash, true,
      "clashes by case with " + others + ": a terminal keeps one of them under either name");
}

// What the header of an offered icon promises against what the file holds.
void check_header(const IconEntry& e, std::vector<Finding>& out) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(e.head[i]); };
  const int w = (byte(0) | byte(1) << 8) + 1;
  const int h = (byte(2) | byte(3) << 8) + 1;
  // The EGA screen a terminal draws on: an icon larger either way cannot
  // be put on it whole.
  if (static_cast<uint64_t>(w) > kScreenWidth || static_cast<uint64_t>(h) > kScreenHeight) {
    out.push_back(
        finding(e, Problem::kOffScreen, true,
                "header says " + dims(w, h) + ", larger than the " +
                    dims(static_cast<int>(kScreenWidth), static_cast<int>(kScreenHeight)) +
                    " screen: callers cannot show it whole; scale it down and convert it again"));
  }
  const uint64_t rows = icn_row_bytes(w, h);
  if (e.size < 4 + rows) {
    out.push_back(finding(e, Problem::kShort, true,
                          "header says " + dims(w, h) + ", which needs " +
                              std::to_string(icn_file_size(w, h)) + " bytes, but the file holds " +
                              std::to_string(e.size)));
  } else if (e.size > 4 + rows + 2) {
    out.push_back(finding(e, Problem::kExtraBytes, false,
                          std::to_string(e.size - 4 - rows - 2) + " bytes more than a " +
                              dims(w, h) + " icon takes (" + std::to_string(icn_file_size(w, h)) +
                              "); terminals ignore them"));
  }
}

// What would reach callers broken, or with more than an icon, of an icon the
// door offers.
void check_offered(const IconEntry& e, const Spellings& spellings, std::vector<Finding>& out) {
  if (std::optional<Finding> clash = case_clash(e, spellings)) out.push_back(std::move(*clash));
  if (e.size > kMaxIconBytes) {
    out.push_back(finding(e, Problem::kOversize, true, over_buffer_text(e.size)));
  }
  if (e.size == 0) {
    out.push_back(finding(e, Problem::kEmpty, true, "empty file"));
    return;
  }
  if (e.size < 4 || e.head.size() < 4) {
    out.push_back(finding(e, Problem::kNoHeader, true,
                          std::to_string(e.size) + " bytes, shorter than the 4-byte header"));
    return;
  }
  check_header(e, out);
}

}  // namespace

std::vector<Finding> check_icons(const std::vector<IconEntry>& entries) {
  const Spellings spellings = offered_spellings(entries);
  std::vector<Finding> out;
  for (const IconEntry& e : entries) {
    if (!named_like_icon(e.name)) continue;
    if (std::optional<Finding> why = not_offered(e)) {
      out.push_back(std::move(*why));
      continue;
    }
    check_offered(e, spellings, out);
  }
  return out;
}

namespace {

// What open_entry found, in the checker's terms.
IconEntry icon_entry(const std::string& name, const EntryFacts& facts) {
  IconEntry e;
  e.name = name;
  e.regular = facts.kind == EntryKind::kRegular || facts.kind == EntryKind::kLinkInside ||
              facts.kind == EntryKind::kHardLinkOutside || facts.kind == EntryKind::kUnreadable;
  e.link_outside = facts.kind == EntryKind::kLinkOutside;
  e.link_target = facts.target;
  e.hard_link_outside = facts.kind == EntryKind::kHardLinkOutside;
  e.names = facts.names;
  e.names_inside = facts.names_inside;
  e.readable = facts.kind != EntryKind::kUnreadable;
  e.read_error = facts.error;
  e.size = facts.size;
  return e;
}

// The header bytes the checks look at, from the icon open as `fd`.
void read_head(int fd, IconEntry& e) {
  char head[4];
  ssize_t n;
  while ((n = read(fd, head, sizeof head)) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    e.readable = false;
    e.read_error = std::strerror(errno);
  } else {
    e.head.assign(head, static_cast<size_t>(n));
  }
}

// The entry `name` of the directory open as `dir_fd`, as the checker sees it.
IconEntry look_at(int dir_fd, const std::string& dir, const std::string& name) {
  int fd = -1;
  const EntryFacts facts = open_entry(dir_fd, dir, name, named_like_icon(name) ? &fd : nullptr);
  IconEntry e = icon_entry(name, facts);
  // What a link out of the directory leads to is none of the icon set's
  // business, and a file too big to be an icon is not read either.
  if (fd >= 0) {
    if (e.size <= kLargestIconFile) read_head(fd, e);
    close(fd);
  }
  return e;
}

}  // namespace

util::Result<std::vector<IconEntry>> read_icon_dir(const std::string& dir) {
  std::vector<IconEntry> entries;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return util::Failure{dir + ": " + std::strerror(errno)};
  while (const dirent* de = readdir(d)) {
    const std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(look_at(dirfd(d), dir, name));
  }
  closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const IconEntry& a, const IconEntry& b) { return a.name < b.name; });
  return entries;
}

util::Result<std::vector<Finding>> check_icon_dir(const std::string& dir) {
  const util::Result<std::vector<IconEntry>> entries = read_icon_dir(dir);
  if (!entries) return util::Failure{entries.reason()};
  return check_icons(*entries);
}

}  // namespace glyph::icons
