// One-shot plain requests against a tiny in-test server: what goes on the wire and
// how replies and failures come back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "Qel/OneShot.h"
#include "Qel/Util.h"

using namespace Qel;

namespace {

// Accepts one connection, reads one request (head and Content-Length body), answers
// with a canned reply and closes.
class TinyServer {
 public:
  explicit TinyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // What the client sent; valid once the request has returned.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    size_t want = std::string::npos;
    while (received_.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, size_t(n));
      size_t end = received_.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t cl = received_.find("Content-Length: ");
        want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(received_.substr(cl + 16)) : 0);
      }
    }
    ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  std::string reply_;
  std::string received_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct OneShotTest : ::testing::Test {
  void SetUp() override { ::unsetenv("QUILLMAR_USE_PROXY_SERVER"); }
  void TearDown() override { ::unsetenv("QUILLMAR_USE_PROXY_SERVER"); }
  static std::string local(int port, const std::string& rest) {
    return "http://127.0.0.1:" + std::to_string(port) + rest;
  }
};

}  // namespace

TEST_F(OneShotTest, DirectToThePortInTheUriWithConnectionClose) {
  TinyServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nset-cookie: a=b\r\nX-Y: z\r\n\r\nhello");
  Uri uri = *Uri::parseAbsolute(local(server.port(), "/p?q=1"));
  UpstreamReply reply = doHTTPreq(makeFormRequest("ua", std::string("c=d"), uri, FormParams{{"k", "v w"}}, true));
  EXPECT_EQ(reply.absoluteUri, uri);
  EXPECT_EQ(reply.statusCode, "200");
  EXPECT_EQ(reply.body, "hello");
  EXPECT_EQ(reply.headers, (HeaderPairs{{"Content-Length", "5"}, {"Set-Cookie", "a=b"}, {"X-Y", "z"}}));
  std::string authority = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(server.received(), "POST http://" + authority +
                                   "/p?q=1 HTTP/1.1\r\nUser-Agent: ua\r\nCookie: c=d\r\n"
                                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n"
                                   "Host: " +
                                   authority + "\r\nConnection: close\r\n\r\nk=v+w");
}

TEST_F(OneShotTest, ThroughTheProxyWhateverTheScheme) {
  for (std::string target : {"http://game.invalid/a.php", "https://game.invalid:8443/b.php"}) {
    TinyServer proxy("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno");
    ::setenv("QUILLMAR_USE_PROXY_SERVER", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    Uri uri = *Uri::parseAbsolute(target);
    UpstreamReply reply = doHTTPreq(makeFormRequest("ua", std::nullopt, uri, std::nullopt, true));
    EXPECT_EQ(reply.statusCode, "404");  // any status is a reply
    EXPECT_EQ(reply.body, "no");
    EXPECT_EQ(proxy.received(), "GET " + target + " HTTP/1.1\r\nUser-Agent: ua\r\nHost: " + uri.authorityText() +
                                    "\r\nConnection: close\r\n\r\n");
  }
}

TEST_F(OneShotTest, ReplyWithoutLengthIsReadToTheClose) {
  const char raw[] = "HTTP/1.0 200 OK\r\n\r\nbody \xff\0 end";
  TinyServer server(std::string(raw, sizeof raw - 1));
  ::testing::internal::CaptureStdout();
  UpstreamReply reply = doHTTPreq(
      makeFormRequest("ua", std::nullopt, *Uri::parseAbsolute(local(server.port(), "/")), std::nullopt, true));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "WARNING! No content-length header!\n");
  EXPECT_EQ(reply.body, std::string("body \xff\0 end", 11));
}

TEST_F(OneShotTest, ChunkedReplyAndExistingConnectionHeaderReplaced) {
  TinyServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n");
  auto req =
      makeFormRequest("ua", std::nullopt, *Uri::parseAbsolute(local(server.port(), "/")), std::nullopt, true);
  req.second.headers.push_back({"Connection", "keep-alive"});
  EXPECT_EQ(doHTTPreq(req).body, "abcd");
  std::string got = server.received();
  EXPECT_EQ(got.find("keep-alive"), std::string::npos);
  EXPECT_NE(got.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
}

TEST_F(OneShotTest, FailureValuePrintsAndRaises) {
  TinyServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx");
  auto req =
      makeFormRequest("ua", std::nullopt, *Uri::parseAbsolute(local(server.port(), "/")), std::nullopt, true);
  ::testing::internal::CaptureStdout();
  try {
    doHTTPreq(req);
    ::testing::internal::GetCapturedStdout();
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_STREQ(e.what(), "doHTTPreq [Left (ErrorParse \"switchResponse Unknown Transfer-Encoding\")]");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "doHTTPreq: Left (ErrorParse \"switchResponse Unknown Transfer-Encoding\")\n");
}

TEST_F(OneShotTest, ClosedBeforeAnyReplyIsConnectionClosed) {
  TinyServer server("");
  auto req =
      makeFormRequest("ua", std::nullopt, *Uri::parseAbsolute(local(server.port(), "/")), std::nullopt, true);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(doHTTPreq(req), SystemError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "doHTTPreq: Left ErrorClosed\n");
}

TEST_F(OneShotTest, RefusedConnectionRaisesWithoutALine) {
  int port;
  {
    TinyServer server("HTTP/1.1 204 No Content\r\n\r\n");
    port = server.port();
    // use it up so that the port is free again afterwards
    doHTTPreq(makeFormRequest("ua", std::nullopt, *Uri::parseAbsolute(local(port, "/")), std::nullopt, true));
  }
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(
      doHTTPreq(makeFormRequest("ua", std::nullopt, *Uri::parseAbsolute(local(port, "/")), std::nullopt, true)),
      SystemError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(OneShotTest, InvalidProxySettingIsAnInternalError) {
  ::setenv("QUILLMAR_USE_PROXY_SERVER", "bad host", 1);
  auto req = makeFormRequest("ua", std::nullopt, *Uri::parseAbsolute("http://h/"), std::nullopt, true);
  EXPECT_THROW(simpleRequestViaProxy(req.second), InternalError);
}
