#include "icons/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "icons/rules.h"

namespace glyph::icons {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle open_dir(const std::string& dir) {
  return DirHandle(opendir(dir.empty() ? "." : dir.c_str()));
}

bool is_regular_at(DIR* d, const char* name, struct stat& st) {
  return fstatat(dirfd(d), name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// A temporary file in `dir`, created exclusively. Its name starts with "."
// so that a survey running on another node at the same moment never takes
// it for an icon.
int make_temp(const std::string& dir, const std::string& tag, std::string& path) {
  path = dir + ".gk-" + tag + ".XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (fchmod(fd, 0644) != 0) {
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

// Flushes, closes and checks; the descriptor is gone either way.
bool finish_file(int fd) {
  bool ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  return ok;
}

// rename() that never replaces the destination. Falls back to link() where
// the file system does not know the no-replace flag.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

}  // namespace

std::vector<IconFile> scan_icons(const std::string& dir) {
  std::vector<IconFile> found;
  DirHandle d = open_dir(dir);
  if (!d) return found;
  while (dirent* e = readdir(d.get())) {
    if (!is_icon_name(e->d_name)) continue;
    struct stat st;
    if (!is_regular_at(d.get(), e->d_name, st)) continue;
    found.push_back({e->d_name, static_cast<uint64_t>(st.st_size)});
  }
  std::sort(found.begin(), found.end(),
            [](const IconFile& a, const IconFile& b) { return a.name < b.name; });
  return found;
}

std::string find_regular_file(const std::string& dir, const std::string& name) {
  DirHandle d = open_dir(dir);
  if (!d) return {};
  std::vector<std::string> matches;
  while (dirent* e = readdir(d.get())) {
    struct stat st;
    if (same_name(e->d_name, name) && is_regular_at(d.get(), e->d_name, st))
      matches.push_back(e->d_name);
  }
  if (matches.empty()) return {};
  // Several spellings of one name: take the same one every run.
  return *std::min_element(matches.begin(), matches.end());
}

bool copy_without_replacing(const std::string& source, const std::string& dir,
                            const std::string& name) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return false;
  }
  std::string temp;
  int out = make_temp(dir, name, temp);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!write_all(out, buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  close(in);
  if (!finish_file(out)) ok = false;
  if (ok) ok = rename_no_replace(temp, dir + name);
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool write_file_atomically(const std::string& dir, const std::string& name,
                           const std::string& bytes) {
  std::string temp;
  int fd = make_temp(dir, name, temp);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes.data(), bytes.size());
  if (!finish_file(fd)) ok = false;
  if (ok) ok = rename(temp.c_str(), (dir + name).c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

DirLock::DirLock(const std::string& dir)
    : fd_(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

DirLock::~DirLock() {
  if (fd_ >= 0) close(fd_);  // closing drops the lock
}

DirLock::Result DirLock::try_lock() {
  if (held_) return Result::kHeld;
  if (fd_ < 0) return Result::kUnavailable;
  for (;;) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return Result::kHeld;
    }
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? Result::kBusy : Result::kUnavailable;
  }
}

DirLock::Result DirLock::lock(const std::function<void()>& wait) {
  Result r;
  while ((r = try_lock()) == Result::kBusy) wait();
  return r;
}

void DirLock::unlock() {
  if (!held_) return;
  flock(fd_, LOCK_UN);
  held_ = false;
}

}  // namespace glyph::icons
