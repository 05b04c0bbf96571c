// What SENDFILE hands sz: private copies of the icons it checked. sz opens
// every file by name after fork and exec, so a name checked here could lead
// to something else by then (a link to a file outside, a file grown past
// any icon's size). Each listed icon is opened once, the rule of the icon
// directory is applied to that descriptor, and its bytes are copied into a
// directory only SENDFILE can write; sz sends the copies, under the icons'
// own names.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sendfile/sendfile.h"
#include "util/posix_io.h"
#include "util/result.h"

namespace sendfile {

// Where the copies go: $TMPDIR when it is set, else /tmp.
std::string temp_root();

// Each SENDFILE's directory under the root is named this, then its pid, a
// dot and mkdtemp's six characters.
inline constexpr char kStagingPrefix[] = "glyphkpr-sendfile.";

// One listed file, checked and copied.
struct Staged {
  enum class State {
    kCopied,   // `copy` holds its bytes
    kRefused,  // the rule keeps it in its directory, or it cannot be read: `why`
    kFailed,   // the copy could not be made: `why`; nothing at all may be sent
  };
  State state = State::kFailed;
  std::string copy;
  uint64_t bytes = 0;  // the copy's size: what goes out
  std::string why;
};

// The private directory (mode 0700) and the copies in it; it goes, with
// everything in it, when the Staging does. It holds a lock on itself while
// it lives, so that another SENDFILE's sweep can tell it from one left by
// a SENDFILE that was killed.
class Staging {
 public:
  // Sweeps what killed SENDFILEs left under `root`, then makes the
  // directory there. The reason, when it cannot, is one line for the sysop.
  static util::Result<Staging> create(const std::string& root);
  Staging(Staging&& other) noexcept = default;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging();

  // Opens the file `listed` names by the icon directory's rule, checks the
  // descriptor and copies its bytes. Each copy has a subdirectory of its
  // own, so two icons of one name from two directories both go out.
  Staged stage(const std::string& listed);

  const std::string& dir() const { return dir_; }

 private:
  Staging(std::string root, std::string dir, util::UniqueFd fd)
      : root_(std::move(root)), dir_(std::move(dir)), fd_(std::move(fd)) {}
  // The listed icon's directory, open (or -1 and errno).
  int open_listed_dir(const std::string& dir);
  // Reads the opened icon, `size` bytes as its descriptor was looked at,
  // into buf_: how many bytes it holds, or why it is refused.
  util::Result<size_t> read_checked(int in, uint64_t size);
  // Writes the copy of `content` under the icon's name.
  Staged keep(const std::string& name, std::string_view content);

  std::string root_;
  std::string dir_;
  util::UniqueFd fd_;  // the directory, locked
  unsigned next_ = 0;
  std::set<std::string> names_;    // staged at the top already
  std::vector<std::string> made_;  // every copy, as a path within the directory
  std::string buf_;                // one icon's bytes, reused
  std::string listed_dir_;         // the directory of the icon staged last, open as:
  util::UniqueFd listed_dir_fd_;
};

// The batch for sz: every listed file staged in list order.
struct Batch {
  std::optional<Staging> staging;     // holds the copies until the batch goes
  std::vector<std::string> copies;    // what sz is given, in list order
  std::vector<FileOutcome> outcomes;  // one per copy (unsent; bytes: the copy's size)
  std::vector<FileOutcome> refused;   // unreadable, each with its reason
  // Set when the copies could not be made: then `copies` is empty and every
  // file not refused is in `outcomes`, unsent.
  std::string error;
};
Batch stage_batch(const std::vector<std::string>& listed, const std::string& root);

// Removes the directories that SENDFILEs of this user left under `root`
// when they were killed: one of ours by its name, a directory owned by this
// user, not locked by a live SENDFILE, and either its SENDFILE's pid gone
// (and not made in the last seconds) or untouched for an hour. Returns how
// many went.
size_t sweep_leftovers(const std::string& root, time_t now);

}  // namespace sendfile
