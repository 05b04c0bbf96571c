#include "door/assets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace glyph::assets {

// Resolves the path as text alone, so symbolic links are not followed and nothing need exist:
// "/a/./b/../c/" becomes "/a/c", and an empty path becomes ".".
std::string clean_path(const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") {
      // A ".." at the root of an absolute path is dropped.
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

AssetDirs candidate_dirs(const std::string& binary, const std::string& cwd,
                         const std::vector<std::string>& prefixes) {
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
  for (const std::string& prefix : prefixes) {
    if (prefix.empty()) continue;
    add(dirs.sender, clean_path(prefix + "/lib/glyphkpr"));
    add(dirs.earth, clean_path(prefix + "/share/glyphkpr"));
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

std::vector<std::string> package_prefixes() {
#ifdef GLYPHKPR_PACKAGE_PREFIXES
  const std::string all = GLYPHKPR_PACKAGE_PREFIXES;
#else
  const std::string all;
#endif
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    const std::string p = all.substr(at, end - at);
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    at = end + 1;
  }
  return out;
}

std::string binary_from_argv0(const std::string& argv0, const std::string& path,
                              const std::string& cwd,
                              const std::function<bool(const std::string&)>& executable) {
  if (argv0.empty()) return "";
  const std::string here = cwd.empty() ? "." : cwd;
  if (argv0.find('/') != std::string::npos) {
    const std::string p = clean_path(argv0[0] == '/' ? argv0 : here + "/" + argv0);
    return executable(p) ? p : "";
  }
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(at, end - at);
    std::string p = dir.empty() || dir[0] != '/' ? here + "/" : "";
    p += dir;
    p += "/";
    p += argv0;
    p = clean_path(p);
    if (executable(p)) return p;
    at = end + 1;
  }
  return "";
}

std::string running_binary(const char* argv0, const std::string& cwd) {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) return {path, static_cast<size_t>(n)};
  // No /proc (a jail, a mount namespace): the way the shell found us.
  std::string search;
  if (const char* p = std::getenv("PATH")) {
    search = p;
  } else {
    const size_t len = confstr(_CS_PATH, nullptr, 0);
    if (len > 0) {
      search.assign(len, '\0');
      confstr(_CS_PATH, search.data(), len);
      search.resize(len - 1);
    }
  }
  return binary_from_argv0(argv0 != nullptr ? argv0 : "", search, cwd, [](const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  });
}

}  // namespace glyph::assets
