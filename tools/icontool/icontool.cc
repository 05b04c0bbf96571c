#include "icontool/icontool.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "door/version.h"
#include "icons/icn_format.h"
#include "icons/rules.h"
#include "icontool/png_io.h"
#include "icontool/sheet.h"

namespace icontool {

namespace gi = glyph::icons;

const char kUsage[] =
    "usage: glyphkpr-icons COMMAND ...\n"
    "  check DIR                     every problem of the master icons in DIR, one\n"
    "                                line each, and whether you may write DIR; exit 1\n"
    "                                when one would reach callers broken\n"
    "  sheet DIR OUT.png             a contact sheet of the icons the door offers\n"
    "  to-png IN.ICN OUT.png         an icon as a picture in the EGA colours\n"
    "  from-png [--dither] IN.png OUT.ICN\n"
    "                                a picture as an icon, each pixel the nearest\n"
    "                                EGA colour (--dither: Floyd-Steinberg); at most\n"
    "                                640x350, the screen\n"
    "  --help                        this text\n"
    "  --version                     the version (the door's own)\n"
    "to-png keeps what the picture cannot show (the bytes after the rows), so\n"
    "from-png of its output gives the icon back byte for byte.\n";

namespace {

// What to-png cannot show in pixels, kept in text chunks for from-png.
constexpr char kTailKey[] = "ICN tail";
// Both keys are PNG keywords, which the format limits to 79 characters. If either is changed,
// from-png no longer finds the data in pictures written before.
constexpr char kPaddingKey[] = "ICN padding";

// Two lowercase digits a byte, since a PNG text chunk cannot hold a zero byte: 0x1A becomes "1a".
// The loop variable is unsigned so that bytes from 0x80 up do not turn negative and index outside
// the digits.
std::string hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The reverse of hex, taking capitals as well: "1a" gives 1 * 16 + 10 = 26. An odd length or a
// character that is no hex digit gives nullopt, while an empty string is valid and gives empty
// bytes.
std::optional<std::string> unhex(const std::string& s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Replaces whatever `bytes` held. The reason for a failed open comes from errno, so no other call
// may slip in between the open and the message.
bool read_file(const std::string& path, std::string& bytes, std::ostream& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    err << path << ": read error\n";
    return false;
  }
  return true;
}

std::string dims(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

std::string this_user() {
  const uid_t uid = geteuid();
  if (const passwd* pw = getpwuid(uid)) return pw->pw_name;
  return "uid " + std::to_string(uid);
}

// Whether the user running the tool may create files in `dir`: the same
// test the door makes before it writes files.lst there. An empty reason
// means it may.
std::string why_not_writable(const std::string& dir) {
  if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return "";
  return std::strerror(errno);
}

bool holds_earth_icon(const std::vector<gi::IconEntry>& entries) {
  for (const gi::IconEntry& e : entries)
    if (e.regular && gi::same_name(e.name, "DCEARTH.ICN")) return true;
  return false;
}

}  // namespace

int check(const std::string& dir, std::ostream& out, std::ostream& err) {
  const util::Result<std::vector<gi::IconEntry>> read = gi::read_icon_dir(dir);
  if (!read) {
    err << "glyphkpr-icons: " << read.reason() << "\n";
    return 2;
  }
  const std::vector<gi::IconEntry>& entries = *read;
  const std::vector<gi::Finding> findings = gi::check_icons(entries);
  size_t offered = 0;
  for (const gi::IconEntry& e : entries) offered += gi::is_offered(e) ? 1 : 0;
  std::vector<std::string> broken;
  for (const gi::Finding& f : findings) {
    out << f.message << "\n";
    if (f.breaks && (broken.empty() || broken.back() != f.file)) broken.push_back(f.file);
  }
  // With no master icon the door still runs its calls, offering only the
  // earth icon it adds itself: almost surely not what the sysop meant.
  size_t problems = findings.size();
  if (offered == 0) {
    out << dir
        << ": no master icons: the door will send callers only the earth icon DCEARTH.ICN; put "
           "the master icons (8.3 names ending .ICN) here\n";
    ++problems;
  }
  out << offered << (offered == 1 ? " icon" : " icons") << " offered, " << problems
      << (problems == 1 ? " problem" : " problems");
  if (!broken.empty()) {
    out << "; reach callers broken:";
    for (const std::string& b : broken) out << " " << b;
  }
  out << "\n";
  // Not a problem either way: a door that cannot write here lists the icons
  // from where it can write and sends them all the same.
  const std::string why = why_not_writable(dir);
  if (why.empty()) {
    out << dir << ": writable for " << this_user() << ": the door writes files.lst here\n";
  } else {
    out << dir << ": not writable for " << this_user() << " (" << why
        << "): a door running as this user writes files.lst in its node directory (or a private "
           "temporary one)"
        << (holds_earth_icon(entries) ? "" : " and sends DCEARTH.ICN from its own directory")
        << "\n";
  }
  return broken.empty() && offered > 0 ? 0 : 1;
}

int sheet(const std::string& dir, const std::string& png, std::ostream& out, std::ostream& err) {
  const util::Result<std::vector<gi::IconEntry>> read = gi::read_icon_dir(dir);
  if (!read) {
    err << "glyphkpr-icons: " << read.reason() << "\n";
    return 1;
  }
  const std::vector<gi::IconEntry>& entries = *read;
  std::vector<SheetEntry> items;
  for (const gi::IconEntry& e : entries) {
    if (!gi::is_offered(e)) continue;
    SheetEntry item;
    item.name = e.name;
    std::string bytes;
    std::ostringstream ignored;
    if (e.size <= gi::kMaxIconBytes && read_file(dir + "/" + e.name, bytes, ignored)) {
      gi::Decoded d = gi::decode_icn(bytes);
      item.icon = std::move(d.icon);
    }
    item.caption = item.icon ? dims(item.icon->width, item.icon->height) : "broken";
    items.push_back(std::move(item));
  }
  const picture::Indexed img = draw_sheet(items, layout_sheet(items));
  std::string error;
  if (!picture::write_png(png, img, error)) {
    err << "glyphkpr-icons: " << error << "\n";
    return 1;
  }
  out << png << ": " << items.size() << (items.size() == 1 ? " icon" : " icons") << ", "
      << dims(img.width, img.height) << "\n";
  return 0;
}

int to_png(const std::string& icn, const std::string& png, std::ostream& err) {
  std::string bytes;
  if (!read_file(icn, bytes, err)) return 1;
  const gi::Decoded d = gi::decode_icn(bytes);
  if (!d.icon) {
    err << "glyphkpr-icons: " << icn << ": " << d.error << "\n";
    return 1;
  }
  picture::TextChunks text;
  // Two zero bytes are the usual tail and get no chunk; from_png then leaves the icon's default
  // tail alone. Any other tail is stored, an empty one included.
  if (d.icon->tail != std::string(2, '\0')) text[kTailKey] = hex(d.icon->tail);
  if (!d.icon->padding.empty()) text[kPaddingKey] = hex(d.icon->padding);
  const picture::Indexed img{d.icon->width, d.icon->height, d.icon->pixels};
  std::string error;
  if (!picture::write_png(png, img, error, text)) {
    err << "glyphkpr-icons: " << error << "\n";
    return 1;
  }
  return 0;
}

int from_png(const std::string& png, const std::string& icn, bool dither, std::ostream& err) {
  picture::Rgba rgba;
  picture::TextChunks text;
  std::string error;
  if (!picture::read_png(png, rgba, text, error)) {
    err << "glyphkpr-icons: " << error << "\n";
    return 1;
  }
  // What check would call broken is never written: an icon larger than the
  // terminal's screen either way cannot be shown whole, and the whole file
  // must fit a terminal's 64 KB image buffer.
  if (static_cast<uint64_t>(rgba.width) > gi::kScreenWidth ||
      static_cast<uint64_t>(rgba.height) > gi::kScreenHeight) {
    err << "glyphkpr-icons: " << png << ": " << dims(rgba.width, rgba.height)
        << " is larger than the "
        << dims(static_cast<int>(gi::kScreenWidth), static_cast<int>(gi::kScreenHeight))
        << " screen: callers cannot show it whole; scale it down to fit "
        << dims(static_cast<int>(gi::kScreenWidth), static_cast<int>(gi::kScreenHeight))
        << " first\n";
    return 1;
  }
  const size_t size = gi::icn_file_size(rgba.width, rgba.height);
  if (size > gi::kMaxIconBytes) {
    err << "glyphkpr-icons: " << png << ": " << dims(rgba.width, rgba.height)
        << " is too large for an icon: it would take " << size << " bytes, over the "
        << gi::kMaxIconBytes << "-byte limit (at 640 wide, 204 rows at most)\n";
    return 1;
  }
  const picture::Indexed ega = picture::to_ega(rgba, dither);
  gi::Icon icon;
  icon.width = ega.width;
  icon.height = ega.height;
  icon.pixels = ega.pixels;
  if (auto it = text.find(kTailKey); it != text.end()) {
    if (auto tail = unhex(it->second);
        tail &&
        4 + gi::icn_row_bytes(icon.width, icon.height) + tail->size() <= gi::kMaxIconBytes) {
      icon.tail = *tail;
    }
  }
  if (auto it = text.find(kPaddingKey); it != text.end()) {
    auto padding = unhex(it->second);
    if (padding && padding->size() == static_cast<size_t>(icon.height) * 4) icon.padding = *padding;
  }
  std::string bytes;
  try {
    bytes = gi::encode_icn(icon);
  } catch (const std::exception& e) {
    err << "glyphkpr-icons: " << png << ": " << e.what() << "\n";
    return 1;
  }
  std::ofstream out(icn, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    err << "glyphkpr-icons: cannot write " << icn << "\n";
    return 1;
  }
  return 0;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Puts the reason before the usage text, and returns 2 so that callers can write `return
  // usage(...)`.
  auto usage = [&](const std::string& why) {
    err << "glyphkpr-icons: " << why << "\n" << kUsage;
    return 2;
  };
  if (args.empty()) return usage("no command");
  const std::string& cmd = args[0];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    out << kUsage;
    return 0;
  }
  if (cmd == "--version" || cmd == "-V") {
    out << "glyphkpr-icons " << GLYPHKPR_VERSION << "\n";
    return 0;
  }
  if (cmd == "check") {
    if (args.size() != 2) return usage("check takes DIR");
    return check(args[1], out, err);
  }
  if (cmd == "sheet") {
    if (args.size() != 3) return usage("sheet takes DIR OUT.png");
    return sheet(args[1], args[2], out, err);
  }
  if (cmd == "to-png") {
    if (args.size() != 3) return usage("to-png takes IN.ICN OUT.png");
    return to_png(args[1], args[2], err);
  }
  if (cmd == "from-png") {
    std::vector<std::string> files;
    bool dither = false;
    // --dither may stand anywhere after the command. Any other word counts as a file name, so a
    // misspelt option makes three names and ends in the usage text.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--dither") {
        dither = true;
      } else {
        files.push_back(args[i]);
      }
    }
    if (files.size() != 2) return usage("from-png takes [--dither] IN.png OUT.ICN");
    return from_png(files[0], files[1], dither, err);
  }
  return usage("unknown command " + cmd);
}

}  // namespace icontool
