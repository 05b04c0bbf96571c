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

  req = sendfile::parse_command_line({"0", "@a.lst", "-x.icn", "@b.lst"});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->lists, (Strings{"a.lst", "b.lst"}));
  EXPECT_EQ(req->files, Strings{"-x.icn"});

  for (const Strings& bad : {Strings{}, Strings{"1"}, Strings{"1", "@"}, Strings{"1", ""}}) {
    EXPECT_FALSE(sendfile::parse_command_line(bad)) << bad.size();
  }
}

TEST(SzCommand, BinaryEscapedQuietReplacingAndNamesAfterDoubleDash) {
  EXPECT_EQ(sendfile::sz_command("sz", {"-rf", "/i/A.ICN"}),
            (Strings{"sz", "-b", "-e", "-q", "-y", "--", "-rf", "/i/A.ICN"}));
}

TEST(EscapeFf, EveryFfBecomesZdleZrub1AndNothingElseChanges) {
  struct Case {
    std::string in, want;
  };
  const std::string ff(1, '\xff');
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
  };
  std::string out = "left over";
  for (const Case& c : cases) {
    sendfile::escape_ff(c.in, out);
    EXPECT_EQ(out, c.want);
  }
  // A long 0xFF-rich block: none is left and the length grows by one per 0xFF.
  std::string big;
  for (int i = 0; i < 70000; ++i) big += static_cast<char>(i % 3 ? 0xFF : i);
  sendfile::escape_ff(big, out);
  EXPECT_EQ(out.find('\xff'), std::string::npos);
  EXPECT_EQ(out.size(),
            big.size() + static_cast<size_t>(std::count(big.begin(), big.end(), '\xff')));
}

// The receiver's hex headers, as rz sends them.
std::string hex_header(const char* type_and_args) {
  return std::string(
             "**\x18"
             "B") +
         type_and_args + "\r\x8a\x11";
}

TEST(OutcomeTracker, ReadsTheReceiversHeadersInOrder) {
  using sendfile::Outcome;
  const std::string zrinit = hex_header("0100000023be50"), zrpos = hex_header("0900000000a87c"),
                    zrpos_at = hex_header("0900040000dead"), zskip = hex_header("05000000000000"),
                    zfin = hex_header("0800000000022d");
  struct Case {
    const char* what;
    std::string from_receiver;
    int exit;
    std::vector<Outcome> want;
  };
  const Case cases[] = {
      {"all sent",
       zrinit + zrpos + zrinit + zrpos + zrinit + zfin,
       0,
       {Outcome::kSent, Outcome::kSent}},
      {"repeated ZRINIT before the first offer",
       zrinit + zrinit + zrpos + zrinit,
       0,
       {Outcome::kSent}},
      {"one declined",
       zrinit + zskip + zrpos + zrinit + zfin,
       0,
       {Outcome::kSkipped, Outcome::kSent}},
      {"a retry at an offset is the same file",
       zrinit + zrpos + zrpos_at + zrinit,
       0,
       {Outcome::kSent}},
      {"cancelled in the second: the third never started",
       zrinit + zrpos + zrinit + zrpos + "\x18\x18\x18\x18\x18",
       128,
       {Outcome::kSent, Outcome::kFailed, Outcome::kUnsent}},
      {"headers amid line noise",
       "x*" + zrinit +
           "**\x18"
           "Bzz" +
           zrpos + "\xff" + zrinit,
       0,
       {Outcome::kSent}},
      {"nothing said", "", 1, {Outcome::kUnsent}},
  };
  for (const Case& c : cases) {
    std::vector<sendfile::FileOutcome> files;
    for (size_t i = 0; i < c.want.size(); ++i) files.push_back({"/i/F.ICN", i, {}});
    sendfile::OutcomeTracker t(files);
    // Fed in three-byte pieces: headers arrive split anyhow.
    for (size_t i = 0; i < c.from_receiver.size(); i += 3)
      t.feed(std::string_view(c.from_receiver).substr(i, 3));
    t.finish(c.exit);
    std::vector<Outcome> got;
    for (const auto& f : t.files()) got.push_back(f.outcome);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(Report, OneLogfmtLinePerFileThenTheSender) {
  using sendfile::Outcome;
  EXPECT_EQ(sendfile::report_text({{"/i/A.ICN", 300, Outcome::kSent},
                                   {"/i/my icon.icn", 5, Outcome::kSkipped},
                                   {"B\"=.ICN", 0, Outcome::kUnreadable}},
                                  "/usr/bin/sz", 0, ""),
            "file=A.ICN outcome=sent bytes=300\n"
            "file=\"my icon.icn\" outcome=skipped\n"
            "file=\"B\\\"=.ICN\" outcome=unreadable\n"
            "sender=/usr/bin/sz exit=0\n");
  EXPECT_EQ(sendfile::report_text({}, "sz", 127, "cannot run sz: No such file\r"),
            "sender=sz exit=127 error=\"cannot run sz: No such file\\x0d\"\n");
}

TEST(PlanStderr, NeverTheLine) {
  using sendfile::FdIdentity;
  using sendfile::StderrPlan;
  const FdIdentity sock{true, 8, 100, false, 0};
  const FdIdentity other_sock{true, 8, 101, false, 0};
  const FdIdentity log_file{true, 2049, 5, false, 0};
  const FdIdentity closed{};
  // One terminal opened twice: different inodes, same device number.
  const FdIdentity pty{true, 24, 7, true, 0x8803};
  const FdIdentity pty_again{true, 5, 2, true, 0x8803};
  const FdIdentity other_pty{true, 24, 8, true, 0x8804};
  struct Case {
    const char* what;
    FdIdentity in, out, err;
    bool log;
    StderrPlan want;
  };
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
  const int dup_of_first = dup(sv[0]);
  const auto a = sendfile::identify_fd(sv[0]);
  EXPECT_TRUE(a.open);
  EXPECT_TRUE(sendfile::same_file(a, sendfile::identify_fd(dup_of_first)));
  EXPECT_FALSE(sendfile::same_file(a, sendfile::identify_fd(sv[1])));
  close(sv[0]);
  close(sv[1]);
  close(dup_of_first);
  EXPECT_FALSE(sendfile::identify_fd(sv[1]).open);
}

}  // namespace
