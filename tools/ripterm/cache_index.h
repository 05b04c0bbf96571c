// The terminal's icon cache by name, without regard to case. A file query
// looks its name up here instead of reading the whole directory, which made
// a survey of n icons cost n directory reads.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ripterm {

struct CacheFile {
  std::string name;
  struct stat st;
};

class CacheIndex {
 public:
  explicit CacheIndex(std::string dir) : dir_(std::move(dir)) {}

  // Regular files whose names equal `name` regardless of case; the exact
  // spelling first, then the others in name order. Each is stat()ed afresh.
  std::vector<CacheFile> find(std::string_view name);

 private:
  bool current() const;
  void rescan();

  std::string dir_;
  // Lower-cased name -> the spellings found.
  std::map<std::string, std::vector<std::string>> names_;
  bool trusted_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  timespec mtime_{};
};

}  // namespace ripterm
