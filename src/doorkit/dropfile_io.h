// Drop files on disk: finding and reading one, writing the caller's time
// back without ever leaving a half-written file for the BBS to read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "doorkit/dropfile.h"
#include "doorkit/seams.h"

namespace doorkit {

// Looks for a drop file in `dir` first, then in the current directory; names
// are matched without regard to case. On success the drop file as parsed,
// with info.path (and info.exitinfo_path) filled in; on failure one clear
// line naming the directory or file and what is wrong.
util::Result<DropInfo> find_and_read_drop_file(const std::string& dir);

// Writes the remaining time (and the security level on lock-out) back into
// the drop file and EXITINFO.BBS, each atomically (temporary file, rename).
util::Status write_back_drop_file(const DropInfo& info, long seconds_left,
                                  std::optional<int> security);

// Seconds past local midnight now, the clock EXITINFO.BBS's login time uses.
long local_seconds_of_day();

// The drop-file store on the real file system.
class PosixDropStore : public DropStore {
 public:
  util::Result<DropInfo> read(std::string_view dir) override {
    return find_and_read_drop_file(std::string(dir));
  }
  util::Status write_back(const DropInfo& info, long seconds_left,
                          std::optional<int> security) override {
    return write_back_drop_file(info, seconds_left, security);
  }
};

}  // namespace doorkit
