// The keep-alive worker against the fake game server: pipelining, the 80-request and
// 60-second rules, "Connection: close", failures, stalls, endless bodies, idle
// connections, and that every request gets exactly one result.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Qel/HttpLowlevel.h"
#include "Qel/OneShot.h"
#include "Qel/UpstreamWorker.h"
#include "Qel/Util.h"
#include "support/CaptureStdout.h"
#include "support/FakeServer.h"
#include "support/HeadLimits.h"
#include "support/PeakMemory.h"

using namespace Qel;
using QelTest::FakeReply;
using QelTest::FakeServer;
using QelTest::RecordedRequest;

namespace {

// A clock the test moves by hand. It counts its reads, so that a test can wait until
// the worker has taken the time of a kept reply (which happens just after the reply
// has been handed over).
struct ManualClock {
  struct Shared {
    std::atomic<int64_t> micros{1'700'000'000'000'000};
    std::atomic<int> reads{0};
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  Clock clock() const {
    auto s = shared;
    return [s] {
      UtcTime t{s->micros.load()};
      ++s->reads;
      return t;
    };
  }
  void advance(Duration d) { shared->micros += d.micros; }
  void waitForReads(int n) const {
    for (int i = 0; i < 5000 && shared->reads.load() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(shared->reads.load(), n);
  }
};

std::shared_ptr<ReplyCell<UpstreamReply>> queueGet(const UpstreamChannel& channel, const FakeServer& server,
                                                   const std::string& path) {
  auto [uri, request] =
      makeFormRequest("test-agent", std::nullopt, *Uri::parseAbsolute(server.url(path)), std::nullopt, true);
  auto cell = std::make_shared<ReplyCell<UpstreamReply>>();
  channel->push(UpstreamRequest{uri, request, cell});
  return cell;
}

// The paths each connection carried, in order, keyed by connection number.
std::map<int64_t, std::vector<std::string>> pathsByConnection(const std::vector<RecordedRequest>& requests) {
  std::map<int64_t, std::vector<std::string>> out;
  for (const auto& r : requests) out[r.conn].push_back(Uri::parseAbsolute(r.target)->path());
  return out;
}

std::vector<std::string> paths(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("/p" + std::to_string(i));
  return out;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 100; ++i)
      server.setPage("/p" + std::to_string(i), FakeReply::page("body of /p" + std::to_string(i)));
  }
  FakeServer server;
};

TEST_F(WorkerTest, EightyRequestsPerConnectionThenTheRestOnANewOne) {
  auto channel = connchan(server.url());
  std::vector<std::shared_ptr<ReplyCell<UpstreamReply>>> cells;
  for (const auto& p : paths(1, 85)) cells.push_back(queueGet(channel, server, p));
  for (int i = 0; i < 85; ++i) {
    const UpstreamReply& reply = cells[i]->wait();
    EXPECT_EQ(reply.body, "body of /p" + std::to_string(i + 1));
    EXPECT_EQ(reply.statusCode, "200");
    EXPECT_EQ(reply.absoluteUri.path(), "/p" + std::to_string(i + 1));
  }
  auto byConn = pathsByConnection(server.requests(85));
  ASSERT_EQ(byConn.size(), 2u);
  EXPECT_EQ(byConn.begin()->second, paths(1, 80));
  EXPECT_EQ(byConn.rbegin()->second, paths(81, 85));
}

TEST_F(WorkerTest, ConnectionCloseReplySendsTheLaterRequestsAgainInOrder) {
  // The 5th reply is held until 6-10 have surely been written on the old connection.
  FakeReply fifth = FakeReply::page("body of /p5");
  fifth.header("Connection", "close");
  fifth.waitFor = "fifth";
  server.setPage("/p5", fifth);
  auto channel = connchan(server.url());
  std::vector<std::shared_ptr<ReplyCell<UpstreamReply>>> cells;
  for (const auto& p : paths(1, 10)) cells.push_back(queueGet(channel, server, p));
  server.requests(10);
  server.release("fifth");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(cells[i]->wait().body, "body of /p" + std::to_string(i + 1));

  auto requests = server.requests(15);
  auto byConn = pathsByConnection(requests);
  ASSERT_EQ(byConn.size(), 2u);
  EXPECT_EQ(byConn.begin()->second, paths(1, 10));  // all were pipelined on the first one
  EXPECT_EQ(byConn.rbegin()->second, paths(6, 10));
}

TEST_F(WorkerTest, CaseOrOptionsInConnectionValueDoNotCountAsClose) {
  // Raw replies, so that the fake server itself keeps the connection open: only the
  // worker could end it, and it must not for "Close" or "keep-alive".
  server.setPage("/p1",
                 FakeReply::rawBytes("HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 3\r\n\r\none"));
  server.setPage("/p2",
                 FakeReply::rawBytes("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\ntwo"));
  auto channel = connchan(server.url());
  EXPECT_EQ(queueGet(channel, server, "/p1")->wait().body, "one");
  EXPECT_EQ(queueGet(channel, server, "/p2")->wait().body, "two");
  EXPECT_EQ(queueGet(channel, server, "/p3")->wait().body, "body of /p3");
  auto byConn = pathsByConnection(server.requests(3));
  ASSERT_EQ(byConn.size(), 1u);
  EXPECT_EQ(byConn.begin()->second, (std::vector<std::string>{"/p1", "/p2", "/p3"}));
}

TEST_F(WorkerTest, DroppedConnectionFailsTheUnansweredAndLaterRequestsWork) {
  FakeReply drop;
  drop.action = FakeReply::Action::Drop;
  server.setPage("/p3", drop);
  auto channel = connchan(server.url());
  auto c1 = queueGet(channel, server, "/p1");
  auto c2 = queueGet(channel, server, "/p2");
  auto c3 = queueGet(channel, server, "/p3");
  EXPECT_EQ(c1->wait().body, "body of /p1");
  EXPECT_EQ(c2->wait().body, "body of /p2");
  EXPECT_THROW(c3->wait(), EndOfData);
  EXPECT_EQ(queueGet(channel, server, "/p4")->wait().body, "body of /p4");
  auto byConn = pathsByConnection(server.requests(4));
  ASSERT_EQ(byConn.size(), 2u);
  EXPECT_EQ(byConn.rbegin()->second, std::vector<std::string>{"/p4"});
}

TEST_F(WorkerTest, SixtySecondsKeepTheConnectionAMomentMoreReplacesIt) {
  ManualClock clock;
  auto channel = connchan(server.url(), clock.clock());
  // Reads of the clock: opening, serving /p1, keeping its reply, serving /p2, keeping.
  EXPECT_EQ(queueGet(channel, server, "/p1")->wait().body, "body of /p1");
  clock.waitForReads(3);
  clock.advance(kConnectionReuseWindow);  // exactly 60 s after the kept reply
  EXPECT_EQ(queueGet(channel, server, "/p2")->wait().body, "body of /p2");
  clock.waitForReads(5);
  clock.advance(Duration{kConnectionReuseWindow.micros + 1});
  EXPECT_EQ(queueGet(channel, server, "/p3")->wait().body, "body of /p3");
  auto byConn = pathsByConnection(server.requests(3));
  ASSERT_EQ(byConn.size(), 2u);
  EXPECT_EQ(byConn.begin()->second, (std::vector<std::string>{"/p1", "/p2"}));
  EXPECT_EQ(byConn.rbegin()->second, std::vector<std::string>{"/p3"});
}

TEST_F(WorkerTest, ReplacedConnectionStillDeliversItsOutstandingReplies) {
  ManualClock clock;
  FakeReply slow = FakeReply::page("slow body");
  slow.waitFor = "slow";
  server.setPage("/slow", slow);
  auto channel = connchan(server.url(), clock.clock());
  auto s1 = queueGet(channel, server, "/slow");
  auto s2 = queueGet(channel, server, "/p1");  // behind the slow one on the old connection
  server.requests(2);                          // both have arrived, neither is answered
  clock.advance(Duration{61'000'000});
  auto fresh = queueGet(channel, server, "/p2");
  EXPECT_EQ(fresh->wait().body, "body of /p2");
  server.release("slow");
  EXPECT_EQ(s1->wait().body, "slow body");
  EXPECT_EQ(s2->wait().body, "body of /p1");
  auto byConn = pathsByConnection(server.requests(3));
  ASSERT_EQ(byConn.size(), 2u);
  EXPECT_EQ(byConn.begin()->second, (std::vector<std::string>{"/slow", "/p1"}));
  EXPECT_EQ(byConn.rbegin()->second, std::vector<std::string>{"/p2"});
  // The new connection is the current one: later requests go there.
  EXPECT_EQ(queueGet(channel, server, "/p3")->wait().body, "body of /p3");
  EXPECT_EQ(pathsByConnection(server.requests(4)).rbegin()->second, (std::vector<std::string>{"/p2", "/p3"}));
}

TEST_F(WorkerTest, ReplacedConnectionThatFailsFailsEachOutstandingRequest) {
  ManualClock clock;
  FakeReply drop;
  drop.action = FakeReply::Action::Drop;
  drop.waitFor = "drop";
  server.setPage("/dropped", drop);
  auto channel = connchan(server.url(), clock.clock());
  auto d = queueGet(channel, server, "/dropped");
  auto behind = queueGet(channel, server, "/p1");
  server.requests(2);
  clock.advance(Duration{61'000'000});
  EXPECT_EQ(queueGet(channel, server, "/p2")->wait().body, "body of /p2");
  server.release("drop");
  EXPECT_THROW(d->wait(), std::exception);
  EXPECT_THROW(behind->wait(), std::exception);
  EXPECT_EQ(queueGet(channel, server, "/p3")->wait().body, "body of /p3");
  EXPECT_EQ(pathsByConnection(server.requests(4)).size(), 2u);  // nothing was sent again
}

TEST_F(WorkerTest, ExpectationFailedReplyIsHandedOverAndTheConnectionKept) {
  server.setPage("/p1", FakeReply::page("no such expectation", 417));
  auto channel = connchan(server.url());
  auto cell = queueGet(channel, server, "/p1");
  const UpstreamReply& reply = cell->wait();
  EXPECT_EQ(reply.statusCode, "417");
  EXPECT_EQ(reply.body, "no such expectation");
  EXPECT_EQ(queueGet(channel, server, "/p2")->wait().body, "body of /p2");
  auto requests = server.requests(2);
  EXPECT_EQ(requests.size(), 2u);  // the reader wrote nothing again
  EXPECT_EQ(pathsByConnection(requests).size(), 1u);
}

TEST_F(WorkerTest, EightyLargeRequestsWithLargeRepliesAllComplete) {
  const std::string big(128 * 1024, 'x');
  server.setDefault(FakeReply::page(big));
  auto channel = connchan(server.url());
  std::vector<std::shared_ptr<ReplyCell<UpstreamReply>>> cells;
  FormParams params{{"data", std::string(64 * 1024, 'y')}};
  for (int i = 0; i < 80; ++i) {
    auto [uri, request] =
        makeFormRequest("test-agent", std::nullopt, *Uri::parseAbsolute(server.url("/big")), params, true);
    cells.push_back(std::make_shared<ReplyCell<UpstreamReply>>());
    channel->push(UpstreamRequest{uri, request, cells.back()});
  }
  for (auto& c : cells) EXPECT_EQ(c->wait().body.size(), big.size());
}

TEST_F(WorkerTest, OnlyTheAuthorityOfTheConnectionUrlCountsAlwaysPlainHttp) {
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/", "https://127.0.0.1:" + port + "/game/",
                                 "proxy://127.0.0.1:" + port + "/"}) {
    auto channel = connchan(url);
    EXPECT_EQ(queueGet(channel, server, "/p1")->wait().body, "body of /p1") << url;
  }
}

// A port on which nothing listens.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(WorkerFailures, NoServerEveryRequestFailsAndNoneWaitsForEver) {
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  auto channel = connchan(url);
  for (int i = 0; i < 3; ++i) {
    auto [uri, request] = makeFormRequest("a", std::nullopt, *Uri::parseAbsolute(url + "x"), std::nullopt, true);
    auto cell = std::make_shared<ReplyCell<UpstreamReply>>();
    channel->push(UpstreamRequest{uri, request, cell});
    EXPECT_THROW(cell->wait(), SystemError);
  }
}

TEST(WorkerFailures, ConnectionUrlThatDoesNotParseIsAnInternalError) {
  EXPECT_THROW(openTCPConnection("not a url"), InternalError);
  auto channel = connchan("::::");
  auto cell = std::make_shared<ReplyCell<UpstreamReply>>();
  channel->push(UpstreamRequest{mkuri("http://h/"), HttpRequest{"GET", mkuri("http://h/"), {}, ""}, cell});
  EXPECT_THROW(cell->wait(), InternalError);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Bytes that arrive while nothing is outstanding belong to no request: the connection
// they came on is dropped and every page still gets its own body.

namespace {

const std::string k408 = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 7\r\n\r\ntimeout";
const std::string kStrayReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";

FakeReply withUnsolicited(FakeReply reply, std::string bytes, int delayMs, FakeReply::Unsolicited::Then then) {
  reply.unsolicited = FakeReply::Unsolicited{std::move(bytes), delayMs, then};
  return reply;
}

}  // namespace

TEST_F(WorkerTest, IdleTimeoutReplyBeforeTheSecondPageIsGivenToNoRequest) {
  server.setPage(
      "/p1", withUnsolicited(FakeReply::page("body of /p1"), k408, 20, FakeReply::Unsolicited::Then::HalfClose));
  auto channel = connchan(server.url());
  EXPECT_EQ(queueGet(channel, server, "/p1")->wait().body, "body of /p1");
  ASSERT_TRUE(server.waitForClientClose(1));  // the worker let go of the connection
  const UpstreamReply& second = queueGet(channel, server, "/p2")->wait();
  EXPECT_EQ(second.statusCode, "200");
  EXPECT_EQ(second.body, "body of /p2");
  auto byConn = pathsByConnection(server.requests(2));
  EXPECT_EQ(byConn, (std::map<int64_t, std::vector<std::string>>{{1, {"/p1"}}, {2, {"/p2"}}}));
}

TEST_F(WorkerTest, UnsolicitedReplyBeforeTheFirstPageIsGivenToNoRequest) {
  server.setGreeting(kStrayReply);
  auto channel = connchan(server.url());
  ASSERT_TRUE(server.waitForClientClose(1));
  EXPECT_EQ(queueGet(channel, server, "/p1")->wait().body, "body of /p1");
  EXPECT_EQ(queueGet(channel, server, "/p2")->wait().body, "body of /p2");
  auto byConn = pathsByConnection(server.requests(2));
  EXPECT_EQ(byConn, (std::map<int64_t, std::vector<std::string>>{{2, {"/p1", "/p2"}}}));
}

TEST_F(WorkerTest, ExtraReplyAfterEachPageIsGivenToNoRequest) {
  for (int i = 1; i <= 3; ++i) {
    std::string path = "/p" + std::to_string(i);
    server.setPage(path, withUnsolicited(FakeReply::page("body of " + path), kStrayReply, 0,
                                         FakeReply::Unsolicited::Then::Keep));
  }
  auto channel = connchan(server.url());
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(queueGet(channel, server, "/p" + std::to_string(i))->wait().body, "body of /p" + std::to_string(i));
  // The extra reply came with each page's own: each connection carried one page.
  auto byConn = pathsByConnection(server.requests(3));
  EXPECT_EQ(byConn, (std::map<int64_t, std::vector<std::string>>{{1, {"/p1"}}, {2, {"/p2"}}, {3, {"/p3"}}}));
}

TEST_F(WorkerTest, ServerClosingAnIdleConnectionIsNoticedBeforeTheNextPage) {
  // No bytes after the reply, only the server's end of its sending side.
  server.setPage("/p1",
                 withUnsolicited(FakeReply::page("body of /p1"), "", 0, FakeReply::Unsolicited::Then::HalfClose));
  auto channel = connchan(server.url());
  EXPECT_EQ(queueGet(channel, server, "/p1")->wait().body, "body of /p1");
  ASSERT_TRUE(server.waitForClientClose(1));
  EXPECT_EQ(queueGet(channel, server, "/p2")->wait().body, "body of /p2");
  auto byConn = pathsByConnection(server.requests(2));
  EXPECT_EQ(byConn, (std::map<int64_t, std::vector<std::string>>{{1, {"/p1"}}, {2, {"/p2"}}}));
}

// A request beyond the 80th of a connection that the 60-second rule replaced is never
// written; it fails with its own text once the connection's 80th reply is in.
TEST_F(WorkerTest, RequestLeftUnsentOnAGivenUpConnectionSaysSo) {
  ManualClock clock;
  FakeReply held = FakeReply::page("body of /p1");
  held.waitFor = "first";
  server.setPage("/p1", held);
  auto channel = connchan(server.url(), clock.clock());
  std::vector<std::shared_ptr<ReplyCell<UpstreamReply>>> cells;
  for (const auto& p : paths(1, 81)) cells.push_back(queueGet(channel, server, p));
  server.requests(80);
  clock.advance(Duration{61'000'000});
  auto fresh = queueGet(channel, server, "/p82");
  EXPECT_EQ(fresh->wait().body, "body of /p82");
  server.release("first");
  for (int i = 0; i < 80; ++i) EXPECT_EQ(cells[i]->wait().body, "body of /p" + std::to_string(i + 1));
  try {
    cells[80]->wait();
    ADD_FAILURE() << "the 81st request got a reply";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Upstream connection given up before the request was sent");
  }
  auto byConn = pathsByConnection(server.requests(81));
  EXPECT_EQ(byConn.begin()->second, paths(1, 80));
  EXPECT_EQ(byConn.rbegin()->second, std::vector<std::string>{"/p82"});
}

TEST_F(WorkerTest, ReplyHeadLimits) {
  auto channel = connchan(server.url());
  for (const QelTest::HeadLimitCase& c : QelTest::headLimitCases("HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n")) {
    server.setPage("/limit", FakeReply::rawBytes(c.head + "ok"));
    auto cell = queueGet(channel, server, "/limit");
    if (c.failure.empty()) {
      EXPECT_EQ(cell->wait().body, "ok") << c.name;
    } else {
      try {
        cell->wait();
        ADD_FAILURE() << c.name << ": no failure";
      } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "Error reading reply: Left (ErrorParse \"readResponseHead " + c.failure + "\")")
            << c.name;
      }
    }
    // Whatever happened, the next page comes on a sound connection.
    EXPECT_EQ(queueGet(channel, server, "/p1")->wait().body, "body of /p1") << c.name;
  }
}

TEST_F(WorkerTest, RequestWithALineBreakInAHeaderFailsAndIsNotSent) {
  auto channel = connchan(server.url());
  auto [uri, request] = makeFormRequest("test-agent", std::string("a=1\r\nX-Injected: yes"),
                                        *Uri::parseAbsolute(server.url("/p1")), std::nullopt, true);
  auto cell = std::make_shared<ReplyCell<UpstreamReply>>();
  channel->push(UpstreamRequest{uri, request, cell});
  try {
    cell->wait();
    ADD_FAILURE() << "sent";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Line break in header \"Cookie\"; request not sent");
  }
  EXPECT_EQ(queueGet(channel, server, "/p2")->wait().body, "body of /p2");
  auto requests = server.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, server.url("/p2"));
}

// ---------------------------------------------------------------------------------
// A server that stops sending, a body that never ends, a connection left idle.

namespace {

// The text of a request's failure (an InternalError's message).
std::string failureText(const std::shared_ptr<ReplyCell<UpstreamReply>>& cell) {
  try {
    cell->wait();
  } catch (const InternalError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(a reply)";
}

class ShortStallLimit : public WorkerTest {
 protected:
  ShortStallLimit() { setOneShotTimeoutForTesting(kLimit); }
  ~ShortStallLimit() override { setOneShotTimeoutForTesting(Duration{}); }
  static constexpr Duration kLimit{300 * 1000};
};

}  // namespace

// A reply that stops coming, in its body or before its head (also when the reader was
// already waiting on an idle connection), fails its request after the limit; the next
// request of that worker goes out on a new connection, and another worker (another
// session) is not held by it.
TEST_F(ShortStallLimit, AStalledReplyFailsNamingTheWaitAndTheConnectionIsReplaced) {
  FakeReply shortBody = FakeReply::page(std::string(1000, 'b'));
  shortBody.truncateAt = 200;  // the head and part of the body
  shortBody.after = FakeReply::After::Stall;
  FakeReply noHead = FakeReply::page("never sent");
  noHead.waitFor = "never";
  struct Case {
    const char* name;
    FakeReply reply;
    const char* label;
    bool pageBefore;  // the connection carries a page first, then waits idle
  };
  const Case kCases[] = {{"body cut short", shortBody, "HTTP body", false},
                         {"no head", noHead, "HTTP head", false},
                         {"no head after a page", noHead, "HTTP head", true}};
  for (const auto& c : kCases) {
    server.clearRequests();
    server.setPage("/stalls", c.reply);
    auto stalled = connchan(server.url());
    auto other = connchan(server.url());
    if (c.pageBefore) {
      EXPECT_EQ(queueGet(stalled, server, "/p3")->wait().body, "body of /p3");
    }
    std::string out = QelTest::capturedStdout([&] {
      auto start = std::chrono::steady_clock::now();
      auto cell = queueGet(stalled, server, "/stalls");
      EXPECT_EQ(queueGet(other, server, "/p1")->wait().body, "body of /p1") << c.name;
      EXPECT_EQ(failureText(cell), "Upstream reply stalled: nothing received for 0.3s") << c.name;
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(kLimit.micros)) << c.name;
      EXPECT_EQ(queueGet(stalled, server, "/p2")->wait().body, "body of /p2") << c.name;
    });
    EXPECT_EQ(out, std::string("log_http:") + c.label +
                       " exception: Upstream reply stalled: nothing received for 0.3s\n")
        << c.name;
    std::map<std::string, int64_t> connOf;
    for (const auto& r : server.requests(c.pageBefore ? 4 : 3))
      connOf[Uri::parseAbsolute(r.target)->path()] = r.conn;
    ASSERT_EQ(connOf.size(), c.pageBefore ? 4u : 3u) << c.name;
    EXPECT_NE(connOf["/stalls"], connOf["/p2"]) << c.name << ": /p2 went on the stalled connection";
  }
  server.release("never");
}

// A body cut short by the server's close is reported as such; a reset as a reset.
TEST_F(WorkerTest, ABodyCutShortFailsSayingHowTheConnectionEnded) {
  const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    FakeReply::Framing framing;
    std::string sent;  // what goes out of the reply "0123456789" before the end
    FakeReply::After after;
    std::string failure;
  };
  const Case kCases[] = {
      {FakeReply::Framing::Length, lengthHead + "012", FakeReply::After::Close,
       "switchResponse: connection closed inside the body (3 of 10 bytes)"},
      {FakeReply::Framing::Chunked, chunkedHead + "a\r\n012", FakeReply::After::Close,
       "switchResponse: connection closed inside the chunked body"},
      {FakeReply::Framing::Length, lengthHead + "012", FakeReply::After::Reset, "recv: Connection reset by peer"},
  };
  auto channel = connchan(server.url());
  for (const auto& c : kCases) {
    FakeReply cut = FakeReply::page("0123456789");
    cut.framing = c.framing;
    cut.truncateAt = c.sent.size();
    cut.after = c.after;
    server.setPage("/cut", cut);
    EXPECT_EQ(failureText(queueGet(channel, server, "/cut")), c.failure);
    EXPECT_EQ(queueGet(channel, server, "/p1")->wait().body, "body of /p1");
  }
}

// An endless reply body fails at the body limit, whatever its framing, without the
// reader holding much more than the limit; the connection is replaced.
TEST_F(WorkerTest, AnEndlessBodyFailsAtTheLimitWithBoundedMemory) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  setBodyLimitForTesting(kLimit);
  auto channel = connchan(server.url());
  for (auto framing : {FakeReply::Framing::Close, FakeReply::Framing::Chunked, FakeReply::Framing::Length}) {
    FakeReply endless;
    endless.endless = framing;
    server.setPage("/endless", endless);
    int64_t before = QelTest::peakResidentBytes();
    EXPECT_EQ(failureText(queueGet(channel, server, "/endless")),
              "Error reading reply: Left (ErrorParse \"switchResponse Body longer than 4194304 bytes\")")
        << int(framing);
    EXPECT_LE(QelTest::peakResidentBytes() - before, 8 * int64_t(kLimit) * QelTest::kResidentBytesPerByte)
        << int(framing);
    EXPECT_EQ(queueGet(channel, server, "/p1")->wait().body, "body of /p1") << int(framing);
  }
  auto requests = server.requests(6);
  std::set<int64_t> conns;
  for (const auto& r : requests) conns.insert(r.conn);
  EXPECT_EQ(conns.size(), 4u);  // each endless body ended its connection
  setBodyLimitForTesting(0);
}

// A connection left idle past the reuse window is closed by the worker; the worker
// goes on, and its next request opens a new connection.
TEST_F(WorkerTest, AConnectionIdlePastTheReuseWindowIsClosed) {
  auto channel = connchan(server.url(), systemClock(), Duration{100 * 1000});
  EXPECT_EQ(queueGet(channel, server, "/p1")->wait().body, "body of /p1");
  ASSERT_TRUE(server.waitForClientClose(1));
  EXPECT_EQ(queueGet(channel, server, "/p2")->wait().body, "body of /p2");
  ASSERT_TRUE(server.waitForClientClose(2));  // the new one goes the same way
  EXPECT_EQ(queueGet(channel, server, "/p3")->wait().body, "body of /p3");
  auto byConn = pathsByConnection(server.requests(3));
  EXPECT_EQ(byConn, (std::map<int64_t, std::vector<std::string>>{{1, {"/p1"}}, {2, {"/p2"}}, {3, {"/p3"}}}));
}

// ---------------------------------------------------------------------------------
// The worker table: how many workers run at once, and which one a full table stops.

namespace {

// The connection that carried the last request for `path`.
int64_t connectionOf(FakeServer& server, const std::string& path, size_t atLeast) {
  int64_t conn = -1;
  for (const auto& r : server.requests(atLeast))
    if (Uri::parseAbsolute(r.target)->path() == path) conn = r.conn;
  return conn;
}

}  // namespace

// A full table stops the least recently used worker with nothing unanswered, and its
// connection closes; a worker waiting for a reply is never stopped, even when that
// leaves the table over its bound for a while. A stopped worker's session gets a new
// worker, on a new connection, at its next request.
TEST_F(WorkerTest, AFullTableStopsTheLeastRecentlyUsedIdleWorkerNeverABusyOne) {
  for (const char* path : {"/held1", "/held2"}) {
    FakeReply held = FakeReply::page(std::string("body of ") + path);
    held.waitFor = "held";
    server.setPage(path, held);
  }
  WorkerTable table(2);
  auto busy = table.connchan(server.url());
  auto idle = table.connchan(server.url());
  auto busyCell = queueGet(busy, server, "/held1");
  EXPECT_EQ(queueGet(idle, server, "/p1")->wait().body, "body of /p1");
  const int64_t busyConn = connectionOf(server, "/held1", 2);
  const int64_t idleConn = connectionOf(server, "/p1", 2);

  // `busy` is the least recently used, but its reply is outstanding: `idle` goes.
  auto third = table.connchan(server.url());
  EXPECT_EQ(table.running(), 2u);
  EXPECT_TRUE(server.waitForClientClose(idleConn));

  // Both running workers wait for replies now: `idle` starts one over the bound.
  auto thirdCell = queueGet(third, server, "/held2");
  EXPECT_EQ(queueGet(idle, server, "/p2")->wait().body, "body of /p2");
  EXPECT_EQ(table.running(), 3u);
  EXPECT_NE(connectionOf(server, "/p2", 4), idleConn);

  server.release("held");
  EXPECT_EQ(busyCell->wait().body, "body of /held1");
  EXPECT_EQ(thirdCell->wait().body, "body of /held2");
  const int64_t thirdConn = connectionOf(server, "/held2", 4);
  // `busy` kept its connection; its use brings the table back to its bound, stopping
  // the least recently used idle one, `third`.
  EXPECT_EQ(queueGet(busy, server, "/p3")->wait().body, "body of /p3");
  EXPECT_EQ(connectionOf(server, "/p3", 5), busyConn);
  EXPECT_EQ(table.running(), 2u);
  EXPECT_TRUE(server.waitForClientClose(thirdConn));

  // A channel that goes takes its worker with it.
  busy.reset();
  idle.reset();
  EXPECT_EQ(table.running(), 0u);
  EXPECT_TRUE(server.waitForClientClose(busyConn));
}

// ---------------------------------------------------------------------------------
// Results are filled with no lock of the worker held: a reply cell's `onFilled` action
// may push on the same channel (as the page requests push the status request behind a
// page), whether the result is a reply its reader filled or a failure the pusher met at
// once.

TEST_F(WorkerTest, TheFillActionMayPushOnTheSameChannel) {
  struct Case {
    const char* name;
    std::string url;
    bool replies;
  };
  const Case kCases[] = {
      {"a reply", server.url(), true},
      {"a refused connection", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", false}};
  for (const auto& c : kCases) {
    auto channel = connchan(c.url);
    auto request = [&](const std::string& path) {
      auto [uri, http] =
          makeFormRequest("a", std::nullopt, *Uri::parseAbsolute(c.url + path.substr(1)), std::nullopt, true);
      return UpstreamRequest{uri, http, std::make_shared<ReplyCell<UpstreamReply>>()};
    };
    UpstreamRequest first = request("/p1"), second = request("/p2");
    std::function<void()> pushSecond = [channel, second] { channel->push(second); };
    first.replyCell->onFilled(pushSecond);  // a new cell takes it
    // Detached: a push that never returns must fail the test, not hang it.
    auto pushed = std::make_shared<ReplyCell<bool>>();
    std::thread([channel, first, pushed] {
      channel->push(first);
      pushed->put(true);
    }).detach();
    for (int i = 0; i < 1000 && !(pushed->isFilled() && second.replyCell->isFilled()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(pushed->isFilled()) << c.name << ": the first push never returned";
    ASSERT_TRUE(second.replyCell->isFilled()) << c.name << ": the action's push got no result";
    if (c.replies)
      EXPECT_EQ(second.replyCell->wait().body, "body of /p2") << c.name;
    else
      EXPECT_THROW(second.replyCell->wait(), SystemError) << c.name;
  }
}
