// The head limits of the plain readers over real sockets: a browser request read by
// `receiveHTTP` and an upstream reply read by a one-shot request, each with a header
// line and a head just at and just past their limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "Qel/HttpLowlevel.h"
#include "Qel/OneShot.h"
#include "support/HeadLimits.h"
#include "support/SocketFeeder.h"

using namespace Qel;
using QelTest::HeadLimitCase;
using QelTest::headLimitCases;

TEST(HeadLimits, BrowserRequest) {
  for (const HeadLimitCase& c : headLimitCases("POST /p HTTP/1.1\r\n", "Content-Length: 2\r\n")) {
    QelTest::SocketFeeder feeder(c.head + "ok");
    ReadResult<HttpRequest> result;
    {
      TcpStream stream(feeder.fd());
      result = receiveHTTP(stream);
    }  // closing our end lets the feeder finish
    if (c.failure.empty()) {
      ASSERT_TRUE(std::holds_alternative<HttpRequest>(result)) << c.name;
      EXPECT_EQ(std::get<HttpRequest>(result).body, "ok") << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<ConnError>(result)) << c.name;
      EXPECT_EQ(std::get<ConnError>(result), (ConnError{ConnError::Parse, "receiveHTTP " + c.failure})) << c.name;
    }
  }
}

TEST(HeadLimits, UpstreamReplyOfAPlainStream) {
  for (const HeadLimitCase& c : headLimitCases("HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n")) {
    QelTest::SocketFeeder feeder(c.head + "ok");
    TcpStream stream(feeder.fd());
    HttpRequest request{"GET", *Uri::parseAbsolute("http://h/"), {}, ""};
    auto result = switchResponse(stream, false, true, readResponseHead(stream), request);
    stream.close();
    if (c.failure.empty()) {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << c.name;
      EXPECT_EQ(std::get<HttpResponse>(result).body, "ok") << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<ConnError>(result)) << c.name;
      EXPECT_EQ(std::get<ConnError>(result), (ConnError{ConnError::Parse, "readResponseHead " + c.failure}))
          << c.name;
    }
  }
}

// The one-shot request turns the failure into its console line and error.
TEST(HeadLimits, OneShotReplyOverTheLimitFailsNamingIt) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string reply = headLimitCases("HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n")[1].head + "ok";
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    ::recv(c, buf, sizeof buf, 0);  // the request: one small head
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  ::unsetenv("QUILLMAR_USE_PROXY_SERVER");
  auto request = makeFormRequest(
      "ua", std::nullopt, *Uri::parseAbsolute("http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/"),
      std::nullopt, true);
  const std::string left = "Left (ErrorParse \"readResponseHead Header line longer than 65536 bytes\")";
  ::testing::internal::CaptureStdout();
  try {
    doHTTPreq(request);
    ADD_FAILURE() << "no error";
  } catch (const SystemError& e) {
    EXPECT_EQ(std::string(e.what()), "doHTTPreq [" + left + "]");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "doHTTPreq: " + left + "\n");
  server.join();
  ::close(listener);
}
