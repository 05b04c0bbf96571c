// The small POSIX chores the door, its kit and SENDFILE share: owning a
// descriptor, writing all of a buffer, telling two descriptors' files
// apart, finding a program, replacing a file atomically, listing a
// directory, locking one, monotonic time. General helpers: nothing here
// knows of the kit or the door.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util {

// Owns one file descriptor; closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and says whether the close succeeded (it reports late write
  // errors on some file systems).
  bool close();

 private:
  int fd_ = -1;
};

// Writes every byte, retrying interrupted and partial writes. A descriptor
// that is non-blocking (a host may hand a line over that way) is waited on
// while it is full, up to a second at a time.
bool write_all(int fd, std::string_view bytes);
// The same, but gives up once the descriptor has taken nothing for
// `stall_ms`, blocking or not: a last word to a line that may be stuck.
bool write_within(int fd, std::string_view bytes, int stall_ms);

// Milliseconds and microseconds on the monotonic clock.
int64_t mono_ms();
int64_t mono_us();

// What an open descriptor is, as far as telling two of them apart goes.
struct FdId {
  bool open = false;
  bool line_like = false;  // a terminal or other character device, a socket or a pipe
  bool chr = false;
  dev_t dev = 0, rdev = 0;
  ino_t ino = 0;
};
FdId identify_fd(int fd);
// One file: the same inode, or the same character device however opened (a
// tty opened as /dev/tty and as /dev/pts/N, or a pty slave opened twice,
// has two inodes but one device number). Never for a closed descriptor.
bool same_file(const FdId& a, const FdId& b);
bool same_file(int a, int b);

// Where a program named without a slash is looked for.
enum class Search {
  kHereFirst,   // the current directory, then PATH (a door directory's own SENDFILE)
  kOnlyOnPath,  // PATH alone (SENDFILE's sz: never a file of the door's directory)
};
// Where `name` would be run from: as given when it contains '/', else the
// first directory that holds it (an empty PATH entry is the current
// directory; no PATH: /usr/local/bin:/usr/bin:/bin). Only regular files that
// may be executed count. "" when there is none.
std::string find_program(const std::string& name, Search search);

// What replace_file does with a symbolic link at the path.
enum class Links {
  kFollow,   // the file it points at is replaced (a BBS's own drop file)
  kReplace,  // the link itself is replaced, so nothing is written outside
};

// Replaces `path` by `bytes` through a hidden temporary file beside it, so
// a reader sees the old file or the new one, never a mix. An existing
// regular file keeps its mode and, where allowed, its owner; a new one gets
// `new_file_mode`. Every write, the fsync and the close are checked, and the
// directory is synced after the rename. On failure the temporary file is
// removed, the old file stays and the reason names the failed step.
Status replace_file(const std::string& path, std::string_view bytes, mode_t new_file_mode,
                    Links links);

// True when `path` is a regular file, not a link, holding exactly `bytes`.
bool file_holds(const std::string& path, std::string_view bytes);

// Copies the regular file `source` to `dest` through a hidden temporary
// file, never replacing anything already at `dest`. New files get mode 0644.
// On failure the reason names the failed step and the system's
// ("write: No space left on device").
Status copy_file_exclusive(const std::string& source, const std::string& dest);

struct DirEntry {
  std::string name;
  uint64_t size = 0;
};
// The regular files of `dir` (symbolic links followed) whose names `accept`
// takes, in directory order. A missing or unreadable directory gives none.
std::vector<DirEntry> regular_files(const std::string& dir,
                                    const std::function<bool(std::string_view)>& accept);

// An exclusive flock() on a directory itself.
class DirLock {
 public:
  enum class State { kHeld, kBusy, kUnavailable };

  explicit DirLock(const std::string& dir);
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // One attempt, never blocking. kUnavailable: the directory cannot be
  // opened or locked at all (it is missing, or the file system has no
  // locks), so there is nothing to wait for.
  State try_lock();
  // Retries while another holder has it, calling `wait` between attempts.
  State lock(const std::function<void()>& wait);
  void unlock();
  bool held() const { return held_; }

 private:
  UniqueFd fd_;  // closing it drops the lock
  bool held_ = false;
};

}  // namespace util
