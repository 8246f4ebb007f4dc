// The console on a real terminal: vboard's console on a pseudo-terminal and on a TCP port, attached
// to by a client program as a serial terminal would be, while the run keeps pace with the wall clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/greeting.h"
#include "support/vboard_process.h"
#include "support/vboard_run.h"
#include "support/vcd.h"

namespace {

using namespace std::chrono_literals;
using vboard_run::slurp;

// A vboard run in the background (paced to the wall clock, no end time), ended with SIGTERM.
struct ConsoleRun : vboard_run::Fixture {
  std::unique_ptr<vboard_process::Process> vb;
  std::string where; // what vboard said the console is on

  void Start(std::vector<std::string> args, const std::string &core = "native") {
    args.insert(args.begin(), {"--headless", "--core", core});
    vb = std::make_unique<vboard_process::Process>(dir);
    where = vb->start(args, "console on ");
    ASSERT_FALSE(where.empty()) << vb->err();
  }
  // Ends the run; returns its exit status.
  int Stop() { return vb->stop(); }
  void TearDown() override {
    vb.reset();
    vboard_run::Fixture::TearDown();
  }
};

// Reads from `fd` until `want` has come (true) or `limit` has passed.
bool ReadUntil(int fd, std::string &got, const std::string &want, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) {
      continue;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      return false;
    }
    got.append(buf, size_t(n));
  }
  return true;
}

int Connect(const std::string &where) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(where.substr(where.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A line with a backspace, and what the firmware's line editing echoes for it.
const char kTyped[] = "ab\bc\r";
const char kEcho[] = "ab\b \bc\r\n\r";

struct PtyOnEachCore : ConsoleRun, ::testing::WithParamInterface<const char *> {};

TEST_P(PtyOnEachCore, ShowsTheGreetingAndEchoesTyping) {
  std::string link = dir + "/console";
  Start({"--console", "pty:" + link}, GetParam());
  // As a terminal program opens a serial port: raw mode, 115200 baud, the line flushed.
  int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  cfsetspeed(&t, B115200);
  ASSERT_EQ(tcsetattr(fd, TCSAFLUSH, &t), 0);
  std::string got;
  EXPECT_TRUE(ReadUntil(fd, got, greeting::kOnWire)) << got;
  ASSERT_EQ(write(fd, kTyped, sizeof kTyped - 1), ssize_t(sizeof kTyped - 1));
  got.clear();
  EXPECT_TRUE(ReadUntil(fd, got, kEcho)) << got;
  EXPECT_EQ(got.substr(0, sizeof kEcho - 1), kEcho); // (the firmware's answer to the line may follow)
  close(fd);
  EXPECT_EQ(Stop(), 128 + SIGTERM) << "a run ended by a signal says so";
  EXPECT_NE(access(link.c_str(), F_OK), 0) << "the link goes with the run";
}

INSTANTIATE_TEST_SUITE_P(Cores, PtyOnEachCore, ::testing::Values("native", "emulated"),
                         [](const auto &info) { return std::string(info.param); });

TEST_F(ConsoleRun, ATcpPortTakesOneClientAtATimeAndSpeaksTelnet) {
  Start({"--console", "tcp:0"});
  ASSERT_EQ(where.rfind("127.0.0.1:", 0), 0u) << where;
  int first = Connect(where);
  ASSERT_GE(first, 0);
  std::string got;
  EXPECT_TRUE(ReadUntil(first, got, greeting::kOnWire)) << got;
  // The server will echo and suppress go-ahead: a telnet client goes to character mode and leaves
  // the echo to the firmware.
  EXPECT_EQ(got.substr(0, 6), "\xff\xfb\x01\xff\xfb\x03");

  // A second client is refused with a line; the first goes on.
  int second = Connect(where);
  ASSERT_GE(second, 0);
  std::string refused;
  ReadUntil(second, refused, "\n");
  EXPECT_EQ(refused, "vboard: the console has a client already\r\n");
  close(second);

  // Telnet's negotiation (IAC DO ECHO, IAC DO SUPPRESS-GO-AHEAD) is not typed on the console, and
  // its end of line CR NUL is a CR.
  const std::string typed = std::string("\xff\xfd\x01\xff\xfd\x03") + kTyped + std::string(1, '\0');
  ASSERT_EQ(write(first, typed.data(), typed.size()), ssize_t(typed.size()));
  got.clear();
  EXPECT_TRUE(ReadUntil(first, got, kEcho)) << got;
  EXPECT_EQ(got.substr(0, sizeof kEcho - 1), kEcho); // (the firmware's answer to the line may follow)

  // The client leaves; another attaches and the console answers it.
  close(first);
  std::this_thread::sleep_for(100ms);
  int third = Connect(where);
  ASSERT_GE(third, 0);
  ASSERT_EQ(write(third, "x\b", 2), 2);
  got.clear();
  EXPECT_TRUE(ReadUntil(third, got, "x\b \b")) << got;
  close(third);
  EXPECT_EQ(Stop(), 128 + SIGTERM) << "a run ended by a signal says so";
}

// Clients that are no terminal: a burst of them, one that leaves while vboard writes to it, and a
// browser's request from a web page. The run goes on and serves the next client.
TEST_F(ConsoleRun, ABurstOfClientsALeavingOneAndAnHttpRequestLeaveTheRunGoingOn) {
  Start({"--console", "tcp:0"});
  int first = Connect(where);
  ASSERT_GE(first, 0);
  std::string got;
  ASSERT_TRUE(ReadUntil(first, got, greeting::kOnWire)) << got;
  std::vector<int> burst;
  for (int i = 0; i < 50; ++i) {
    burst.push_back(Connect(where));
  }
  int told = 0;
  for (int fd : burst) {
    std::string refused;
    told += ReadUntil(fd, refused, "client already\r\n") ? 1 : 0;
    close(fd);
  }
  EXPECT_EQ(told, 50) << "each of a burst of clients is told the console is taken";

  // The client goes while the firmware writes to it: more typed than vboard's queue takes (so that
  // it writes the echo without reading the end of the connection first), then closed.
  const std::string line = std::string(1000, 'z') + "\r";
  ASSERT_EQ(write(first, line.data(), line.size()), ssize_t(line.size()));
  close(first);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(vb->running()) << "a client that leaves ends nothing: " << vb->err();

  int browser = Connect(where);
  ASSERT_GE(browser, 0);
  const std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\nhelp\r";
  ASSERT_EQ(write(browser, post.data(), post.size()), ssize_t(post.size()));
  std::string answer;
  EXPECT_FALSE(ReadUntil(browser, answer, "help", 1000ms)) << "the request's body is not typed: " << answer;
  close(browser);
  EXPECT_NE(vb->err().find("console: a client sent an HTTP request"), std::string::npos) << vb->err();

  int next = Connect(where);
  ASSERT_GE(next, 0);
  got.clear();
  EXPECT_TRUE(ReadUntil(next, got, "\xff\xfb\x01\xff\xfb\x03")) << "the next client is served: " << got;
  close(next);
  EXPECT_EQ(Stop(), 128 + SIGTERM);
}

// Characters on the receive line of a trace, decoded as 8-N-1 at 115200 baud.
size_t CharactersOnTheLine(const std::vector<std::pair<uint64_t, bool>> &changes) {
  constexpr double kBitNs = 1e9 / 115200;
  size_t n = 0;
  double busy_until = -1;
  for (const auto &[t, level] : changes) {
    if (!level && double(t) > busy_until) {
      ++n;                                   // a falling edge on an idle line starts a character
      busy_until = double(t) + 9.5 * kBitNs; // its start, data and stop bits
    }
  }
  return n;
}

// A burst far larger than vboard's queue: vboard takes it as the line can carry it, the rest
// waits in the connection, and every character reaches the chip's receive line once, in order.
TEST_F(ConsoleRun, ABurstLargerThanTheQueueArrivesWhole) {
  Start({"--console", "tcp:0", "--vcd", dir + "/run.vcd"});
  int fd = Connect(where);
  ASSERT_GE(fd, 0);
  std::string got;
  ASSERT_TRUE(ReadUntil(fd, got, greeting::kOnWire)) << got;
  const size_t kBurst = 3000; // vboard's queue holds 256
  std::string burst(kBurst, 'y');
  ASSERT_EQ(write(fd, burst.data(), burst.size()), ssize_t(burst.size()));
  // 3,000 characters take 0.26 s on the line; the run keeps pace with the wall clock. The client
  // says it has sent all, and reads the echo until vboard closes its side, which it does once it
  // has read the client's last byte: that end of file says the whole burst has been taken. (A
  // socket closed with unread data is reset, which would throw away what the other side has not
  // read yet: the echo is read to the end first.)
  shutdown(fd, SHUT_WR);
  std::string echo;
  auto end = std::chrono::steady_clock::now() + 30s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      closed = n <= 0;
      echo.append(buf, n > 0 ? size_t(n) : 0);
    }
  }
  EXPECT_TRUE(closed) << "vboard never took the end of the burst";
  close(fd);
  std::this_thread::sleep_for(300ms); // the last characters leave the line
  EXPECT_EQ(Stop(), 128 + SIGTERM) << "a run ended by a signal says so";
  vcd::Vcd trace(slurp(dir + "/run.vcd"));
  EXPECT_EQ(CharactersOnTheLine(trace.changes["uart_rx"]), kBurst);
}

} // namespace
