#include "rip/scenes.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/literals.h"
#include "support/kit_rig.h"

namespace glyph::rip {
namespace {

using testsupport::KitRig;

std::vector<doorkit::Cell> cells(const doorkit::Screen& s) {
  std::vector<doorkit::Cell> out;
  for (int r = 1; r <= doorkit::Screen::kRows; ++r)
    for (int c = 1; c <= doorkit::Screen::kCols; ++c) out.push_back(s.cell(c, r));
  return out;
}

// The bytes a caller must receive, shared with the end-to-end tests.
const std::string& kTitle = e2e::kTitleScene;
const std::string& kUpToDate = e2e::kUpToDateScene;
const std::string& kTransferMenu = e2e::kTransferMenuScene;
const std::string& kFarewell = e2e::kFarewellScene;

TEST(Scenes, SendExactBytesAndNothingLocally) {
  struct Case {
    const char* name;
    void (*show)(doorkit::Kit&);
    const std::string& bytes;
  } cases[] = {
      {"title", &show_title_scene, kTitle},
      {"up to date", &show_up_to_date_scene, kUpToDate},
      {"transfer menu", &show_transfer_menu_scene, kTransferMenu},
      {"farewell", &show_farewell_scene, kFarewell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KitRig rig;
    doorkit::Kit& kit = rig.start();
    rig.line->feed("C");  // lets the title scene's wait end
    const auto before = cells(kit.console());
    c.show(kit);
    EXPECT_EQ(rig.line->sent, c.bytes);
    EXPECT_TRUE(cells(kit.console()) == before);
  }
}

// After a transfer that left icons behind: one short line says so; the
// earth icon is loaded only when the terminal has it, and the mouse region
// that sends "R" stays either way. Without a shortfall the scene is the
// plain farewell, byte for byte.
TEST(Scenes, FarewellAfterAShortTransfer) {
  const std::string kLoadEarth = "|1I480M00110DCEARTH";
  const std::string kRegion = "|1M004C0OC04A1100000R|#|#|#\n\r";
  const std::string kPrompt = "|@DB21Click On Earth Ball|c0F\n\r";
  const std::string kPromptWithNote = "|@DB21Click On Earth Ball|@DB2FSome ICONS Not Sent|c0F\n\r";
  // The plain farewell with the note, and the same without the earth load.
  std::string with_note = kFarewell;
  with_note.replace(with_note.find(kPrompt), kPrompt.size(), kPromptWithNote);
  std::string without_ball = with_note;
  without_ball.erase(without_ball.find(kLoadEarth), kLoadEarth.size());
  ASSERT_EQ(e2e::kFarewellWithoutBall, without_ball);
  struct Case {
    const char* name;
    TransferShortfall shortfall;
    std::string bytes;
  } cases[] = {
      {"everything arrived", {false, false}, kFarewell},
      {"some icons missing, the earth ball there", {true, false}, with_note},
      {"the earth ball missing too", {true, true}, e2e::kFarewellWithoutBall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KitRig rig;
    doorkit::Kit& kit = rig.start();
    show_farewell_scene(kit, c.shortfall);
    const std::string& sent = rig.line->sent;
    EXPECT_EQ(sent, c.bytes);
    // A caller with only a mouse can always answer.
    EXPECT_TRUE(sent.ends_with("!|@DH1AR" + kRegion));
    EXPECT_EQ(sent.find(kLoadEarth) != std::string::npos, !c.shortfall.earth_missing);
    EXPECT_EQ(sent.find("Some ICONS Not Sent") != std::string::npos, c.shortfall.icons_missing);
  }
}

TEST(Scenes, TitleWaitTakesOnlyUpToTheFirstC) {
  KitRig rig;
  doorkit::Kit& kit = rig.start();
  // Other keys are dropped; keys after the "c" stay for the survey.
  rig.line->feed("xq");
  rig.line->at(rig.clock.now_ms() + 30'000, "cC");
  show_title_scene(kit);
  EXPECT_EQ(rig.line->sent, kTitle);
  EXPECT_EQ(kit.read_key(doorkit::KeyWait::kPoll), 'C');
  EXPECT_EQ(kit.read_key(doorkit::KeyWait::kPoll), std::nullopt);
}

// The RIP_TEXT_XY texts of a line: every "@" command's text after its four
// position digits.
std::vector<std::string> texts_of(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = line.find('|', at)) != std::string::npos) {
    size_t end = line.find_first_of("|\n", at + 1);
    std::string cmd = line.substr(at + 1, end - at - 1);
    if (!cmd.empty() && cmd[0] == '@') out.push_back(cmd.substr(5));
    at = end;
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& scene) {
  std::vector<std::string> out;
  for (size_t at = 0; at < scene.size();) {
    size_t end = scene.find("\n\r", at) + 2;
    out.push_back(scene.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST(Scenes, OwnTextsKeepTheirShape) {
  const auto title = lines_of(kTitle);
  ASSERT_EQ(title.size(), 10u);
  const auto credit = texts_of(title[8]);
  ASSERT_EQ(credit.size(), 1u);
  EXPECT_EQ(credit[0].size(), 40u);

  // Farewell lines 3-8 carry the boards: name, town, Fido, phone, tagline
  // for the first, then the same for the second, then the return prompt.
  const auto farewell = lines_of(kFarewell);
  ASSERT_EQ(farewell.size(), 10u);
  std::vector<std::string> texts;
  for (int i = 2; i <= 7; ++i)
    for (auto& t : texts_of(farewell[i])) texts.push_back(t);
  ASSERT_EQ(texts.size(), 11u);
  EXPECT_EQ(texts[10], "(R)eturn To BBS");
  const std::regex town(R"([A-Z][A-Za-z .'-]*, [A-Z]{2})");
  const std::regex fido(R"(Fido \d+:\d+/\d+)");
  const std::regex phone(R"(\(\d{3}\) \d{3}-\d{4})");
  for (int board = 0; board < 2; ++board) {
    SCOPED_TRACE(board);
    const std::string* t = &texts[static_cast<size_t>(board) * 5];
    EXPECT_FALSE(t[0].empty());
    EXPECT_TRUE(std::regex_match(t[1], town)) << t[1];
    EXPECT_TRUE(std::regex_match(t[2], fido)) << t[2];
    EXPECT_TRUE(std::regex_match(t[3], phone)) << t[3];
    EXPECT_FALSE(t[4].empty());
  }
}

}  // namespace
}  // namespace glyph::rip
