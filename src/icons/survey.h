// The icon survey: asks the caller's terminal about every master icon and
// queues the ones it lacks or holds at another size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doorkit/doorkit.h"
#include "icons/icn_format.h"

namespace glyph::icons {

// An icon asked about and sent from outside the icon directory: the
// farewell icon where the door found it, when it is not in the directory
// and the door may not put it there.
struct OutsideIcon {
  std::string dir;   // its real directory (links resolved), ending with "/"
  std::string name;  // as stored there
};

// What the survey found: the icons to send, in the order they were asked.
struct IconQueue {
  std::vector<std::string> needed_icons;
  // The queued icons that are not in the icon directory.
  std::vector<OutsideIcon> outside;
  size_t surveyed = 0;  // icons asked about
  // How the terminal answered, for the sysop's log: held at the master's
  // size, held at another size, not held.
  size_t current = 0, different = 0, absent = 0;

  size_t needed_count() const { return needed_icons.size(); }
  bool icons_need_update() const { return !needed_icons.empty(); }
  // The directory a queued icon is sent from, ending with "/": `icon_dir`
  // unless it is one of `outside`.
  const std::string& dir_of(const std::string& icon_dir, const std::string& name) const {
    for (const OutsideIcon& o : outside)
      if (o.name == name) return o.dir;
    return icon_dir;
  }
};

// The icon directory from the command line's icon path: "./" for an empty
// path, otherwise the path with one closing "/". The case is kept: on Linux
// it names another directory.
std::string icon_dir_from(std::string_view icon_path);

// Puts a copy of the farewell icon into `icon_dir` from the first of
// `asset_dirs` that has it, unless the directory holds one already. The
// farewell scene loads it, so the caller must be offered it: where the door
// may not write the directory, it is offered from where it was found
// instead. When a copy fails the survey simply finds what is there.
struct FarewellStock {
  // Why the copy failed ("DCEARTH.ICN could not be copied into /srv/icons/:
  // write: No space left on device"); empty when none was tried or it worked.
  std::string problem;
  // Why no copy was tried: the door may not write the icon directory
  // ("Permission denied"); empty otherwise.
  std::string not_writable;
  // Where it is offered from then.
  std::optional<OutsideIcon> outside;
};
FarewellStock stock_farewell_icon(const std::string& icon_dir,
                                  const std::vector<std::string>& asset_dirs);

// A look at the master set before the survey, for the sysop: whether it
// holds any icon but the farewell icon the door ships (an empty set is no
// reason to turn a caller away, but worth a word), and what glyphkpr-icons
// check would flag in it. It reads every master icon.
struct MasterCheck {
  bool only_earth_icon = false;  // no master icon besides DCEARTH.ICN, or none at all
  std::vector<Finding> findings;
};
MasterCheck check_master_icons(const std::string& icon_dir);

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
// `also` are asked about among the master icons, in name order, as if they
// were in the directory.
IconQueue survey_icons(doorkit::Kit& kit, const std::string& icon_dir,
                       SurveyMode mode = SurveyMode::kSequential,
                       const SurveyWindow& window = kNarrowWindow,
                       const std::vector<OutsideIcon>& also = {});

}  // namespace glyph::icons
