// ripterm: runs a door on a line and plays a caller's RIPscrip terminal on
// the other end, printing what arrives.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ripterm/launch.h"
#include "ripterm/pictures.h"
#include "ripterm/terminal.h"
#include "ripterm/transcript.h"

namespace {

const char kUsage[] =
    "usage: ripterm [options] -- COMMAND [ARGS...]\n"
    "  --line socket|pty   how COMMAND gets its line (default socket: fd 3)\n"
    "  --door32 DIR        write DOOR32.SYS into DIR: comm type 2 and fd 3 on a\n"
    "                      socket, comm type 0 (stdin/stdout) on a pty\n"
    "  --cache DIR         the terminal's icon cache (default .)\n"
    "  --version TEXT      answer to $RIPVER$ (default RIPSCRIP015410)\n"
    "  --silent            never answer the version query\n"
    "  --delay MS          answer queries MS milliseconds late\n"
    "  --crlf              end file query answers with CR LF, not CR\n"
    "  --unanswered NAME   never answer the file query for NAME; may be repeated\n"
    "  --telnet on|off     on: a telnet client (IAC IAC in is 0xFF, other IAC\n"
    "                      commands dropped; 0xFF out doubled); off: a raw TCP\n"
    "                      wire, bytes as they are (default off)\n"
    "  --host-relay none|crlf  a host between door and line: crlf turns the\n"
    "                      door's LF into CR LF and leaves 0xFF alone\n"
    "  --clash overwrite|refuse  the user's answer when a download would\n"
    "                      replace a held file (default overwrite)\n"
    "  --da-reply TEXT     answer to ESC[c (C escapes; default ESC[=67;84;101;0;0c)\n"
    "  --no-da             never answer ESC[c\n"
    "  --status-report MS  send ESC X CTerm:STS:0: ESC \\ MS milliseconds after\n"
    "                      each transfer (default never)\n"
    "  --zmodem-start block-mode|zrqinit  start the receiver at once on a\n"
    "                      block-mode line (its ZRINIT first), or only once the\n"
    "                      sender's ZRQINIT comes (default block-mode)\n"
    "  --same-read hold|receiver  what came in the same read as a block-mode\n"
    "                      line: held in the terminal until the receiver is\n"
    "                      done (a ZRQINIT there then opens a download of its\n"
    "                      own), or given to the receiver (default hold)\n"
    "  --own-download MS|off  how long a download the terminal opens by\n"
    "                      itself on a ZRQINIT in its plain stream swallows\n"
    "                      the line; off: never opens one (default 100000)\n"
    "  --block-mode-read MS  the read that brings a block-mode line goes on\n"
    "                      MS milliseconds, so whatever follows within MS is\n"
    "                      in that same read (default: one read() only)\n"
    "  --script STEPS      steps separated by ';'\n"
    "  --step STEP         one step; may be repeated\n"
    "                      steps: click:LABEL mouse:X,Y key:TEXT wait:TEXT sleep:MS close\n"
    "                      raw:TEXT (wire bytes, no telnet escaping)\n"
    "                      report:da|cterm-da|status|c1-da|c1-status\n"
    "  --rz-log FILE       rz's messages (default /dev/null)\n"
    "  --transcript FILE   where the transcript goes (default stdout)\n"
    "  --quiet             no transcript\n"
    "  --png DIR           a picture of the screen after each scene: DIR/NN-NAME.png\n"
    "  --regions           outline mouse regions and buttons in those pictures\n"
    "Exits with COMMAND's exit code.\n";

// Being noreturn, it lets to_int and the value lambda in main use it on their error paths without
// having to return something afterwards.
[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "ripterm: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// Accepts a whole decimal number from 0 to 3600000; both callers pass milliseconds, so the limit
// is one hour. The empty string needs its own test, because strtol then leaves end at the
// terminating zero and yields 0, which would pass. "5x" fails since end stops at the x, and a
// number too large for long comes back as the largest long, which the upper bound rejects.
int to_int(const std::string& s, const char* what) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0 || v > 3600000) usage_error(std::string("bad ") + what);
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  ripterm::Options options;
  std::string line = "socket";
  std::string door32_dir;
  std::string transcript_path;
  bool quiet = false;
  std::string png_dir;
  bool outline_regions = false;
  std::vector<std::string> command;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--") {
        command.assign(argv + i + 1, argv + argc);
        break;
      } else if (a == "--line") {
        line = value();
        if (line != "socket" && line != "pty") usage_error("--line is socket or pty");
      } else if (a == "--door32") {
        door32_dir = value();
      } else if (a == "--cache") {
        options.cache_dir = value();
      } else if (a == "--version") {
        options.version = value();
      } else if (a == "--silent") {
        options.version.clear();
      } else if (a == "--delay") {
        options.reply_delay_ms = to_int(value(), "--delay");
      } else if (a == "--crlf") {
        options.crlf = true;
      } else if (a == "--unanswered") {
        options.unanswered.insert(value());
      } else if (a == "--telnet") {
        const std::string v = value();
        if (v != "on" && v != "off") usage_error("--telnet is on or off");
        options.telnet = v == "on";
      } else if (a == "--host-relay") {
        const std::string v = value();
        if (v != "none" && v != "crlf") usage_error("--host-relay is none or crlf");
        options.host_relay = v == "crlf" ? ripterm::HostRelay::kCrlf : ripterm::HostRelay::kNone;
      } else if (a == "--clash") {
        const std::string v = value();
        if (v != "overwrite" && v != "refuse") usage_error("--clash is overwrite or refuse");
        options.clash =
            v == "refuse" ? ripterm::ClashAnswer::kRefuse : ripterm::ClashAnswer::kOverwrite;
      } else if (a == "--da-reply") {
        options.da_reply = ripterm::unescape_c(value());
      } else if (a == "--no-da") {
        options.da_reply.clear();
      } else if (a == "--status-report") {
        options.status_report_ms = to_int(value(), "--status-report");
      } else if (a == "--zmodem-start") {
        const std::string v = value();
        if (v != "block-mode" && v != "zrqinit")
          usage_error("--zmodem-start is block-mode or zrqinit");
        options.zmodem_start =
            v == "zrqinit" ? ripterm::ZmodemStart::kZrqinit : ripterm::ZmodemStart::kBlockMode;
      } else if (a == "--same-read") {
        const std::string v = value();
        if (v != "hold" && v != "receiver") usage_error("--same-read is hold or receiver");
        options.hold_same_read = v == "hold";
      } else if (a == "--own-download") {
        const std::string v = value();
        options.own_download_ms = v == "off" ? -1 : to_int(v, "--own-download");
      } else if (a == "--block-mode-read") {
        options.block_mode_read_ms = to_int(value(), "--block-mode-read");
      } else if (a == "--script") {
        for (ripterm::Step& s : ripterm::parse_script(value())) options.script.push_back(s);
      } else if (a == "--step") {
        options.script.push_back(ripterm::parse_step(value()));
      } else if (a == "--rz-log") {
        options.rz_log = value();
      } else if (a == "--transcript") {
        transcript_path = value();
      } else if (a == "--quiet") {
        quiet = true;
      } else if (a == "--png") {
        png_dir = value();
      } else if (a == "--regions") {
        outline_regions = true;
      } else if (a == "-h" || a == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
      } else {
        usage_error("unknown option " + a);
      }
    } catch (const std::invalid_argument& e) {
      usage_error(e.what());
    }
  }
  if (command.empty()) usage_error("no command after --");

  std::signal(SIGPIPE, SIG_IGN);
  FILE* out = stdout;
  if (!transcript_path.empty()) {
    out = std::fopen(transcript_path.c_str(), "w");
    if (out == nullptr) usage_error("cannot write " + transcript_path);
  }

  ripterm::Child child;
  try {
    child = line == "pty" ? ripterm::spawn_on_pty(command, door32_dir)
                          : ripterm::spawn_on_socket(command, door32_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ripterm: %s\n", e.what());
    return 2;
  }

  ripterm::Terminal terminal(options);
  if (!quiet) {
    terminal.on_event = [out](const ripterm::Event& e) {
      std::fprintf(out, "%s\n", ripterm::describe(e).c_str());
      std::fflush(out);
    };
    terminal.on_log = [out](const ripterm::LogEntry& e) {
      std::fprintf(out, "%s\n", ripterm::describe(e).c_str());
      std::fflush(out);
    };
  }
  std::unique_ptr<ripterm::ScenePictures> pictures;
  if (!png_dir.empty()) {
    ripterm::RenderOptions render;
    render.cache_dir = options.cache_dir;
    render.outline_regions = outline_regions;
    pictures = std::make_unique<ripterm::ScenePictures>(png_dir, render);
    pictures->attach(terminal);
  }
  terminal.run(child.line);
  if (pictures) pictures->finish();
  const size_t done = terminal.results().steps_done;
  // A close step has already closed it.
  if (done == 0 || options.script[done - 1].kind != ripterm::Step::Kind::kClose) close(child.line);
  const int code = ripterm::wait_child(child.pid);
  if (!terminal.script_done()) {
    std::fprintf(stderr, "ripterm: the line ended before step %zu (%s)\n", done + 1,
                 options.script[done].source.c_str());
  }
  if (!quiet) std::fprintf(out, "END exit %d\n", code);
  if (out != stdout) std::fclose(out);
  return code;
}
