#include "door/help.h"

#include <gtest/gtest.h>

#include <fstream>

#include "door/config.h"

namespace glyph {
namespace {

TEST(Help, VersionComesFromTheProject) {
  EXPECT_EQ(version_text(), std::string("glyphkpr ") + version_number() + "\n");
  EXPECT_EQ(version_text(), "glyphkpr 1.0.0\n");
}

TEST(Help, NamesEverySettingWithItsIniKeyAndDefault) {
  const std::string help = help_text();
  // The defaults as one line each, whatever the wrapping.
  std::string flat = help;
  for (size_t at; (at = flat.find("\n      ")) != std::string::npos;) flat.replace(at, 7, " ");
  for (const config::SettingInfo& s : config::known_settings()) {
    if (std::string(s.key) == "comN") continue;
    EXPECT_NE(help.find(config::env_name(s.key) + "  (ini: " + s.key + ")"), std::string::npos)
        << s.key;
    EXPECT_NE(flat.find(std::string("Default: ") + s.default_text + "."), std::string::npos)
        << s.key;
  }
  EXPECT_NE(help.find("GLYPHKPR_COM1 .. GLYPHKPR_COM8  (ini: com1 .. com8)"), std::string::npos);
  for (const char* part :
       {"Usage: glyphkpr [--config FILE] DropfilePath IconPath", "--local IconPath", "glyphkpr.ini",
        "/usr/lib/glyphkpr", "/usr/share/glyphkpr", "  10  normal end",
        "   5  the sysop sent the caller back", "F2", "Alt-H"})
    EXPECT_NE(help.find(part), std::string::npos) << part;
  // A terminal-sized text.
  size_t at = 0;
  while (at < help.size()) {
    size_t end = help.find('\n', at);
    EXPECT_LE(end - at, 79u) << help.substr(at, end - at);
    at = end + 1;
  }
}

TEST(Help, CommandLines) {
  using A = CommandLine::Action;
  using Args = std::vector<std::string>;
  const struct {
    Args argv;
    A action;
    Args args;
    std::string config = "", local = "", error = "";
  } cases[] = {
      {{"glyphkpr", "/bbs/node1", "/bbs/icons"}, A::kRun, {"glyphkpr", "/bbs/node1", "/bbs/icons"}},
      {{"glyphkpr"}, A::kRun, {"glyphkpr"}},  // the door shows its usage screen
      {{"glyphkpr", "/bbs/node1"}, A::kRun, {"glyphkpr", "/bbs/node1"}},
      {{"glyphkpr", "--help"}, A::kHelp, {"glyphkpr"}},
      {{"glyphkpr", "/x", "-h"}, A::kHelp, {"glyphkpr", "/x"}},
      {{"glyphkpr", "--version"}, A::kVersion, {"glyphkpr"}},
      {{"glyphkpr", "--config", "/etc/g.ini", "/n", "/i"},
       A::kRun,
       {"glyphkpr", "/n", "/i"},
       "/etc/g.ini"},
      {{"glyphkpr", "/n", "--config=a.ini", "/i"}, A::kRun, {"glyphkpr", "/n", "/i"}, "a.ini"},
      {{"glyphkpr", "--local", "/icons"}, A::kLocal, {"glyphkpr"}, "", "/icons"},
      {{"glyphkpr", "--config"},
       A::kError,
       {"glyphkpr"},
       "",
       "",
       "glyphkpr: --config needs a file (glyphkpr --help tells more)"},
      {{"glyphkpr", "--local"},
       A::kError,
       {"glyphkpr"},
       "",
       "",
       "glyphkpr: --local needs an IconPath (glyphkpr --help tells more)"},
      {{"glyphkpr", "--local", "/i", "/extra"},
       A::kError,
       {"glyphkpr", "/extra"},
       "",
       "/i",
       "glyphkpr: --local takes only an IconPath (glyphkpr --help tells more)"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv;
    for (const auto& a : c.argv) argv.push_back(a.c_str());
    CommandLine cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
    std::string shown;
    for (const auto& a : c.argv) shown += a + " ";
    EXPECT_EQ(cl.action, c.action) << shown;
    EXPECT_EQ(cl.args, c.args) << shown;
    EXPECT_EQ(cl.config_file, c.config) << shown;
    EXPECT_EQ(cl.local_icons, c.local) << shown;
    EXPECT_EQ(cl.error, c.error) << shown;
  }
}

}  // namespace
}  // namespace glyph

namespace glyph {
namespace {

TEST(Help, ManPageCarriesTheVersion) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/../../docs/glyphkpr.1");
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find(std::string("\"glyphkpr ") + version_number() + "\""), std::string::npos)
      << first;
}

}  // namespace
}  // namespace glyph
