// Sessions and the upstream request through the real binary against the fake game
// server: one upstream connection per (PHPSESSID, connection URL), opened when the
// session is made, and the exact User-Agent the game server sees. Nothing here
// depends on the page the browser gets back.
#include <map>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/FakeServer.h"
#include "support/QuillmarProcess.h"

namespace {

using QelTest::FakeReply;
using QelTest::getRequest;
using QelTest::QuillmarProcess;
using QelTest::QuillmarRoot;
using QelTest::rawExchange;
using QelTest::RecordedRequest;

const std::string kPrefix = "quillmar/3.0-prerelease-8-alpha (linux)";

struct SessionsTest : ::testing::Test {
  SessionsTest() {
    root.writeFreshStamp();
    root.writeResource("scripts/process-page.lua", "x");
    fake.setDefault(FakeReply::page("game page"));
  }
  // Sends the request and waits until it has been answered.
  void send(const std::string& target, const std::string& headerLines) {
    std::string reply = rawExchange(program.port(), getRequest(target, headerLines));
    ASSERT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << target;
  }
  // The recorded requests for this path (the path alone, query dropped).
  std::vector<RecordedRequest> requestsFor(const std::string& path) {
    std::vector<RecordedRequest> found;
    for (auto& r : fake.requests()) {
      std::string target = r.target.substr(0, r.target.find('?'));
      if (target.size() >= path.size() && target.compare(target.size() - path.size(), path.size(), path) == 0)
        found.push_back(r);
    }
    return found;
  }

  QuillmarRoot root;
  QelTest::FakeServer fake;
  QuillmarProcess program{root, QelTest::withEnv({{"QUILLMAR_SERVER", fake.url("/")}})};
};

TEST_F(SessionsTest, OneUpstreamConnectionPerSessionCookie) {
  struct Visit {
    const char* path;
    const char* cookieHeader;
  };
  // a and a2 share PHPSESSID=aaa; no cookie, no PHPSESSID and two PHPSESSIDs all
  // have no session identifier and share one session.
  const Visit visits[] = {
      {"/a1.php", "Cookie: PHPSESSID=aaa\r\n"},
      {"/b1.php", "Cookie: PHPSESSID=bbb\r\n"},
      {"/a2.php", "Cookie: other=1; PHPSESSID=aaa\r\n"},
      {"/n1.php", ""},
      {"/n2.php", "Cookie: other=1\r\n"},
      {"/n3.php", "Cookie: PHPSESSID=aaa; PHPSESSID=bbb\r\n"},
      {"/b2.php", "Cookie: PHPSESSID=bbb\r\n"},
  };
  for (const auto& v : visits) send(v.path, v.cookieHeader);

  std::map<std::string, int64_t> connectionOf;
  for (const auto& v : visits) {
    auto found = requestsFor(v.path);
    ASSERT_FALSE(found.empty()) << v.path;
    std::set<int64_t> conns;
    for (const auto& r : found) conns.insert(r.conn);
    EXPECT_EQ(conns.size(), 1u) << v.path;
    connectionOf[v.path] = *conns.begin();
  }
  EXPECT_EQ(connectionOf["/a1.php"], connectionOf["/a2.php"]);
  EXPECT_EQ(connectionOf["/b1.php"], connectionOf["/b2.php"]);
  EXPECT_EQ(connectionOf["/n1.php"], connectionOf["/n2.php"]);
  EXPECT_EQ(connectionOf["/n1.php"], connectionOf["/n3.php"]);
  EXPECT_EQ((std::set<int64_t>{connectionOf["/a1.php"], connectionOf["/b1.php"], connectionOf["/n1.php"]}).size(),
            3u);
  EXPECT_EQ(fake.connections().size(), 3u);
}

TEST_F(SessionsTest, TheGameServerSeesTheExactUserAgent) {
  const std::string safari =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
      "Safari/605.1.15";
  const std::string chrome =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";
  struct Case {
    const char* path;
    std::string headerLines, expected;
  };
  const Case cases[] = {
      {"/none.php", "", kPrefix},
      {"/plain.php", "User-Agent: Mozilla/5.0 Test\r\n", kPrefix + " Mozilla/5.0 Test"},
      {"/safari.php", "User-Agent: " + safari + "\r\n",
       kPrefix + " " + safari + " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)"},
      {"/chrome.php", "User-Agent: " + chrome + "\r\n", kPrefix + " " + chrome},
      {"/first.php", "User-Agent: one\r\nUser-Agent: two Safari\r\n", kPrefix + " one"},
  };
  for (const auto& c : cases) {
    send(c.path, "Cookie: PHPSESSID=ua1\r\n" + c.headerLines);
    auto found = requestsFor(c.path);
    ASSERT_FALSE(found.empty()) << c.path;
    for (const auto& r : found) EXPECT_EQ(r.header("User-Agent"), c.expected) << c.path;
  }
}

TEST_F(SessionsTest, TheRequestGoesUpstreamWithItsLeadingSlashesReduced) {
  send("//x//y.php?q=1", "Cookie: PHPSESSID=f1\r\n");
  auto found = requestsFor("/x//y.php");
  ASSERT_FALSE(found.empty());
  EXPECT_THAT(found.back().target, ::testing::EndsWith("/x//y.php?q=1"));
  EXPECT_EQ(found.back().header("Cookie"), "PHPSESSID=f1");
}

}  // namespace
