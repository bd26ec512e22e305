// Hostile and broken clients through the real binary: each is followed by a working
// "/quillmar-test", so none of them may end the program, hold the accept loop or
// leave the request worker stuck.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/FakeServer.h"
#include "support/QuillmarProcess.h"

namespace {

using QelTest::FakeReply;
using QelTest::getRequest;
using QelTest::ProcessOptions;
using QelTest::QuillmarProcess;
using QelTest::QuillmarRoot;
using QelTest::rawExchange;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kAlive =
    "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nQuillmar is alive.";

struct HostileClients : ::testing::Test {
  HostileClients() {
    root.writeFreshStamp();
    root.writeResource("scripts/process-page.lua", "x");
    fake.setDefault(FakeReply::page("game page"));
  }
  void expectAlive(const std::string& after) {
    EXPECT_EQ(rawExchange(program.port(), getRequest("/quillmar-test")), kAlive) << "after " << after;
  }
  // Connects, sends the bytes, then ends as told; gives what came back.
  std::string hostile(const std::string& bytes, bool closeAtOnce) {
    int fd = QelTest::connectTo(program.port());
    if (fd < 0) return "no connection";
    QelTest::sendAll(fd, bytes);
    std::string reply;
    if (!closeAtOnce) {
      ::shutdown(fd, SHUT_WR);
      reply = QelTest::readUntilClosed(fd);
    }
    ::close(fd);
    return reply;
  }

  QuillmarRoot root;
  QelTest::FakeServer fake;
  QuillmarProcess program{root, QelTest::withEnv({{"QUILLMAR_SERVER", fake.url("/")}})};
};

TEST_F(HostileClients, BrokenRequestsLeaveTheServerWorking) {
  // Nothing is answered to a request line that does not read.
  EXPECT_EQ(hostile("\x01\x02garbage\xff\r\n\r\n", false), "");
  expectAlive("a garbage request line");
  EXPECT_EQ(hostile("GET /a{b}\"c HTTP/1.1\r\n\r\n", false), "");
  expectAlive("a request target that is no URI");
  EXPECT_TRUE(program.waitForOutput("recverror "));

  hostile("POST /form.php HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", true);
  expectAlive("a close in mid-body");

  hostile("POST /form.php HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\nshort body", false);
  expectAlive("a Content-Length of 10^12 with a short body");

  hostile("GET /quillmar-test HTTP/1.1\r\nHost: x", true);
  expectAlive("a head cut short");

  hostile("", true);
  expectAlive("a connection closed at once");
  EXPECT_EQ(program.err(), "");
}

TEST_F(HostileClients, AResetInMidHeadIsAnInputOutputError) {
  int fd = QelTest::connectTo(program.port());
  ASSERT_GE(fd, 0);
  QelTest::sendAll(fd, "GET /main.php HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the head is being read
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  EXPECT_TRUE(program.waitForOutput("proxyError IO: "));
  expectAlive("a reset in mid-head");
}

TEST_F(HostileClients, AClientLeavingWhileServedLeavesTheWorkerFree) {
  FakeReply held = FakeReply::page("slow page");
  held.waitFor = "slow";
  fake.setDefault(held);
  int fd = QelTest::connectTo(program.port());
  ASSERT_GE(fd, 0);
  QelTest::sendAll(fd, getRequest("/slow.php", "Cookie: PHPSESSID=s1\r\n"));
  fake.requests(1);  // it is being served: its upstream request has arrived
  ::close(fd);
  expectAlive("a client leaving while served");
  fake.release("slow");
  fake.setDefault(FakeReply::page("game page"));
  // The next page request is served, so the request worker has let the first one go.
  EXPECT_THAT(rawExchange(program.port(), getRequest("/after.php", "Cookie: PHPSESSID=s1\r\n")),
              StartsWith("HTTP/1.1 "));
  expectAlive("the next page request");
}

TEST_F(HostileClients, TwoHundredConnectionsAtOnce) {
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    // In bursts of 50: a burst of 200 can fill the listen backlog of 128 faster than
    // connection threads start, and a refused SYN costs a second's retransmission.
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int fd = QelTest::connectTo(program.port());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  // Every connection is open (its thread waiting for a request) before any is sent.
  for (int fd : fds) EXPECT_TRUE(QelTest::sendAll(fd, getRequest("/quillmar-test")));
  for (int fd : fds) {
    EXPECT_EQ(QelTest::readUntilClosed(fd), kAlive);
    ::close(fd);
  }
  expectAlive("200 connections at once");
}

// Running out of file descriptors does not end the program: the accepting thread says
// so once, the connections it cannot take wait in the backlog, and each is served
// once descriptors are free again; then a normal page is served as ever (the threads
// of the burst do not all wait in accept again, each holding a descriptor number).
TEST(DescriptorShortage, ConnectionsWaitInTheBacklogUntilDescriptorsAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own to check and report memory
  // (its vptr check writes to a pipe): without any left it reports a fault that is not.
  GTEST_SKIP() << "needs a program with descriptors to spare for the sanitizer runtime";
#endif
  QuillmarRoot root;
  root.writeFreshStamp();
  QelTest::FakeServer fake;
  fake.setDefault(FakeReply::page("game page"));
  fake.setStatus("s1", QelTest::FakeStatus{});
  ProcessOptions options = QelTest::withEnv({{"QUILLMAR_SERVER", fake.url("/")}});
  // Soft and hard alike, so the program's raise of its soft limit at start stays below it.
  options.maxOpenFiles = 64;
  QuillmarProcess program(root, options);
  std::vector<int> idle;  // more browser connections than the program has descriptors for
  for (int i = 0; i < 80; ++i) {
    int fd = QelTest::connectTo(program.port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  const std::string shortage = "acceptError: accept: Too many open files (accepting again every 100 ms)\n";
  ASSERT_TRUE(program.waitForOutput(shortage)) << program.out();
  // A few more tries of the accepting thread, all failing: the spell is printed once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(program.out(), "Starting...\n" + shortage);

  // Every connection asks at last: those taken answer and free their descriptors, and
  // those that waited in the backlog are taken and answered in turn.
  for (int fd : idle) EXPECT_TRUE(QelTest::sendAll(fd, getRequest("/quillmar-test")));
  for (size_t i = 0; i < idle.size(); ++i) {
    EXPECT_EQ(QelTest::readUntilClosed(idle[i]), kAlive) << i;
    ::close(idle[i]);
  }
  std::string page = rawExchange(program.port(), getRequest("/main.php", "Cookie: PHPSESSID=s1\r\n"));
  EXPECT_THAT(page, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(page, HasSubstr("game page"));
  EXPECT_FALSE(program.waitExit(0));
  EXPECT_THAT(program.out(), Not(HasSubstr("mainError")));
  EXPECT_EQ(program.err(), "");
}

}  // namespace
