// The drop store and line openers main() hands the kit besides the kit's
// own: a local session (no drop file, no caller), and an opener that keeps
// what it chose so the log and the stderr rule know the caller's line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "door/log.h"
#include "door/report.h"
#include "doorkit/line.h"
#include "doorkit/seams.h"
#include "icons/survey.h"

namespace glyph {

// The pipelined survey's window on a line of this kind. Only a socket has
// flow control from the door all the way to the caller's terminal. A serial
// line may have none; past a stdio line (a pty or a pipe) the door cannot
// see what the host relays to, which may be a modem, so it too gets the
// window that is safe for a terminal with a small receive buffer.
icons::SurveyWindow survey_window_for(doorkit::LineKind kind);

// `glyphkpr --local`: a made-up local user with an hour, ANSI, and nothing
// to write back.
class LocalDropStore : public doorkit::DropStore {
 public:
  static constexpr char kUserName[] = "Local Sysop";
  util::Result<doorkit::DropInfo> read(std::string_view dir) override;
  util::Status write_back(const doorkit::DropInfo&, long, std::optional<int>) override {
    return util::ok();
  }
};

// The line opener main() hands the kit: chooses with choose_line (or always
// the local line for --local), opens with open_line, and keeps the choice
// and the descriptors it uses.
class RecordingLineOpener : public doorkit::LineOpener {
 public:
  RecordingLineOpener(doorkit::KitConfig config, const doorkit::FdProbe& probe, bool local)
      : config_(std::move(config)), probe_(probe), local_(local) {}
  util::Result<std::unique_ptr<doorkit::Line>> open(const doorkit::DropInfo& info) override;

  // Set once a line is open: what the line's descriptors are.
  const std::optional<std::vector<FdId>>& line_files() const { return files_; }
  // For the start event: line=socket|serial|stdio|local, telnet=on|off|-,
  // and the chooser's reason.
  calllog::Fields facts() const;
  // The survey window for the line chosen; the narrow one before any is.
  icons::SurveyWindow survey_window() const {
    return choice_ ? survey_window_for(choice_->kind) : icons::kNarrowWindow;
  }

 private:
  doorkit::KitConfig config_;
  const doorkit::FdProbe& probe_;
  bool local_;
  std::optional<doorkit::LineChoice> choice_;
  std::optional<std::vector<FdId>> files_;
};

}  // namespace glyph
