// The fake game server itself, spoken to over raw sockets: every later end-to-end test
// trusts what it sends and records.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/FakeServer.h"
#include "support/QuillmarProcess.h"

namespace {

using QelTest::FakeReply;
using QelTest::FakeServer;

// A connection whose reads give up after five seconds, so a silent server fails the test.
int connectTo(int port) {
  int fd = QelTest::connectTo(port);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_GE(fd, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A fatal failure here leaves only this helper; the calling test goes on.
void sendAll(int fd, const std::string& s) { ASSERT_TRUE(QelTest::sendAll(fd, s)); }

// Everything until the peer closes; `reset` tells whether it ended with a reset.
std::string readToEnd(int fd, bool* reset = nullptr) {
  std::string out;
  char buf[4096];
  for (;;) {
    // Gives 0 on an orderly close and -1 on a reset or when the receive timeout runs out; both end
    // the loop, keeping what was read.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    // errno is looked at only after a failed read, and before `close` could change it. A timeout
    // therefore counts as no reset.
    if (reset) *reset = n < 0 && errno == ECONNRESET;
    break;
  }
  ::close(fd);
  return out;
}

TEST(FakeServer, PipelinedRequestsAnsweredInOrderAndRecorded) {
  FakeServer fs;
  fs.setPage("/a.php", FakeReply::page("A"));
  fs.setPage("/b.php", FakeReply::page("B").setCookie("x=1; path=/"));
  int fd = connectTo(fs.port());
  // All three requests go out in one write. The second uses an absolute target with a query and
  // still reaches the page set for "/b.php"; the third asks for the connection to close, which
  // lets `readToEnd` finish.
  sendAll(fd,
          "GET /a.php HTTP/1.1\r\nHost: h\r\nX-One: 1\r\n\r\n"
          "POST http://game.test/b.php?q=1 HTTP/1.1\r\nContent-Length: 3\r\nhost: game.test\r\n\r\nxyz"
          "GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string all = readToEnd(fd);
  // Compares only the two page replies, cutting at the 404 status line. Without a 404, `find`
  // gives npos and the whole text is compared.
  EXPECT_EQ(all.substr(0, all.find("HTTP/1.1 404")),
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA"
            "HTTP/1.1 200 OK\r\nSet-Cookie: x=1; path=/\r\nContent-Length: 1\r\n\r\nB");
  auto reqs = fs.requests(3);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/a.php");
  // Names are expected in arrival order and with the spelling sent.
  EXPECT_EQ(reqs[0].headerNames(), (std::vector<std::string>{"Host", "X-One"}));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "http://game.test/b.php?q=1");
  // The request spelled this header "host", so the lookup must ignore case.
  EXPECT_EQ(reqs[1].header("Host"), "game.test");
  EXPECT_EQ(reqs[1].body, "xyz");
  for (int i = 0; i < 3; ++i) {
    // Connections count from 1, but requests within a connection count from 0.
    EXPECT_EQ(reqs[i].conn, 1);
    EXPECT_EQ(reqs[i].index, i);
    EXPECT_TRUE(reqs[i].replied);
  }
}

TEST(FakeServer, FramingsAndBytes) {
  FakeServer fs;
  // The explicit length of 7 keeps the zero byte, where a plain C string would end after "a".
  const std::string bytes("a\0b\xe9\xff\r\n", 7);
  FakeReply chunked = FakeReply::page("0123456789abcdef");
  chunked.framing = FakeReply::Framing::Chunked;
  // The 16-byte body splits into chunks of 10 and 6 bytes, whose sizes appear in hexadecimal as
  // "a" and "6", followed by the closing "0" chunk.
  chunked.chunkSize = 10;
  fs.setPage("/c", chunked);
  FakeReply toClose = FakeReply::page(bytes);
  // With no length and no chunks, only the end of the connection marks the end of this body, so
  // the third request below cannot be answered.
  toClose.framing = FakeReply::Framing::Close;
  fs.setPage("/x", toClose);
  int fd = connectTo(fs.port());
  sendAll(fd, "GET /c HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readToEnd(fd),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n6\r\nabcdef\r\n0\r\n\r\n"
            "HTTP/1.1 200 OK\r\n\r\n" +
                bytes);
  auto reqs = fs.requests(3);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[2].replied);  // arrived, but the connection ended first
}

TEST(FakeServer, SequencesHostsDropsAndResets) {
  FakeServer fs;
  // The last page of a sequence repeats: three requests for "/s" give 1, 2 and 2.
  fs.setPageSequence("/s", {FakeReply::page("1"), FakeReply::page("2")});
  fs.setPage("/h", FakeReply::page("any"));
  fs.setPage("/h", FakeReply::page("mine"), "localhost");
  FakeReply reset;
  reset.action = FakeReply::Action::Reset;
  fs.setPage("/reset", reset);
  int fd = connectTo(fs.port());
  sendAll(fd,
          "GET /s HTTP/1.1\r\n\r\nGET /s HTTP/1.1\r\n\r\nGET /s HTTP/1.1\r\n\r\n"
          "GET /h HTTP/1.1\r\nHost: localhost:1\r\n\r\nGET http://127.0.0.1/h HTTP/1.1\r\n\r\n"
          "GET /reset HTTP/1.1\r\n\r\n");
  bool wasReset = false;
  // The replies before the reset must still arrive whole and in order.
  EXPECT_EQ(readToEnd(fd, &wasReset),
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2"
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nmine"
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nany");
  EXPECT_TRUE(wasReset);

  // Takes effect on the next connection: of its two requests the first is answered, then the
  // server closes.
  fs.closeAfterReplies(1);
  fd = connectTo(fs.port());
  sendAll(fd, "GET /h HTTP/1.1\r\n\r\nGET /h HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readToEnd(fd), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nany");
  auto conns = fs.connections();
  ASSERT_EQ(conns.size(), 2u);
  // Index 1 is the second connection, as the list also holds the one that was reset.
  EXPECT_EQ(conns[1].replies, 1);
}

TEST(FakeServer, ApiStatusPerSessionCookie) {
  FakeServer fs;
  QelTest::FakeStatus st;
  st.name = "Alice";
  st.ascensions = 7;
  // Quantities are given as text but come out as JSON numbers, so {"1", "3"} becomes "1":3. Fields
  // not set here show their defaults, such as 1 for daysthisrun.
  st.inventory = {{"1", "3"}};
  fs.setStatus("abc", st);
  fs.setItem("12", "{\"name\":\"thing\"}");
  int fd = connectTo(fs.port());
  // Three cases on one connection: a known session picked out from among several cookies, an
  // unknown session that is redirected to the login page, and an item request that needs no
  // cookie.
  sendAll(fd,
          "GET /api.php?what=status,inventory&for=x HTTP/1.1\r\nCookie: a=1; PHPSESSID=abc\r\n\r\n"
          "GET /api.php?what=status,inventory HTTP/1.1\r\nCookie: PHPSESSID=zzz\r\n\r\n"
          "GET /api.php?what=item&for=x&format=json&id=12 HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string body =
      "{\"status\":{\"name\":\"Alice\",\"ascensions\":7,\"daysthisrun\":1,\"turnsplayed\":0,"
      "\"pwd\":\"0123456789abcdef0123456789abcdef\"},\"inventory\":{\"1\":3}}";
  EXPECT_EQ(
      readToEnd(fd),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body +
          "HTTP/1.1 302 Found\r\nLocation: /login.php\r\nContent-Length: 0\r\n\r\n"
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"name\":\"thing\"}");
}

TEST(FakeServer, HeldReplyIsRecordedAtOnceAndSentOnRelease) {
  FakeServer fs;
  FakeReply held = FakeReply::page("late");
  // The reply is held back until `release` is called with this same name.
  held.waitFor = "gate";
  fs.setPage("/held", held);
  fs.setPage("/free", FakeReply::page("now"));
  int a = connectTo(fs.port());
  sendAll(a, "GET /held HTTP/1.1\r\n\r\nGET /free HTTP/1.1\r\nConnection: close\r\n\r\n");
  auto reqs = fs.requests(2);
  ASSERT_EQ(reqs.size(), 2u);  // both arrived, neither answered: replies stay in order
  EXPECT_FALSE(reqs[0].replied);
  EXPECT_FALSE(reqs[1].replied);
  // A second connection gets its answer while the first is still held, so a held reply blocks only
  // its own connection.
  int b = connectTo(fs.port());
  sendAll(b, "GET /free HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readToEnd(b), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnow");
  fs.release("gate");
  EXPECT_EQ(readToEnd(a),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate"
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnow");
}

TEST(FakeServer, BadControlCallThrows) {
  FakeServer fs;
  // An unknown control command must surface as an exception, so a mistyped one cannot pass
  // unnoticed in a test.
  EXPECT_THROW(fs.control("nonsense"), std::runtime_error);
}

}  // namespace

// Bodies that never end stop at their cap (or when the client leaves).
TEST(FakeServer, EndlessBodies) {
  FakeServer fs;
  struct Case {
    FakeReply::Framing framing;
    std::string head;
    std::string block;
  };
  // 65536 bytes is 10000 in hexadecimal, the size line expected before each chunk below.
  const std::string block(65536, 'x');
  const Case kCases[] = {
      {FakeReply::Framing::Close, "HTTP/1.1 200 OK\r\n\r\n", block},
      {FakeReply::Framing::Chunked, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + block + "\r\n"},
      {FakeReply::Framing::Length, "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n", block},
  };
  for (const auto& c : kCases) {
    FakeReply endless;
    endless.endless = c.framing;
    // The cap counts body bytes without chunk framing: 16 blocks of 65536 bytes make 1 MiB in each
    // of the three framings.
    endless.endlessMaxMb = 1;
    fs.setPage("/endless", endless);
    int fd = connectTo(fs.port());
    sendAll(fd, "GET /endless HTTP/1.1\r\n\r\n");
    // No closing "0" chunk is expected, and the announced length of 2^40 bytes is never reached;
    // the body just breaks off at the cap.
    std::string expected = c.head;
    for (int i = 0; i < 16; ++i) expected += c.block;  // 1 MiB of the block
    EXPECT_EQ(readToEnd(fd), expected) << int(c.framing);
  }
}

// A stalled reply leaves the connection open and silent.
TEST(FakeServer, StalledReply) {
  FakeServer fs;
  FakeReply stalled = FakeReply::page("0123456789");
  stalled.truncateAt = 41;  // the head of 39 bytes and two of the body
  stalled.after = FakeReply::After::Stall;
  fs.setPage("/stalls", stalled);
  int fd = connectTo(fs.port());
  // Replaces the five-second limit set by `connectTo`. The read can only end by timing out here,
  // so a short limit keeps the test quick.
  timeval tv{0, 300 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sendAll(fd, "GET /stalls HTTP/1.1\r\n\r\nGET /stalls HTTP/1.1\r\n\r\n");
  bool reset = false;
  EXPECT_EQ(readToEnd(fd, &reset), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01");
  EXPECT_FALSE(reset);                   // the read timed out: neither a close nor a reset came
  EXPECT_EQ(fs.requests(2).size(), 2u);  // the second was recorded, never answered
  // `readToEnd` has closed the socket by now, and the server must notice that on connection 1 even
  // while its reply is stalled.
  EXPECT_TRUE(fs.waitForClientClose(1));
}
