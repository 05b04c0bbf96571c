#include "door/lines.h"

#include <gtest/gtest.h>

namespace glyph {
namespace {

using doorkit::LineKind;

// Only a socket has flow control all the way to the caller's terminal; every
// other line keeps the window a small receive buffer can take.
TEST(SurveyWindow, WideOnlyOnASocket) {
  struct Case {
    LineKind kind;
    bool wide;
  };
  for (const Case c : {Case{LineKind::kSocket, true}, Case{LineKind::kSerial, false},
                       Case{LineKind::kStdio, false}, Case{LineKind::kLocal, false}}) {
    const icons::SurveyWindow w = survey_window_for(c.kind);
    const icons::SurveyWindow want = c.wide ? icons::kWideWindow : icons::kNarrowWindow;
    EXPECT_EQ(w.queries, want.queries) << static_cast<int>(c.kind);
    EXPECT_EQ(w.bytes, want.bytes) << static_cast<int>(c.kind);
    EXPECT_EQ(w.top_up, want.top_up) << static_cast<int>(c.kind);
  }
  EXPECT_EQ(icons::kNarrowWindow.queries, 16u);
  EXPECT_EQ(icons::kNarrowWindow.bytes, 2048u);
  EXPECT_FALSE(icons::kNarrowWindow.top_up);
}

}  // namespace
}  // namespace glyph
