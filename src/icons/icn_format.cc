/*
 * Converts icons between pixels and their file form, and checks a directory for icon files that
 * cannot be offered or will not display. A file is a 4-byte header, four bit planes for each scan
 * line, and a tail. For the check, read_icon_dir collects facts and the first bytes of icon files,
 * and check_icons judges them without touching the disk. inspect_entry and refusal_message give
 * the verdict on a single entry.
 */
#include "icons/icn_format.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Throws std::invalid_argument on input it cannot represent. An icon from decode_icn that is
// within the size limit comes out byte for byte as it was read, padding bits and tail included.
std::string encode_icn(const Icon& icon) {
  const int w = icon.width, h = icon.height;
  // The header stores each dimension less one in 16 bits, so 0 cannot be written and 65536 can.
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

  const size_t row = plane_row(w);
  // Starts as zeros because the loops below only ever set bits.
  std::string out(4 + icn_row_bytes(w, h), '\0');
  // Low byte first: width 300 is stored as 299 = 0x012B, so 2B 01.
  out[0] = static_cast<char>((w - 1) & 0xFF);
  out[1] = static_cast<char>(((w - 1) >> 8) & 0xFF);
  out[2] = static_cast<char>((h - 1) & 0xFF);
  out[3] = static_cast<char>(((h - 1) >> 8) & 0xFF);

  size_t pos = 4;
  for (int y = 0; y < h; ++y) {
    const uint8_t* line = icon.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int p = 0; p < 4; ++p) {
      for (int x = 0; x < w; ++x) {
        if (line[x] > 15) throw std::invalid_argument("colour index above 15");
        if ((line[x] >> kPlaneBits[p]) & 1) {
          // The leftmost pixel is the highest bit. Pixel 10 goes to the second byte as 0x80 >> 2 =
          // 0x20, and colour 9 (binary 1001) sets it in the first and last planes only.
          out[pos + static_cast<size_t>(x) / 8] |= static_cast<char>(0x80 >> (x % 8));
        }
      }
      if (!icon.padding.empty()) {
        const auto pad = static_cast<uint8_t>(icon.padding[static_cast<size_t>(y) * 4 + p]);
        // Masked so that stray padding bits cannot change a pixel in the same byte.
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

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string oversize_text(uint64_t size) {
  return std::to_string(size) + " bytes, over the " + std::to_string(kMaxIconBytes) +
         "-byte limit of an icon: terminals refuse it";
}

std::string link_outside_text(const std::string& target) {
  return "skipped, not offered: a symbolic link to " + target +
         ", outside the icon directory; to offer an icon kept elsewhere, copy it into the icon "
         "directory (a link is followed only to a file in the directory itself)";
}

}  // namespace

EntryFacts inspect_entry(const std::string& dir, const std::string& name) {
  EntryFacts f;
  const std::string path = joined_path(dir, name);
  struct stat st {};
  // lstat, since stat would report a link as the file it leads to.
  if (::lstat(path.c_str(), &st) != 0) return f;
  if (S_ISREG(st.st_mode)) {
    f.kind = EntryKind::kRegular;
    f.size = static_cast<uint64_t>(st.st_size);
    return f;
  }
  if (!S_ISLNK(st.st_mode)) return f;
  // Follows the whole chain, so a link to a second link that leaves the directory counts as
  // outside.
  const std::string target = resolved(path);
  struct stat ts {};
  if (target.empty() || ::stat(target.c_str(), &ts) != 0 || !S_ISREG(ts.st_mode)) return f;
  // Both sides are compared in resolved form, so a final slash or a link in `dir` makes no
  // difference. The parent must match exactly: a target in a subdirectory is outside, and so is
  // every target when `dir` cannot be resolved.
  const std::string home = resolved(dir.empty() ? "." : dir);
  f.kind =
      !home.empty() && parent_of(target) == home ? EntryKind::kLinkInside : EntryKind::kLinkOutside;
  f.size = static_cast<uint64_t>(ts.st_size);
  f.target = target;
  return f;
}

std::string refusal_message(const std::string& name, const EntryFacts& facts) {
  switch (facts.kind) {
    case EntryKind::kLinkOutside:
      return name + ": " + link_outside_text(facts.target);
    case EntryKind::kOther:
      return name + ": skipped, not offered: not a regular file";
    case EntryKind::kRegular:
    case EntryKind::kLinkInside:
      break;
  }
  // Tests kLargestIconFile, though the text quotes kMaxIconBytes. A size between the two is not
  // refused here; check_icons reports it.
  if (facts.size > kLargestIconFile) return name + ": " + oversize_text(facts.size);
  return "";
}

std::optional<std::string> offered_name(std::string_view name) {
  if (!is_icon_name(name)) return std::nullopt;
  return std::string(name);
}

// Goes through the entries twice, because a clash can only be told once all offered names are
// known. One file may get several findings; a `continue` marks the points after which further
// checks would mean nothing.
std::vector<Finding> check_icons(const std::vector<IconEntry>& entries) {
  std::vector<Finding> out;
  auto add = [&](const IconEntry& e, Problem p, bool breaks, const std::string& what) {
    out.push_back(Finding{e.name, p, breaks, e.name + ": " + what});
  };

  // Offered names by their lower-case spelling, to find clashes.
  std::map<std::string, std::vector<std::string>> spellings;
  for (const IconEntry& e : entries) {
    // Only files that would be offered count, as a refused one reaches no terminal and cannot
    // displace another there.
    if (e.regular && !e.link_outside && e.size <= kLargestIconFile && is_icon_name(e.name))
      spellings[lower_name(e.name)].push_back(e.name);
  }

  for (const IconEntry& e : entries) {
    if (!named_like_icon(e.name)) continue;
    if (!is_icon_name(e.name)) {
      add(e, Problem::kSkippedName, false, "skipped, not offered: " + why_skipped(e.name));
      continue;
    }
    // Must come before the test of `regular`, which read_icon_dir leaves false for such a link.
    if (e.link_outside) {
      add(e, Problem::kLinkOutside, false, link_outside_text(e.link_target));
      out.back().refused = true;
      continue;
    }
    if (!e.regular) {
      add(e, Problem::kNotRegular, false, "skipped, not offered: not a regular file");
      continue;
    }
    // An oversize file was not collected above; if no offered file shares its name, this creates
    // an empty list and no clash is reported.
    const std::vector<std::string>& same = spellings[lower_name(e.name)];
    if (same.size() > 1) {
      std::string others;
      for (const std::string& n : same) {
        if (n != e.name) others += (others.empty() ? "" : ", ") + n;
      }
      add(e, Problem::kCaseClash, true,
          "clashes by case with " + others + ": a terminal keeps one of them under either name");
    }
    if (!e.readable) {
      add(e, Problem::kUnreadable, true, "cannot be read");
      continue;
    }
    if (e.size > kLargestIconFile) {
      // Too big to be any icon: the door does not offer it, so it reaches
      // no caller, and nothing in it is worth reading for the other checks.
      add(e, Problem::kOversize, false, oversize_text(e.size));
      out.back().refused = true;
      continue;
    }
    // Over the limit but still offered, so this one is marked as breaking and not as refused.
    if (e.size > kMaxIconBytes) add(e, Problem::kOversize, true, oversize_text(e.size));
    if (e.size == 0) {
      add(e, Problem::kEmpty, true, "empty file");
      continue;
    }
    // `head` was read after the size was taken, so it can be short even when the size is not.
    if (e.size < 4 || e.head.size() < 4) {
      add(e, Problem::kNoHeader, true,
          std::to_string(e.size) + " bytes, shorter than the 4-byte header");
      continue;
    }
    auto byte = [&](size_t i) { return static_cast<uint8_t>(e.head[i]); };
    const int w = (byte(0) | byte(1) << 8) + 1;
    const int h = (byte(2) | byte(3) << 8) + 1;
    // The EGA screen a terminal draws on: an icon larger either way cannot
    // be put on it whole.
    if (static_cast<uint64_t>(w) > kScreenWidth || static_cast<uint64_t>(h) > kScreenHeight) {
      add(e, Problem::kOffScreen, true,
          "header says " + dims(w, h) + ", larger than the " +
              dims(static_cast<int>(kScreenWidth), static_cast<int>(kScreenHeight)) +
              " screen: callers cannot show it whole; scale it down and convert it again");
    }
    const uint64_t rows = icn_row_bytes(w, h);
    // The tail is not required. A 10x3 icon is short below 28 bytes, passes at 28 to 30, and at 33
    // has 3 extra; the branch conditions keep that subtraction from wrapping.
    if (e.size < 4 + rows) {
      add(e, Problem::kShort, true,
          "header says " + dims(w, h) + ", which needs " + std::to_string(icn_file_size(w, h)) +
              " bytes, but the file holds " + std::to_string(e.size));
    } else if (e.size > 4 + rows + 2) {
      add(e, Problem::kExtraBytes, false,
          std::to_string(e.size - 4 - rows - 2) + " bytes more than a " + dims(w, h) +
              " icon takes (" + std::to_string(icn_file_size(w, h)) + "); terminals ignore them");
    }
  }
  return out;
}

// Returns every entry but "." and "..", icon or not. `error` may be null and is written only when
// the directory cannot be opened.
std::vector<IconEntry> read_icon_dir(const std::string& dir, std::string* error) {
  std::vector<IconEntry> entries;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) {
    if (error) *error = dir + ": " + std::strerror(errno);
    return entries;
  }
  while (const dirent* de = readdir(d)) {
    const std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    IconEntry e;
    e.name = name;
    const EntryFacts facts = inspect_entry(dir, name);
    e.regular = facts.kind == EntryKind::kRegular || facts.kind == EntryKind::kLinkInside;
    e.link_outside = facts.kind == EntryKind::kLinkOutside;
    e.link_target = facts.target;
    e.size = facts.size;
    // A link out of the directory is not read: what it leads to is none of
    // the icon set's business.
    if (e.regular && named_like_icon(name) && e.size <= kLargestIconFile) {
      // Non-blocking and no link followed: a FIFO or a link put in the
      // file's place since it was looked at neither stops the call nor
      // leads out of the directory.
      const std::string& file = facts.kind == EntryKind::kRegular ? name : facts.target;
      // O_NOFOLLOW would refuse an inside link itself, so its resolved target is opened instead.
      // That path is absolute, which makes openat ignore the directory descriptor.
      const int fd = openat(dirfd(d), file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
      if (fd < 0) {
        e.readable = false;
      } else {
        char head[4];
        ssize_t n;
        while ((n = read(fd, head, sizeof head)) < 0 && errno == EINTR) {
        }
        if (n < 0) {
          e.readable = false;
        } else {
          // May hold fewer than 4 bytes, or none; check_icons deals with that.
          e.head.assign(head, static_cast<size_t>(n));
        }
        close(fd);
      }
    }
    entries.push_back(std::move(e));
  }
  closedir(d);
  // Gives the findings the same order on every run, which readdir does not.
  std::sort(entries.begin(), entries.end(),
            [](const IconEntry& a, const IconEntry& b) { return a.name < b.name; });
  return entries;
}

// An empty result means no findings only if `error` was not set.
std::vector<Finding> check_icon_dir(const std::string& dir, std::string* error) {
  return check_icons(read_icon_dir(dir, error));
}

}  // namespace glyph::icons
