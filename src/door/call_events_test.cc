// What the log says of a sender that did not end well: a signal's end in
// words, and an sz from glyphkpr.ini blamed on the file, not the
// environment.
#include "door/call_events.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "door/log.h"
#include "door/report.h"
#include "support/temp_dir.h"

namespace glyph {
namespace {

constexpr char kSender[] = "/usr/lib/glyphkpr/SENDFILE";

struct Logged {
  testsupport::TempDir dir;
  calllog::CallLog log = calllog::CallLog::open(dir / "log", [] { return 0; });
  SysopReport report{&log, [] { return false; }};
  std::string text() const { return dir.get("log"); }
};

// The "message" of the log's error line; "" when there is none.
std::string error_message(const std::string& log) {
  const std::string key = "event=error what=sender message=\"";
  const size_t at = log.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return log.substr(from, log.find("\"\n", from) - from);
}

// One transfer of A.ICN whose sender ended with `status`, SENDFILE's own
// report holding `report_lines`.
std::string logged_failure(int status, const std::string& report_lines,
                           const std::optional<RunStopped>& stopped,
                           const std::string& sz_in_file = "") {
  Logged logged;
  std::optional<SendReport> file = SendReport::create(logged.dir.path());
  if (!file) return "no report file";
  std::ofstream(file->path()) << report_lines;
  icons::IconQueue queue;
  queue.needed_icons = {"A.ICN"};
  icons::TransferOutcome o;
  o.chosen = o.accepted = o.list_written = o.sender_started = true;
  o.sender_exit = status;
  o.sender_argv = {kSender, "0", "@/srv/icons/files.lst"};
  {
    CallEvents events(logged.report, sz_in_file);
    icons::settle_transfer(queue, file->read(), o);
    events.transferred(o, stopped);
  }
  return logged.text();
}

TEST(SenderFailure, ASignalsEndIsSaidInWords) {
  const std::string sender = kSender;
  const RunStopped hung_up{doorkit::ExitCode::kCarrierLost, ""};
  const struct {
    const char* what;
    int status;
    std::string report;  // SENDFILE's line for sz
    std::optional<RunStopped> stopped;
    std::string message;
  } cases[] = {
      {"sz on a line gone", 141, "sender=/usr/bin/sz exit=141\n", std::nullopt,
       sender + ": sz ended by SIGPIPE (exit status 141): the caller hung up while sz was sending"},
      {"SENDFILE on a line gone", 141, "", std::nullopt,
       sender + " ended by SIGPIPE (exit status 141): the caller hung up while sz was sending"},
      {"sz cut off when the caller's time ran out", 141, "sender=/usr/bin/sz exit=141\n",
       RunStopped{doorkit::ExitCode::kTimeUp, ""},
       sender + ": sz ended by SIGPIPE (exit status 141): the caller's time ran out, so the door "
                "ended the transfer"},
      {"sz cut off by a caller gone", 141, "sender=/usr/bin/sz exit=141\n", hung_up,
       sender + ": sz ended by SIGPIPE (exit status 141): the caller hung up while sz was sending"},
      {"the door hung up on a caller gone", 129, "sender=/usr/bin/sz exit=129\n", hung_up,
       sender + ": sz ended by SIGHUP (exit status 129): the caller hung up, so the door ended the "
                "transfer"},
      {"the caller's time up", 129, "sender=/usr/bin/sz exit=129\n",
       RunStopped{doorkit::ExitCode::kTimeUp, ""},
       sender + ": sz ended by SIGHUP (exit status 129): the caller's time ran out, so the door "
                "ended the transfer"},
      {"the caller idle", 129, "", RunStopped{doorkit::ExitCode::kInactive, ""},
       sender +
           " ended by SIGHUP (exit status 129): the caller sent nothing for 200 seconds, so the "
           "door ended the transfer"},
      {"the door stopped", 129, "", RunStopped{doorkit::ExitCode::kCarrierLost, "SIGTERM"},
       sender + " ended by SIGHUP (exit status 129): the door was stopped by SIGTERM, so it ended "
                "the transfer"},
      {"a hang-up from outside", 129, "", std::nullopt,
       sender + " ended by SIGHUP (exit status 129): the caller hung up"},
      {"SENDFILE that stayed after the hang-up", 137, "", hung_up,
       sender + " was killed (SIGKILL, exit status 137): it did not end when the door hung it up"},
      {"sz killed", 137, "sender=/usr/bin/sz exit=137\n", std::nullopt,
       sender + ": sz was killed (SIGKILL, exit status 137)"},
      {"SENDFILE killed", 137, "", std::nullopt, sender + " was killed (SIGKILL, exit status 137)"},
      {"another signal", 139, "", std::nullopt,
       sender + " ended by signal SIGSEGV (exit status 139)"},
      {"no signal", 3, "sender=/usr/bin/sz exit=3 error=\"it's gone\"\n", std::nullopt,
       sender + " failed with exit status 3: it's gone"},
  };
  for (const auto& c : cases) {
    const std::string log = logged_failure(c.status, c.report, c.stopped);
    EXPECT_EQ(error_message(log), c.message) << c.what << "\n" << log;
    // The number stays beside the words.
    EXPECT_NE(log.find(" exit=" + std::to_string(c.status) + " "), std::string::npos) << log;
  }
}

// The door hands SENDFILE an sz from glyphkpr.ini as GLYPHKPR_SZ; the log
// then names the key the sysop wrote, in the sz line and in the error.
TEST(SenderFailure, AnSzFromTheIniFileIsBlamedOnTheFile) {
  const std::string report =
      "sender=/opt/sz exit=127 error=\"cannot run /opt/sz: No such file or directory; "
      "GLYPHKPR_SZ names it: correct it, or unset it to use lrzsz's sz\"\n";
  const std::string from_file = logged_failure(127, report, std::nullopt, "glyphkpr.ini (line 4)");
  const std::string said =
      "cannot run /opt/sz: No such file or directory; the sz key of glyphkpr.ini (line 4) names "
      "it: correct it, or remove it to use lrzsz's sz";
  EXPECT_EQ(error_message(from_file),
            std::string(kSender) + " failed with exit status 127: " + said);
  EXPECT_NE(from_file.find("event=sz sender=/opt/sz exit=127 error=\"" + said + "\"\n"),
            std::string::npos)
      << from_file;
  EXPECT_EQ(from_file.find("GLYPHKPR_SZ"), std::string::npos) << from_file;

  // Set in the environment, the variable is what the sysop must correct.
  const std::string from_env = logged_failure(127, report, std::nullopt);
  EXPECT_EQ(error_message(from_env),
            std::string(kSender) +
                " failed with exit status 127: cannot run /opt/sz: No such file or directory; "
                "GLYPHKPR_SZ names it: correct it, or unset it to use lrzsz's sz");
}

// A master set with nothing but the farewell icon (an empty directory gets
// a copy of it) is said once in the log; a real set is not.
TEST(IconsChecked, AnEmptyMasterSetIsSaid) {
  for (const char* present : {"", "DCEARTH.ICN", "dcearth.icn", "STAR.ICN"}) {
    Logged logged;
    testsupport::TempDir icons;
    if (*present) icons.put(present, std::string("\x01\x00\x01\x00\x00\x00\x00\x00", 8));
    CallEvents(logged.report).icons_checked(icons.dir(), icons::check_master_icons(icons.dir()));
    const std::string line = "1970-01-01T00:00:00Z node=0 event=no_icons dir=" + icons.dir() +
                             " message=\"no master icons (*.ICN) in " + icons.dir() +
                             ": the call runs, and sends the caller only the farewell icon "
                             "DCEARTH.ICN; put the icons to send there\"\n";
    const bool empty = std::string(present) != "STAR.ICN";
    EXPECT_EQ(logged.text().find(line) != std::string::npos, empty) << present << "\n"
                                                                    << logged.text();
    EXPECT_EQ(logged.text().find("no_icons") != std::string::npos, empty) << present;
  }
}

}  // namespace
}  // namespace glyph
