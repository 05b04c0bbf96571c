// A caller's RIPscrip 1.54 terminal, played on a file descriptor (a socket
// or a pty master): answers the version, device-attribute and file queries,
// keeps the buttons and mouse regions, clicks them as a script says,
// receives Zmodem batches with lrzsz rz into its icon cache as a current
// terminal does (a held file is asked about, not blindly replaced), and
// records every byte.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ripterm/cache_index.h"
#include "ripterm/parser.h"
#include "ripterm/script.h"
#include "ripterm/telnet_filter.h"
#include "ripterm/zmodem_offer.h"

namespace ripterm {

// What the scripted user answers when a download would replace a held file.
enum class ClashAnswer { kOverwrite, kRefuse };

// When the terminal starts its receiver after a Zmodem block-mode line.
enum class ZmodemStart {
  // At once: its ZRINIT is on the line before the sender says anything, as
  // a current terminal answers within milliseconds of the line.
  kBlockMode,
  // Only once the sender's ZRQINIT has come: a terminal that waits to be
  // asked. Without one within a minute the bytes after the line are plain
  // input again.
  kZrqinit,
};

// A host between the door and the line that rewrites the door's output.
enum class HostRelay {
  kNone,
  kCrlf,  // LF becomes CR LF; 0xFF passes as it is, neither doubled nor undoubled
};

struct Options {
  // Answer to $RIPVER$ and ESC [ !; empty for a terminal that never answers.
  std::string version = "RIPSCRIP015410";
  // A slow terminal: every reply goes out this much after its query.
  int reply_delay_ms = 0;
  // The icon cache: file queries look here, Zmodem downloads land here.
  std::string cache_dir = ".";
  // File query replies of modes 01-04 end in CR LF instead of CR.
  bool crlf = false;
  // File queries for these names get no reply at all (a terminal that lost
  // them, say from a full receive buffer).
  std::set<std::string> unanswered;
  // The line carries raw telnet: IAC IAC undoubled and other telnet
  // commands dropped on input, 0xFF doubled on output. Off: a raw TCP
  // wire, bytes as they are.
  bool telnet = false;
  HostRelay host_relay = HostRelay::kNone;
  // Answer to a device-attribute query (ESC [ c); empty: none.
  std::string da_reply = "\x1b[=67;84;101;0;0c";
  // The terminal's status report (an SOS string) this long after each
  // transfer, as a current terminal sends it; -1: never.
  int status_report_ms = -1;
  // A held file larger than the incoming one, or smaller or as large with
  // other bytes over its length, is asked about; a smaller one whose bytes
  // are the start of the incoming file is resumed, an identical one kept.
  // The sender's clobber request does not enter into it.
  ClashAnswer clash = ClashAnswer::kOverwrite;
  // A terminal that loses what reaches it in the same read as a transfer's
  // closing "OO", as one current terminal does: whatever arrives within this
  // many milliseconds of the "OO" is dropped, and the door must wait before
  // it draws again. -1: nothing is lost.
  int lose_after_oo_ms = -1;
  ZmodemStart zmodem_start = ZmodemStart::kBlockMode;
  // As one current terminal does: what came in the same read as the
  // block-mode line stays in the terminal's own buffer, out of the
  // receiver's reach (which reads the line afresh), and is taken as plain
  // input once the receiver is done. A sender's ZRQINIT among it then opens
  // a download of the terminal's own (below). Off: the receiver gets it.
  bool hold_same_read = true;
  // A ZRQINIT ("**" ZDLE "B00") in the plain stream opens a download of the
  // terminal's own, not into the cache: what came before it shows as text
  // ("**", an up arrow for the ZDLE, "B0"), the terminal answers ZRINIT,
  // and everything the line brings while it is open is lost to the screen,
  // for this many milliseconds (as long as one current terminal's lasts)
  // or until the sender's abort. -1: a ZRQINIT there is text like any.
  int own_download_ms = 100000;
  // The read that brings a block-mode line goes on this long: what else
  // arrives meanwhile counts as the same read, as for a terminal that reads
  // late on a busy machine. Lets a test put the line and the sender's first
  // bytes into one read for sure. -1: a read is what one read() returns.
  int block_mode_read_ms = -1;
  std::vector<Step> script;
  std::string rz = "rz";             // found on PATH unless it holds a slash
  std::string rz_log = "/dev/null";  // rz's stderr, appended
  // How long rz may go on after the sender's last byte or after the line
  // dropped before it is killed.
  int rz_grace_ms = 20000;
};

struct Button {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int hotkey = 0;
  std::string icon, label, host_command;
  bool clickable = false;  // its style made it a mouse button (flag 1024)
  bool sealed = false;     // a RIP_NO_MORE followed it: the host has finished the scene
  bool used = false;       // a click of the script has already left this screen
};

struct MouseRegion {
  int num = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string host_command;
  bool sealed = false;
  bool used = false;
};

struct LogEntry {
  enum class Kind {
    kSent,           // bytes (data, before telnet escaping) the terminal sent
    kStep,           // a script step was carried out
    kIgnored,        // a query or block-mode command that got no answer, and why
    kTransferStart,  // rz started
    kTransferEnd,    // rz ended; note holds its exit code and the files
    kHeld,           // bytes read with a block-mode line, kept from the receiver
    kAsked,          // the user was asked about replacing a held file; note: the answer
    kClosed,         // the script dropped the line
    kEof,            // the host closed the line
  };
  Kind kind = Kind::kSent;
  // How many received bytes the terminal had taken in (parsed, or passed
  // to rz) when it happened: a reply's `at` is just past its query.
  size_t at = 0;
  int64_t ms = 0;  // since run() began; for people, not for assertions
  std::string bytes;
  std::string note;
};

struct Transfer {
  size_t begin = 0, end = 0;       // the span of `received` that went to rz
  int exit_code = -1;              // 128 + signal when rz was killed
  std::vector<std::string> files;  // names written into the cache, in arrival order
  std::vector<std::string> kept;   // offered, but the held copy stayed (refused or identical)
  // A download the terminal opened by itself on a ZRQINIT in its plain
  // stream: no rz ran (exit_code stays -1), nothing reached the cache, and
  // what the line brought while it was open is in no span of `received`
  // (the log has it as swallowed).
  bool own = false;
};

struct Results {
  std::string wire;      // every byte read from the line, exactly
  std::string received;  // the data bytes among them (wire without telnet commands)
  std::vector<Event> events;
  std::string sent;  // every data byte the terminal itself sent (rz's excluded)
  std::vector<LogEntry> log;
  std::vector<Transfer> transfers;
  size_t steps_done = 0;
};

class Terminal {
 public:
  explicit Terminal(Options options);

  // Plays the terminal on `fd` until the host closes the line or a close step
  // drops it. The descriptor is closed only by a close step.
  void run(int fd);

  const Results& results() const { return results_; }
  const std::vector<Button>& buttons() const { return buttons_; }
  const std::vector<MouseRegion>& regions() const { return regions_; }
  bool script_done() const { return results_.steps_done == options_.script.size(); }

  // Called as things happen (from the thread inside run()).
  std::function<void(const Event&)> on_event;
  std::function<void(const LogEntry&)> on_log;

 private:
  struct Pending {
    int64_t due = 0;
    std::string bytes;
    std::string note;
    bool raw = false;  // wire bytes: no telnet escaping
  };
  struct TransferRun;

  int64_t now_ms() const;
  void log(LogEntry::Kind kind, std::string bytes, std::string note);
  void send(std::string bytes, std::string note, int delay_ms, bool raw = false);
  void flush_due(bool everything);
  void write_line(const std::string& data, bool raw = false);
  void take_input(std::string data);
  void handle(const Event& e);
  void handle_command(const Command& c);
  void answer_file_query(const Command& c);
  bool block_mode_wanted(const Command& c, std::string& why) const;
  // A Zmodem batch, in its steps (terminal_transfer.cc).
  std::string run_transfer(const std::string& initial);
  std::string start_block_download(const std::string& initial);
  std::string run_own_download(const std::string& initial);
  bool opens_own_download(char c);
  void read_on(int ms, std::string& data);
  void give_up_on_zrqinit();
  bool start_receiver(TransferRun& run);
  void route_to_receiver(TransferRun& run, const std::string& data);
  static size_t plain_run(const TransferRun& run, std::string_view data);
  static void take_plain(TransferRun& run, std::string_view bytes);
  void on_offer(TransferRun& run, const FileOffer& offer);
  void set_plan(TransferRun& run, const std::string& name, int plan);
  void decide_on_crc(TransferRun& run, uint32_t crc);
  void pump_transfer(TransferRun& run);
  void reap_receiver(TransferRun& run);
  void settle_arrivals(TransferRun& run);
  bool ask(const std::string& name, const std::string& why);
  bool advance_script();  // false once the line is closed
  bool read_line(std::string& data);

  Options options_;
  CacheIndex cache_;
  Results results_;
  Parser parser_;
  TelnetFilter telnet_;
  std::vector<Button> buttons_;
  std::vector<MouseRegion> regions_;
  int style_wid_ = 0, style_hgt_ = 0, style_flags_ = 0;
  std::deque<Pending> pending_;
  size_t step_ = 0;
  size_t wait_from_ = 0;
  int64_t sleep_until_ = -1;
  int fd_ = -1;
  bool is_socket_ = false;
  bool line_broken_ = false;
  bool eof_ = false;
  bool closed_ = false;
  bool transfer_due_ = false;
  int64_t start_ = 0;
  size_t taken_in_ = 0;
  int64_t lost_until_ = -1;   // what arrives before this is lost (lose_after_oo_ms)
  std::string zrqinit_tail_;  // the last plain bytes, for spotting a ZRQINIT
  // After a block-mode line, with ZmodemStart::kZrqinit: the bytes that
  // came since, until the sender's ZRQINIT is among them.
  bool awaiting_zrqinit_ = false;
  std::string armed_;
  int64_t armed_until_ = -1;
};

}  // namespace ripterm
