#include "door/settings.h"

#include <cctype>
#include <string>

namespace glyph {

doorkit::KitConfig kit_config_from(const config::Settings& settings) {
  doorkit::KitConfig k;
  k.line_override = settings.get_or("line", "");
  for (int n = 1; n <= 8; ++n)
    if (auto dev = settings.get("com" + std::to_string(n))) k.com_devices[n] = *dev;
  const std::string telnet = settings.get_or("telnet", "auto");
  k.telnet = telnet == "on"    ? doorkit::Telnet::kOn
             : telnet == "off" ? doorkit::Telnet::kOff
                               : doorkit::Telnet::kAuto;
  k.console_device = settings.get_or("console", "");
  // "auto", the documented default, is the same as leaving it unset; taken
  // as a device it would leave the sysop with no screen at all.
  std::string lowered;
  for (char c : k.console_device)
    lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "auto") k.console_device.clear();
  k.hangup_file = settings.get_or("hangup_file", "");
  k.sbbs_node = settings.host_variable("SBBSNODE");
  k.screen_dump = settings.get_or("screen_dump", "");
  return k;
}

DoorEnv door_env_from(const config::Settings& settings) {
  DoorEnv env;
  env.survey = icons::survey_mode_from(settings.get_or("survey", ""))
                   .value_or(icons::SurveyMode::kSequential);
  // SENDFILE only sees GLYPHKPR_SZ; where its value came from the file, the
  // door's log names the key the sysop wrote instead.
  if (settings.source("sz") == config::Settings::Source::kFile)
    env.sz_in_file = settings.file() + " (line " + std::to_string(settings.file_line("sz")) + ")";
  return env;
}

}  // namespace glyph
