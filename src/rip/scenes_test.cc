#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "door/door.h"
#include "doorkit/kit_rig.h"

namespace glyph {
namespace {

using doorkit::KitRig;

std::vector<doorkit::Cell> cells(const doorkit::Screen& s) {
  std::vector<doorkit::Cell> out;
  for (int r = 1; r <= doorkit::Screen::kRows; ++r)
    for (int c = 1; c <= doorkit::Screen::kCols; ++c) out.push_back(s.cell(c, r));
  return out;
}

const std::string kTitle =
    "\f\n\r"
    "!|1K|*|w0000270N12|W00|Y00000100\n\r"
    "!|1B4V0J0202YW030F000B010900040E0300004V\n\r"
    "!|1U5V6I00001V00<>Continue<>C\n\r"
    "!|1B0000010PVS050E000B010900000000000000\n\r"
    "!|1U110PG25Z0000<><>|c00|Y04000500\n\r"
    "!|@3G1WGLYPH KEEPER|c0F|@3E1YGLYPH KEEPER|c0E\n\r"
    "!|Y08000100|@5F3QRED HERON SOFTWARE|c00|Y02000400\n\r"
    "!|@5556Programmed by Mara Quill and Tobias Wren\n\r"
    "!|@555S |#|#|#\n\r";

const std::string kUpToDate =
    "\f\n\r"
    "!|1K|*|w0000270N12\n\r"
    "!|1B0000010PVS050E000B010900000000000000|W00|Y00000100\n\r"
    "!|1U2S1GDW5H0000<><>|c00|Y06000300\n\r"
    "!|@3W1WAll Of Your ICONS Are Up To Date.\n\r"
    "!|1B00000201E4030F0009080100060E07000000\n\r"
    "!|1U5O43AI4S1V00<>Continue<>C|#|#|#\n\r";

const std::string kTransferMenu =
    "\f\n\r"
    "!|1K|*|w0000270N12|c0F|W00|Y00000100\n\r"
    "!|1B00000102ZW050E000F080700040000000000\n\r"
    "!|1U9Q4GAK542B00<>Send Updated ICONS<>S\n\r"
    "!|1U9Q5KAK681T00<>Abort ICON Transfer<>A\n\r"
    "!|1B00000200LC030F000F080700000103000000\n\r"
    "!|1U1O0OG43S0000<><>|Y02000800|@5K0SGLYPH KEEPER\n\r"
    "!|c00|@5J0UGLYPH KEEPER|Y02000600\n\r"
    "!|@261RGlyph Keeper will send the needed ICONS to your\n\r"
    "!|@2628system and automatically install them in your\n\r"
    "!|@262Pterminal's icon directory on the fly !|#|#|#\n\r";

const std::string kFarewell =
    "\f\n\r"
    "!|1K|*|w0000270N12|1I480M00110DCEARTH|c07|W00\n\r"
    "!|Y02000500|@1J5SThe Heron's Nest BBS\n\r"
    "!|@1J66Cranewater, OR|@1J6KFido 1:999/101\n\r"
    "!|@1J6Y(555) 555-0142|@1J7CHome of Glyph Keeper\n\r"
    "!|@A85RLantern Point BBS|@A865Fenwick Bay, ME\n\r"
    "!|@A86JFido 1:999/202|@A86X(555) 555-0187\n\r"
    "!|@A87BRIP Art & Icons|c0E|@DB19(R)eturn To BBS\n\r"
    "!|@DB1N      Or|@DB21Click On Earth Ball|c0F\n\r"
    "!|@DH1AR|1M004C0OC04A1100000R|#|#|#\n\r";

TEST(Scenes, SendExactBytesAndNothingLocally) {
  struct Case {
    const char* name;
    void (Door::*show)();
    const std::string& bytes;
  } cases[] = {
      {"title", &Door::show_title_scene, kTitle},
      {"up to date", &Door::show_up_to_date_scene, kUpToDate},
      {"transfer menu", &Door::show_transfer_menu_scene, kTransferMenu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KitRig rig;
    Door door(rig.start(), rig.clock);
    rig.line->feed("C");  // lets the title scene's wait end
    const auto before = cells(door.kit.console());
    (door.*c.show)();
    EXPECT_EQ(rig.line->sent, c.bytes);
    EXPECT_TRUE(cells(door.kit.console()) == before);
  }
}

TEST(Scenes, FarewellSendsExactBytesThenDrawsOnlyTheCreditsPanel) {
  KitRig rig;
  Door door(rig.start(), rig.clock);
  door.show_farewell_scene();
  EXPECT_EQ(rig.line->sent, kFarewell);

  KitRig alone;
  Door panel_only(alone.start(), alone.clock);
  panel_only.show_credits_panel();
  EXPECT_TRUE(cells(door.kit.console()) == cells(panel_only.kit.console()));
  EXPECT_EQ(door.kit.console().attr(), panel_only.kit.console().attr());
}

TEST(Scenes, TitleWaitTakesOnlyUpToTheFirstC) {
  KitRig rig;
  Door door(rig.start(), rig.clock);
  // Other keys are dropped; keys after the "c" stay for the survey.
  rig.line->feed("xq");
  rig.line->at(rig.clock.now_ms() + 30'000, "cC");
  door.show_title_scene();
  EXPECT_EQ(rig.line->sent, kTitle);
  EXPECT_EQ(doorkit::kit_read_key(door.kit, 0), 'C');
  EXPECT_EQ(doorkit::kit_read_key(door.kit, 0), 0);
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
    const std::string* t = &texts[board * 5];
    EXPECT_FALSE(t[0].empty());
    EXPECT_TRUE(std::regex_match(t[1], town)) << t[1];
    EXPECT_TRUE(std::regex_match(t[2], fido)) << t[2];
    EXPECT_TRUE(std::regex_match(t[3], phone)) << t[3];
    EXPECT_FALSE(t[4].empty());
  }
}

}  // namespace
}  // namespace glyph
