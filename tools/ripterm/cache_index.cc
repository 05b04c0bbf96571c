#include "ripterm/cache_index.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>

namespace ripterm {

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A directory changed within this long before a scan may change again
// without its mtime moving (timestamps advance by the kernel's tick), so an
// index of it is not trusted until it has been quiet that long.
constexpr time_t kQuietSeconds = 2;

}  // namespace

bool CacheIndex::current() const {
  struct stat st {};
  if (!trusted_ || stat(dir_.c_str(), &st) != 0) return false;
  return st.st_dev == dev_ && st.st_ino == ino_ && st.st_mtim.tv_sec == mtime_.tv_sec &&
         st.st_mtim.tv_nsec == mtime_.tv_nsec;
}

void CacheIndex::rescan() {
  names_.clear();
  trusted_ = false;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct stat before {};
  if (stat(dir_.c_str(), &before) != 0) return;
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) names_[lowered(e->d_name)].push_back(e->d_name);
  closedir(d);
  struct stat after {};
  trusted_ = stat(dir_.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
             after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
             after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
             before.st_mtim.tv_sec + kQuietSeconds < now.tv_sec;
  dev_ = before.st_dev;
  ino_ = before.st_ino;
  mtime_ = before.st_mtim;
}

std::vector<CacheFile> CacheIndex::find(std::string_view name) {
  if (!current()) rescan();
  std::vector<CacheFile> found;
  auto it = names_.find(lowered(name));
  if (it == names_.end()) return found;
  for (const std::string& n : it->second) {
    CacheFile f{n, {}};
    if (stat((dir_ + "/" + n).c_str(), &f.st) == 0 && S_ISREG(f.st.st_mode)) found.push_back(f);
  }
  std::sort(found.begin(), found.end(), [&](const CacheFile& a, const CacheFile& b) {
    const bool ae = a.name == name, be = b.name == name;
    return ae != be ? ae : a.name < b.name;
  });
  return found;
}

}  // namespace ripterm
