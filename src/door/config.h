// The door's settings: the GLYPHKPR_* environment over glyphkpr.ini.
//
// The file is glyphkpr.ini in the working directory, or the one --config
// names; its section [glyphkpr] holds the settings under their environment
// names without the prefix, in lower case (GLYPHKPR_HANGUP_FILE is
// hangup_file). The environment wins over the file. Nothing here stops a
// call: a file that is missing, unreadable or partly wrong gives
// diagnostics for the sysop and the settings that could be read.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glyph::config {

// One setting the door knows, for lookups, the help text and the man page.
struct SettingInfo {
  const char* key;           // ini key; "com1".."com8" share one row as "comN"
  const char* default_text;  // what applies when neither source sets it
  const char* meaning;
  const char* values;  // the only values allowed, '|'-separated; "" = free text
};
const std::vector<SettingInfo>& known_settings();
// "GLYPHKPR_" + upper-cased key.
std::string env_name(std::string_view key);
bool is_known_key(std::string_view key);

inline constexpr char kDefaultFile[] = "glyphkpr.ini";
inline constexpr char kSection[] = "glyphkpr";

struct Diagnostic {
  std::string file;
  int line = 0;  // 0: about the file as a whole
  std::string message;
  // "glyphkpr.ini:4: unknown key \"colour\"; ignored"
  std::string text() const;
};

// How the environment is read; getenv by default, a map in tests.
using EnvLookup = std::function<const char*(const char*)>;

class Settings {
 public:
  // Reads `config_file` (from --config) or, when that is empty, glyphkpr.ini
  // in the working directory, which may be absent without complaint.
  static Settings load(const std::string& config_file, EnvLookup env = {});
  // Parses ini text as if read from `file_name`.
  static Settings parse(std::string_view text, const std::string& file_name, EnvLookup env = {});

  // The effective value: a non-empty GLYPHKPR_<KEY> from the environment,
  // else the file's, else nothing (the caller applies its default).
  std::optional<std::string> get(std::string_view key) const;
  std::string get_or(std::string_view key, const std::string& fallback) const;
  enum class Source { kDefault, kFile, kEnvironment };
  Source source(std::string_view key) const;

  // Every problem found, in line order.
  const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
  // The file that was read ("" when none was).
  const std::string& file() const { return file_; }

  // Puts every value from the file into the process environment unless the
  // environment already sets it, so code that reads GLYPHKPR_* (the kit, and
  // SENDFILE through the environment it inherits) sees the file's settings.
  void export_to_environment() const;

 private:
  struct FileValue {
    std::string value;
    int line = 0;
  };
  const char* env_value(std::string_view key) const;
  void take(std::string_view section, std::string_view key, std::string_view value, int line,
            bool continued);

  std::string file_;
  std::map<std::string, FileValue, std::less<>> values_;
  std::vector<Diagnostic> diagnostics_;
  EnvLookup env_;
  friend struct Parser;
};

}  // namespace glyph::config
