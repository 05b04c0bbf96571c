// The socket line on a real socketpair: the far end plays the caller's
// telnet client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "doorkit/line.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace doorkit {
namespace {

using namespace std::string_literals;

class SocketLine : public ::testing::Test {
 protected:
  void TearDown() override { line_.reset(); }

  Line& open(bool double_iac = true, std::string hangup_file = "", int write_stall_ms = 200'000) {
    LineChoice c;
    c.kind = LineKind::kSocket;
    c.fd = sv_[0];
    c.double_iac = double_iac;
    c.hangup_file = std::move(hangup_file);
    c.write_stall_ms = write_stall_ms;
    util::Result<std::unique_ptr<Line>> opened = open_line(c);
    if (opened) line_ = std::move(*opened);
    EXPECT_TRUE(line_) << opened.reason();
    return *line_;
  }

  void send_far(const std::string& s) {
    ASSERT_EQ(::write(sv_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::string recv_far(size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      ssize_t r = ::read(sv_[1], buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // Everything the line hands out until it has nothing for a moment.
  static std::string drain(Line& line) {
    std::string got;
    uint8_t buf[64];
    long n;
    while ((n = line.read(buf, sizeof buf, 50)) > 0) got.append(reinterpret_cast<char*>(buf), n);
    return got;
  }

  testsupport::SocketPair sv_;
  std::unique_ptr<Line> line_;
};

const std::string IAC = "\xFF";

TEST_F(SocketLine, ReadGivesDataWithTelnetRemoved) {
  Line& line = open();
  send_far("ab" + IAC +
           "\xFB\x01"
           "c" +
           IAC + IAC + "\r\0"s + "d\r");
  EXPECT_EQ(drain(line), "abc\xFF\rd\r");
  // The LF that ends the CR above arrives in a later packet and is dropped.
  send_far("\ne" + IAC);
  EXPECT_EQ(drain(line), "e");
  send_far(
      "\xF1"
      "h");  // completes the IAC above as a NOP
  EXPECT_EQ(drain(line), "h");
  send_far(IAC + "\xFD\x03" + IAC + "\xF1");  // commands only: no data, line still up
  uint8_t b;
  EXPECT_EQ(line.read(&b, 1, 20), 0);
  send_far("fg");
  EXPECT_EQ(line.read(&b, 1, 0), 1);  // small reads keep the rest pending
  EXPECT_EQ(b, 'f');
  EXPECT_EQ(line.read(&b, 1, 0), 1);
  EXPECT_EQ(b, 'g');
}

TEST_F(SocketLine, BinaryModeKeepsLineEnds) {
  Line& line = open();
  line.set_binary(true);
  send_far("\r\n\r\0"s + IAC + IAC);
  EXPECT_EQ(drain(line), "\r\n\r\0\xFF"s);
  line.set_binary(false);
  send_far("\r\n");
  EXPECT_EQ(drain(line), "\r");
}

TEST_F(SocketLine, WriteDoublesIacUnlessTheHostDoes) {
  {
    Line& line = open(true);
    ASSERT_TRUE(line.write(reinterpret_cast<const uint8_t*>("a\xFF"
                                                            "b"),
                           3));
    EXPECT_EQ(recv_far(4),
              "a\xFF\xFF"
              "b");
  }
  {
    Line& line = open(false);
    ASSERT_TRUE(line.write(reinterpret_cast<const uint8_t*>("a\xFF"
                                                            "b"),
                           3));
    EXPECT_EQ(recv_far(3),
              "a\xFF"
              "b");
  }
}

TEST_F(SocketLine, LargeWriteArrivesWholeAndFlagsAreUntouched) {
  int flags_before = fcntl(sv_[0], F_GETFL);
  Line& line = open();
  // Far more than a socket buffer holds, so the line must wait for room.
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>("0123456789"[i % 10]);
  std::string got;
  std::thread reader([&] { got = recv_far(data.size()); });
  EXPECT_TRUE(line.write(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  reader.join();
  EXPECT_TRUE(got == data);
  line.release();
  EXPECT_EQ(fcntl(sv_[0], F_GETFL), flags_before);
}

TEST_F(SocketLine, FarEndClosingMeansCarrierGoneForGood) {
  Line& line = open();
  send_far("x");
  close(sv_[1]);
  sv_[1] = -1;
  uint8_t buf[8];
  EXPECT_EQ(line.read(buf, sizeof buf, 100), 1);  // what came before the close
  EXPECT_EQ(line.read(buf, sizeof buf, 100), -1);
  EXPECT_EQ(line.read(buf, sizeof buf, 0), -1);
  EXPECT_FALSE(line.write(buf, 1));
}

TEST_F(SocketLine, WriteToAClosedPeerFailsWithoutSigpipe) {
  Line& line = open();
  // open_line() ignores SIGPIPE; put the default back so that a write that
  // raised it would end this test binary.
  signal(SIGPIPE, SIG_DFL);
  close(sv_[1]);
  sv_[1] = -1;
  const uint8_t b = 'x';
  EXPECT_FALSE(line.write(&b, 1));
  EXPECT_FALSE(line.write(&b, 1));
}

TEST_F(SocketLine, HangUpShutsTheSocketAndAsksTheHost) {
  testsupport::TempDir dir;
  std::string hup = dir.path("hangup.now");
  Line& line = open(true, hup);
  EXPECT_EQ(line.own_fds(), std::vector<int>{sv_[0]});
  EXPECT_EQ(line.child_fd(), sv_[0]);
  EXPECT_TRUE(line.child_needs_relay());
  line.hang_up();
  EXPECT_EQ(access(hup.c_str(), F_OK), 0);
  char c;
  EXPECT_EQ(::read(sv_[1], &c, 1), 0);    // the caller's side sees the end
  EXPECT_NE(fcntl(sv_[0], F_GETFD), -1);  // still open: closing is the owner's business
  uint8_t b;
  EXPECT_EQ(line.read(&b, 1, 0), -1);
}

TEST_F(SocketLine, PassthruSocketGoesToTheChildDirectly) {
  Line& line = open(false);
  EXPECT_FALSE(line.child_needs_relay());
  EXPECT_EQ(line.child_fd(), sv_[0]);
}

TEST(SocketLineOpen, RefusesWhatIsNotASocket) {
  int pp[2];
  ASSERT_EQ(pipe(pp), 0);
  for (int fd : {pp[0], -1, 999}) {
    LineChoice c;
    c.kind = LineKind::kSocket;
    c.fd = fd;
    const util::Result<std::unique_ptr<Line>> opened = open_line(c);
    EXPECT_FALSE(opened) << fd;
    EXPECT_NE(opened.reason().find(std::to_string(fd)), std::string::npos) << opened.reason();
  }
  close(pp[0]);
  close(pp[1]);
}

// A caller who stops reading: once the buffers are full and stay full, the
// line counts as gone instead of holding the door in one send. A reader who
// is merely slow keeps the line.
TEST_F(SocketLine, ACallerWhoStopsReadingIsGoneAfterTheStallBound) {
  Line& line = open(false, "", 300);
  const std::string block(size_t{256} * 1024, 'x');
  EXPECT_FALSE(line.write(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
  uint8_t buf[8];
  EXPECT_EQ(line.read(buf, sizeof buf, 0), -1);  // and it stays gone
}

TEST_F(SocketLine, ASlowReaderKeepsTheLine) {
  Line& line = open(false, "", 5000);
  const std::string block(size_t{1024} * 1024, 'y');
  std::string got;
  std::thread reader([&] {
    char buf[16 * 1024];
    while (got.size() < block.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ssize_t r = ::read(sv_[1], buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
  });
  EXPECT_TRUE(line.write(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
  reader.join();
  EXPECT_EQ(got, block);
}

// connect:HOST:PORT: the door dials the port its host opened, talks there
// as on any socket line and closes what it opened; a port nobody listens on
// is a start that failed, with the reason.
TEST(ConnectLine, ConnectsToTheHostsPortOrSaysWhyNot) {
  sockaddr_in addr{};
  const int listener = testsupport::loopback_listener(&addr);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  LineChoice c;
  c.kind = LineKind::kSocket;
  c.connect_host = "127.0.0.1";
  c.connect_port = port;
  c.double_iac = false;
  util::Result<std::unique_ptr<Line>> opened = open_line(c);
  ASSERT_TRUE(opened) << opened.reason();
  std::unique_ptr<Line> line = std::move(*opened);
  const int host = accept(listener, nullptr, nullptr);
  ASSERT_GE(host, 0);
  EXPECT_TRUE(line->write(reinterpret_cast<const uint8_t*>("hi\xff"), 3));
  char buf[8];
  ASSERT_EQ(::read(host, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "hi\xff");  // the host escapes 0xFF itself
  ASSERT_EQ(::write(host, "k", 1), 1);
  uint8_t in[4];
  EXPECT_EQ(line->read(in, sizeof in, 5000), 1);
  EXPECT_EQ(in[0], 'k');
  const int fd = line->child_fd();
  EXPECT_GE(fd, 0);
  line.reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with the line
  close(host);
  close(listener);

  // The port is free again: nobody listens there now.
  const util::Result<std::unique_ptr<Line>> refused = open_line(c);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.reason(), "cannot connect to 127.0.0.1 port " + port + ": Connection refused");
}

}  // namespace
}  // namespace doorkit
