// glyphkpr DropfilePath IconPath: wires the POSIX seams to the kit and runs
// the door once. Also --help, --version, --config FILE and --local IconPath.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "door/assets.h"
#include "door/config.h"
#include "door/help.h"
#include "door/lines.h"
#include "door/log.h"
#include "door/report.h"
#include "door/sequence.h"
#include "door/settings.h"
#include "doorkit/clock_posix.h"
#include "doorkit/console_tty.h"
#include "doorkit/dropfile_io.h"
#include "doorkit/line.h"
#include "doorkit/process_posix.h"
#include "doorkit/signal_posix.h"

namespace {

std::string working_dir() {
  std::vector<char> buf(4096);
  return getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string(".");
}

bool executable_file(const std::string& path) { return access(path.c_str(), X_OK) == 0; }
bool readable_file(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const glyph::CommandLine cl = glyph::parse_command_line(argc, argv);
  switch (cl.action) {
    case glyph::CommandLine::Action::kHelp:
      std::fputs(glyph::help_text().c_str(), stdout);
      return EXIT_SUCCESS;
    case glyph::CommandLine::Action::kVersion:
      std::fputs(glyph::version_text().c_str(), stdout);
      return EXIT_SUCCESS;
    default:
      break;
  }
  const bool local = cl.door && cl.door->local;

  // The settings, read once: the file under the environment. The door and
  // the kit take typed values from them; SENDFILE, a program of its own,
  // gets the few it reads through the environment it inherits.
  const glyph::config::Settings settings = glyph::config::Settings::load(cl.config_file);
  // Read before the export: afterwards the file's values for SENDFILE are
  // in the environment too, and would pass for the environment's own.
  const doorkit::KitConfig config = glyph::kit_config_from(settings);
  glyph::DoorEnv env = glyph::door_env_from(settings);
  settings.export_for_sendfile();
  glyph::calllog::CallLog log = glyph::calllog::CallLog::open(settings.get_or("log", ""));

  doorkit::install_signal_handlers();
  doorkit::PosixClock clock;
  doorkit::PosixDropStore bbs_drops;
  glyph::LocalDropStore local_drops;
  doorkit::PosixFdProbe probe;
  glyph::RecordingLineOpener lines(config, probe, local);
  // A person at a shell owns the terminal the door runs on; a BBS's pty is
  // the caller's, whatever the drop file says. That decides both the
  // console's default place and whether stderr may carry sysop texts.
  const bool by_hand = glyph::started_by_hand();
  doorkit::TtySysopFinder sysop_finder(config.console_device, by_hand);
  doorkit::PosixProcessRunner runner;

  // Sysop texts go to stderr only while it is not the caller's line.
  const glyph::FdId in = glyph::identify_fd(STDIN_FILENO);
  const glyph::FdId out = glyph::identify_fd(STDOUT_FILENO);
  const glyph::FdId err = glyph::identify_fd(STDERR_FILENO);
  glyph::SysopReport report(
      &log, [&] { return glyph::stderr_is_sysops(err, lines.line_files(), in, out, by_hand); });
  report.hold_until_node();
  if (!log.problem().empty()) report.say("glyphkpr: " + log.problem() + "\n");
  for (const glyph::config::Diagnostic& d : settings.diagnostics()) {
    report.event("config",
                 {{"file", d.file}, {"line", std::to_string(d.line)}, {"message", d.message}});
    report.say("glyphkpr: " + d.text() + "\n");
  }

  if (cl.action == glyph::CommandLine::Action::kError) {
    report.problem("command_line", cl.error);
    report.end(doorkit::ExitCode::kUsage, "usage");
    return doorkit::exit_status(doorkit::ExitCode::kUsage);
  }
  // A local session without a keyboard would sit out the idle limit with
  // nobody able to press a key; refuse it as the usage error it is.
  if (local) {
    const util::Status usable =
        glyph::local_session_usable(isatty(STDIN_FILENO) != 0, config.console_device);
    if (!usable) {
      report.problem("command_line", usable.reason());
      report.end(doorkit::ExitCode::kUsage, "usage");
      return doorkit::exit_status(doorkit::ExitCode::kUsage);
    }
  }

  // Before the kit runs nothing tells the caller's line from the sysop's
  // terminal, so the usage screen is drawn only on a device named for it.
  std::unique_ptr<doorkit::SysopTerminal> usage_terminal;
  if (!cl.door && !config.console_device.empty() && config.console_device != "none") {
    util::Result<std::unique_ptr<doorkit::SysopTerminal>> opened =
        doorkit::open_sysop_terminal(config.console_device, {});
    if (opened) usage_terminal = std::move(*opened);
  }

  doorkit::KitSeams seams{clock, local ? static_cast<doorkit::DropStore&>(local_drops) : bbs_drops,
                          lines};
  seams.sysop_finder = &sysop_finder;
  seams.sysop = usage_terminal.get();
  seams.runner = &runner;
  seams.notes = &report;
  doorkit::Kit kit(seams, config.screen_dump);

  // SENDFILE and DCEARTH.ICN: the working directory, beside the binary,
  // the package's directories under the binary's prefix, then those of the
  // prefixes this build installs to.
  const glyph::assets::AssetDirs dirs = glyph::assets::candidate_dirs(
      glyph::assets::running_binary(argc > 0 ? argv[0] : nullptr, working_dir()), working_dir(),
      glyph::assets::package_prefixes());
  env.asset_dirs = dirs.earth;
  const std::optional<std::string> sender =
      glyph::assets::find_in(dirs.sender, glyph::assets::kSender, executable_file);
  env.sender = sender.value_or(glyph::assets::kSender);  // else the runner's PATH search
  env.sender_shipped = sender && glyph::assets::shipped_sender(dirs, *sender);
  if (!glyph::assets::find_in(dirs.earth, glyph::assets::kEarthIcon, readable_file)) {
    report.event("assets", {{"missing", glyph::assets::kEarthIcon},
                            {"looked_in", glyph::assets::joined_dirs(dirs.earth)},
                            {"message", glyph::assets::missing_earth_icon_cost()}});
    report.say("glyphkpr: " + glyph::assets::missing_earth_icon_text(dirs.earth) + "\n");
  }
  env.report = &report;
  env.ending_signal = [] { return std::string(doorkit::ending_signal_name()); };
  env.survey_window = [&] { return lines.survey_window(); };
  env.line_facts = [&] {
    glyph::calllog::Fields f = lines.facts();
    if (local) f.push_back({"local", "yes"});
    return f;
  };

  if (!cl.door) return doorkit::exit_status(glyph::run_usage(kit, env, cl.operands));
  return doorkit::exit_status(glyph::run_door(kit, env, *cl.door));
}
