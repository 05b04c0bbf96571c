// BBS drop files: finding, parsing and writing back the remaining time.
// Pure functions over bytes; dropfile_io.h finds, reads and writes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace doorkit {

enum class DropFormat { kDoor32, kDoorSys, kDorInfo, kChainTxt, kSfDoors, kCallInfo };

const char* drop_format_name(DropFormat f);

struct DropInfo {
  DropFormat format = DropFormat::kDoor32;
  std::string path;           // the drop file that was read
  std::string exitinfo_path;  // EXITINFO.BBS beside it, when present
  std::string user_name;      // printable, at most 60 characters
  // The caller's handle where the format has one apart from the real name
  // (DOOR32.SYS line 7, DOOR.SYS line 36, CHAIN.TXT line 2); else empty.
  std::string alias;
  std::string location;  // printable, at most 60 characters
  std::string bbs_id;    // DOOR32.SYS line 4, or BBS name where a format has one
  long baud = 0;
  int node = 1;
  int comm_type = -1;            // DOOR32.SYS line 1 (0, 1, 2); -1 in other formats
  long handle = -1;              // DOOR32.SYS line 2
  int com_port = -1;             // COMn named by the format: 0 local, n > 0 serial, -1 none
  bool local = false;            // the drop file says no caller is connected
  long seconds_left = 0;         // clamped to 0..(24 h)
  bool time_in_seconds = false;  // DOOR32.SYS line 9 judged to hold seconds (WWIV)
  bool ansi = false, avatar = false, rip = false;
  bool clear_screen = true;  // the caller accepts screen clears
  int security_level = 0;
};

// Parses a drop file's bytes (`path` and `exitinfo_path` are left empty),
// or gives a short reason when the bytes cannot be read as that format.
// Never throws or crashes on any input.
util::Result<DropInfo> parse_drop_file(DropFormat format, std::string_view bytes);

// Adds what EXITINFO.BBS says (ANSI, RIP, clear screen) to `info`.
void apply_exitinfo(std::string_view bytes, DropInfo& info);

// Returns the bytes of the drop file with the remaining time (in the unit and
// lines the format uses) replaced and, when `security` is set, the security
// level replaced. Every other byte, line ends included, is kept.
std::string rewrite_drop_file(DropFormat format, std::string_view bytes, long seconds_left,
                              std::optional<int> security, bool time_in_seconds = false);

// EXITINFO.BBS with the caller's time and, when `security` is set, the
// security level replaced; every other byte kept. Its readers take the time
// left as the call's time limit less the minutes since the login time the
// file holds, so the limit becomes the minutes since login (at
// `seconds_of_day`, local time) plus the minutes left. A file too short to
// hold a field keeps it as it is.
std::string rewrite_exitinfo(std::string_view bytes, long seconds_left, long seconds_of_day,
                             std::optional<int> security);

}  // namespace doorkit
