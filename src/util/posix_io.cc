#include "util/posix_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace util {

namespace {

// "a/b" gives "a", "b" gives "." and "/b" gives "/", where a plain substr would give an empty
// string.
std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A temporary file beside `path`, created exclusively. Its name starts with
// "." so that a directory scan on another node never takes it for one of
// the files it looks for.
UniqueFd make_temp(const std::string& path, std::string& temp) {
  std::string dir = dir_of(path);
  // The root is dropped before the slash is added: "/f" gives "/.f.XXXXXX", "d/f" gives
  // "d/.f.XXXXXX". mkostemp overwrites the X's in place, so the caller's `temp` ends up holding
  // the real name to rename or unlink.
  temp = (dir == "/" ? "" : dir) + "/." + base_of(path) + ".XXXXXX";
  return UniqueFd(mkostemp(temp.data(), O_CLOEXEC));
}

// rename() that never replaces the destination. Falls back to link() where
// the file system does not know the no-replace flag.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Other errors, such as EEXIST for a taken destination, are final, and errno is left for the
  // caller to report.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // link() also fails when the destination exists, so the fallback keeps the no-replace rule; for
  // a moment the file has both names.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool UniqueFd::close() {
  if (fd_ < 0) return true;
  // Ownership is given up before closing, so the destructor cannot close the same number again,
  // even when close reports an error.
  int fd = release();
  return ::close(fd) == 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // The poll result is not looked at: after room, a timeout or a hang-up the loop writes again,
    // and write itself reports a broken descriptor.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool write_within(int fd, std::string_view bytes, int stall_ms) {
  int64_t took_at = mono_ms();
  while (!bytes.empty()) {
    // Asked before each write: a blocking descriptor would otherwise hold
    // the write for as long as the line takes nothing.
    pollfd p{fd, POLLOUT, 0};
    const int left = static_cast<int>(std::max<int64_t>(0, took_at + stall_ms - mono_ms()));
    const int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const ssize_t written =
        n < 0 && errno == ENOTSOCK ? ::write(fd, bytes.data(), bytes.size()) : n;
    if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
    took_at = mono_ms();
  }
  return true;
}

int64_t mono_ms() { return mono_us() / 1000; }

int64_t mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 5 s and 1,234,567 ns give 5,001,234 us, which mono_ms cuts down to 5001.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

FdId identify_fd(int fd) {
  FdId id;
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return id;
  id.open = true;
  id.chr = S_ISCHR(st.st_mode);
  id.line_like = id.chr || S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode);
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.rdev = st.st_rdev;
  return id;
}

bool same_file(const FdId& a, const FdId& b) {
  if (!a.open || !b.open) return false;
  if (a.dev == b.dev && a.ino == b.ino) return true;
  // The device number is compared only when both are character devices, since it identifies
  // nothing for regular files or pipes.
  return a.chr && b.chr && a.rdev == b.rdev;
}

bool same_file(int a, int b) { return same_file(identify_fd(a), identify_fd(b)); }

namespace {
bool is_runnable(const std::string& path) {
  struct stat st {};
  // The regular file test is needed because a searchable directory also passes access() with X_OK.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::string find_program(const std::string& name, Search search) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return is_runnable(name) ? name : "";
  if (search == Search::kHereFirst && is_runnable("./" + name)) return "./" + name;
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  // Each pass tries one PATH entry. "/a::/b" tries "/a/name", "./name" and "/b/name"; a trailing
  // colon yields one last empty entry.
  for (size_t start = 0;;) {
    const size_t colon = path.find(':', start);
    std::string candidate =
        path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (candidate.empty()) candidate.push_back('.');
    candidate.append("/").append(name);
    if (is_runnable(candidate)) return candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

Status replace_file(const std::string& path, std::string_view bytes, mode_t new_file_mode,
                    Links links) {
  std::string target = path;
  char* real = links == Links::kFollow ? ::realpath(path.c_str(), nullptr) : nullptr;
  if (real) {
    target = real;
    std::free(real);
  }
  auto fail = [](const char* step, int err) -> Status {
    return Failure{std::string(step) + ": " + std::strerror(err)};
  };
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail("stat", errno);
    st.st_mode = 0;
  }
  const bool existed = S_ISREG(st.st_mode);

  std::string temp;
  UniqueFd fd = make_temp(target, temp);
  if (!fd) return fail("temporary file", errno);
  auto abandon = [&](const char* step) {
    int err = errno;
    fd.reset();
    ::unlink(temp.c_str());
    return fail(step, err);
  };
  if (existed) {
    // Keep the owner where allowed (a door run as root on the BBS user's
    // file); for anyone else the call fails and the file stays theirs.
    int chown_result = ::fchown(fd.get(), st.st_uid, st.st_gid);
    (void)chown_result;
  }
  if (::fchmod(fd.get(), existed ? st.st_mode & 07777 : new_file_mode) != 0)
    return abandon("chmod");
  if (!write_all(fd.get(), bytes)) return abandon("write");
  if (::fsync(fd.get()) != 0) return abandon("fsync");
  if (!fd.close()) return abandon("close");
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon("rename");
  // Make the rename itself durable; a failure here changes nothing visible.
  UniqueFd dir(::open(dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return ok();
}

bool file_holds(const std::string& path, std::string_view bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; O_NOFOLLOW makes it fail on a
  // link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != bytes.size())
    return false;
  std::string have(bytes.size(), '\0');
  size_t got = 0;
  while (got < have.size()) {
    const ssize_t n = ::read(fd.get(), have.data() + got, have.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file here means the file shrank after its size was taken, so it no longer matches.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return have == bytes;
}

Status copy_file_exclusive(const std::string& source, const std::string& dest) {
  auto fail = [](const char* step, int err) -> Status {
    return Failure{std::string(step) + ": " + std::strerror(err)};
  };
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail("open", errno);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return fail("stat", errno);
  if (!S_ISREG(st.st_mode)) return fail("open", EINVAL);
  std::string temp;
  UniqueFd out = make_temp(dest, temp);
  if (!out) return fail("temporary file", errno);
  auto abandon = [&](const char* step, int err) {
    out.reset();
    ::unlink(temp.c_str());
    return fail(step, err);
  };
  if (fchmod(out.get(), 0644) != 0) return abandon("chmod", errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("read", errno);
    if (n == 0) break;
    if (!write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))))
      return abandon("write", errno);
  }
  if (fsync(out.get()) != 0) return abandon("fsync", errno);
  if (!out.close()) return abandon("close", errno);
  if (!rename_no_replace(temp, dest)) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail("rename", err);
  }
  return ok();
}

std::vector<DirEntry> regular_files(const std::string& dir,
                                    const std::function<bool(std::string_view)>& accept) {
  std::vector<DirEntry> found;
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.empty() ? "." : dir.c_str()));
  if (!d) return found;
  while (dirent* e = readdir(d.get())) {
    if (!accept(e->d_name)) continue;
    struct stat st {};
    // Looked up relative to the open directory, not the working directory. Entries that vanished
    // since being listed, and links that lead nowhere, are skipped.
    if (fstatat(dirfd(d.get()), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({e->d_name, static_cast<uint64_t>(st.st_size)});
  }
  return found;
}

// A failed open is not reported here; try_lock() then answers kUnavailable.
DirLock::DirLock(const std::string& dir)
    : fd_(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

DirLock::State DirLock::try_lock() {
  if (held_) return State::kHeld;
  if (!fd_) return State::kUnavailable;
  for (;;) {
    if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return State::kHeld;
    }
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? State::kBusy : State::kUnavailable;
  }
}

DirLock::State DirLock::lock(const std::function<void()>& wait) {
  State r;
  while ((r = try_lock()) == State::kBusy) wait();
  return r;
}

// The directory stays open, so the same object can lock again later.
void DirLock::unlock() {
  if (!held_) return;
  flock(fd_.get(), LOCK_UN);
  held_ = false;
}

}  // namespace util
