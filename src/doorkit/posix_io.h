// The kit's names for the shared POSIX helpers (util/posix_io.h), which the
// kit's POSIX half, the icon code and SENDFILE all link.
#pragma once

#include "util/posix_io.h"

namespace doorkit {

using util::copy_file_exclusive;
using util::DirEntry;
using util::DirLock;
using util::FdId;
using util::file_holds;
using util::identify_fd;
using util::Links;
using util::mono_ms;
using util::regular_files;
using util::replace_file;
using util::same_file;
using util::UniqueFd;
using util::write_all;
using util::write_within;

}  // namespace doorkit
