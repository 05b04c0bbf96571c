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
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glyph::config {

// Who reads a setting. The door takes its own from Settings; SENDFILE, a
// program of its own, can only see what the environment it inherits says.
enum class ReadBy { kSendfile, kDoor };

// One setting the door knows, for lookups, the help text and the man page.
struct SettingInfo {
  const char* key;           // ini key; "com1".."com8" share one row as "comN"
  const char* default_text;  // what applies when neither source sets it
  const char* meaning;
  const char* values;  // the only values allowed, '|'-separated, any case; "" = free text
  ReadBy read_by;
};
const std::vector<SettingInfo>& known_settings();
// "GLYPHKPR_" + upper-cased key.
std::string env_name(std::string_view key);
bool is_known_key(std::string_view key);

inline constexpr char kDefaultFile[] = "glyphkpr.ini";
inline constexpr char kSection[] = "glyphkpr";
// The file named in a diagnostic about a GLYPHKPR_* variable.
inline constexpr char kEnvironmentName[] = "environment";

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
  // else the file's, else nothing (the caller applies its default). Both
  // sources are held to the same table: a value it does not allow is said
  // in diagnostics() and ignored, whichever source gave it.
  std::optional<std::string> get(std::string_view key) const;
  std::string get_or(std::string_view key, const std::string& fallback) const;
  enum class Source { kDefault, kFile, kEnvironment };
  Source source(std::string_view key) const;
  // The line of file() that set `key`, 0 when the file did not.
  int file_line(std::string_view key) const;

  // Every problem found, in line order.
  const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
  // The file that was read ("" when none was).
  const std::string& file() const { return file_; }

  // A variable of the host's own (SBBSNODE), not one of the door's settings.
  std::string host_variable(const char* name) const;

  // How SENDFILE's environment must differ from the door's for SENDFILE,
  // which reads its settings (ReadBy::kSendfile) only from there, to see
  // each as the door does: the file's value where no variable is set, a
  // value taken in another case as the table spells it, and nullopt for a
  // variable the table refused (SENDFILE then applies its default).
  std::vector<std::pair<std::string, std::optional<std::string>>> for_sendfile() const;
  // Puts for_sendfile() into the process environment. The only place the
  // door writes its settings there; everything else reads Settings.
  void export_for_sendfile() const;

 private:
  struct FileValue {
    std::string value;
    int line = 0;
  };
  const char* env_value(std::string_view key) const;
  void check_environment();
  void take(std::string_view section, std::string_view key, std::string_view value, int line,
            bool continued);

  std::string file_;
  std::map<std::string, FileValue, std::less<>> values_;
  std::vector<Diagnostic> diagnostics_;
  std::set<std::string, std::less<>> refused_env_;  // keys whose environment value was refused
  std::map<std::string, std::string, std::less<>> normalised_env_;  // "ON" taken as "on"
  EnvLookup env_;
  friend struct Parser;
};

}  // namespace glyph::config
