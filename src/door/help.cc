#include "door/help.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "door/config.h"
#include "door/version.h"
#include "doorkit/exit_code.h"

namespace glyph {

const char* version_number() { return GLYPHKPR_VERSION; }

std::string version_text() { return std::string("glyphkpr ") + GLYPHKPR_VERSION + "\n"; }

namespace {

// Wraps `text` at 78 columns, every line indented by `indent` blanks.
std::string wrapped(const std::string& text, size_t indent) {
  // line starts as bare indentation, so a size above indent means that it already holds a word;
  // both tests in the loop rest on this.
  std::string out, line(indent, ' ');
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    // The 1 is the blank before the word. With 70 characters on the line a word of 7 still fits
    // (70 + 1 + 7 = 78), and one of 8 starts a new line. A word too long for an empty line is put
    // there whole and overruns the width, since words aren't split.
    if (line.size() > indent && line.size() + 1 + word.size() > 78) {
      out += line + "\n";
      line = std::string(indent, ' ');
    }
    if (line.size() > indent) line += ' ';
    line += word;
    // Steps over the blank. After the last word this is one past the end of the text, which ends
    // the loop.
    at = end + 1;
  }
  // The last line is still pending here and has to be added. Empty text therefore gives one line
  // of indentation.
  return out + line + "\n";
}

// Writes a heading, the default and the meaning for each table row. The headings are not wrapped,
// so name and ini key stay together on one line.
std::string settings_section() {
  std::string out;
  for (const config::SettingInfo& s : config::known_settings()) {
    // The key is a C string, so == would compare addresses. This one row stands for eight
    // variables and needs a heading of its own, as env_name() would turn it into GLYPHKPR_COMN,
    // which nobody can set.
    const bool com = std::strcmp(s.key, "comN") == 0;
    out += com ? "  GLYPHKPR_COM1 .. GLYPHKPR_COM8  (ini: com1 .. com8)\n"
               : "  " + config::env_name(s.key) + "  (ini: " + s.key + ")\n";
    // The full stop is added here and after the meaning below, so the table's texts must come
    // without one.
    out += wrapped(std::string("Default: ") + s.default_text + ".", 6);
    std::string meaning = s.meaning;
    // The table's meanings can start in lower case, and here they become sentences. The cast to
    // unsigned char is needed because toupper is undefined for negative values other than EOF.
    meaning[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(meaning[0])));
    out += wrapped(meaning + ".", 6);
  }
  return out;
}

// One entry per exit status: the code right-aligned in four columns, each
// line of its meaning in the text column.
std::string exit_codes_section() {
  std::string out;
  for (const doorkit::ExitCodeInfo& info : doorkit::kExitCodes) {
    const std::string code = std::to_string(doorkit::exit_status(info.code));
    out += std::string(4 - code.size(), ' ') + code + "  ";
    for (const char c : info.meaning) {
      out += c;
      if (c == '\n') out += std::string(6, ' ');
    }
    out += "\n";
  }
  return out;
}

}  // namespace

std::string help_text() {
  std::string t;
  t += "Usage: glyphkpr [--config FILE] DropfilePath IconPath\n";
  t += "       glyphkpr [--config FILE] --local IconPath\n";
  t += "       glyphkpr --help | --version\n";
  t += "\n";
  t += "GLYPH KEEPER, a BBS door for RIPscrip callers: it asks the caller's terminal\n";
  t += "which master icons (*.ICN) it lacks or holds at another size and sends those\n";
  t += "by Zmodem. Example, from a BBS's door entry:\n";
  t += "  glyphkpr /srv/bbs/node1 /srv/bbs/icons\n";
  t += "\n";
  t += "Arguments:\n";
  t += "  DropfilePath\n";
  t += wrapped(
      "The directory of the caller's drop file, or the file itself: "
      "DOOR32.SYS, DOOR.SYS, DORINFO1.DEF (DORINFOn.DEF), CHAIN.TXT, SFDOORS.DAT, "
      "CALLINFO.BBS, with EXITINFO.BBS beside them; any letter case. Looked for there "
      "first, then in the working directory.",
      6);
  t += "  IconPath\n";
  t += wrapped(
      "The directory of master icons; every 8.3 name ending in .ICN is offered. "
      "DCEARTH.ICN is copied in when missing.",
      6);
  t += "\n";
  t += "Options:\n";
  t += "  --config FILE     read settings from FILE instead of ./glyphkpr.ini\n";
  t += "  --local IconPath  a test session on this terminal: no drop file, a local\n";
  t += "                    user, the sysop's screen and keys, the caller's keys\n";
  t += "                    typed on the same keyboard\n";
  t += "  --help            this text\n";
  t += "  --version         the version\n";
  t += "  --                the end of the options: what follows is DropfilePath and\n";
  t += "                    IconPath, even when it starts with -\n";
  t += "\n";
  t += "Settings (environment variable, or the key in glyphkpr.ini):\n";
  t += settings_section();
  t += "\n";
  t += "Config file:\n";
  t += wrapped(
      "glyphkpr.ini in the working directory, or the FILE of --config. Section "
      "[glyphkpr], one key = value per line, keys as listed above; ; and # start "
      "comments. The environment wins over the file. A bad line or an unknown key is "
      "reported (file and line) in the call log and on standard error, and ignored.",
      2);
  t += "\n";
  t += "Files:\n";
  t += wrapped(
      "SENDFILE (the sender) and DCEARTH.ICN (the farewell icon) are looked for in the "
      "working directory, then beside the glyphkpr binary, then in <prefix>/lib/glyphkpr "
      "and <prefix>/share/glyphkpr of the binary's own prefix (/usr/lib/glyphkpr and "
      "/usr/share/glyphkpr for the Debian package); SENDFILE last on PATH.",
      2);
  t += wrapped(
      "SENDFILE is run as: SENDFILE <port> @<IconPath>/files.lst, its standard input and "
      "output the caller's line; it runs lrzsz sz.",
      2);
  t += "\n";
  t += "Exit codes:\n";
  t += exit_codes_section();
  t += "\n";
  t += "Call log:\n";
  t += wrapped(
      "One logfmt line per event (config, assets, usage, start, probe, no_icons, icon_warning, "
      "icon_skipped, survey, list, transfer_file, sz, transfer, error, end) appended to "
      "glyphkpr.log in the working directory, or to the file the log setting names (none: "
      "no log).",
      2);
  t += wrapped(
      "Messages for the sysop also go to standard error, but only when it is not the "
      "caller's line (the same terminal or socket); before a line is known, not when "
      "it is standard input or output, unless the door runs as a foreground job of a "
      "shell on its controlling terminal.",
      2);
  t += "\n";
  t += "Sysop keys (on the local console):\n";
  t += "  Alt-H          hang up on the caller (exit 2)\n";
  t += "  Alt-L          lock the caller out: security level 0, hang up (exit 2)\n";
  t += "  Alt-X          send the caller back to the BBS (exit 5)\n";
  t += "  Up / Down      one minute more / less for the caller\n";
  t += "  F1 (or Alt-?)  the help line and banner on rows 24-25\n";
  t += "  F2             the status area on rows 24-25 on or off\n";
  t += "  Any other key is typed as if the caller had typed it.\n";
  t += "\n";
  t += "See glyphkpr(1) and /usr/share/doc/glyphkpr/ for each BBS's setup.\n";
  return t;
}

namespace {

// The options the door knows, for the nearest one to a mistyped option.
constexpr const char* kOptions[] = {"--config", "--local", "--help", "--version"};

// Edits (insert, delete, replace, swap of neighbours) from `a` to `b`.
size_t edits(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string unknown_option_text(const std::string& option) {
  std::string text = "unknown option " + option;
  const std::string_view name = std::string_view(option).substr(0, option.find('='));
  for (const char* known : kOptions) {
    if (edits(name, known) <= 2) {
      text += std::string("; did you mean ") + known + "?";
      break;
    }
  }
  return text;
}

}  // namespace

namespace {

// What the words of a command line said, before an action is chosen.
struct Words {
  bool help = false, version = false;
  std::string config_file;
  std::optional<std::string> local_icons;  // set by --local, even to ""
  std::string unknown;                     // the first unknown option
  std::vector<std::string> operands;
  std::string error;  // an option without its value; the words stop there
};

// The words after the program's name, one at a time.
class WordCursor {
 public:
  WordCursor(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}
  const char* next() { return at_ + 1 < argc_ ? argv_[++at_] : nullptr; }

 private:
  int argc_;
  const char* const* argv_;
  int at_ = 0;
};

// "--name VALUE" or "--name=VALUE".
bool is_valued(const std::string& a, std::string_view name) {
  return a == name || a.starts_with(std::string(name) + "=");
}

// The value of an option is_valued() found: after its "=", else the next
// word; nullopt when there is none.
std::optional<std::string> value_of(const std::string& a, std::string_view name,
                                    WordCursor& words) {
  if (a != name) return a.substr(name.size() + 1);
  const char* next = words.next();
  if (next == nullptr) return std::nullopt;
  return next;
}

// The options that take a value, and where it goes.
struct ValuedOption {
  std::string_view name;
  const char* needs;  // the error for a value missing, or empty where that will not do
  bool may_be_empty;
  void (*keep)(Words&, std::string);
};
constexpr ValuedOption kValuedOptions[] = {
    {"--config", "--config needs a file", false,
     [](Words& w, std::string v) { w.config_file = std::move(v); }},
    {"--local", "--local needs an IconPath", true,
     [](Words& w, std::string v) { w.local_icons = std::move(v); }},
};

// One valued option into `w`; false, with the error, when it lacks a value.
bool take_valued(const ValuedOption& option, const std::string& a, WordCursor& words, Words& w) {
  std::optional<std::string> value = value_of(a, option.name, words);
  if (!value) {
    w.error = option.needs;
    return false;
  }
  const bool empty = value->empty();
  option.keep(w, std::move(*value));
  if (empty && !option.may_be_empty) {
    w.error = option.needs;
    return false;
  }
  return true;
}

// One option into `w`; false when the words must stop.
bool take_option(const std::string& a, WordCursor& words, Words& w) {
  if (a == "--help" || a == "-h") {
    w.help = true;
    return true;
  }
  if (a == "--version" || a == "-V") {
    w.version = true;
    return true;
  }
  for (const ValuedOption& option : kValuedOptions)
    if (is_valued(a, option.name)) return take_valued(option, a, words, w);
  if (w.unknown.empty()) w.unknown = a;
  return true;
}

Words read_words(int argc, const char* const* argv) {
  Words w;
  WordCursor words(argc, argv);
  bool options_done = false;
  while (const char* word = words.next()) {
    const std::string a = word;
    // A word that starts with "-" is an option, so a mistyped one cannot
    // pass for the drop path; after "--", or a lone "-", it is a path.
    if (options_done || a.size() < 2 || a[0] != '-')
      w.operands.push_back(a);
    else if (a == "--")
      options_done = true;
    else if (!take_option(a, words, w))
      break;
  }
  return w;
}

CommandLine failed(CommandLine cl, const std::string& why) {
  cl.action = CommandLine::Action::kError;
  cl.error = why + " (glyphkpr --help tells more)";
  return cl;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  const Words w = read_words(argc, argv);
  CommandLine cl;
  cl.config_file = w.config_file;
  if (!w.error.empty()) return failed(std::move(cl), w.error);
  if (w.help) {
    cl.action = CommandLine::Action::kHelp;
  } else if (w.version) {
    cl.action = CommandLine::Action::kVersion;
  } else if (!w.unknown.empty()) {
    return failed(std::move(cl), unknown_option_text(w.unknown));
  } else if (w.local_icons) {
    if (!w.operands.empty()) return failed(std::move(cl), "--local takes only an IconPath");
    // The icon path is cut as a BBS's would be; no drop path at all.
    const std::string both[] = {"", *w.local_icons};
    cl.door = parse_args(both);
    cl.door->local = true;
    cl.operands = 2;
  } else {
    cl.door = parse_args(w.operands);
    cl.operands = w.operands.size();
  }
  return cl;
}

util::Status local_session_usable(bool stdin_is_terminal, const std::string& console_setting) {
  std::string lowered;
  for (char c : console_setting)
    lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "none")
    return util::Failure{
        "--local needs the sysop's terminal, and the console setting is none; unset it, or "
        "name a terminal device (glyphkpr --help tells more)"};
  // A console named by the setting brings its own keyboard.
  if (!stdin_is_terminal && (lowered.empty() || lowered == "auto"))
    return util::Failure{
        "--local needs a terminal on standard input for the keys of the session; run it "
        "from a terminal, not from a pipe, a script or a service (glyphkpr --help tells more)"};
  return util::ok();
}

}  // namespace glyph
