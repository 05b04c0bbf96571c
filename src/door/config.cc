#include "door/config.h"

#include <ini.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace glyph::config {

// The single list of settings: lookup, value checks and the hand-over to SENDFILE all work from
// it. An empty values column accepts any text. The table is static, so the pointers info_for()
// returns stay valid.
const std::vector<SettingInfo>& known_settings() {
  static const std::vector<SettingInfo> table = {
      {"line", "from the drop file",
       "the caller's line: stdio, local, socket:FD, serial:/dev/ttyS0, or connect:HOST:PORT "
       "for a BBS that opens a port for the door",
       "", ReadBy::kDoor},
      {"comN", "unset",
       "serial device for a drop file that names COMn; without one such a launch uses "
       "standard input/output",
       "", ReadBy::kDoor},
      {"telnet", "auto",
       "on a socket line: on, the door doubles outgoing 0xFF; off, the host already does; "
       "auto: off for Synchronet and on a connect: line, on otherwise",
       "auto|on|off", ReadBy::kDoor},
      {"console", "auto",
       "where the sysop's screen is drawn: none, or a terminal device such as /dev/pts/3; "
       "auto: the door's own terminal when a person started the door there, none under a BBS",
       "", ReadBy::kDoor},
      {"hangup_file", "Synchronet: hangup.now in $SBBSNODE or the drop file's directory",
       "a file whose creation asks the BBS to hang up", "", ReadBy::kDoor},
      {"screen_dump", "unset", "at the end, write the sysop's screen as text to this file", "",
       ReadBy::kDoor},
      {"log", "glyphkpr.log", "the call log: a path, or none", "", ReadBy::kDoor},
      {"survey", "sequential",
       "how the icon survey asks the terminal: sequential (one query at a time) or "
       "pipelined",
       "sequential|pipelined", ReadBy::kDoor},
      {"sz", "sz on PATH", "the lrzsz sz that SENDFILE runs", "", ReadBy::kSendfile},
      {"sendfile_log", "unset", "a file for the messages of SENDFILE and sz", "",
       ReadBy::kSendfile},
      {"escape_ff", "on",
       "on: SENDFILE sends each 0xFF as ZDLE ZRUB1, which every line and receiver takes; off "
       "only for a line known to carry 0xFF unchanged, to a receiver that cannot decode ZRUB1",
       "on|off", ReadBy::kSendfile},
  };
  return table;
}

// Maps sendfile_log to GLYPHKPR_SENDFILE_LOG. The cast to unsigned char matters, as toupper is
// undefined for negative values.
std::string env_name(std::string_view key) {
  std::string name = "GLYPHKPR_";
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

namespace {

// com1 to com8 share the comN row, while com9 finds nothing. The comparison is case-sensitive, so
// callers pass keys in lower case.
const SettingInfo* info_for(std::string_view key) {
  if (key.size() == 4 && key.substr(0, 3) == "com" && key[3] >= '1' && key[3] <= '8') key = "comN";
  for (const SettingInfo& s : known_settings())
    if (key == s.key) return &s;
  return nullptr;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A value from a list is taken in any case, and kept in the list's.
bool allowed(const SettingInfo& info, std::string& value) {
  // With a list, OFF against auto|on|off passes over auto and on, matches off, and value is
  // rewritten to off. On a mismatch value is left as typed, for the message.
  if (!*info.values) return true;
  std::string_view list = info.values;
  const std::string wanted = lower(value);
  while (!list.empty()) {
    size_t bar = list.find('|');
    if (list.substr(0, bar) == wanted) {
      value = wanted;
      return true;
    }
    if (bar == std::string_view::npos) break;
    list.remove_prefix(bar + 1);
  }
  return false;
}

// Gives "auto, on or off" for auto|on|off. It works from the right because a replacement changes
// the length and would shift the bars behind it; those still to come lie in front and keep their
// places.
std::string with_commas(std::string_view values) {
  std::string out(values);
  const size_t last = out.rfind('|');
  for (size_t at = out.rfind('|'); at != std::string::npos;
       at = at ? out.rfind('|', at - 1) : std::string::npos)
    out.replace(at, 1, at == last ? " or " : ", ");
  return out;
}

}  // namespace

// comN is the name of a table row, not a key, so it is turned away although info_for() would find
// it.
bool is_known_key(std::string_view key) { return key != "comN" && info_for(key) != nullptr; }

std::string Diagnostic::text() const {
  return line > 0 ? file + ":" + std::to_string(line) + ": " + message : file + ": " + message;
}

// Feeds libinih one line at a time so every callback can be tied to its line
// number, and blanks the lines libinih has already refused so that each
// pass finds the next bad one.
struct Parser {
  std::string_view text;
  size_t pos = 0;
  int line = 0;
  const std::set<int>* skip = nullptr;
  // Not cleared by run(): a long line is found again on each pass, and the set keeps it once.
  std::set<int> too_long;
  bool indented = false;  // the current line starts with a blank
  std::string last_key;
  int last_key_line = 0;
  Settings* settings = nullptr;  // null on the passes that only look for bad lines

  // Stands in for fgets. It returns one line with its newline, or null at the end. Refused lines
  // become empty ones instead of being left out, so the count here stays equal to libinih's.
  static char* read(char* buf, int size, void* stream) {
    auto* p = static_cast<Parser*>(stream);
    if (p->pos >= p->text.size()) return nullptr;
    size_t end = p->text.find('\n', p->pos);
    size_t next = end == std::string_view::npos ? p->text.size() : end + 1;
    std::string_view one = p->text.substr(p->pos, next - p->pos);
    p->pos = next;
    ++p->line;
    // The extra one is for the terminating zero. With a 200-byte buffer, 198 characters plus
    // newline and zero just fit.
    if (one.size() + 1 > static_cast<size_t>(size)) {
      // libinih would take the rest of a long line for a line of its own.
      p->too_long.insert(p->line);
      one = "\n";
    } else if (p->skip->count(p->line)) {
      one = "\n";
    }
    p->indented = !one.empty() && (one[0] == ' ' || one[0] == '\t');
    std::memcpy(buf, one.data(), one.size());
    buf[one.size()] = '\0';
    return buf;
  }

  static int handle(void* user, const char* section, const char* name, const char* value) {
    auto* p = static_cast<Parser*>(user);
    // libinih joins an indented line to the setting above it; no setting
    // takes a value of several lines.
    const bool continued = p->indented && p->last_key == name && p->last_key_line != p->line;
    if (!continued) {
      p->last_key = name;
      p->last_key_line = p->line;
    }
    if (p->settings) p->settings->take(section, name, value, p->line, continued);
    return 1;  // problems are reported by line here, never by libinih
  }

  // Starts again from the top of the text. lines_to_skip is kept by pointer and must outlive the
  // call. The result is 0, the first bad line's number, or a negative value when libinih itself
  // fails.
  int run(const std::set<int>& lines_to_skip, Settings* into) {
    pos = 0;
    line = 0;
    last_key.clear();
    last_key_line = 0;
    skip = &lines_to_skip;
    settings = into;
    return ini_parse_stream(&Parser::read, this, &Parser::handle, this);
  }
};

// Handles one setting. Each check returns before the store at the end, so a refused line leaves an
// earlier good value for the same key in force.
void Settings::take(std::string_view section, std::string_view key_raw, std::string_view value,
                    int line, bool continued) {
  const std::string key = lower(key_raw);
  auto note = [&](const std::string& message) { diagnostics_.push_back({file_, line, message}); };
  if (continued) {
    note("an indented line continues the value above, which no setting allows; ignored");
    return;
  }
  if (lower(section) != kSection) {
    note("\"" + key + "\" is outside [" + kSection + "]; ignored");
    return;
  }
  const SettingInfo* info = is_known_key(key) ? info_for(key) : nullptr;
  if (!info) {
    note("unknown key \"" + key + "\"; ignored");
    return;
  }
  std::string v(value);
  // Strips one pair of quotes. The size test keeps a lone quote, which is both front and back,
  // from being cut.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (!allowed(*info, v)) {
    note(key + " = \"" + v + "\" is not " + with_commas(info->values) + "; ignored");
    return;
  }
  // Looked up before the store, as the message needs the earlier line number.
  auto was = values_.find(key);
  if (was != values_.end())
    note(key + " is set again (first on line " + std::to_string(was->second.line) +
         "); this one is used");
  values_[key] = {v, line};
}

Settings Settings::parse(std::string_view text, const std::string& file_name, EnvLookup env) {
  Settings s;
  s.file_ = file_name;
  s.env_ = env ? std::move(env) : EnvLookup([](const char* n) { return std::getenv(n); });

  Parser p;
  p.text = text;
  std::set<int> bad;
  for (;;) {
    int first_bad = p.run(bad, nullptr);
    if (first_bad <= 0 || bad.count(first_bad)) break;
    bad.insert(first_bad);
  }
  // Added so that long lines get a diagnostic below as well; read() blanks them in any case.
  bad.insert(p.too_long.begin(), p.too_long.end());
  p.run(bad, &s);

  for (int line : bad)
    s.diagnostics_.push_back(
        {file_name, line,
         p.too_long.count(line)
             ? "line longer than " + std::to_string(INI_MAX_LINE - 2) + " characters; ignored"
             : std::string("not a setting (expected key = value or [section]); ignored")});
  std::stable_sort(s.diagnostics_.begin(), s.diagnostics_.end(),
                   [](const Diagnostic& a, const Diagnostic& b) { return a.line < b.line; });
  s.check_environment();
  return s;
}

Settings Settings::load(const std::string& config_file, EnvLookup env) {
  const std::string path = config_file.empty() ? kDefaultFile : config_file;
  errno = 0;
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) {
    // Saved at once, since parse() may change errno before it is tested.
    const int err = errno;
    Settings s = parse("", "", std::move(env));
    // Only the file the sysop named must be there.
    if (!config_file.empty() || err != ENOENT)
      s.diagnostics_.push_back({path, 0, std::string("cannot read: ") + std::strerror(err)});
    return s;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
  // Taken before fclose, which may set errno itself. Text read before the failure is still parsed.
  const int err = std::ferror(in) ? errno : 0;
  std::fclose(in);
  Settings s = parse(text, path, std::move(env));
  if (err) s.diagnostics_.push_back({path, 0, std::string("cannot read: ") + std::strerror(err)});
  return s;
}

// An empty variable counts as unset, so it does not hide a value from the file.
const char* Settings::env_value(std::string_view key) const {
  if (refused_env_.count(key)) return nullptr;
  const char* v = env_(env_name(key).c_str());
  return v && *v ? v : nullptr;
}

void Settings::check_environment() {
  auto check = [&](const std::string& key) {
    const SettingInfo* info = info_for(key);
    const char* raw = env_value(key);
    if (!info || !raw) return;
    std::string v = raw;
    if (allowed(*info, v)) {
      // Keeps the list's spelling, so ON in the environment is later returned as on.
      if (v != raw) normalised_env_[key] = v;
      return;
    }
    diagnostics_.push_back(
        {kEnvironmentName, 0,
         env_name(key) + "=\"" + raw + "\" is not " + with_commas(info->values) + "; ignored"});
    // Added after env_value() was read; from here on the key falls through to the file.
    refused_env_.insert(key);
  };
  for (const SettingInfo& s : known_settings())
    if (std::string_view(s.key) != "comN") check(s.key);
}

std::string Settings::host_variable(const char* name) const {
  const char* v = env_(name);
  return v ? v : "";
}

// The normalised spelling is tried first, because env_value() would return the text as typed.
std::optional<std::string> Settings::get(std::string_view key) const {
  if (auto n = normalised_env_.find(key); n != normalised_env_.end()) return n->second;
  if (const char* v = env_value(key)) return std::string(v);
  auto it = values_.find(key);
  if (it != values_.end()) return it->second.value;
  return std::nullopt;
}

std::string Settings::get_or(std::string_view key, const std::string& fallback) const {
  return get(key).value_or(fallback);
}

Settings::Source Settings::source(std::string_view key) const {
  if (env_value(key)) return Source::kEnvironment;
  return values_.count(key) ? Source::kFile : Source::kDefault;
}

int Settings::file_line(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second.line;
}

// Lists just the differences from the inherited environment. An entry without a value means the
// variable must go: a refused GLYPHKPR_ESCAPE_FF with no file setting is removed, and with off in
// the file it is replaced by off.
std::vector<std::pair<std::string, std::optional<std::string>>> Settings::for_sendfile() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const SettingInfo& info : known_settings()) {
    if (info.read_by != ReadBy::kSendfile) continue;
    const std::string name = env_name(info.key);
    // Read directly, as env_value() would hide a refused variable that SENDFILE would still
    // inherit.
    const char* inherited = env_(name.c_str());
    const std::optional<std::string> value = get(info.key);
    if (value ? !inherited || *value != inherited : inherited && *inherited)
      out.emplace_back(name, value);
  }
  return out;
}

// Changes this process's own environment for its children to inherit. The list holds copies, so
// the loop may alter variables freely. If lookups use getenv, source() afterwards names the
// environment for values that came from the file.
void Settings::export_for_sendfile() const {
  for (const auto& [name, value] : for_sendfile()) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

}  // namespace glyph::config
