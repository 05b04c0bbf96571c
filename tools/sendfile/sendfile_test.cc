#include "sendfile/sendfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
