#include "door/assets.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace glyph::assets {

std::string clean_path(const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);  // above a relative start: keep it
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

AssetDirs candidate_dirs(const std::string& binary, const std::string& cwd) {
  const std::string here = clean_path(cwd.empty() ? "." : cwd);
  std::string bin = binary.empty() || binary[0] == '/' ? binary : here + "/" + binary;
  size_t slash = bin.rfind('/');
  std::string bindir = slash == std::string::npos ? here : clean_path(bin.substr(0, slash + 1));

  auto add = [](std::vector<std::string>& list, const std::string& dir) {
    if (std::find(list.begin(), list.end(), dir) == list.end()) list.push_back(dir);
  };
  AssetDirs dirs;
  for (auto* list : {&dirs.sender, &dirs.earth}) add(*list, here);
  if (!binary.empty()) {
    add(dirs.sender, bindir);
    add(dirs.earth, bindir);
    add(dirs.sender, clean_path(bindir + "/../lib/glyphkpr"));
    add(dirs.own_sender, bindir);
    add(dirs.own_sender, clean_path(bindir + "/../lib/glyphkpr"));
    add(dirs.earth, clean_path(bindir + "/../share/glyphkpr"));
  }
  return dirs;
}

bool shipped_sender(const AssetDirs& dirs, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  return std::find(dirs.own_sender.begin(), dirs.own_sender.end(), dir) != dirs.own_sender.end();
}

std::optional<std::string> find_in(const std::vector<std::string>& dirs, const std::string& name,
                                   const std::function<bool(const std::string&)>& usable) {
  for (const std::string& dir : dirs) {
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    if (usable(path)) return path;
  }
  return std::nullopt;
}

std::string joined_dirs(const std::vector<std::string>& dirs) {
  std::string out;
  for (const std::string& d : dirs) out += (out.empty() ? "" : " ") + d;
  return out;
}

std::string missing_earth_icon_text(const std::vector<std::string>& dirs) {
  std::string where;
  for (size_t i = 0; i < dirs.size(); ++i)
    where += (i == 0 ? "" : i + 1 == dirs.size() ? " or " : ", ") + dirs[i];
  return std::string(kEarthIcon) + " is not in " + where + ": " + missing_earth_icon_cost();
}

std::string missing_earth_icon_cost() {
  return std::string(
             "it cannot be copied into an icon directory that lacks it, and callers who lack it "
             "see the farewell scene without its earth picture; copy ") +
         kEarthIcon + " into the door's directory or reinstall glyphkpr";
}

std::string running_binary() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace glyph::assets
