// glyphkpr DropfilePath IconPath: wires the POSIX seams to the kit and runs
// the door once.

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "door/door.h"
#include "doorkit/clock_posix.h"
#include "doorkit/console_tty.h"
#include "doorkit/dropfile_io.h"
#include "doorkit/line.h"
#include "doorkit/process_posix.h"
#include "doorkit/signal_posix.h"

namespace {

// The directory of the running binary, where DCEARTH.ICN ships.
std::string binary_dir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  doorkit::install_signal_handlers();
  const doorkit::KitConfig config = doorkit::kit_config_from_env();
  doorkit::PosixClock clock;
  doorkit::PosixDropStore drops;
  doorkit::PosixFdProbe probe;
  doorkit::PosixLineOpener lines(config, probe);
  doorkit::TtySysopFinder sysop_finder(config.console_device);
  doorkit::PosixProcessRunner runner;

  // Before the kit runs nothing tells the caller's line from the sysop's
  // terminal, so the usage screen is drawn only on a device named for it.
  std::unique_ptr<doorkit::SysopTerminal> usage_terminal;
  if (argc < 3 && !config.console_device.empty() && config.console_device != "none") {
    std::string why;
    usage_terminal = doorkit::open_sysop_terminal(config.console_device, {}, why);
  }

  doorkit::KitSeams seams{clock, drops, lines};
  seams.sysop_finder = &sysop_finder;
  seams.sysop = usage_terminal.get();
  seams.runner = &runner;
  const char* dump = std::getenv("GLYPHKPR_SCREEN_DUMP");
  doorkit::Kit kit(seams, dump ? dump : "");

  glyph::DoorEnv env;
  env.asset_dirs = {".", binary_dir()};
  // Any other value asks one icon at a time, as the default does.
  env.survey = glyph::icons::survey_mode_from(config.survey).value_or(env.survey);
  return glyph::run_door(kit, env, argc, argv);
}
