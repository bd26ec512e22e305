// The loading gate through the real binary: while the start-up refresh of the
// reference data runs (its first download held at the fake server, which stands in
// as the upstream proxy for every data address), every request gets the 503 answer;
// once it ends the server answers. A refresh check that fails still lets it come up.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HardcodedGameStuff/GameDataFixture.h"
#include "support/FakeServer.h"
#include "support/QuillmarProcess.h"

namespace {

namespace fs = std::filesystem;
using QelTest::FakeReply;
using QelTest::getRequest;
using QelTest::QuillmarProcess;
using QelTest::QuillmarRoot;
using QelTest::rawExchange;

// The fixture's "host/path" layout of a data address, as the fake server serves files.
struct DataLayout : gamedatatest::GameDataFixture {
  using GameDataFixture::hostPath;
};

const std::string kLoading =
    "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
    "Error: Quillmar is still loading data files. Try again in a minute.";
const std::string kAlive =
    "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nQuillmar is alive.";

TEST(LoadingGate, EveryRequestGets503UntilTheRefreshEnds) {
  QuillmarRoot root;
  root.writeResource("scripts/process-page.lua", "x");
  QelTest::FakeServer fake;
  // The data files laid out by host and path at their mirror addresses; the first one
  // the refresh asks for is held until released.
  const std::string served = root.path() + "served/";
  for (const auto& f : gamedatatest::dataFiles())
    gamedatatest::writeBytes(served + DataLayout::hostPath(f.mirrorUrl),
                             gamedatatest::readBytes(gamedatatest::fixturePath("data/" + f.fixture)));
  fake.serveFiles(served);
  const auto& first = gamedatatest::dataFile("itemdescs.txt");
  FakeReply held = FakeReply::page(gamedatatest::readBytes(gamedatatest::fixturePath("data/itemdescs.txt")));
  held.waitFor = "refresh";
  fake.setUrl(first.mirrorUrl, held);

  QuillmarProcess program(root, QelTest::withEnv({{"QUILLMAR_USE_PROXY_SERVER", fake.authority()}}, false));
  std::string reply;
  for (int i = 0; i < 1000 && reply.empty(); ++i) {
    reply = rawExchange(program.port(), getRequest("/quillmar-test"));
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reply, kLoading);
  // The refresh has asked for its first file, which stays held until released.
  ASSERT_EQ(fake.requests(1, 20000).size(), 1u);
  const std::string requests[] = {
      getRequest("/quillmar-test"), getRequest("/main.php?x=1", "Cookie: PHPSESSID=abc\r\n"),
      getRequest("/newchatmessages.php"), "POST /login.php HTTP/1.1\r\nContent-Length: 7\r\n\r\na=1&b=2",
      // A body announced far beyond what a request may carry: whatever its read raises,
      // the answer is still the 503.
      "POST /form.php HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n", "garbage\r\n\r\n",
      "",  // a client that sends nothing and ends its side
  };
  for (const auto& request : requests) {
    int fd = QelTest::connectTo(program.port());
    ASSERT_GE(fd, 0);
    QelTest::sendAll(fd, request);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(QelTest::readUntilClosed(fd), kLoading) << request;
    ::close(fd);
  }
  EXPECT_EQ(fake.hits(first.mirrorUrl), 1);
  EXPECT_EQ(fake.connections().size(), 1u);  // only the refresh's download: no session yet

  fake.release("refresh");
  ASSERT_TRUE(program.waitServing());
  EXPECT_EQ(rawExchange(program.port(), getRequest("/quillmar-test")), kAlive);
  EXPECT_TRUE(program.waitForOutput("Data files updated.\n", 20000));
  EXPECT_EQ(program.out(), "Starting...\nDownloading data files...\nData files updated.\n");
}

TEST(LoadingGate, AFailedRefreshCheckStillLetsTheServerComeUp) {
  QuillmarRoot root;
  root.writeResource("scripts/process-page.lua", "x");
  // "cache" is a file, so "cache/data/" cannot be made: the check itself fails.
  fs::remove_all(root.resources() + "cache");
  root.writeResource("cache", "not a folder");
  QuillmarProcess program(root);
  EXPECT_EQ(rawExchange(program.port(), getRequest("/quillmar-test")), kAlive);
  EXPECT_TRUE(program.waitForOutput("\nFailed to check data files: ")) << program.out();
  EXPECT_EQ(program.err(), "");
}

}  // namespace
