// Finding drop files on disk, reading them, and writing the caller's time
// back without ever leaving a half-written file for the BBS to read.
#include "doorkit/dropfile_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "doorkit/ascii.h"
#include "doorkit/posix_io.h"

namespace doorkit {
namespace {

// Far above any real drop file (Wildcat's conference line reaches a few
// hundred KB), low enough that a wrong path to a huge file cannot eat memory.
constexpr size_t kMaxFileBytes = 4u << 20;

const char* const kKnownNames =
    "DOOR32.SYS, DOOR.SYS, DORINFO1.DEF, CHAIN.TXT, SFDOORS.DAT, CALLINFO.BBS";

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Order of preference among the names (lower wins), or -1 for a name that
// is no drop file. DORINFOn.DEF: 1, then 2-9, then A-Z, then 0.
int rank(const std::string& upper_name) {
  if (upper_name == "DOOR32.SYS") return 0;
  if (upper_name == "DOOR.SYS") return 1;
  if (upper_name.size() == 12 && upper_name.compare(0, 7, "DORINFO") == 0 &&
      upper_name.compare(8, 4, ".DEF") == 0) {
    char n = upper_name[7];
    if (n >= '1' && n <= '9') return 2 + (n - '1');
    if (n >= 'A' && n <= 'Z') return 11 + (n - 'A');
    if (n == '0') return 37;
    return -1;
  }
  if (upper_name == "CHAIN.TXT") return 38;
  if (upper_name == "SFDOORS.DAT") return 39;
  if (upper_name == "CALLINFO.BBS") return 40;
  return -1;
}

DropFormat format_of_rank(int r) {
  if (r == 0) return DropFormat::kDoor32;
  if (r == 1) return DropFormat::kDoorSys;
  if (r <= 37) return DropFormat::kDorInfo;
  if (r == 38) return DropFormat::kChainTxt;
  if (r == 39) return DropFormat::kSfDoors;
  return DropFormat::kCallInfo;
}

bool is_regular(const std::string& path, struct stat* st = nullptr) {
  struct stat s;
  if (::stat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return false;
  if (st) *st = s;
  return true;
}

bool is_dir(const std::string& path) {
  struct stat s;
  return ::stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

bool newer(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// The best-ranked regular file in `dir` whose name, ignoring case, is one
// of `accept`'s. Two names differing only in case: the newer one, as the
// BBS just wrote it and the other is a leftover.
template <typename Accept>
std::optional<std::string> find_in_dir(const std::string& dir, Accept accept) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::nullopt;
  std::optional<std::string> best;
  int best_rank = INT_MAX;
  struct stat best_st {};
  while (struct dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    const int r = accept(to_upper(name));
    if (r < 0 || r > best_rank) continue;
    const std::string path = join(dir, name);
    struct stat st;
    if (!is_regular(path, &st)) continue;
    if (r == best_rank && !newer(st, best_st)) continue;
    best = path;
    best_rank = r;
    best_st = st;
  }
  return best;
}

util::Result<std::string> read_capped(const std::string& path) {
  auto fail = [&](const char* what) -> util::Result<std::string> {
    return util::Failure{path + ": cannot read: " + what};
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > kMaxFileBytes) return fail("larger than 4 MiB");
    out.append(buf, static_cast<size_t>(n));
  }
}

util::Result<DropInfo> read_and_parse(const std::string& path) {
  const std::string name = to_upper(base_name(path));
  const int r = rank(name);
  const util::Result<std::string> bytes = read_capped(path);
  if (!bytes) return util::Failure{bytes.reason()};
  util::Result<DropInfo> parsed = parse_drop_file(format_of_rank(r), *bytes);
  if (!parsed) return util::Failure{path + ": not a " + name + " drop file: " + parsed.reason()};
  DropInfo info = std::move(*parsed);
  info.path = path;
  // Hosts that number DORINFO files per node agree on the digits.
  if (r >= 3 && r <= 10) info.node = r - 1;

  auto exitinfo = find_in_dir(dir_name(path),
                              [](const std::string& n) { return n == "EXITINFO.BBS" ? 0 : -1; });
  if (exitinfo) {
    if (const util::Result<std::string> extra = read_capped(*exitinfo)) {
      info.exitinfo_path = *exitinfo;
      apply_exitinfo(*extra, info);
    }
  }
  return info;
}

std::string current_dir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf)) return buf;
  return ".";
}

// Replaces `path` by `bytes` through a temporary file in the same directory,
// so the BBS sees either the old file or the new one, never a mix.
util::Status replace_drop_file(const std::string& path, std::string_view bytes) {
  util::Status replaced = replace_file(path, bytes, 0600, Links::kFollow);
  if (replaced) return replaced;
  return util::Failure{path + ": cannot write back: " + replaced.reason()};
}

template <typename Rewrite>
util::Status rewrite_file(const std::string& path, Rewrite rewrite) {
  const util::Result<std::string> bytes = read_capped(path);
  if (!bytes) return util::Failure{bytes.reason()};
  std::string updated = rewrite(*bytes);
  if (updated == *bytes) return util::ok();
  return replace_drop_file(path, updated);
}

}  // namespace

util::Result<DropInfo> find_and_read_drop_file(const std::string& dir) {
  if (!dir.empty() && is_regular(dir)) {
    if (rank(to_upper(base_name(dir))) < 0)
      return util::Failure{dir + ": not a drop file name (" + kKnownNames + ")"};
    return read_and_parse(dir);
  }
  const std::string cwd = current_dir();
  std::optional<std::string> found;
  if (!dir.empty() && is_dir(dir)) found = find_in_dir(dir, rank);
  if (!found) found = find_in_dir(cwd, rank);
  if (!found) {
    return util::Failure{std::string("no drop file (") + kKnownNames + ") in " +
                         (dir.empty() ? cwd : dir + " or " + cwd)};
  }
  return read_and_parse(*found);
}

util::Status write_back_drop_file(const DropInfo& info, long seconds_left,
                                  std::optional<int> security) {
  if (info.path.empty()) return util::Failure{"no drop file to write back"};
  auto drop = [&](std::string_view bytes) {
    return rewrite_drop_file(info.format, bytes, seconds_left, security, info.time_in_seconds);
  };
  if (util::Status written = rewrite_file(info.path, drop); !written) return written;
  if (info.exitinfo_path.empty()) return util::ok();
  const long now = local_seconds_of_day();
  auto exitinfo = [&](std::string_view bytes) {
    return rewrite_exitinfo(bytes, seconds_left, now, security);
  };
  return rewrite_file(info.exitinfo_path, exitinfo);
}

long local_seconds_of_day() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (!::localtime_r(&now, &local)) return 0;
  return local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
}

}  // namespace doorkit
