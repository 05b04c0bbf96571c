// Block mode against real lrzsz: sz on the host's end of the line, the
// terminal's rz writing into its cache.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ripterm/ripterm_test_support.h"
#include "ripterm/script.h"
#include "ripterm/telnet_filter.h"
#include "ripterm/terminal.h"
#include "util/zmodem.h"

namespace ripterm {
namespace {

using testing::HostEnd;
using testing::TempDir;

const std::string kBlockMode =
    "\n\r!|9\x1b"
    "07040000<>\n\r";

std::string file_query(const std::string& name) { return "\n\r!|1F020000" + name + "\n\r"; }

// Runs `sz -b -y -q FILES` in `dir` on the line, through a relay that does
// the telnet escaping when asked. `follow_up` goes out in the same write as
// sz's last bytes, so the terminal gets the end of the batch and the next
// RIPscrip line in one read. Returns sz's exit code.
int send_with_sz(int line, const std::string& dir, const std::vector<std::string>& files,
                 bool telnet, const std::string& follow_up, const std::string& verbose_log = "") {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  std::vector<std::string> argv = {"sz", "-b", "-y", verbose_log.empty() ? "-q" : "-v"};
  argv.insert(argv.end(), files.begin(), files.end());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(sv[1], 0);
    dup2(sv[1], 1);
    const int err = verbose_log.empty() ? open("/dev/null", O_WRONLY)
                                        : open(verbose_log.c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(err, 2);
    execvp("sz", args.data());
    _exit(127);
  }
  close(sv[1]);
  TelnetFilter filter;
  std::string held;
  for (;;) {
    pollfd p[2] = {{sv[0], POLLIN, 0}, {line, POLLIN, 0}};
    if (poll(p, 2, 30000) <= 0) break;
    char buf[4096];
    if (p[0].revents != 0) {
      const ssize_t n = read(sv[0], buf, sizeof buf);
      if (n <= 0) break;
      std::string out = held + std::string(buf, static_cast<size_t>(n));
      held.clear();
      // The sender's last word is "OO"; hold it back to glue the follow-up on.
      if (out.ends_with("OO")) {
        held = "OO";
        out.resize(out.size() - 2);
      }
      out = telnet ? TelnetFilter::encode(out) : out;
      send(line, out.data(), out.size(), MSG_NOSIGNAL);
    }
    if (p[1].revents != 0) {
      const ssize_t n = read(line, buf, sizeof buf);
      if (n <= 0) break;
      std::string in;
      if (telnet) {
        filter.decode(std::string_view(buf, static_cast<size_t>(n)), in);
      } else {
        in.assign(buf, static_cast<size_t>(n));
      }
      send(sv[0], in.data(), in.size(), MSG_NOSIGNAL);
    }
  }
  const std::string last = (telnet ? TelnetFilter::encode(held) : held) + follow_up;
  send(line, last.data(), last.size(), MSG_NOSIGNAL);
  close(sv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ff_rich(size_t n) {
  // 0xFF runs (IAC on a telnet line) among the bytes Zmodem escapes.
  std::string s;
  const char pattern[] = {'\xff', '\xff', '\x18', '\xff', '\x11', '\x13', '\r',
                          '\xff', '@',    '\r',   '\x10', '\x90', '\xff', '\0'};
  while (s.size() < n) s.append(pattern, sizeof pattern);
  s.resize(n);
  return s;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

class BlockMode : public ::testing::TestWithParam<bool> {};

TEST_P(BlockMode, ReceivesABatchIntoTheCacheAndGoesOn) {
  const bool telnet = GetParam();
  TempDir src, cache;
  const std::string ff = ff_rich(5000);
  const std::string rnd = random_bytes(3001, 7);
  src.put("FFRICH.ICN", ff);
  src.put("RAND.ICN", rnd);
  // Stale copies: one under another spelling, one of another size.
  cache.put("ffrich.icn", "old");
  cache.put("RAND.ICN", random_bytes(4000, 8));
  cache.put("KEEP.ICN", "keep");

  Options o;
  o.cache_dir = cache.path();
  o.telnet = telnet;
  HostEnd host(o);
  host.send(telnet ? TelnetFilter::encode(kBlockMode) : kBlockMode);
  const std::string next = file_query("ffrich.icn") + file_query("FFRICH.ICN");
  ASSERT_EQ(send_with_sz(host.fd(), src.path(), {"FFRICH.ICN", "RAND.ICN"}, telnet, next), 0);
  // Each query is answered from its own spelling first.
  EXPECT_EQ(host.read(11), "1.3\r1.5000\r");
  const Results& r = host.hang_up();

  EXPECT_EQ(cache.get("FFRICH.ICN"), ff);
  EXPECT_EQ(cache.get("RAND.ICN"), rnd);
  EXPECT_EQ(cache.get("KEEP.ICN"), "keep");
  // Held in another letter case: it stays beside the new one.
  EXPECT_EQ(cache.get("ffrich.icn"), "old");

  ASSERT_EQ(r.transfers.size(), 1u);
  const Transfer& t = r.transfers[0];
  EXPECT_EQ(t.exit_code, 0);
  std::vector<std::string> files = t.files;
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"FFRICH.ICN", "RAND.ICN"}));
  EXPECT_EQ(t.begin, kBlockMode.size());
  EXPECT_EQ(r.received.substr(t.end), next);
  // The parser saw the lines around the transfer and nothing of it.
  std::vector<std::string> keys;
  for (const Event& e : r.events) {
    if (e.kind == Event::Kind::kCommand) keys.push_back(e.command.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"9\x1b", "1F", "1F"}));
  if (telnet) {
    EXPECT_GT(r.wire.size(), r.received.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Line, BlockMode, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Telnet" : "Plain"; });

// The door's whole RIPscrip path as the demo script plays it: the script
// goes on after the transfer, with the farewell scene in the same read as
// the end of the batch.
TEST(BlockMode, DemoScriptAcrossATransfer) {
  TempDir src, cache;
  const std::string earth = random_bytes(2000, 3);
  src.put("DCEARTH.ICN", earth);
  cache.put("OLD.ICN", "1234");
  Options o;
  o.cache_dir = cache.path();
  o.crlf = true;
  o.script = parse_script("click:Continue;click:Send Updated ICONS;mouse:300,100");
  HostEnd host(o);
  host.send(
      "\n\r!|1K|1\x1b"
      "0000$RIPVER$|#|#|#\n\r");
  ASSERT_EQ(host.read(14), "RIPSCRIP015410");
  host.send(
      "\f\n\r!|1K|*|w0000270N12|W00|Y00000100\n\r"
      "!|1B4V0J0202YW030F000B010900040E0300004V\n\r!|1U5V6I00001V00<>Continue<>C\n\r"
      "!|@555S |#|#|#\n\r");
  ASSERT_EQ(host.read(1), "C");
  host.send("\f\n\r!|*|\n\r!|1K|w0000000000\n\r!|1U4U48BF4O0000<>DCEARTH.ICN <>" +
            file_query("DCEARTH.ICN"));
  ASSERT_EQ(host.read(3), "0\r\n");
  host.send("0\n\r!|1U4U48BF4O0000<>NOT FOUND<>!|1U4U48BF4O0000<>OLD.ICN     <>" +
            file_query("OLD.ICN"));
  ASSERT_EQ(host.read(5), "1.4\r\n");
  host.send(
      "1.4\n\r!|1U4U48BF4O0000<>ICON FOUND<>\f\n\r!|1K|*|w0000270N12|c0F|W00|Y00000100\n\r"
      "!|1B00000102ZW050E000F080700040000000000\n\r"
      "!|1U9Q4GAK542B00<>Send Updated ICONS<>S\n\r!|1U9Q5KAK681T00<>Abort ICON Transfer<>A\n\r"
      "!|@262Pterminal's icon directory on the fly !|#|#|#\n\r");
  ASSERT_EQ(host.read(1), "S");
  host.send(kBlockMode);
  ASSERT_EQ(send_with_sz(host.fd(), src.path(), {"DCEARTH.ICN"}, false,
                         "\f\n\r!|1K|*|w0000270N12|1I480M00110DCEARTH|c07|W00\n\r"
                         "!|@DH1AR|1M004C0OC04A1100000R|#|#|#\n\r"),
            0);
  EXPECT_EQ(host.read(1), "R");
  const Results& r = host.hang_up();
  EXPECT_EQ(r.steps_done, 3u);
  EXPECT_EQ(r.sent, "RIPSCRIP015410C0\r\n1.4\r\nSR");
  EXPECT_EQ(cache.get("DCEARTH.ICN"), earth);
}

// A held file of the offered name: larger, or differing over its length,
// is asked about and the scripted answer decides; a start of the new file
// is resumed and an identical copy kept without a question. sz's request to
// replace (-y) plays no part.
TEST(BlockMode, HeldFilesFollowTheClashRule) {
  const std::string incoming = random_bytes(5000, 11);
  struct Case {
    const char* what;
    std::string held;
    ClashAnswer answer;
    bool replaced, asked;
  };
  const Case cases[] = {
      {"larger, overwrite", random_bytes(6000, 1), ClashAnswer::kOverwrite, true, true},
      {"larger, refuse", random_bytes(6000, 1), ClashAnswer::kRefuse, false, true},
      {"smaller, other bytes, overwrite", random_bytes(300, 2), ClashAnswer::kOverwrite, true,
       true},
      {"smaller, other bytes, refuse", random_bytes(300, 2), ClashAnswer::kRefuse, false, true},
      {"smaller, its start: resumed", incoming.substr(0, 1200), ClashAnswer::kRefuse, true, false},
      {"identical: kept", incoming, ClashAnswer::kRefuse, false, false},
  };
  for (const Case& c : cases) {
    TempDir src, cache;
    src.put("ICON.ICN", incoming);
    src.put("NEXT.ICN", "next");
    cache.put("ICON.ICN", c.held);
    Options o;
    o.cache_dir = cache.path();
    o.clash = c.answer;
    HostEnd host(o);
    host.send(kBlockMode);
    ASSERT_EQ(send_with_sz(host.fd(), src.path(), {"ICON.ICN", "NEXT.ICN"}, false,
                           file_query("ICON.ICN")),
              0)
        << c.what;
    const std::string answer = "1." + std::to_string(c.replaced ? 5000 : c.held.size()) + "\r";
    EXPECT_EQ(host.read(answer.size()), answer) << c.what;
    const Results& r = host.hang_up();
    EXPECT_EQ(cache.get("ICON.ICN"), c.replaced ? incoming : c.held) << c.what;
    EXPECT_EQ(cache.get("NEXT.ICN"), "next") << c.what << ": the batch went on";
    size_t asked = 0;
    for (const LogEntry& e : r.log) asked += e.kind == LogEntry::Kind::kAsked;
    EXPECT_EQ(asked, c.asked ? 1u : 0u) << c.what;
    ASSERT_EQ(r.transfers.size(), 1u);
    EXPECT_EQ(r.transfers[0].kept,
              c.replaced ? std::vector<std::string>{} : std::vector<std::string>{"ICON.ICN"})
        << c.what;
    // Nothing of the transfer's own stays in the cache.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(cache.path()))
      ++entries;
    EXPECT_EQ(entries, 2u) << c.what;
  }
}

// As a current terminal does, its status string follows each transfer.
TEST(BlockMode, StatusReportFollowsTheTransfer) {
  TempDir src, cache;
  src.put("A.ICN", "a");
  Options o;
  o.cache_dir = cache.path();
  o.status_report_ms = 0;
  HostEnd host(o);
  host.send(kBlockMode);
  ASSERT_EQ(send_with_sz(host.fd(), src.path(), {"A.ICN"}, false, ""), 0);
  EXPECT_EQ(host.read(64, 1000),
            "\x1bX"
            "CTerm:STS:0:\x1b\\");
  host.hang_up();
}

// The decision is made before rz sees the offer, with the sender's CRC over
// the held copy's length where it is needed, so a refusal (or an identical
// copy) reaches the sender as a skip and a resume as a sent file.
TEST(BlockMode, WhatTheSenderIsToldAboutAHeldFile) {
  const std::string incoming = random_bytes(3000, 4);
  struct Case {
    const char* what;
    std::string held;
    bool skipped;
  };
  const Case cases[] = {
      {"larger, refused", random_bytes(9000, 5), true},
      {"smaller, other bytes, refused", random_bytes(1000, 6), true},
      {"identical", incoming, true},
      {"smaller, its start", incoming.substr(0, 1000), false},
  };
  for (const Case& c : cases) {
    TempDir src, cache;
    src.put("ICON.ICN", incoming);
    cache.put("ICON.ICN", c.held);
    Options o;
    o.cache_dir = cache.path();
    o.clash = ClashAnswer::kRefuse;
    HostEnd host(o);
    host.send(kBlockMode);
    const std::string said = src.path("sz.err");
    ASSERT_EQ(send_with_sz(host.fd(), src.path(), {"ICON.ICN"}, false, "", said), 0) << c.what;
    host.hang_up();
    EXPECT_EQ(src.get("sz.err").find("sz: skipped: ICON.ICN") != std::string::npos, c.skipped)
        << c.what << ": " << src.get("sz.err");
    EXPECT_EQ(cache.get("ICON.ICN"), c.skipped ? c.held : incoming) << c.what;
  }
}

// What the terminal says first on its own: rz's ZRINIT.
const std::string kZrinitHeader = hex_header(kZrinit, kReceiverFlags);

std::string plain_text(const Results& r) {
  std::string s;
  for (const Event& e : r.events)
    if (e.kind == Event::Kind::kText) s += e.text;
  return s;
}

std::string logged(const Results& r, LogEntry::Kind kind) {
  std::string s;
  for (const LogEntry& e : r.log)
    if (e.kind == kind) s += e.bytes;
  return s;
}

// As one current terminal does: the receiver starts on the block-mode line
// alone (its ZRINIT is the terminal's first word after it), so a sender
// that speaks after that is heard by the receiver and the batch ends with
// one download.
TEST(BlockMode, TheReceiverAnswersTheLineAlone) {
  TempDir src, cache;
  src.put("A.ICN", random_bytes(3000, 9));
  Options o;
  o.cache_dir = cache.path();
  HostEnd host(o);
  host.send(kBlockMode);
  ASSERT_EQ(host.read(kZrinitHeader.size()), kZrinitHeader);
  const std::string next = file_query("A.ICN");
  ASSERT_EQ(send_with_sz(host.fd(), src.path(), {"A.ICN"}, false, next), 0);
  EXPECT_EQ(host.read(7), "1.3000\r");
  const Results& r = host.hang_up();
  ASSERT_EQ(r.transfers.size(), 1u);
  EXPECT_EQ(r.transfers[0].files, std::vector<std::string>{"A.ICN"});
  EXPECT_EQ(r.received.substr(r.transfers[0].end), next);
}

// The block-mode line and the sender's ZRQINIT in one read. Held in the
// terminal's buffer (the default), the ZRQINIT never reaches the receiver,
// which still gets the batch; once it is done the ZRQINIT shows as text
// and opens a download of the terminal's own, which swallows what follows.
// Given to the receiver, nothing is lost.
TEST(BlockMode, ASenderHeardInTheSameReadAsTheLine) {
  const struct {
    const char* what;
    bool hold;
  } cases[] = {{"held", true}, {"given to the receiver", false}};
  for (const auto& c : cases) {
    TempDir src, cache;
    const std::string icon = random_bytes(3000, 9);
    src.put("A.ICN", icon);
    Options o;
    o.cache_dir = cache.path();
    o.hold_same_read = c.hold;
    o.block_mode_read_ms = 800;  // sz has asked long before
    o.own_download_ms = 1000;
    HostEnd host(o);
    host.send(kBlockMode);
    const std::string next = file_query("A.ICN");
    ASSERT_EQ(send_with_sz(host.fd(), src.path(), {"A.ICN"}, false, next), 0) << c.what;
    // Held: the own download's ZRINIT, and no answer to the query.
    EXPECT_EQ(host.read(64, 2000), c.hold ? kZrinitHeader : "1.3000\r") << c.what;
    const Results& r = host.hang_up();
    EXPECT_EQ(cache.get("A.ICN"), icon) << c.what;
    ASSERT_EQ(r.transfers.size(), c.hold ? 2u : 1u) << c.what;
    const Transfer& batch = r.transfers[0];
    EXPECT_EQ(batch.exit_code, 0) << c.what;
    EXPECT_EQ(batch.files, std::vector<std::string>{"A.ICN"}) << c.what;
    EXPECT_FALSE(batch.own);
    if (!c.hold) {
      EXPECT_EQ(r.received.substr(batch.end), next);
      EXPECT_TRUE(logged(r, LogEntry::Kind::kHeld).empty());
      continue;
    }
    EXPECT_NE(logged(r, LogEntry::Kind::kHeld).find(kZrqinitStart), std::string::npos);
    const Transfer& own = r.transfers[1];
    EXPECT_TRUE(own.own);
    EXPECT_EQ(own.exit_code, -1);
    EXPECT_TRUE(own.files.empty());
    // The ZRQINIT up to its last digit was text; the rest went unseen.
    EXPECT_TRUE(
        plain_text(r).ends_with("**\x18"
                                "B0"))
        << escape_c(plain_text(r));
    EXPECT_EQ(r.received.find(next), std::string::npos);
    EXPECT_TRUE(logged(r, LogEntry::Kind::kIgnored).ends_with(next));
  }
}

// A terminal that starts its receiver only once the sender asks: silent
// after the line, then one batch whether the ZRQINIT came with the line or
// after it.
TEST(BlockMode, AReceiverStartedByTheSendersZrqinit) {
  for (const bool same_read : {false, true}) {
    TempDir src, cache;
    src.put("A.ICN", random_bytes(3000, 9));
    Options o;
    o.cache_dir = cache.path();
    o.zmodem_start = ZmodemStart::kZrqinit;
    if (same_read) o.block_mode_read_ms = 800;
    HostEnd host(o);
    host.send(kBlockMode);
    if (!same_read) {
      EXPECT_EQ(host.read(1, 500), "") << "it spoke first";
    }
    const std::string next = file_query("A.ICN");
    ASSERT_EQ(send_with_sz(host.fd(), src.path(), {"A.ICN"}, false, next), 0) << same_read;
    EXPECT_EQ(host.read(7), "1.3000\r") << same_read;
    const Results& r = host.hang_up();
    ASSERT_EQ(r.transfers.size(), 1u) << same_read;
    EXPECT_EQ(r.transfers[0].files, std::vector<std::string>{"A.ICN"});
    EXPECT_EQ(r.received.substr(r.transfers[0].end), next);
    EXPECT_NE(r.received.substr(r.transfers[0].begin).find(kZrqinitStart), std::string::npos);
  }
}

// A ZRQINIT in the plain stream opens the terminal's own download: it
// answers, and swallows the line until the sender's abort or its own
// timeout; switched off, the header is text like any.
TEST(OwnDownload, SwallowsTheLineUntilAbortOrTimeout) {
  const std::string zrqinit =
      "rz\r**\x18"
      "B00000000000000\r\x8a\x11";
  const std::string early = file_query("EARLY.ICN"), late = file_query("LATE.ICN");
  const struct {
    const char* what;
    int own_download_ms;
    std::string between;  // sent right after the ZRQINIT
    int pause_ms;         // before `late` goes
    bool early_answered;
  } cases[] = {
      {"off", -1, early, 0, true},
      {"ended by the sender's abort", 60000, early + std::string(util::kZmodemCancel), 0, false},
      {"ended by its timeout", 300, early, 1000, false},
  };
  for (const auto& c : cases) {
    TempDir cache;
    cache.put("EARLY.ICN", "e");
    cache.put("LATE.ICN", "late");
    Options o;
    o.cache_dir = cache.path();
    o.own_download_ms = c.own_download_ms;
    HostEnd host(o);
    host.send(zrqinit + c.between);
    if (c.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
    host.send(late);
    const std::string opened = c.own_download_ms < 0 ? "" : kZrinitHeader;
    const std::string answers = (c.early_answered ? "1.1\r" : "") + std::string("1.4\r");
    EXPECT_EQ(host.read(opened.size() + answers.size()), opened + answers) << c.what;
    const Results& r = host.hang_up();
    EXPECT_EQ(r.transfers.size(), c.own_download_ms < 0 ? 0u : 1u) << c.what;
    EXPECT_EQ(r.received.find(early) != std::string::npos, c.early_answered) << c.what;
    EXPECT_NE(r.received.find(late), std::string::npos) << c.what;
  }
}

TEST(Zmodem, HexHeadersAndCrc32AsLrzszHasThem) {
  EXPECT_EQ(hex_header(1, 0x23000000), std::string("**\x18"
                                                   "B0100000023be50\r\x8a\x11"));
  EXPECT_EQ(hex_header(8, 0), std::string("**\x18"
                                          "B0800000000022d\r\x8a\x11"));
  EXPECT_EQ(zmodem_crc32("123456789"), 0xCBF43926u);
  HeaderWatcher w;
  // A binary ZCRC header (CRC-32 kind), one byte of it ZDLE-escaped.
  const std::string h = std::string(
                            "*\x18"
                            "C\x0d\x26\x39\xf4\x18\x4b") +
                        "abcd";
  bool done = false;
  for (unsigned char c : h) done = w.feed(c);
  EXPECT_TRUE(done);
  EXPECT_EQ(w.type(), kZcrc);
  EXPECT_EQ(w.value(), 0x0BF43926u);
}

TEST(BlockMode, OnlyAZmodemDownloadEndingItsLineStartsRz) {
  TempDir cache;
  cache.put("A.ICN", "a");
  // If rz ran, it would swallow the query that follows.
  for (const char* line : {
           "\n\r!|9\x1b"
           "06040000<>\n\r",  // Ymodem-G
           "\n\r!|9\x1b"
           "17040000A.ICN<>\n\r",  // upload
           "\n\r!|9\x1b"
           "07000000<>\n\r",  // file type 00
           "\n\r!|9\x1b"
           "07040000\n\r",  // no <>
           "\n\r!|9\x1b"
           "07040000../X<>\n\r",  // a path
           "\n\r!|9\x1b"
           "07040000<>|#\n\r",  // not last on its line
           "\n\rtext !|9\x1b"
           "07040000<>\n\r",  // not a RIPscrip line
       }) {
    Options o;
    o.cache_dir = cache.path();
    HostEnd host(o);
    host.send(std::string(line) + file_query("A.ICN"));
    EXPECT_EQ(host.read(4), "1.1\r") << line;
    EXPECT_TRUE(host.hang_up().transfers.empty()) << line;
  }
}

}  // namespace
}  // namespace ripterm
