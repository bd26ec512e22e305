// The two connection implementations: the plain stream over a socketpair and the TLS
// connection over a scripted TLS layer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Qel/HttpLowlevel.h"

using namespace Qel;

namespace {

// Two connected stream sockets: `ours` goes into the TcpStream under test, `peer` plays the other
// side. The destructor closes only `peer`, since each test here hands `ours` to a TcpStream.
struct SocketPair {
  int ours = -1, peer = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~SocketPair() {
    if (peer >= 0) ::close(peer);
  }
  // Writes everything in one call and counts a short write as a failure, so it suits small
  // messages, or larger ones while another thread is reading.
  void send(const std::string& bytes) const {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void closePeer() {
    ::close(peer);
    // Marks the end as closed, so the destructor doesn't close the same number again, which may by
    // then belong to another descriptor.
    peer = -1;
  }
  // Blocks until the other side closes or shuts down its end. The caller must bring that about
  // first, or run this in a thread of its own.
  std::string receiveAll() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(peer, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

}  // namespace

TEST(TcpStream, LinesKeepTheirEndsAndTheLastGetsOne) {
  SocketPair sp;
  TcpStream s(sp.ours);
  sp.send("Header: v\r\nsecond\nlast");
  sp.closePeer();
  EXPECT_EQ(s.connGetLine(kMaxHeaderLine), "Header: v\r\n");
  EXPECT_EQ(s.connGetLine(kMaxHeaderLine), "second\n");
  // The bytes ended without a newline, so the stream adds one; only a read with nothing left at
  // all throws.
  EXPECT_EQ(s.connGetLine(kMaxHeaderLine), "last\n");
  EXPECT_THROW(s.connGetLine(kMaxHeaderLine), EndOfData);
}

TEST(TcpStream, BlocksAreExactOrShortAtTheEnd) {
  SocketPair sp;
  TcpStream s(sp.ours);
  EXPECT_EQ(s.connReadBlock(0), "");  // reads nothing: would block otherwise
  EXPECT_THROW(s.connReadBlock(-1), SystemError);
  sp.send("line\nabcdefgh");
  EXPECT_EQ(s.connGetLine(kMaxHeaderLine), "line\n");
  EXPECT_EQ(s.connReadBlock(3), "abc");
  sp.send(std::string("\0\xff", 2));
  sp.closePeer();
  // 100 bytes are asked for, but 5 in hand and 2 more before the close make 7. A block is cut
  // short only because the peer has closed, and a further read gives "" where a line read would
  // throw.
  EXPECT_EQ(s.connReadBlock(100), std::string("defgh\0\xff", 7));
  EXPECT_EQ(s.connReadBlock(5), "");
}

TEST(TcpStream, ContentsUpToTheCloseWithinTheirLimit) {
  const std::string rest = "rest " + std::string(200000, 'x');
  // `rest` is 5 + 200000 = 200005 bytes. A limit of exactly 200005 must still pass, while 200004
  // and 3 must fail.
  for (size_t limit : {kMaxBody, rest.size(), rest.size() - 1, size_t(3)}) {
    SocketPair sp;
    TcpStream s(sp.ours);
    // The start of the contents is sent together with the line, so the stream may already hold
    // "rest " when the contents are asked for; those bytes must be returned and counted against
    // the limit too.
    sp.send("first\nrest ");
    // The bytes may be more than the socket holds, so they are sent from a second thread; sending
    // them here before reading could block forever.
    std::thread writer([&] {
      const std::string more(200000, 'x');
      for (size_t at = 0; at < more.size();) {  // until a reader that stopped early closes
        // A stream closed early makes this send fail; MSG_NOSIGNAL turns that into a return value
        // instead of a SIGPIPE that ends the process.
        ssize_t n = ::send(sp.peer, more.data() + at, more.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
      }
      sp.closePeer();
    });
    EXPECT_EQ(s.connGetLine(kMaxHeaderLine), "first\n");
    if (limit >= rest.size()) {
      EXPECT_EQ(s.connGetContents(limit), rest) << limit;
    } else {
      EXPECT_THROW(s.connGetContents(limit), BodyTooLong) << limit;
    }
    // Must come before the join: after BodyTooLong nobody reads any more, and a writer blocked in
    // send would never finish.
    s.close();  // a writer still sending stops
    writer.join();
  }
}

TEST(TcpStream, WritesWaitForTheFlushUntilTheBufferFills) {
  SocketPair sp;
  TcpStream s(sp.ours);
  s.connWriteBlock("abc");
  s.connWriteBlock("def");
  char buf[16];
  EXPECT_EQ(::recv(sp.peer, buf, sizeof buf, MSG_DONTWAIT), -1);  // nothing left yet
  s.connFlush();
  // Both writes arrive in one receive of 3 + 3 = 6 bytes.
  EXPECT_EQ(::recv(sp.peer, buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST(TcpStream, AGatheredWriteSendsTheBufferThenHeadAndBodyWhateverTheSocketTakes) {
  SocketPair sp;
  // A small send buffer makes the kernel accept the 1 MiB body only in parts, so the write has to
  // carry on from the middle of head or body.
  int small = 4096;
  ASSERT_EQ(::setsockopt(sp.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  TcpStream s(sp.ours);
  std::string body(1 << 20, '\0');
  // `i * 7` alone repeats every 256 bytes, which would hide a lost or doubled block. `i / 4096`
  // shifts each block: byte 0 is 0, byte 4096 is 28672 + 1, which is 1 in the low eight bits.
  for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7 + i / 4096);
  std::string received;
  // Reads while the main thread writes; without it the write would block once the socket is full.
  std::thread reader([&] { received = sp.receiveAll(); });
  s.connWriteBlock("buffered;");
  s.connWriteFlushed("head;", body);  // the socket takes a little at a time
  s.connWriteFlushed("", "");
  // Gives the reader its end of data, without which receiveAll and the join would wait forever.
  s.shutdown();
  reader.join();
  // 14 is the 9 bytes of "buffered;" and the 5 of "head;". The empty write before the shutdown
  // adds nothing.
  EXPECT_EQ(received.size(), 14 + body.size());
  // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing two texts of 1 MiB.
  EXPECT_TRUE(received == "buffered;head;" + body);
}

TEST(TcpStream, ReadAndWriteFromDifferentThreadsAndShutdownWakesTheReader) {
  SocketPair sp;
  auto s = std::make_shared<TcpStream>(sp.ours);
  BlockingQueue<std::string> lines;  // the reader's lines, handed over under a lock
  // Needs no lock, because it is read only after the reader has been joined.
  bool ended = false;
  std::thread reader([&] {
    try {
      for (;;) lines.push(s->connGetLine(kMaxHeaderLine));
    } catch (const EndOfData&) {
      ended = true;
    }
  });
  // The reader is blocked; writing on the same stream must not wait for it.
  s->connWriteBlock("ping\n");
  s->connFlush();
  char buf[5];
  ASSERT_EQ(::read(sp.peer, buf, 5), 5);
  sp.send("pong\n");
  // Waits until the reader has handed the line over, so the shutdown below can't overtake it.
  EXPECT_EQ(lines.pop(), "pong\n");
  // Shutdown ends the blocked read while the descriptor stays open. The close follows only after
  // the join, so the reader never works on a number that has been given away.
  s->shutdown();
  reader.join();
  EXPECT_EQ(lines.tryPop(), std::nullopt);
  EXPECT_TRUE(ended);
  s->close();
  EXPECT_EQ(s->fd(), -1);
  // On a closed stream a write fails with SystemError, while a read just reports the end of data.
  EXPECT_THROW(s->connFlush(), SystemError);
  EXPECT_THROW(s->connGetLine(kMaxHeaderLine), EndOfData);
}

TEST(TcpStream, WriteToAClosedPeerFailsWithoutSignal) {
  SocketPair sp;
  TcpStream s(sp.ours);
  sp.closePeer();
  // Without MSG_NOSIGNAL this would kill the test program with SIGPIPE.
  s.connWriteBlock("x");
  // The failure shows up at the flush, since the write before it only filled the buffer.
  EXPECT_THROW(s.connFlush(), SystemError);
  EXPECT_THROW(s.connWriteFlushed("head", "body"), SystemError);
}

TEST(TcpStream, MessagesOverASocket) {
  SocketPair sp;
  TcpStream s(sp.ours);
  // Two replies follow each other on one connection. The first read has to stop exactly after the
  // last chunk's blank line, or the 204 head behind it would be damaged.
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string body;
  for (int i = 0; i < 20; ++i) {
    std::string piece(1000 + i, char('a' + i));
    body += piece;
    char size[16];
    // Chunk sizes are hexadecimal: the first piece of 1000 bytes is announced as 3e8.
    snprintf(size, sizeof size, "%x\r\n", unsigned(piece.size()));
    reply += size + piece + "\r\n";
  }
  reply += "0\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n";
  std::thread peer([&] {
    // Steps of 777 bytes match no chunk, so size lines and chunk ends also get split between
    // reads.
    for (size_t i = 0; i < reply.size(); i += 777) sp.send(reply.substr(i, 777));  // cut anywhere
  });
  HttpRequest req;
  req.method = "GET";
  auto r1 = switchResponse(s, true, true, readResponseHead(s), req);
  auto r2 = switchResponse(s, true, true, readResponseHead(s), req);
  peer.join();
  EXPECT_EQ(std::get<HttpResponse>(r1).body, body);
  EXPECT_EQ(std::get<HttpResponse>(r2).code, "204");

  // and the browser side
  sp.send("POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz");
  auto got = receiveHTTP(s);
  EXPECT_EQ(std::get<HttpRequest>(got).body, "xyz");
  respondHTTP(s, HttpResponse{"200", "", {}, "done"});
  // Closing comes first, because receiveAll reads up to the end of the stream.
  closeConn(s);
  EXPECT_EQ(sp.receiveAll(), "HTTP/1.1 200 \r\n\r\ndone");
}

TEST(Sockets, NewTcpSocketHasKeepAlive) {
  int fd = newTcpSocket();
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);
  ::close(fd);
}

// Without a descriptor left, making a socket fails with the system's own reason.
TEST(Sockets, WithoutDescriptorsTheSocketCallIsNamed) {
  // The error is read only once descriptors are free again: a sanitizer's checks of
  // the call need one.
  auto failureWithoutDescriptors = [](auto&& makeSocket) -> std::string {
    rlimit old{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // Only the soft limit is lowered; with the hard limit unchanged the old value can be set again
    // below.
    low.rlim_cur = 64;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    // Copies descriptor 0 until the limit refuses, so every number below 64 is in use when
    // `makeSocket` runs.
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
    std::exception_ptr error;
    try {
      ::close(makeSocket());
    } catch (const std::exception&) {
      error = std::current_exception();
    }
    for (int fd : held) ::close(fd);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    if (!error) return "(a socket was made)";
    try {
      std::rethrow_exception(error);
    } catch (const SystemError& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("(not a SystemError) ") + e.what();
    }
  };
  EXPECT_EQ(failureWithoutDescriptors([] { return newTcpSocket(); }), "socket: Too many open files");
  // The address and the name must both report the socket call; for the name, a lookup failure
  // would be the wrong message.
  for (const char* host : {"127.0.0.1", "localhost"})
    EXPECT_EQ(failureWithoutDescriptors([&] { return connectTcp(host, 9, "openTCPConnection"); }),
              "socket: Too many open files")
        << host;
}

// The top-level name "invalid" is reserved and never resolves. Resolvers differ in how they say
// so, hence the two accepted messages.
TEST(Sockets, LookupFailureNamesTheHost) {
  try {
    connectTcp("no-such-host.invalid", 80, "openTCPConnection");
    FAIL();
  } catch (const SystemError& e) {
    std::string what = e.what();
    EXPECT_TRUE(what == "openTCPConnection: host lookup failure for \"no-such-host.invalid\"" ||
                what == "openTCPConnection: no addresses in host entry for \"no-such-host.invalid\"")
        << what;
  }
}

// ---------------------------------------------------------------------------------
// TLS connection over a scripted TLS layer

namespace {

// Stands in for the TLS layer: each receive hands out one scripted record, and each send is kept
// as its own entry, so a test can check how the connection groups its reads and writes.
class FakeTls : public TlsSession {
 public:
  std::deque<std::string> records;  // what each receive() delivers; then end of data
  std::vector<std::string> sends;
  int receives = 0;
  std::string receive() override {
    // Counted before the check for records, so a receive that fails with EndOfData counts too.
    ++receives;
    if (records.empty()) throw EndOfData("SslConn: end of data");
    std::string r = records.front();
    records.pop_front();
    return r;
  }
  void send(std::string_view bytes) override { sends.emplace_back(bytes); }
  void closeNotify() noexcept override {}
};

struct TlsFixture : ::testing::Test {
  // Declared before `conn`, which is built from it; members are initialized in this order.
  std::shared_ptr<FakeTls> tls = std::make_shared<FakeTls>();
  SslConnection conn{tls};
  std::string readBuffer() {
    return conn.cell().with([](SslConn& c) { return c.sslReadBuffer; });
  }
};

}  // namespace

TEST_F(TlsFixture, LineSplitAcrossRecordsKeepsTheRestForTheNextRead) {
  // The first line is complete only with the second record, which also brings the header, the
  // blank line and the body. "next" must stay unread, so `receives` ends at 2.
  tls->records = {"HTTP/1.1 200", " OK\r\nContent-Length: 2\r\n\r\nok", "next"};
  EXPECT_EQ(conn.connGetLine(kMaxHeaderLine), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(readBuffer(), "Content-Length: 2\r\n\r\nok");
  HttpRequest req;
  req.method = "GET";
  // The blank line ending the head and the body came in one record with the header.
  auto head = parseResponseHead(
      {"HTTP/1.1 200 OK\r\n", conn.connGetLine(kMaxHeaderLine), conn.connGetLine(kMaxHeaderLine)});
  auto rsp = switchResponse(conn, true, true, head, req);
  EXPECT_EQ(std::get<HttpResponse>(rsp).body, "ok");
  EXPECT_EQ(tls->receives, 2);
  EXPECT_EQ(conn.connReadBlock(0), "");
  EXPECT_EQ(tls->receives, 2);
}

// Five bytes need "ab" and "cdef", which leaves "f"; three more need "gh" as well. The negative
// size fails without a further receive, so the count stays at 3.
TEST_F(TlsFixture, BlockReadIsExactAcrossRecords) {
  tls->records = {"ab", "cdef", "gh"};
  EXPECT_EQ(conn.connReadBlock(5), "abcde");
  EXPECT_EQ(readBuffer(), "f");
  EXPECT_EQ(conn.connReadBlock(3), "fgh");
  EXPECT_THROW(conn.connReadBlock(-1), SystemError);
  EXPECT_EQ(tls->receives, 3);
}

TEST_F(TlsFixture, WritesLeaveInOneSendAtTheFlush) {
  conn.connWriteBlock("GET / HTTP/1.1\r\n\r\n");
  conn.connWriteBlock("body");
  EXPECT_TRUE(tls->sends.empty());
  conn.connFlush();
  conn.connFlush();
  // One entry for two writes and two flushes: the second flush finds an empty buffer and sends
  // nothing.
  EXPECT_EQ(tls->sends, (std::vector<std::string>{"GET / HTTP/1.1\r\n\r\nbody"}));
}

TEST_F(TlsFixture, ContentsAreRefusedAndBuffersStay) {
  tls->records = {"line\nrest"};
  EXPECT_EQ(conn.connGetLine(kMaxHeaderLine), "line\n");
  conn.connWriteBlock("pending");
  try {
    conn.connGetContents(kMaxBody);
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_STREQ(e.what(), "SslConn:connGetContents should not be called");
  }
  // The refused call must touch neither buffer: "rest" is still there to read, and "pending" still
  // leaves at the next flush.
  EXPECT_EQ(readBuffer(), "rest");
  conn.connFlush();
  EXPECT_EQ(tls->sends, (std::vector<std::string>{"pending"}));
}

TEST_F(TlsFixture, EndOfDataFailsTheReadAndLeavesTheConnectionAsItWas) {
  tls->records = {"ab\nc", "de"};
  EXPECT_EQ(conn.connGetLine(kMaxHeaderLine), "ab\n");
  EXPECT_THROW(conn.connGetLine(kMaxHeaderLine), EndOfData);  // never a short line
  // The failed line read used up the record "de" before it met the end, yet the buffer is again
  // the "c" from before the call.
  EXPECT_EQ(readBuffer(), "c");
  EXPECT_THROW(conn.connReadBlock(10), EndOfData);  // never a short block
  EXPECT_EQ(readBuffer(), "c");
}
