#include "door/help.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "door/config.h"
#include "doorkit/exit_code.h"

namespace glyph {
namespace {

TEST(Help, VersionComesFromTheProject) {
  EXPECT_EQ(version_text(), std::string("glyphkpr ") + version_number() + "\n");
  // The number is spelled out, so a new project version fails here until this line is changed as
  // well.
  EXPECT_EQ(version_text(), "glyphkpr 1.0.0\n");
}

TEST(Help, NamesEverySettingWithItsIniKeyAndDefault) {
  const std::string help = help_text();
  // The defaults as one line each, whatever the wrapping.
  std::string flat = help;
  // Undoes the wrapping: a newline and six blanks, 7 characters, become one blank, so a default
  // split over two lines can be found as one phrase. Each pass removes a newline, so the loop
  // ends.
  for (size_t at; (at = flat.find("\n      ")) != std::string::npos;) flat.replace(at, 7, " ");
  for (const config::SettingInfo& s : config::known_settings()) {
    // The port row has a heading of its own, checked after the loop; its default text isn't
    // checked here.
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
  // The text has to end in a newline, since the step to the next line relies on one being found.
  while (at < help.size()) {
    size_t end = help.find('\n', at);
    // One more than the 78 that wrapped() keeps to. This check also covers the lines broken by
    // hand, which nothing else measures.
    EXPECT_LE(end - at, 79u) << help.substr(at, end - at);
    at = end + 1;
  }
}

TEST(Help, CommandLines) {
  using A = CommandLine::Action;
  using Argv = std::vector<std::string>;
  struct Door {
    std::string drop, icons;
    bool local = false;
  };
  const struct {
    Argv argv;
    A action;
    std::optional<Door> door;
    size_t operands = 0;
    std::string config{}, error{};
  } cases[] = {
      {{"glyphkpr", "/bbs/node1", "/bbs/icons"}, A::kRun, Door{"/bbs/node1", "/bbs/icons"}, 2},
      {{"glyphkpr"}, A::kRun, std::nullopt, 0},  // the door shows its usage screen
      {{"glyphkpr", "/bbs/node1"}, A::kRun, std::nullopt, 1},
      {{"glyphkpr", "/n", "/i", "/extra"}, A::kRun, Door{"/n", "/i"}, 3},
      {{"glyphkpr", "--help"}, A::kHelp, std::nullopt},
      {{"glyphkpr", "/x", "-h"}, A::kHelp, std::nullopt},
      {{"glyphkpr", "--version"}, A::kVersion, std::nullopt},
      {{"glyphkpr", "--config", "/etc/g.ini", "/n", "/i"},
       A::kRun,
       Door{"/n", "/i"},
       2,
       "/etc/g.ini"},
      {{"glyphkpr", "/n", "--config=a.ini", "/i"}, A::kRun, Door{"/n", "/i"}, 2, "a.ini"},
      {{"glyphkpr", "--local", "/icons"}, A::kRun, Door{"", "/icons", true}, 2},
      {{"glyphkpr", "--local", std::string(90, 'i')},
       A::kRun,
       Door{"", std::string(79, 'i'), true},
       2},
      {{"glyphkpr", "--config"},
       A::kError,
       std::nullopt,
       0,
       "",
       "--config needs a file (glyphkpr --help tells more)"},
      {{"glyphkpr", "--local"},
       A::kError,
       std::nullopt,
       0,
       "",
       "--local needs an IconPath (glyphkpr --help tells more)"},
      {{"glyphkpr", "--local", "/i", "/extra"},
       A::kError,
       std::nullopt,
       0,
       "",
       "--local takes only an IconPath (glyphkpr --help tells more)"},
      // A mistyped option is never taken for the drop path.
      {{"glyphkpr", "--locl", "/icons"},
       A::kError,
       std::nullopt,
       0,
       "",
       "unknown option --locl; did you mean --local? (glyphkpr --help tells more)"},
      {{"glyphkpr", "/n", "/i", "--conifg=x.ini"},
       A::kError,
       std::nullopt,
       0,
       "",
       "unknown option --conifg=x.ini; did you mean --config? (glyphkpr --help tells more)"},
      {{"glyphkpr", "-x", "/n", "/i"},
       A::kError,
       std::nullopt,
       0,
       "",
       "unknown option -x (glyphkpr --help tells more)"},
      {{"glyphkpr", "--verbose", "/n", "/i"},
       A::kError,
       std::nullopt,
       0,
       "",
       "unknown option --verbose (glyphkpr --help tells more)"},
      // Asked for help, the sysop gets it, whatever else was typed.
      {{"glyphkpr", "--locl", "--help"}, A::kHelp, std::nullopt},
      // "--" ends the options; "-" alone is a path.
      {{"glyphkpr", "--", "-node1", "--icons"}, A::kRun, Door{"-node1", "--icons"}, 2},
      {{"glyphkpr", "-", "/i"}, A::kRun, Door{"-", "/i"}, 2},
      {{"glyphkpr", "--local=/icons"}, A::kRun, Door{"", "/icons", true}, 2},
      // Each option of the table, in both of its forms and without a value.
      {{"glyphkpr", "-V", "/n", "/i"}, A::kVersion, std::nullopt},
      {{"glyphkpr", "--version", "--help"}, A::kHelp, std::nullopt},
      {{"glyphkpr", "--bogus", "--version"}, A::kVersion, std::nullopt},
      {{"glyphkpr", "--config=", "/n", "/i"},
       A::kError,
       std::nullopt,
       0,
       "",
       "--config needs a file (glyphkpr --help tells more)"},
      {{"glyphkpr", "--config", "", "--help"},
       A::kError,
       std::nullopt,
       0,
       "",
       "--config needs a file (glyphkpr --help tells more)"},
      {{"glyphkpr", "--config=a.ini", "--local"},
       A::kError,
       std::nullopt,
       0,
       "a.ini",
       "--local needs an IconPath (glyphkpr --help tells more)"},
      {{"glyphkpr", "--local", "/a", "--local=/b"}, A::kRun, Door{"", "/b", true}, 2},
      {{"glyphkpr", "--configx", "--lcoal"},
       A::kError,
       std::nullopt,
       0,
       "",
       "unknown option --configx; did you mean --config? (glyphkpr --help tells more)"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv;
    for (const auto& a : c.argv) argv.push_back(a.c_str());
    CommandLine cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
    std::string shown;
    for (const auto& a : c.argv) shown += a + " ";
    EXPECT_EQ(cl.action, c.action) << shown;
    ASSERT_EQ(cl.door.has_value(), c.door.has_value()) << shown;
    if (c.door) {
      EXPECT_EQ(cl.door->drop_path, c.door->drop) << shown;
      EXPECT_EQ(cl.door->icon_path, c.door->icons) << shown;
      EXPECT_EQ(cl.door->local, c.door->local) << shown;
    }
    if (c.action == A::kRun) {
      EXPECT_EQ(cl.operands, c.operands) << shown;
    }
    EXPECT_EQ(cl.config_file, c.config) << shown;
    EXPECT_EQ(cl.error, c.error) << shown;
  }
}

// A local session takes every key from the sysop's terminal; without one
// it is refused at once instead of idling out.
TEST(Help, ALocalSessionNeedsAKeyboard) {
  const std::string no_stdin =
      "--local needs a terminal on standard input for the keys of the session; run it from a "
      "terminal, not from a pipe, a script or a service (glyphkpr --help tells more)";
  const std::string no_console =
      "--local needs the sysop's terminal, and the console setting is none; unset it, or name a "
      "terminal device (glyphkpr --help tells more)";
  const struct {
    bool stdin_tty;
    std::string console, problem;
  } cases[] = {
      {true, "", ""},
      {false, "", no_stdin},
      {false, "auto", no_stdin},
      {false, "/dev/pts/7", ""},  // its own keyboard
      {true, "none", no_console},
      {false, "NONE", no_console},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_session_usable(c.stdin_tty, c.console).reason(), c.problem)
        << c.stdin_tty << " " << c.console;
}

}  // namespace
}  // namespace glyph

namespace glyph {
namespace {

TEST(Help, ManPageCarriesTheVersion) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/../../docs/glyphkpr.1");
  std::string first;
  std::getline(in, first);
  // Only the first line of the page is read, and the version must stand there in double quotes, as
  // in "glyphkpr 1.0.0". If the page can't be opened, first stays empty and the check fails.
  EXPECT_NE(first.find(std::string("\"glyphkpr ") + version_number() + "\""), std::string::npos)
      << first;
}

// The man page is written by hand; its EXIT STATUS list must give the
// table's codes in the table's order, each entry opening with the words the
// help's line opens with (up to its first comma or parenthesis).
TEST(Help, ManPageListsTheExitCodesOfTheTable) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/../../docs/glyphkpr.1");
  struct Entry {
    std::string code, text;
  };
  std::vector<Entry> entries;
  bool inside = false, after_tp = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH", 0) == 0) {
      inside = line == ".SH EXIT STATUS";
      continue;
    }
    if (!inside) continue;
    if (line == ".TP") {
      after_tp = true;
    } else if (after_tp && line.rfind(".B ", 0) == 0) {
      entries.push_back({line.substr(3), ""});
      after_tp = false;
    } else if (!entries.empty() && line[0] != '.') {
      entries.back().text += (entries.back().text.empty() ? "" : " ") + line;
    }
  }
  ASSERT_EQ(entries.size(), std::size(doorkit::kExitCodes));
  for (size_t i = 0; i < entries.size(); ++i) {
    const doorkit::ExitCodeInfo& info = doorkit::kExitCodes[i];
    SCOPED_TRACE(info.reason);
    EXPECT_EQ(entries[i].code, std::to_string(doorkit::exit_status(info.code)));
    const std::string_view opening = info.meaning.substr(0, info.meaning.find_first_of(",("));
    std::string text = entries[i].text;
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(text.substr(0, opening.size()), opening) << entries[i].text;
  }
}

}  // namespace
}  // namespace glyph
