// The icon survey: asks the caller's terminal about every master icon and
// queues the ones it lacks or holds at another size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doorkit/doorkit.h"

namespace glyph::icons {

// What the survey found: the icons to send, in the order they were asked.
struct IconQueue {
  std::vector<std::string> needed_icons;
  size_t surveyed = 0;  // icons asked about
  // How the terminal answered, for the sysop's log: held at the master's
  // size, held at another size, not held.
  size_t current = 0, different = 0, absent = 0;

  size_t needed_count() const { return needed_icons.size(); }
  bool icons_need_update() const { return !needed_icons.empty(); }
};

// The icon directory from the command line's icon path: "./" for an empty
// path, otherwise the path with one closing "/". The case is kept: on Linux
// it names another directory.
std::string icon_dir_from(std::string_view icon_path);

// Puts a copy of the farewell icon into `icon_dir` from the first of
// `asset_dirs` that has it, unless the directory holds one already. The
// farewell scene loads it, so the caller must be offered it; when the copy
// fails the survey simply finds what is there, and the result says why
// ("DCEARTH.ICN could not be copied into /srv/icons/: write: No space left
// on device"). Empty when it is there or nothing was there to copy.
std::string stock_farewell_icon(const std::string& icon_dir,
                                const std::vector<std::string>& asset_dirs);

// How the survey asks the terminal.
enum class SurveyMode {
  // One query, then its answer, then the next: the terminal never holds
  // more than one question.
  kSequential,
  // A window of queries before their answers, matched in order: one round
  // trip per window instead of per icon. The caller's screen, the sysop's
  // field and the queue end as with kSequential.
  kPipelined,
};

// How far the pipelined survey runs ahead of the terminal's answers.
struct SurveyWindow {
  size_t queries = 16;  // most queries asked and not yet answered
  // One window at a time (top_up off): the most bytes sent past the last
  // answered query, everything the terminal may hold unread. Topped up: the
  // most bytes of the queries in flight.
  size_t bytes = 2048;
  // Ask more once a little of the window is answered, so that queries stay
  // in flight across the round trip; otherwise only once all of it is.
  bool top_up = false;
};

// For a terminal that may have a small receive buffer and nothing to hold
// the door back (a serial line): one window at a time, answered in full
// before the next.
inline constexpr SurveyWindow kNarrowWindow{16, 2048, false};
// For a line with the kernel's flow control end to end (a socket): enough in
// flight to cover a long round trip, so bytes, not round trips, set the pace.
inline constexpr SurveyWindow kWideWindow{256, 16384, true};

// "sequential" (or "") and "pipelined"; nullopt for anything else.
std::optional<SurveyMode> survey_mode_from(std::string_view text);

// Shows the survey scene, asks about every icon in `icon_dir` (which ends
// with "/") and returns the queue. The progress field ends on "FINISHED";
// the console's background is black again. `window` bounds kPipelined.
IconQueue survey_icons(doorkit::Kit& kit, const std::string& icon_dir,
                       SurveyMode mode = SurveyMode::kSequential,
                       const SurveyWindow& window = kNarrowWindow);

}  // namespace glyph::icons
