// The one-shot timeout: a server that never completes the connection, or accepts and
// never answers, fails the exchange after the (shortened) timeout instead of holding
// the caller for ever.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "Qel/HttpLowlevel.h"
#include "Qel/OneShot.h"
#include "Qel/Redirects.h"
#include "Qel/Util.h"
#include "support/FakeServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// A listening socket that never accepts. With a backlog of 0 the kernel completes one
// handshake into the queue; later connection attempts get no answer at all.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 0) != 0)
      throw std::runtime_error("listen failed");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Fills the accept queue with connections made without waiting for them.
  void fillQueue() {
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(uint16_t(port_));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
    }
    ::usleep(50 * 1000);  // let the handshakes land in the queue
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

class OneShotTimeout : public ::testing::Test {
 protected:
  OneShotTimeout() { Qel::setOneShotTimeoutForTesting(Qel::Duration{200 * 1000}); }
  ~OneShotTimeout() override { Qel::setOneShotTimeoutForTesting(Qel::Duration{}); }
  QelTest::ScopedEnv noProxy{"QUILLMAR_USE_PROXY_SERVER", std::nullopt};
};

TEST_F(OneShotTimeout, DefaultIsOneMinute) {
  Qel::setOneShotTimeoutForTesting(Qel::Duration{});
  EXPECT_EQ(Qel::oneShotTimeout(), Qel::kOneShotTimeout);
  EXPECT_EQ(Qel::kOneShotTimeout.micros, 60LL * 1000 * 1000);
}

TEST_F(OneShotTimeout, AcceptedButNeverAnswered) {
  QelTest::FakeServer server;
  QelTest::FakeReply silent = QelTest::FakeReply::page("late");
  silent.waitFor = "never";
  server.setPage("/data.txt", silent);
  auto start = Clock::now();
  try {
    Qel::fetchUrlBody("agent", Qel::mkuri(server.url("/data.txt")));
    FAIL() << "no reply came";
  } catch (const Qel::SystemError& e) {
    EXPECT_STREQ(e.what(), "recv: Connection timed out");
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  server.release("never");
}

TEST_F(OneShotTimeout, ConnectionNeverCompleted) {
  SilentListener listener;
  listener.fillQueue();
  auto start = Clock::now();
  try {
    Qel::fetchUrlBody("agent", Qel::mkuri("http://127.0.0.1:" + std::to_string(listener.port()) + "/"));
    FAIL() << "the connection should not complete";
  } catch (const Qel::SystemError& e) {
    // Depending on where the kernel stops the handshake, the connect or the first read
    // runs into the timeout.
    std::string what = e.what();
    EXPECT_TRUE(what == "connect: Connection timed out" || what == "recv: Connection timed out") << what;
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(OneShotTimeout, ASocketGetsATimeoutOnlyWhenOneIsGiven) {
  // connectTcp without a timeout leaves the socket blocking for as long as it takes.
  QelTest::FakeServer server;
  int fd = Qel::connectTcp("127.0.0.1", server.port(), "test");
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
  ::close(fd);
  int timed = Qel::connectTcp("127.0.0.1", server.port(), "test", Qel::Duration{1500 * 1000});
  ASSERT_EQ(::getsockopt(timed, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  ::close(timed);
}

}  // namespace
