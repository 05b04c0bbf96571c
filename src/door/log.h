// The call log: one logfmt line per event, appended by every node to one
// shared file. Formatting is pure so its quoting can be tested on its own;
// the writer puts each line on the file with a single write() on an
// O_APPEND descriptor, which keeps lines from different nodes whole.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fields.h"

namespace glyph::calllog {

// One key=value pair, in the order it is to appear.
using Field = util::Field;
using Fields = util::Fields;

// "2026-12-24T01:02:03Z" for the given moment, in UTC.
std::string utc_timestamp(std::time_t when);

// A value as logfmt writes it: bare when it is a plain token, otherwise in
// double quotes with \" and \\ escaped. Control bytes are dropped and bytes
// above 0x7E become \xNN, so nothing from a drop file or a caller can break
// a line or forge a field. Very long values are cut at kMaxValue bytes,
// marked with a trailing "...".
std::string quote_value(std::string_view raw);
inline constexpr size_t kMaxValue = 256;

// The whole line, newline included:
// "<timestamp> node=<node> event=<event> k1=v1 k2=v2\n". Keys and the event
// name are the program's own; any byte outside [A-Za-z0-9_.-] in them
// becomes '_'.
std::string format_line(std::time_t when, int node, std::string_view event, const Fields& fields);

// Where the log goes, from the setting (GLYPHKPR_LOG or the ini's `log`):
// "" means glyphkpr.log in the working directory, "none" means no log.
std::string log_path_for(const std::string& setting);

class CallLog {
 public:
  using Clock = std::function<std::time_t()>;

  // A log that writes nothing (the "none" setting, or a default object).
  CallLog() = default;
  // Opens (creating when needed) the file the setting names. A file that
  // cannot be opened leaves a log that writes nothing and says why in
  // problem(); the call goes on without it.
  static CallLog open(const std::string& setting, Clock clock = {});
  // Takes over an open descriptor (tests, or a host that hands one down).
  CallLog(int fd, std::string path, Clock clock = {});
  ~CallLog();
  CallLog(CallLog&& other) noexcept;
  CallLog& operator=(CallLog&& other) noexcept;
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  // The node number every later line carries (0 until the drop file is read).
  void set_node(int node) { node_ = node; }

  // Appends one event. False when the log is off or the write failed; a
  // failed write is kept in problem() and the log stops writing, so a full
  // disk costs one message, not one per event.
  bool write(std::string_view event, const Fields& fields = {});

  bool enabled() const { return fd_ >= 0; }
  // Empty when the log works or was switched off; otherwise a sentence for
  // the sysop's console, e.g. "call log /x/glyphkpr.log: Permission denied".
  const std::string& problem() const { return problem_; }
  const std::string& path() const { return path_; }

 private:
  void close_fd();

  int fd_ = -1;
  int node_ = 0;
  std::string path_;
  std::string problem_;
  Clock clock_;
};

}  // namespace glyph::calllog
