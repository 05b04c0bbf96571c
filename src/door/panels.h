// The sysop's own panels on the local console model and the usage screen.
// None of this reaches the caller: it is drawn on the console directly,
// never through the kit's display operations.
#pragma once

#include <string>

#include "doorkit/doorkit.h"

namespace glyph {

class SysopReport;

// The welcome box, with "One Moment Please" in the progress field; leaves
// the console white on magenta for the survey's progress texts.
void show_welcome_panel(doorkit::Kit& kit);
void show_credits_panel(doorkit::Kit& kit);
// Before the kit starts: the usage texts on the sysop's terminal, or when
// there is none on stderr (through `report`, which knows whether stderr is
// the sysop's; without one straight to stderr), then a five-second pause.
void show_usage_screen(doorkit::Kit& kit, SysopReport* report = nullptr);
// The usage texts on one line for the call log, each text's lines joined
// by " / ".
std::string usage_text_for_log();

}  // namespace glyph
