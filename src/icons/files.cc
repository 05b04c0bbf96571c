#include "icons/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "doorkit/posix_io.h"
#include "icons/rules.h"

namespace glyph::icons {

std::string icon_dir_problem(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  DIR* d = opendir(dir.c_str());
  if (!d) return std::strerror(errno);
  closedir(d);
  return "";
}

std::vector<IconFile> scan_icons(const std::string& dir) {
  std::vector<IconFile> found = doorkit::regular_files(dir, is_icon_name);
  std::sort(found.begin(), found.end(),
            [](const IconFile& a, const IconFile& b) { return a.name < b.name; });
  return found;
}

std::string find_regular_file(const std::string& dir, const std::string& name) {
  auto matches =
      doorkit::regular_files(dir, [&](std::string_view n) { return same_name(n, name); });
  if (matches.empty()) return {};
  // Several spellings of one name: take the same one every run.
  return std::min_element(matches.begin(), matches.end(),
                          [](const auto& a, const auto& b) { return a.name < b.name; })
      ->name;
}

bool copy_without_replacing(const std::string& source, const std::string& dir,
                            const std::string& name) {
  return doorkit::copy_file_exclusive(source, dir + name);
}

bool file_holds(const std::string& dir, const std::string& name, const std::string& bytes) {
  return doorkit::file_holds(dir + name, bytes);
}

bool write_file_atomically(const std::string& dir, const std::string& name,
                           const std::string& bytes) {
  // A link planted in the icon directory is replaced, never written through.
  std::string error;
  return doorkit::replace_file(dir + name, bytes, 0644, doorkit::Links::kReplace, error);
}

}  // namespace glyph::icons
