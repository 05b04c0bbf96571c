/*
 * Checks how lists of files are read, how sz is started, how its ZMODEM stream is escaped for the
 * line, and how the outcome of each file is worked out and reported. Most tests walk a table of
 * inputs and expected results, and many rows carry a description that is printed on failure. Small
 * builders in the middle assemble both sides of a ZMODEM talk byte by byte, with CRCs from the
 * library's own functions, which are first checked against known values. The outcome test then
 * plays those bytes to a tracker in order, gives it the exit status last, and compares the result
 * per file.
 */
#include "sendfile/sendfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

using Strings = std::vector<std::string>;

TEST(ParseList, LineEndsAndBlankLines) {
  struct Case {
    const char* what;
    std::string text;
    Strings want;
  };
  // An entry ends at LF and loses at most one CR before it. So "/i/A.ICN\r\r\n" keeps its first CR
  // as part of the name, and blanks are not trimmed. Lines left empty by this give no entry.
  const Case cases[] = {
      {"CR LF, as the door writes it", "/i/A.ICN\r\n/i/B.ICN\r\n", {"/i/A.ICN", "/i/B.ICN"}},
      {"LF only", "/i/A.ICN\n/i/B.ICN\n", {"/i/A.ICN", "/i/B.ICN"}},
      {"no final line end", "/i/A.ICN\r\n/i/B.ICN", {"/i/A.ICN", "/i/B.ICN"}},
      {"blank lines of both kinds",
       "\r\n/i/A.ICN\n\n\r\n/i/B.ICN\r\n\r\n",
       {"/i/A.ICN", "/i/B.ICN"}},
      {"blanks inside a name stay", "/i/my icon.icn \r\n", {"/i/my icon.icn "}},
      {"only one CR is a line end", "/i/A.ICN\r\r\n", {"/i/A.ICN\r"}},
      {"empty list", "", {}},
      {"nothing but line ends", "\r\n\n\r\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sendfile::parse_list(c.text), c.want) << c.what;
}

TEST(ParseCommandLine, PortThenListsAndFiles) {
  auto req = sendfile::parse_command_line({"2", "@/bbs/ICONS/files.lst"});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->port, "2");
  EXPECT_EQ(req->lists, Strings{"/bbs/ICONS/files.lst"});
  EXPECT_TRUE(req->files.empty());

  // Only a leading '@' marks a list, and it is stripped. After the port, "-x.icn" is a plain file
  // name despite its dash. Lists and files go to separate vectors, each in the order given.
  req = sendfile::parse_command_line({"0", "@a.lst", "-x.icn", "@b.lst"});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->lists, (Strings{"a.lst", "b.lst"}));
  EXPECT_EQ(req->files, Strings{"-x.icn"});

  // Refused are no arguments at all, a port with nothing to send, an '@' without a path, and an
  // empty file name.
  for (const Strings& bad : {Strings{}, Strings{"1"}, Strings{"1", "@"}, Strings{"1", ""}}) {
    EXPECT_FALSE(sendfile::parse_command_line(bad)) << bad.size();
  }
}

// Not -e: its ZDLE 'A'..'C' escapes make file data look like headers to a
// receiver that hunts for one after a line error.
TEST(SzCommand, BinaryQuietReplacingAndNamesAfterDoubleDash) {
  // The name "-rf" would be read as options if it came before "--", so the names must stay behind
  // it.
  EXPECT_EQ(sendfile::sz_command("sz", {"-rf", "/i/A.ICN"}),
            (Strings{"sz", "-b", "-q", "-y", "--", "-rf", "/i/A.ICN"}));
}

TEST(EscapeForLine, EveryFfBecomesZdleZrub1EveryLfZdleJAndNothingElseChanges) {
  struct Case {
    std::string in, want;
  };
  const std::string ff(1, '\xff');
  // The input can already be a ZMODEM stream, so an existing 0x18 passes unchanged; escaping it
  // again would break the header it belongs to. 0x8a also stays, since only the exact byte 0x0a
  // counts as LF. The literals are split before 'B' and 'a' because those are hex digits and would
  // be taken into the preceding \x escape.
  const Case cases[] = {
      {"", ""},
      {"no such byte\x18\x7f", "no such byte\x18\x7f"},
      {ff, "\x18\x6d"},
      {ff + ff + "a" + ff,
       "\x18\x6d\x18\x6d"
       "a\x18\x6d"},
      {"**\x18"
       "B0100000023be50\r\x8a" +
           ff,
       "**\x18"
       "B0100000023be50\r\x8a\x18\x6d"},
      {"\n", "\x18\x4a"},
      {"a\r\n" + ff + "\n\x8a", "a\r\x18\x4a\x18\x6d\x18\x4a\x8a"},
  };
  // Starts non-empty and is reused for each row, so a call that appended instead of replacing
  // would fail.
  std::string out = "left over";
  for (const Case& c : cases) {
    sendfile::escape_for_line(c.in, out);
    EXPECT_EQ(out, c.want);
  }
  // A long 0xFF-rich block: none is left and the length grows by one per 0xFF.
  std::string big;
  // Two bytes in three are 0xFF, and the others take the low byte of i. That brings in LF too: i =
  // 522 is divisible by 3 and 522 % 256 is 10.
  for (int i = 0; i < 70000; ++i) big += static_cast<char>(i % 3 ? 0xFF : i);
  sendfile::escape_for_line(big, out);
  EXPECT_EQ(out.find('\xff'), std::string::npos);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  // Each escaped byte becomes two, so the growth is the number of 0xFF bytes plus the number of LF
  // bytes.
  EXPECT_EQ(out.size(), big.size() +
                            static_cast<size_t>(std::count(big.begin(), big.end(), '\xff')) +
                            static_cast<size_t>(std::count(big.begin(), big.end(), '\n')));
}

// For a line the sysop knows carries 0xFF unchanged: only LF is escaped.
TEST(EscapeForLine, WithoutTheFfEscapeFfPassesRaw) {
  std::string out;
  sendfile::escape_for_line("\xff\n\xff", out, false);
  EXPECT_EQ(out, "\xff\x18\x4a\xff");
}

std::string hex_of(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give an index of 0 to 15 and not a negative one.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A receiver's hex header, as rz sends it: type, four bytes, CRC-16.
std::string hex_header(int type, uint32_t arg = 0) {
  std::string raw(1, static_cast<char>(type));
  // The argument goes low byte first, so 0x23000000 becomes 00 00 00 23. The CRC covers the type
  // and these four bytes, and is appended high byte first.
  for (int i = 0; i < 4; ++i) raw += static_cast<char>(arg >> (8 * i));
  const uint16_t crc = sendfile::zmodem_crc16(raw);
  raw += static_cast<char>(crc >> 8);
  raw += static_cast<char>(crc & 0xFF);
  return "**\x18"
         "B" +
         hex_of(raw) + "\r\x8a\x11";
}

// ZDLE-escaped as sz escapes without -e.
std::string zdle(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    // Masking with 0x7F also catches 0x90, 0x91 and 0x93, the same control bytes with the high bit
    // set. An escaped byte is XORed with 0x40, so 0x11 goes out as 0x18 0x51.
    if (b == 0x18 || (b & 0x7F) == 0x10 || (b & 0x7F) == 0x11 || (b & 0x7F) == 0x13) {
      out += '\x18';
      out += static_cast<char>(b ^ 0x40);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::string le_bytes(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// sz's offer of a file: a binary ZFILE header with CRC-32 and the data
// subpacket that names it. `crc_ok` false: the header spoilt.
std::string zfile(const std::string& name, bool crc_ok = true) {
  // The length is given because the text holds NUL bytes; without it the string would end after
  // the type byte.
  const std::string head("\x04\0\0\0\0", 5);
  // Flipping one bit of the CRC leaves the header's layout intact, so only the check can reject
  // it.
  const uint32_t crc = sendfile::zmodem_crc32(head) ^ (crc_ok ? 0 : 1);
  const std::string info = name + std::string(1, '\0') + "300 0 100644 0 1 300";
  // The "\x18k" that ends the subpacket is added outside zdle(), which would otherwise escape its
  // 0x18 and turn the marker into data.
  return "*\x18"
         "C" +
         zdle(head + le_bytes(crc)) + zdle(info) + "\x18k" + zdle(le_bytes(0x12345678));
}

TEST(ZmodemCrc, KnownValues) {
  EXPECT_EQ(sendfile::zmodem_crc16("123456789"), 0x31C3);
  EXPECT_EQ(sendfile::zmodem_crc32("123456789"), 0xCBF43926u);
  // rz's ZRINIT header with its flags, as on the wire.
  EXPECT_EQ(hex_header(1, 0x23000000),
            "**\x18"
            "B0100000023be50\r\x8a\x11");
}

TEST(OutcomeTracker, PairsEachAnswerWithTheFileOfferedByName) {
  using sendfile::Outcome;
  // The types are 1 for ZRINIT (ready for a file), 9 for ZRPOS (send from this offset), 5 for
  // ZSKIP (declined) and 8 for ZFIN (session over).
  const std::string zrinit = hex_header(1, 0x23000000), zrpos = hex_header(9),
                    zrpos_at = hex_header(9, 4096), zskip = hex_header(5), zfin = hex_header(8);
  std::string spoilt_zrinit = zrinit;
  // Index 6 is the first digit after the four-byte prefix and the two type digits. The header
  // still reads as type 1, but its CRC no longer matches.
  spoilt_zrinit[6] = '2';
  // Who says what, in order: 's' sz, 'r' the receiver.
  using Talk = std::vector<std::pair<char, std::string>>;
  struct Case {
    const char* what;
    Talk talk;
    int exit;
    std::vector<Outcome> want;  // for A.ICN, B.ICN, ...
  };
  // A file counts as sent when ZRPOS follows its offer and a ZRINIT follows that; a ZRINIT before
  // any offer settles nothing. In the cancelled row, A.ICN completes this pair, B.ICN gets only
  // ZRPOS and so fails, and C.ICN is never offered and stays unsent.
  const Case cases[] = {
      {"all sent",
       {{'r', zrinit},
        {'s', zfile("A.ICN")},
        {'r', zrpos},
        {'r', zrinit},
        {'s', zfile("B.ICN")},
        {'r', zrpos + zrinit + zfin}},
       0,
       {Outcome::kSent, Outcome::kSent}},
      {"repeated ZRINIT before the first offer",
       {{'r', zrinit + zrinit}, {'s', zfile("A.ICN")}, {'r', zrpos + zrinit}},
       0,
       {Outcome::kSent}},
      {"one declined",
       {{'r', zrinit},
        {'s', zfile("A.ICN")},
        {'r', zskip},
        {'s', zfile("B.ICN")},
        {'r', zrpos + zrinit + zfin}},
       0,
       {Outcome::kSkipped, Outcome::kSent}},
      {"a retry at an offset is the same file",
       {{'r', zrinit}, {'s', zfile("A.ICN")}, {'r', zrpos + zrpos_at + zrinit}},
       0,
       {Outcome::kSent}},
      {"the middle file vanished: sz never offered it",
       {{'r', zrinit},
        {'s', zfile("A.ICN")},
        {'r', zrpos + zrinit},
        {'s', zfile("C.ICN")},
        {'r', zrpos + zrinit + zfin}},
       0,
       {Outcome::kSent, Outcome::kUnsent, Outcome::kSent}},
      {"cancelled in the second: the third never started",
       {{'r', zrinit},
        {'s', zfile("A.ICN")},
        {'r', zrpos + zrinit},
        {'s', zfile("B.ICN")},
        {'r', zrpos + "\x18\x18\x18\x18\x18"}},
       128,
       {Outcome::kSent, Outcome::kFailed, Outcome::kUnsent}},
      {"a spoilt offer is offered again",
       {{'s', zfile("A.ICN", false)}, {'r', zrpos}, {'s', zfile("A.ICN")}, {'r', zrpos + zrinit}},
       0,
       {Outcome::kSent}},
      {"a ZRINIT spoilt on the line is no answer",
       {{'s', zfile("A.ICN")}, {'r', zrpos + spoilt_zrinit}},
       1,
       {Outcome::kFailed}},
      {"headers amid line noise",
       {{'s', "x*\x18" + zfile("A.ICN")},
        {'r', "x*" + zrinit + "**\x18" + "Bzz" + zrpos + "\xff" + zrinit}},
       0,
       {Outcome::kSent}},
      {"an offer of a name not in the list",
       {{'s', zfile("Z.ICN")}, {'r', zrpos + zrinit}},
       0,
       {Outcome::kUnsent}},
      {"nothing said", {}, 1, {Outcome::kUnsent}},
  };
  for (const Case& c : cases) {
    std::vector<sendfile::FileOutcome> files;
    // The number of expected outcomes sets the length of the list. Entries are full paths such as
    // "/i/A.ICN" while the offers say "A.ICN", so matching has to work on the last path component.
    for (size_t i = 0; i < c.want.size(); ++i)
      files.push_back({"/i/" + std::string(1, static_cast<char>('A' + i)) + ".ICN", i, {}});
    sendfile::OutcomeTracker t(files);
    // Fed in three-byte pieces: headers arrive split anyhow.
    for (const auto& [who, bytes] : c.talk)
      for (size_t i = 0; i < bytes.size(); i += 3) {
        // A header is longer than three bytes, so the tracker must carry a partial one from call
        // to call. substr() shortens the last piece by itself.
        const std::string_view piece = std::string_view(bytes).substr(i, 3);
        if (who == 's')
          t.from_sender(piece);
        else
          t.feed(piece);
      }
    // Comes after all the talk, as the exit status helps decide the files still open.
    t.finish(c.exit);
    std::vector<Outcome> got;
    for (const auto& f : t.files()) got.push_back(f.outcome);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(Report, OneLogfmtLinePerFileThenTheSender) {
  using sendfile::Outcome;
  // The directory is dropped, and bytes appear only for a sent file. A value with a blank, a quote
  // or '=' is put in quotes, with inner quotes escaped by a backslash.
  EXPECT_EQ(sendfile::report_text({{"/i/A.ICN", 300, Outcome::kSent},
                                   {"/i/my icon.icn", 5, Outcome::kSkipped},
                                   {"B\"=.ICN", 0, Outcome::kUnreadable}},
                                  "/usr/bin/sz", 0, ""),
            "file=A.ICN outcome=sent bytes=300\n"
            "file=\"my icon.icn\" outcome=skipped\n"
            "file=\"B\\\"=.ICN\" outcome=unreadable\n"
            "sender=/usr/bin/sz exit=0\n");
  // The sender line appears even with no files, and error only when there is a message. A control
  // byte is written as \x0d so that it cannot disturb the line.
  EXPECT_EQ(sendfile::report_text({}, "sz", 127, "cannot run sz: No such file\r"),
            "sender=sz exit=127 error=\"cannot run sz: No such file\\x0d\"\n");
}

TEST(PlanStderr, NeverTheLine) {
  using FdIdentity = util::FdId;
  using sendfile::StderrPlan;
  auto file = [](dev_t dev, ino_t ino, bool line_like) {
    FdIdentity id;
    id.open = true;
    id.line_like = line_like;
    id.dev = dev;
    id.ino = ino;
    return id;
  };
  // A terminal is recognised by its device number, so rdev must be set along with chr; dev and ino
  // describe only the node it was opened through.
  auto tty = [&](dev_t dev, ino_t ino, dev_t rdev) {
    FdIdentity id = file(dev, ino, true);
    id.chr = true;
    id.rdev = rdev;
    return id;
  };
  const FdIdentity sock = file(8, 100, true);
  const FdIdentity other_sock = file(8, 101, true);
  const FdIdentity log_file = file(2049, 5, false);
  const FdIdentity closed{};
  // One terminal opened twice: different inodes, same device number.
  const FdIdentity pty = tty(24, 7, 0x8803);
  const FdIdentity pty_again = tty(5, 2, 0x8803);
  const FdIdentity other_pty = tty(24, 8, 0x8804);
  struct Case {
    const char* what;
    FdIdentity in, out, err;
    bool log;
    StderrPlan want;
  };
  // A requested log wins in every row. Otherwise stderr goes to /dev/null when it is closed or
  // matches either the input or the output, and is kept when it matches neither.
  const Case cases[] = {
      {"stderr is the line socket", sock, sock, sock, false, StderrPlan::kDevNull},
      {"stderr is the output only", other_sock, sock, sock, false, StderrPlan::kDevNull},
      {"stderr is the input only", sock, other_sock, sock, false, StderrPlan::kDevNull},
      {"stderr is the line tty via another node", pty, pty, pty_again, false, StderrPlan::kDevNull},
      {"stderr closed", sock, sock, closed, false, StderrPlan::kDevNull},
      {"stderr elsewhere", sock, sock, log_file, false, StderrPlan::kKeep},
      {"stderr another tty", pty, pty, other_pty, false, StderrPlan::kKeep},
      {"log asked, stderr the line", sock, sock, sock, true, StderrPlan::kLog},
      {"log asked, stderr elsewhere", sock, sock, log_file, true, StderrPlan::kLog},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sendfile::plan_stderr(c.in, c.out, c.err, c.log), c.want) << c.what;
  }
}

TEST(IdentifyFd, TellsOneSocketFromAnother) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // A duplicate descriptor refers to the same socket and must compare equal, while the two ends of
  // the pair are separate sockets and must not.
  const int dup_of_first = dup(sv[0]);
  const auto a = util::identify_fd(sv[0]);
  EXPECT_TRUE(a.open);
  EXPECT_TRUE(util::same_file(a, util::identify_fd(dup_of_first)));
  EXPECT_FALSE(util::same_file(a, util::identify_fd(sv[1])));
  close(sv[0]);
  close(sv[1]);
  close(dup_of_first);
  // The number is free again after close(), and nothing may be opened in between, or it could be
  // reused and look open.
  EXPECT_FALSE(util::identify_fd(sv[1]).open);
}

TEST(SzMessages, CarriageReturnsAreDropped) {
  // Unlike parse_list(), which takes one CR per line end, this removes each CR wherever it stands
  // and leaves LF alone.
  EXPECT_EQ(sendfile::without_cr("\r\r"), "");
  EXPECT_EQ(sendfile::without_cr("sz: cannot open A.ICN\r\n\r"), "sz: cannot open A.ICN\n");
  EXPECT_EQ(sendfile::without_cr("plain\n"), "plain\n");
}

}  // namespace
