// First byte: which reader (0-5 a drop-file format, 6 EXITINFO.BBS); the
// rest is the file. Parsing must hold its promises on any bytes, and a
// rewrite must leave every line it has no business with exactly as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "doorkit/dropfile.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool printable(const std::string& s) {
  if (s.size() > 60) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F || c == 0xFF) return false;
  return true;
}

std::vector<std::string_view> split_lf(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t lf = s.find('\n', pos);
    size_t next = lf == std::string_view::npos ? s.size() : lf + 1;
    out.push_back(s.substr(pos, next - pos));
    pos = next;
  }
  return out;
}

// Lines a rewrite may touch, per format (DOOR.SYS: both of its forms).
const std::set<size_t>& touched(doorkit::DropFormat f) {
  using doorkit::DropFormat;
  static const std::set<size_t> door32{8, 9}, doorsys{4, 15, 18, 19}, dorinfo{11, 12},
      chain{11, 16}, sfdoors{7, 11}, callinfo{4, 5};
  switch (f) {
    case DropFormat::kDoor32:
      return door32;
    case DropFormat::kDoorSys:
      return doorsys;
    case DropFormat::kDorInfo:
      return dorinfo;
    case DropFormat::kChainTxt:
      return chain;
    case DropFormat::kSfDoors:
      return sfdoors;
    case DropFormat::kCallInfo:
      return callinfo;
  }
  return door32;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned pick = data[0] % 7;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  if (pick == 6) {
    doorkit::DropInfo info;
    doorkit::apply_exitinfo(bytes, info);
    const long seconds = size > 1 ? static_cast<long>(data[1]) * 397 - 1000 : 0;
    const std::string out = doorkit::rewrite_exitinfo(bytes, seconds, seconds * 7, 0);
    check(out.size() == bytes.size());
    for (size_t i = 0; i < out.size(); ++i)
      if (i != 373 && i != 374 && i != 435 && i != 436) check(out[i] == bytes[i]);
    return 0;
  }

  const auto format = static_cast<doorkit::DropFormat>(pick);
  const util::Result<doorkit::DropInfo> parsed = doorkit::parse_drop_file(format, bytes);
  doorkit::DropInfo info;
  if (parsed) {
    info = *parsed;
    check(printable(info.user_name) && printable(info.location) && printable(info.bbs_id));
    check(info.seconds_left >= 0 && info.seconds_left <= 24 * 60 * 60);
    check(info.security_level >= 0 && info.security_level <= 65535);
    check(info.node >= 1);
  } else {
    check(!parsed.reason().empty() && parsed.reason().find('\n') == std::string::npos);
  }

  const long seconds = size > 1 ? static_cast<long>(data[1]) * 97 - 1000 : 0;
  const std::string out =
      doorkit::rewrite_drop_file(format, bytes, seconds, 0, info.time_in_seconds);
  // With LF line ends the line structure is easy to compare; CR-only files
  // are covered by the no-crash guarantee.
  if (bytes.find('\n') != std::string_view::npos) {
    const auto a = split_lf(bytes), b = split_lf(out);
    check(a.size() == b.size());
    const auto& may = touched(format);
    for (size_t i = 0; i < a.size(); ++i)
      if (!may.count(i + 1)) check(a[i] == b[i]);
  }
  return 0;
}
