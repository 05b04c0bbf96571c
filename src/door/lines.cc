#include "door/lines.h"

namespace glyph {

icons::SurveyWindow survey_window_for(doorkit::LineKind kind) {
  return kind == doorkit::LineKind::kSocket ? icons::kWideWindow : icons::kNarrowWindow;
}

util::Result<doorkit::DropInfo> LocalDropStore::read(std::string_view) {
  doorkit::DropInfo info;
  info.path.clear();  // no drop file: the log says drop=none format=none
  info.user_name = kUserName;
  info.bbs_id = "local";
  info.node = 0;
  info.com_port = 0;
  info.local = true;
  info.seconds_left = 60L * 60;
  info.ansi = true;
  info.security_level = 255;
  return info;
}

util::Result<std::unique_ptr<doorkit::Line>> RecordingLineOpener::open(
    const doorkit::DropInfo& info) {
  doorkit::LineChoice choice;
  if (local_) {
    choice.kind = doorkit::LineKind::kLocal;
    choice.why = "local session (--local)";
  } else {
    choice = doorkit::choose_line(info, config_, probe_);
  }
  choice_ = choice;
  util::Result<std::unique_ptr<doorkit::Line>> opened = doorkit::open_line(choice);
  if (!opened)
    return util::Failure{"cannot open the caller's line (" + choice.why + "): " + opened.reason()};
  std::unique_ptr<doorkit::Line> line = std::move(*opened);
  std::vector<FdId> files;
  std::vector<int> fds = line->own_fds();
  fds.push_back(line->child_fd());
  fds.push_back(line->child_out_fd());
  for (int fd : fds)
    if (fd >= 0) files.push_back(identify_fd(fd));
  files_ = files;
  return line;
}

calllog::Fields RecordingLineOpener::facts() const {
  if (!choice_) return {};
  const char* kind = "stdio";
  switch (choice_->kind) {
    case doorkit::LineKind::kSocket:
      kind = "socket";
      break;
    case doorkit::LineKind::kSerial:
      kind = "serial";
      break;
    case doorkit::LineKind::kStdio:
      kind = "stdio";
      break;
    case doorkit::LineKind::kLocal:
      kind = "local";
      break;
  }
  const bool socket = choice_->kind == doorkit::LineKind::kSocket;
  // A socket with double_iac gives telnet=on and one without gives telnet=off; other kinds give
  // "-".
  return {{"line", kind},
          {"telnet", socket ? (choice_->double_iac ? "on" : "off") : "-"},
          {"line_why", choice_->why}};
}

}  // namespace glyph
