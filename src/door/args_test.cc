// The command line: two arguments or the usage screen; the cuts at 59 and
// 79 characters; extra arguments change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "door/door.h"
#include "doorkit/kit_rig.h"

namespace glyph {
namespace {

struct Outcome {
  int code;
  std::string drop_dir, icon_path;
  size_t sent;
};

Outcome run_with(std::vector<std::string> args) {
  doorkit::KitRig rig;
  rig.info.rip = false;
  rig.make();
  // A caller without RIPscrip who presses "r" once the notice is up.
  rig.line->at(rig.clock.now_ms() + 10'000, "r");
  Door door(*rig.kit, rig.clock, DoorEnv{{}, "SENDFILE"});
  std::vector<const char*> argv = {"glyphkpr"};
  for (const auto& a : args) argv.push_back(a.c_str());
  int code = door.run(static_cast<int>(argv.size()), argv.data());
  return {code, rig.kit->drop_file_dir, door.icon_path_arg, rig.line->sent.size()};
}

TEST(CommandLine, ArgumentsAreCutAtFiftyNineAndSeventyNine) {
  std::string long_dir(100, 'd'), long_icons(120, 'i');
  Outcome o = run_with({long_dir, long_icons, "extra", "more"});
  EXPECT_EQ(o.code, 10);
  EXPECT_EQ(o.drop_dir, std::string(59, 'd'));
  EXPECT_EQ(o.icon_path, std::string(79, 'i'));

  Outcome exact = run_with({std::string(59, 'x'), std::string(79, 'y')});
  EXPECT_EQ(exact.drop_dir.size(), 59u);
  EXPECT_EQ(exact.icon_path.size(), 79u);
}

TEST(CommandLine, FewerThanTwoArgumentsShowTheUsageScreenAndTouchNothing) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"/bbs/node1"}}) {
    doorkit::KitRig rig;
    rig.make();
    Door door(*rig.kit, rig.clock);
    std::vector<const char*> argv = {"glyphkpr"};
    for (const auto& a : args) argv.push_back(a.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(door.run(static_cast<int>(argv.size()), argv.data()), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rig.kit->started());  // no drop file read, no line taken
    EXPECT_EQ(rig.line->sent, "");
    EXPECT_EQ(rig.clock.sleeps, std::vector<int64_t>{5000});
  }
}

}  // namespace
}  // namespace glyph
