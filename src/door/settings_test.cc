// The typed values built from the settings: what the kit and the door run
// on, whichever source gave each value.
#include "door/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace glyph {
namespace {

// Stands in for the process environment. The lookup holds a pointer to this object and hands out
// pointers into its strings, so the object must outlive the lookup and vars must stay unchanged
// while a result is in use. A name not in the map gives null, which keeps unset apart from set but
// empty.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  config::EnvLookup lookup() const {
    return [this](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

TEST(KitConfigFromSettings, TakesEachSettingFromEitherSource) {
  FakeEnv env;
  // SBBSNODE carries no GLYPHKPR_ prefix because kit_config_from reads it through host_variable,
  // not as a setting.
  env.vars = {{"GLYPHKPR_LINE", "socket:5"},     {"GLYPHKPR_COM1", "/dev/ttyS0"},
              {"GLYPHKPR_COM9", "/dev/ignored"}, {"GLYPHKPR_TELNET", "off"},
              {"GLYPHKPR_CONSOLE", "none"},      {"SBBSNODE", "/sbbs/node3"}};
  const config::Settings s = config::Settings::parse(
      "[glyphkpr]\ncom8 = /dev/ttyUSB7\nhangup_file = /tmp/h\nscreen_dump = /tmp/s.txt\n"
      "telnet = on\n",
      "x.ini", env.lookup());
  const doorkit::KitConfig k = kit_config_from(s);
  EXPECT_EQ(k.line_override, "socket:5");
  // One device comes from each source. COM9 leaves no entry, since kit_config_from asks only for
  // com1 to com8.
  EXPECT_EQ(k.com_devices, (std::map<int, std::string>{{1, "/dev/ttyS0"}, {8, "/dev/ttyUSB7"}}));
  // Both sources set telnet, and the environment's "off" beats the file's "on".
  EXPECT_EQ(k.telnet, doorkit::Telnet::kOff);
  EXPECT_EQ(k.console_device, "none");
  EXPECT_EQ(k.hangup_file, "/tmp/h");
  EXPECT_EQ(k.sbbs_node, "/sbbs/node3");
  EXPECT_EQ(k.screen_dump, "/tmp/s.txt");
}

TEST(KitConfigFromSettings, DefaultsWhenNothingIsSet) {
  FakeEnv env;
  const doorkit::KitConfig d = kit_config_from(config::Settings::parse("", "", env.lookup()));
  EXPECT_EQ(d.line_override, "");
  EXPECT_TRUE(d.com_devices.empty());
  EXPECT_EQ(d.telnet, doorkit::Telnet::kAuto);
  EXPECT_EQ(d.console_device, "");
  EXPECT_EQ(d.hangup_file, "");
  EXPECT_EQ(d.sbbs_node, "");
  EXPECT_EQ(d.screen_dump, "");
  EXPECT_EQ(door_env_from(config::Settings::parse("", "", env.lookup())).survey,
            icons::SurveyMode::kSequential);
}

// Only an sz the file gave is traced to the file: the environment's wins
// over it and is SENDFILE's own to name.
TEST(DoorEnvFromSettings, KnowsWhenTheFileSetSz) {
  const std::string ini = "[glyphkpr]\n; the sender\nsz = /opt/lrzsz/sz\n";
  FakeEnv none;
  EXPECT_EQ(door_env_from(config::Settings::parse(ini, "/srv/door/glyphkpr.ini", none.lookup()))
                .sz_in_file,
            "/srv/door/glyphkpr.ini (line 3)");
  FakeEnv env;
  env.vars = {{"GLYPHKPR_SZ", "/usr/bin/sz"}};
  EXPECT_EQ(door_env_from(config::Settings::parse(ini, "glyphkpr.ini", env.lookup())).sz_in_file,
            "");
  EXPECT_EQ(door_env_from(config::Settings::parse("", "", none.lookup())).sz_in_file, "");
}

// "maybe" and "sideways" must end as kAuto and kSequential. "ON" must reach kit_config_from as
// "on", because its comparison there is case-sensitive; only the console value is lowered in that
// function.
TEST(KitConfigFromSettings, RefusedOrSpeltOutDefaultsAreTheDefault) {
  const struct {
    std::map<std::string, std::string> vars;
    doorkit::Telnet telnet;
    std::string console;
    icons::SurveyMode survey;
  } cases[] = {
      // The documented default spelt out is no device path.
      {{{"GLYPHKPR_CONSOLE", "auto"}}, doorkit::Telnet::kAuto, "", icons::SurveyMode::kSequential},
      {{{"GLYPHKPR_CONSOLE", "AUTO"}}, doorkit::Telnet::kAuto, "", icons::SurveyMode::kSequential},
      {{{"GLYPHKPR_TELNET", "maybe"}, {"GLYPHKPR_SURVEY", "sideways"}},
       doorkit::Telnet::kAuto,
       "",
       icons::SurveyMode::kSequential},
      {{{"GLYPHKPR_TELNET", "ON"}, {"GLYPHKPR_SURVEY", "pipelined"}},
       doorkit::Telnet::kOn,
       "",
       icons::SurveyMode::kPipelined},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    env.vars = c.vars;
    const config::Settings s = config::Settings::parse("", "", env.lookup());
    // The map is sorted, so a case with two variables is labelled by GLYPHKPR_SURVEY even when the
    // telnet check fails. Each case needs at least one variable, or begin() could not be
    // dereferenced.
    const std::string shown = c.vars.begin()->first + "=" + c.vars.begin()->second;
    EXPECT_EQ(kit_config_from(s).telnet, c.telnet) << shown;
    EXPECT_EQ(kit_config_from(s).console_device, c.console) << shown;
    EXPECT_EQ(door_env_from(s).survey, c.survey) << shown;
  }
}

}  // namespace
}  // namespace glyph
