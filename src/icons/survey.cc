// The icon survey: asks the caller's terminal about every master icon and
// queues the ones it lacks or holds at another size.
#include "icons/survey.h"

#include "icons/files.h"
#include "icons/progress.h"
#include "icons/rules.h"

namespace glyph::icons {

namespace {

constexpr char kFarewellIcon[] = "DCEARTH.ICN";
constexpr int kBlack = 0;
constexpr int kMagenta = 5;
// The longest file-query answer taken: "1." and eight digits.
constexpr size_t kReplyMax = 10;

constexpr const char* kSurveyScene[] = {
    "!|1K|w0000000000\n\r",
    "!|1B0000010PVS050E000B010900000000000000|W00\n\r",
    "!|Y00000100|1U4B36BY510000<>Checking For ICONS:<>\n\r",
    "!|c00|Y02000500|@5G3IChecking For ICONS:\n\r",
    "!|1B00000200LC030F000F080700000103000000\n\r",
};

// What the caller and the sysop see for each answer. The button style
// carries the label colour: red for a queued icon, blue for a current one.
struct Outcome {
  const char* style;
  const char* button;
  const char* progress;
  bool queued;
};

constexpr char kStyleQueued[] = "!|1B00000200LC0304000F080700000103000000\n\r";
constexpr char kStyleCurrent[] = "!|1B00000200LC0301000F080700000103000000\n\r";

Outcome outcome_of(IconStatus status) {
  switch (status) {
    case IconStatus::kAbsent:
      return {kStyleQueued, "!|1U4U48BF4O0000<>NOT FOUND<>", "       NOT FOUND        ", true};
    case IconStatus::kDifferent:
      return {kStyleQueued, "!|1U4U48BF4O0000<>FOUND<>", "       NOT FOUND          ", true};
    case IconStatus::kCurrent:
      break;
  }
  return {kStyleCurrent, "!|1U4U48BF4O0000<>ICON FOUND<>", "      ICON FOUND         ", false};
}

// The name left-aligned in twelve columns, as the name button shows it.
std::string padded(const std::string& name, size_t width) {
  return name.size() >= width ? name : name + std::string(width - name.size(), ' ');
}

void send(doorkit::Kit& kit, std::string_view text) {
  doorkit::kit_send_raw(kit, text, doorkit::Echo::kNo);
}

// Names the icon on the caller's screen and in the progress field, sends the
// file query and reads the answer (at most ten characters, echoed).
IconStatus ask(doorkit::Kit& kit, const IconFile& icon) {
  send(kit, "!|1U4U48BF4O0000<>" + padded(icon.name, 12) + "<>");
  doorkit::Screen& console = kit.console();
  console.set_background(kMagenta);
  write_progress(console, " " + padded(icon.name, 12) + "    ");
  send(kit, "\n\r!|1F020000" + icon.name + "\n\r");
  const std::string reply = doorkit::kit_read_line(kit, kReplyMax);
  return classify_reply(reply, icon.size);
}

}  // namespace

std::string icon_dir_from(std::string_view icon_path) {
  std::string dir(icon_path);
  if (dir.empty()) return "./";
  if (dir.back() != '/') dir += '/';
  return dir;
}

void stock_farewell_icon(const std::string& icon_dir, const std::vector<std::string>& asset_dirs) {
  if (!find_regular_file(icon_dir, kFarewellIcon).empty()) return;
  for (const std::string& asset_dir : asset_dirs) {
    std::string base = icon_dir_from(asset_dir);
    std::string source = find_regular_file(base, kFarewellIcon);
    if (source.empty()) continue;
    copy_without_replacing(base + source, icon_dir, kFarewellIcon);
    return;
  }
}

IconQueue survey_icons(doorkit::Kit& kit, const std::string& icon_dir) {
  // Whatever the caller typed before now is not an answer to a query.
  doorkit::kit_flush_input(kit);
  send(kit, "\f\n\r!|*|\n\r");
  for (const char* line : kSurveyScene) send(kit, line);

  IconQueue queue;
  for (const IconFile& icon : scan_icons(icon_dir)) {
    const IconStatus status = ask(kit, icon);
    Outcome o = outcome_of(status);
    send(kit, o.style);
    send(kit, o.button);
    write_progress(kit.console(), o.progress);
    ++queue.surveyed;
    ++(status == IconStatus::kCurrent     ? queue.current
       : status == IconStatus::kDifferent ? queue.different
                                          : queue.absent);
    if (o.queued) queue.needed_icons.push_back(icon.name);
  }
  write_progress(kit.console(), "     FINISHED         ");
  kit.console().set_background(kBlack);
  return queue;
}

}  // namespace glyph::icons
