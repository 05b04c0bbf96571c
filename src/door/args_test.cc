// The command line: two arguments or the usage screen; the cuts at 59 and
// 79 characters; extra arguments change nothing.
#include "door/args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "door/help.h"
#include "door/sequence.h"
#include "support/kit_rig.h"
#include "support/temp_dir.h"

namespace glyph {
namespace {

// The door's run on the command line `args` (after the program's name).
doorkit::ExitCode run_with(doorkit::Kit& kit, const DoorEnv& env,
                           const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"glyphkpr"};
  for (const auto& a : args) argv.push_back(a.c_str());
  const CommandLine cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
  return cl.door ? run_door(kit, env, *cl.door) : run_usage(kit, env, cl.operands);
}

TEST(CommandLine, ArgumentsAreCutAtFiftyNineAndSeventyNine) {
  std::vector<std::string> args = {std::string(100, 'd'), std::string(120, 'i'), "extra", "more"};
  std::optional<Args> cut = parse_args(args);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->drop_path, std::string(59, 'd'));
  EXPECT_EQ(cut->icon_path, std::string(79, 'i'));

  args = {std::string(59, 'x'), std::string(79, 'y')};
  std::optional<Args> exact = parse_args(args);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->drop_path, args[0]);
  EXPECT_EQ(exact->icon_path, args[1]);
}

TEST(CommandLine, TheKitLooksForTheDropFileWhereTheCutPathSays) {
  testsupport::KitRig rig;
  rig.info.rip = false;
  rig.make();
  // A caller without RIPscrip who presses "r" once the notice is up.
  rig.line->at(rig.clock.now_ms() + 10'000, "r");
  // The icon directory the cut path names must exist: the door checks it.
  testsupport::TempDir icons;
  const std::string icon_dir = icons.dir() + std::string(79 - icons.dir().size(), 'i');
  ASSERT_EQ(mkdir(icon_dir.c_str(), 0755), 0);
  std::vector<std::string> args = {std::string(100, 'd'), icon_dir + std::string(41, 'j'), "extra"};
  EXPECT_EQ(run_with(*rig.kit, DoorEnv{{}, "SENDFILE"}, args), doorkit::ExitCode::kNormal);
  EXPECT_EQ(rig.drops.asked_dirs, std::vector<std::string>{std::string(59, 'd')});
}

TEST(CommandLine, FewerThanTwoArgumentsShowTheUsageScreenAndTouchNothing) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"/bbs/node1"}}) {
    testsupport::KitRig rig;
    rig.make();
    EXPECT_FALSE(parse_args(args));
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_with(*rig.kit, DoorEnv{}, args), doorkit::ExitCode::kUsage);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rig.kit->started());  // no drop file read, no line taken
    EXPECT_EQ(rig.line->sent, "");
    EXPECT_EQ(rig.clock.sleeps, std::vector<int64_t>{5000});
  }
}

}  // namespace
}  // namespace glyph
