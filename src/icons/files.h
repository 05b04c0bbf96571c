// The icon directory on disk: the scan, the farewell-icon copy, the list
// file and the lock that keeps two nodes' transfers apart. Every path here
// is a directory that ends with "/" followed by a plain name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace glyph::icons {

struct IconFile {
  std::string name;  // as stored in the directory, case kept
  uint64_t size = 0;
};

// Regular files of `dir` (symlinks followed) whose names pass is_icon_name,
// sorted by name in byte order. A missing or unreadable directory gives none.
std::vector<IconFile> scan_icons(const std::string& dir);

// The entry of `dir` whose name equals `name` without regard to case and
// that is a regular file (symlinks followed); empty when there is none.
std::string find_regular_file(const std::string& dir, const std::string& name);

// Copies `source` to `dir` + `name` through a hidden temporary file, never
// replacing anything already at the destination. False on any failure,
// with nothing left behind.
bool copy_without_replacing(const std::string& source, const std::string& dir,
                            const std::string& name);

// Writes `bytes` to `dir` + `name` all at once: a hidden temporary file in
// `dir` (mode 0644), every write, fsync and close checked, then renamed over
// the old file. On failure the temporary file is removed and the old file
// stays as it was.
bool write_file_atomically(const std::string& dir, const std::string& name,
                           const std::string& bytes);

// An exclusive flock() on the directory itself. Nodes that share an icon
// directory hold it while they rewrite the list file and run the sender, so
// a sender never reads another caller's list.
class DirLock {
 public:
  enum class Result { kHeld, kBusy, kUnavailable };

  explicit DirLock(const std::string& dir);
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // One attempt, never blocking. kUnavailable: the directory cannot be
  // opened or locked at all (it is missing, or the file system has no
  // locks), so there is nothing to wait for.
  Result try_lock();
  // Retries while another holder has it, calling `wait` between attempts.
  Result lock(const std::function<void()>& wait);
  void unlock();
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace glyph::icons
