// The icon survey: asks the caller's terminal about every master icon and
// queues the ones it lacks or holds at another size.
#include "icons/survey.h"

#include <algorithm>
#include <deque>

#include "doorkit/colours.h"
#include "icons/files.h"
#include "icons/icn_format.h"
#include "icons/progress.h"
#include "icons/rules.h"
#include "icons/shipped.h"

namespace glyph::icons {

namespace {

using doorkit::kBlack;
using doorkit::kMagenta;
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

// The name button and the file query of one icon: the bytes that ask.
void append_query(std::string& out, const IconFile& icon) {
  out += "!|1U4U48BF4O0000<>";
  out += padded(icon.name, 12);
  out += "<>\n\r!|1F020000";
  out += icon.name;
  out += "\n\r";
}

// The sysop's progress field as each icon is asked about.
void show_name(doorkit::Screen& console, const IconFile& icon) {
  console.set_background(kMagenta);
  write_progress(console, " " + padded(icon.name, 12) + "    ");
}

// Reads one answer (at most ten characters; its echo joins `out`), then puts
// the outcome's style and status button into `out` and the progress field.
void take_answer(doorkit::Kit& kit, const IconFile& icon, std::string& out, IconQueue& queue) {
  const std::string reply = kit.read_reply(kReplyMax, {}, out);
  const IconStatus status = classify_reply(reply, icon.size);
  const Outcome o = outcome_of(status);
  out += o.style;
  out += o.button;
  write_progress(kit.console(), o.progress);
  ++queue.surveyed;
  ++(status == IconStatus::kCurrent     ? queue.current
     : status == IconStatus::kDifferent ? queue.different
                                        : queue.absent);
  if (o.queued) queue.needed_icons.push_back(icon.name);
}

void send(doorkit::Kit& kit, std::string& out) {
  if (!out.empty()) kit.send_raw(out, doorkit::Echo::kNo);
  out.clear();
}

// One icon at a time: each answer before the next question. Everything the
// door says between two waits goes out in one send (the last outcome, the
// next name and query), so the caller receives exactly the bytes of asking
// one by one, with one send and one wait per icon.
void ask_one_by_one(doorkit::Kit& kit, const std::vector<IconFile>& icons, std::string& out,
                    IconQueue& queue) {
  for (const IconFile& icon : icons) {
    append_query(out, icon);
    show_name(kit.console(), icon);
    send(kit, out);
    take_answer(kit, icon, out, queue);
  }
}

// Queries ahead of their answers, which are taken in order. The window's
// first query always goes, whatever its size.
//
// Without `top_up` this is one window at a time: every answer in before the
// next window goes out, and the window's bytes are all the terminal may hold
// unread (what the door sent past the last answered query). With it, more
// queries go out as soon as a sixteenth of the window is free again, and the
// bytes bound counts the queries in flight: the outcomes between them wait in
// the kernel's buffers like any output, the line's flow control holding the
// door back.
constexpr size_t kTopUpShare = 16;

void ask_in_windows(doorkit::Kit& kit, const std::vector<IconFile>& icons, std::string& out,
                    IconQueue& queue, const SurveyWindow& window) {
  struct Asked {
    size_t end;   // where the query ends in the bytes sent in this survey
    size_t size;  // its own bytes
  };
  std::deque<Asked> asked;  // queries not yet answered, oldest first
  size_t next = 0;          // the next icon to ask about
  size_t sent = 0;          // bytes sent so far in this survey
  size_t answered_end = 0;  // where the last answered query ends
  size_t asked_bytes = 0;   // the bytes of the queries in `asked`
  // The bytes the bound counts once `extra` more go out.
  auto ahead = [&](size_t extra) {
    return extra + (window.top_up ? asked_bytes : sent + out.size() - answered_end);
  };
  std::string query;
  for (const IconFile& icon : icons) {
    const bool room_free = window.top_up &&
                           asked.size() <= window.queries - window.queries / kTopUpShare &&
                           ahead(0) <= window.bytes - window.bytes / kTopUpShare;
    if (next < icons.size() && (asked.empty() || room_free)) {
      const size_t first = next;
      while (next < icons.size() && asked.size() < window.queries) {
        query.clear();
        append_query(query, icons[next]);
        if (!asked.empty() && ahead(query.size()) > window.bytes) break;
        out += query;
        asked.push_back({sent + out.size(), query.size()});
        asked_bytes += query.size();
        ++next;
      }
      // A top-up with no query in it would only send outcomes early.
      if (next > first) {
        sent += out.size();
        send(kit, out);
      }
    }
    // The sysop's field goes through the same texts, in the same order, as
    // when each icon is asked alone.
    show_name(kit.console(), icon);
    take_answer(kit, icon, out, queue);
    answered_end = asked.front().end;
    asked_bytes -= asked.front().size;
    asked.pop_front();
  }
}

}  // namespace

std::string icon_dir_from(std::string_view icon_path) {
  std::string dir(icon_path);
  if (dir.empty()) return "./";
  if (dir.back() != '/') dir += '/';
  return dir;
}

FarewellStock stock_farewell_icon(const std::string& icon_dir,
                                  const std::vector<std::string>& asset_dirs) {
  FarewellStock stock;
  if (!find_regular_file(icon_dir, kEarthIcon).empty()) return stock;
  for (const std::string& asset_dir : asset_dirs) {
    std::string base = icon_dir_from(asset_dir);
    std::string source = find_regular_file(base, kEarthIcon);
    if (source.empty()) continue;
    const util::Status writable = writable_dir(icon_dir);
    if (!writable) {
      // Offered from where it is, by its real path: the sender takes a
      // link only into the link's own directory.
      const std::string real = real_path(base + source);
      const size_t slash = real.rfind('/');
      stock.not_writable = writable.reason();
      if (slash != std::string::npos)
        stock.outside = OutsideIcon{real.substr(0, slash + 1), real.substr(slash + 1)};
      return stock;
    }
    const util::Status copied = copy_without_replacing(base + source, icon_dir, kEarthIcon);
    if (copied) return stock;
    // Another node sharing the directory may have put it there meanwhile.
    if (!find_regular_file(icon_dir, kEarthIcon).empty()) return stock;
    stock.problem =
        std::string(kEarthIcon) + " could not be copied into " + icon_dir + ": " + copied.reason();
    return stock;
  }
  return stock;
}

IconQueue survey_icons(doorkit::Kit& kit, const std::string& icon_dir, SurveyMode mode,
                       const SurveyWindow& window, const std::vector<OutsideIcon>& also) {
  // Whatever the caller typed before now is not an answer to a query.
  kit.flush_input();
  std::string out = "\f\n\r!|*|\n\r";
  for (const char* line : kSurveyScene) out += line;

  IconQueue queue;
  std::vector<IconFile> icons = scan_icons(icon_dir);
  for (const OutsideIcon& o : also) {
    const EntryFacts facts = inspect_entry(o.dir, o.name);
    if (facts.kind != EntryKind::kOther && refusal_message(o.name, facts).empty())
      icons.push_back({o.name, facts.size});
  }
  if (!also.empty())
    std::stable_sort(icons.begin(), icons.end(),
                     [](const IconFile& a, const IconFile& b) { return a.name < b.name; });
  if (mode == SurveyMode::kPipelined)
    ask_in_windows(kit, icons, out, queue, window);
  else
    ask_one_by_one(kit, icons, out, queue);
  for (const OutsideIcon& o : also)
    if (std::find(queue.needed_icons.begin(), queue.needed_icons.end(), o.name) !=
        queue.needed_icons.end())
      queue.outside.push_back(o);
  send(kit, out);
  write_progress(kit.console(), "     FINISHED         ");
  kit.console().set_background(kBlack);
  return queue;
}

MasterCheck check_master_icons(const std::string& icon_dir) {
  MasterCheck check;
  const std::vector<IconFile> masters = scan_icons(icon_dir);
  check.only_earth_icon = std::all_of(masters.begin(), masters.end(), [](const IconFile& f) {
    return same_name(f.name, kEarthIcon);
  });
  check.findings = check_icon_dir(icon_dir).value_or({});
  return check;
}

std::optional<SurveyMode> survey_mode_from(std::string_view text) {
  if (text.empty() || text == "sequential") return SurveyMode::kSequential;
  if (text == "pipelined") return SurveyMode::kPipelined;
  return std::nullopt;
}

}  // namespace glyph::icons
