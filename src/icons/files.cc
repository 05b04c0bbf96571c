#include "icons/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "icons/icn_format.h"
#include "icons/rules.h"
#include "util/posix_io.h"

namespace glyph::icons {

util::Status usable_icon_dir(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return util::Failure{std::strerror(errno)};
  if (!S_ISDIR(st.st_mode)) return util::Failure{"not a directory"};
  // Opened only as a test: stat succeeds on a directory that the process has no permission to
  // list.
  DIR* d = opendir(dir.c_str());
  if (!d) return util::Failure{std::strerror(errno)};
  closedir(d);
  return util::ok();
}

namespace {
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
}  // namespace

std::vector<IconFile> scan_icons(const std::string& dir) {
  std::vector<IconFile> found;
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.empty() ? "." : dir.c_str()));
  if (!d) return found;
  while (const dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (!is_icon_name(name)) continue;
    const EntryFacts facts = open_entry(dirfd(d.get()), dir, name, nullptr);
    if (refusal_message(name, facts).empty()) found.push_back({name, facts.size});
  }
  std::sort(found.begin(), found.end(),
            [](const IconFile& a, const IconFile& b) { return a.name < b.name; });
  return found;
}

std::optional<RefusedIcon> refusal(const std::string& dir, const std::string& name) {
  EntryInspector one;
  return refusal(one, dir, name);
}

std::optional<RefusedIcon> refusal(EntryInspector& inspector, const std::string& dir,
                                   const std::string& name) {
  const EntryFacts facts = inspector.inspect(dir, name);
  // One that is gone or is no file any more is left to the sender, which
  // reports it as unreadable and sends nothing of it.
  if (facts.kind == EntryKind::kOther) return std::nullopt;
  std::string message = refusal_message(name, facts);
  if (message.empty()) return std::nullopt;
  return RefusedIcon{name, refusal_code(facts), std::move(message)};
}

util::Status writable_dir(const std::string& dir) {
  // The kernel's own answer for the effective user, ACLs and read-only
  // mounts included, without leaving anything behind.
  if (faccessat(AT_FDCWD, dir.empty() ? "." : dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return util::Failure{std::strerror(errno)};
  return util::ok();
}

std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : path;
}

std::string find_regular_file(const std::string& dir, const std::string& name) {
  auto matches = util::regular_files(dir, [&](std::string_view n) { return same_name(n, name); });
  // Needed before the dereference below, which has no element to name in an empty list. With
  // Menu.ICN and MENU.ICN present, byte order picks MENU.ICN.
  if (matches.empty()) return {};
  // Several spellings of one name: take the same one every run.
  return std::min_element(matches.begin(), matches.end(),
                          [](const auto& a, const auto& b) { return a.name < b.name; })
      ->name;
}

util::Status copy_without_replacing(const std::string& source, const std::string& dir,
                                    const std::string& name) {
  return util::copy_file_exclusive(source, dir + name);
}

bool file_holds(const std::string& dir, const std::string& name, const std::string& bytes) {
  return util::file_holds(dir + name, bytes);
}

util::Status write_file_atomically(const std::string& dir, const std::string& name,
                                   const std::string& bytes) {
  // A link planted in the icon directory is replaced, never written through.
  return util::replace_file(dir + name, bytes, 0644, util::Links::kReplace);
}

}  // namespace glyph::icons
