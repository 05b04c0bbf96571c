#include "sendfile/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "icons/icn_format.h"

namespace sendfile {

namespace {

namespace icons = glyph::icons;

// A SENDFILE killed while it made its directory had no time to lock it;
// one younger than this is left alone even when its pid is gone.
constexpr time_t kSettleSeconds = 10;
// A directory nobody has touched for this long is no live SENDFILE's,
// whatever process has its pid now.
constexpr time_t kStaleSeconds = 3600;

std::string errno_text() { return std::strerror(errno); }

// Removes `name` in the directory open as `parent`, and what it holds when
// it is a directory: at most `depth` levels, never through a link.
void remove_at(int parent, const char* name, int depth) {
  struct stat st {};
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(parent, name, 0);
    return;
  }
  if (depth > 0) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (DIR* d = fdopendir(fd)) {
        while (const dirent* e = readdir(d)) {
          if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
          remove_at(dirfd(d), e->d_name, depth - 1);
        }
        closedir(d);
      } else {
        close(fd);
      }
    }
  }
  unlinkat(parent, name, AT_REMOVEDIR);
}

// The copies live two levels down: <dir>/<n>/<NAME>.
constexpr int kDepth = 2;

// The pid in "glyphkpr-sendfile.<pid>.XXXXXX"; 0 when there is none.
pid_t pid_in(const std::string& name) {
  const std::string rest = name.substr(std::strlen(kStagingPrefix));
  const size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string::npos) return 0;
  pid_t pid = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (rest[i] < '0' || rest[i] > '9' || pid > 10'000'000) return 0;
    pid = pid * 10 + (rest[i] - '0');
  }
  return pid;
}

bool gone(pid_t pid) { return pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH); }

// "/a/b/X.ICN" -> "/a/b" and "X.ICN"; "X.ICN" -> "." and "X.ICN".
std::pair<std::string, std::string> split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The one line the sysop reads when the copies cannot be made.
std::string staging_failure(const std::string& root, const std::string& step) {
  return "nothing was sent: the icons could not be copied for sending into " + root + " (" + step +
         "); set TMPDIR to a writable directory with room for them";
}

Staged refused(std::string why) {
  Staged s;
  s.state = Staged::State::kRefused;
  s.why = std::move(why);
  return s;
}

// The copy cannot be made: nothing at all may be sent.
Staged failed(std::string why) {
  Staged s;
  s.state = Staged::State::kFailed;
  s.why = std::move(why);
  return s;
}

// Why an entry that open_entry did not open stays: gone is said as the
// system says it, anything else in the rule's words.
Staged unopened(int dir_fd, const std::string& name, const icons::EntryFacts& facts) {
  struct stat st {};
  if (facts.kind == icons::EntryKind::kOther &&
      fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return refused(errno_text());
  const std::string why = icons::refusal_text(facts);
  return refused(why.empty() ? "not a regular file" : why);
}

}  // namespace

std::string temp_root() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

size_t sweep_leftovers(const std::string& root, time_t now) {
  const int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return 0;
  DIR* d = fdopendir(root_fd);
  if (d == nullptr) {
    close(root_fd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d))
    if (std::strncmp(e->d_name, kStagingPrefix, std::strlen(kStagingPrefix)) == 0)
      names.emplace_back(e->d_name);
  size_t removed = 0;
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    const util::UniqueFd fd(
        openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {};
    if (!fd || fstat(fd.get(), &held) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev)
      continue;
    // A live SENDFILE holds its directory's lock.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    const time_t age = now - st.st_mtime;
    if (!((gone(pid_in(name)) && age >= kSettleSeconds) || age >= kStaleSeconds)) continue;
    remove_at(dirfd(d), name.c_str(), kDepth);
    ++removed;
  }
  closedir(d);
  return removed;
}

util::Result<Staging> Staging::create(const std::string& root) {
  sweep_leftovers(root, time(nullptr));
  std::string path = root + (root.ends_with('/') ? "" : "/") + kStagingPrefix +
                     std::to_string(getpid()) + ".XXXXXX";
  if (mkdtemp(path.data()) == nullptr)
    return util::Failure{staging_failure(root, "mkdtemp: " + errno_text())};
  util::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const std::string why = errno_text();
    rmdir(path.c_str());
    return util::Failure{staging_failure(root, "open " + path + ": " + why)};
  }
  return Staging(root, std::move(path), std::move(fd));
}

Staging::~Staging() {
  if (!fd_ || dir_.empty()) return;
  // What was made here is known by name: it goes without a look at each.
  for (const std::string& rel : made_) unlinkat(fd_.get(), rel.c_str(), 0);
  for (unsigned i = 0; i < next_; ++i) unlinkat(fd_.get(), std::to_string(i).c_str(), AT_REMOVEDIR);
  const auto [parent, name] = split(dir_);
  const int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  // Anything else left in it goes the careful way.
  if (unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0)
    remove_at(parent_fd, name.c_str(), kDepth);
  close(parent_fd);
}

Staged Staging::stage(const std::string& listed) {
  const auto [dir, name] = split(listed);
  if (name.empty()) return refused("not a regular file");
  const int dir_fd = open_listed_dir(dir);
  if (dir_fd < 0) return refused(errno_text());
  int raw = -1;
  const icons::EntryFacts facts = icons::open_entry(dir_fd, dir, name, &raw);
  const util::UniqueFd in(raw);
  if (!in) return unopened(dir_fd, name, facts);
  if (std::string why = icons::refusal_text(facts); !why.empty()) return refused(why);
  const util::Result<size_t> got = read_checked(in.get(), facts.size);
  if (!got) return refused(got.reason());
  return keep(name, std::string_view(buf_.data(), *got));
}

// A batch's icons share one directory: it is opened once, not per icon.
int Staging::open_listed_dir(const std::string& dir) {
  if (!listed_dir_fd_ || dir != listed_dir_) {
    listed_dir_fd_.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    listed_dir_ = listed_dir_fd_ ? dir : "";
  }
  return listed_dir_fd_.get();
}

// One byte past the bound tells a file that has grown since its size was
// looked at; nothing beyond it is read.
util::Result<size_t> Staging::read_checked(int in, uint64_t size) {
  const uint64_t bound = icons::kLargestIconFile;
  std::string& bytes = buf_;
  bytes.resize(bound + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(in, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Failure{"cannot be read (" + errno_text() + ")"};
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // The whole file as its descriptor was just looked at, and the read
    // stopped short of what was asked: its end. Bytes added from here on
    // come after the copy, as they would a moment later.
    if (got == size && got < bytes.size()) break;
  }
  if (got > bound)
    return util::Failure{"grew past the " + std::to_string(bound) +
                         " bytes of the largest icon there can be while it was read"};
  return got;
}

// Each copy keeps its icon's name, so the first of a name goes at the
// top and only a second icon of the same name gets a directory of its own.
Staged Staging::keep(const std::string& name, std::string_view content) {
  const bool first = names_.insert(name).second;
  const std::string sub = first ? "" : std::to_string(next_++);
  if (!first && mkdirat(fd_.get(), sub.c_str(), 0700) != 0)
    return failed(staging_failure(root_, "mkdir " + sub + ": " + errno_text()));
  const std::string rel = first ? name : sub + "/" + name;
  util::UniqueFd out(
      openat(fd_.get(), rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return failed(staging_failure(root_, "create " + name + ": " + errno_text()));
  if (!util::write_all(out.get(), content) || !out.close())
    return failed(staging_failure(root_, "write " + name + ": " + errno_text()));
  Staged s;
  s.state = Staged::State::kCopied;
  s.copy = dir_ + "/" + rel;
  made_.push_back(rel);
  s.bytes = content.size();
  return s;
}

Batch stage_batch(const std::vector<std::string>& listed, const std::string& root) {
  Batch b;
  util::Result<Staging> staging = Staging::create(root);
  auto give_up = [&](size_t from, std::string why) {
    // Nothing unchecked goes out instead: the whole batch stays unsent.
    b.copies.clear();
    for (FileOutcome& o : b.outcomes) o.bytes = 0;
    for (size_t j = from; j < listed.size(); ++j)
      b.outcomes.push_back({listed[j], 0, Outcome::kUnsent, ""});
    b.error = std::move(why);
    return std::move(b);
  };
  if (!staging) return give_up(0, staging.reason());
  b.staging.emplace(std::move(*staging));
  for (size_t i = 0; i < listed.size(); ++i) {
    Staged s = b.staging->stage(listed[i]);
    switch (s.state) {
      case Staged::State::kCopied:
        b.copies.push_back(std::move(s.copy));
        b.outcomes.push_back({listed[i], s.bytes, Outcome::kUnsent, ""});
        break;
      case Staged::State::kRefused:
        b.refused.push_back({listed[i], 0, Outcome::kUnreadable, std::move(s.why)});
        break;
      case Staged::State::kFailed:
        return give_up(i, std::move(s.why));
    }
  }
  return b;
}

}  // namespace sendfile
