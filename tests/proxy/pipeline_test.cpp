// The page pipeline through the real binary against the fake game server, with the
// default hook scripts: what goes upstream for a session's first and later pages, the
// answer's exact bytes, the page-load rows, the request worker's one-at-a-time rule
// beside the chat-like requests, a logged-out session, a game server that is down, and
// a password that must not reach any log.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Qel/Util.h"
#include "proxy/PipelineFixture.h"
#include "support/SqliteText.h"

namespace pipelinetest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kAgentPrefix = "quillmar/3.0-prerelease-8-alpha (linux)";

// The targets of the recorded requests (absolute: the worker speaks to a proxy or a server alike).
std::vector<std::string> targets(const std::vector<QelTest::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.target);
  return out;
}

struct Pipeline : PipelineFixture {};

TEST_F(Pipeline, FirstPageOfANewSession) {
  const std::string status = statusText("firstchar");
  const std::string page = "<html>" + allBytes() + "</html>";
  logIn("s1", status);
  fake.setPage("/main.php", FakeReply::page(page));
  start();

  Answer a = exchange("GET", "/main.php", "s1", "", "User-Agent: TestAgent/1.0\r\n");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(a.headers, htmlHeaders());
  EXPECT_EQ(a.body, page);

  // Status (makeRef), the page, status again behind it: one connection, in that order.
  auto upstream = fake.requests(3);
  ASSERT_EQ(upstream.size(), 3u);
  EXPECT_THAT(targets(upstream),
              ElementsAre(fake.url(Qel::statusApiUrl()), fake.url("/main.php"), fake.url(Qel::statusApiUrl())));
  for (const auto& r : upstream) {
    EXPECT_EQ(r.conn, upstream[0].conn);
    EXPECT_EQ(r.header("Cookie"), "PHPSESSID=s1");
    EXPECT_EQ(r.header("User-Agent"), kAgentPrefix + " TestAgent/1.0");
  }

  auto found = rows("firstchar", 1, 1);
  ASSERT_EQ(found.size(), 1u);
  const Row& row = found[0];
  EXPECT_EQ(row.at("statusbefore"), status);
  EXPECT_EQ(row.at("statusafter"), status);
  EXPECT_EQ(row.at("requestedurl"), "/main.php");
  EXPECT_EQ(row.at("retrievedurl"), fake.url("/main.php"));
  EXPECT_EQ(row.at("parameters"), std::nullopt);
  EXPECT_EQ(row.at("pagetext"), QelTest::utf8OfBytes(page));  // each byte one character
  EXPECT_EQ(row.at("sessionid"), Qel::md5Hex("s1"));
  EXPECT_EQ(fake.requests().size(), 3u);  // nothing else went upstream meanwhile
  EXPECT_EQ(program->err(), "");
}

TEST_F(Pipeline, SecondPageReusesTheStatusFetchedBehindTheFirst) {
  const std::string before = statusText("secondchar", 0, 10);
  const std::string after = statusText("secondchar", 0, 11);
  logIn("s2", before);
  fake.setPage("/one.php", FakeReply::page("one"));
  fake.setPage("/two.php", FakeReply::page("two"));
  start();

  ASSERT_EQ(get("/one.php", "s2").body, "one");
  ASSERT_EQ(rows("secondchar", 1, 1).size(), 1u);  // its status after the page is in
  logIn("s2", after);
  fake.clearRequests();
  ASSERT_EQ(get("/two.php", "s2").body, "two");

  EXPECT_THAT(targets(fake.requests(2)), ElementsAre(fake.url("/two.php"), fake.url(Qel::statusApiUrl())));
  auto found = rows("secondchar", 1, 2);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].at("statusbefore"), found[0].at("statusafter"));
  EXPECT_EQ(found[1].at("statusbefore"), before);
  EXPECT_EQ(found[1].at("statusafter"), after);
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(Pipeline, PagesWaitForEachOtherWhileChatRequestsPassBeside) {
  logIn("slow", statusText("slowchar"));
  logIn("other", statusText("otherchar"));
  FakeReply held = FakeReply::page("slow page");
  held.waitFor = "slow";
  fake.setPage("/slow.php", held);
  fake.setPage("/other.php", FakeReply::page("other page"));
  fake.setPage("/submitnewchat.php", FakeReply::page("<font color=blue>hi</fon> and </fon>"));
  const std::string icon = std::string("\x00\x01\xff\xfe icon\r\n", 11) + allBytes();
  fake.setPage("/favicon.ico", FakeReply::page(icon));
  start();

  auto slow = std::async(std::launch::async, [&] { return get("/slow.php", "slow"); });
  ASSERT_TRUE(fake.requests(2).size() >= 2u);  // its status and the held page are upstream
  auto other = std::async(std::launch::async, [&] { return get("/other.php", "other"); });

  // Chat-like requests of the waiting session are answered at once, with no headers.
  Answer chat = exchange("POST", "/submitnewchat.php", "other", "graf=hi");
  EXPECT_EQ(chat.raw, "HTTP/1.1 200 \r\n\r\n<font color=blue>hi</font> and </font>");
  Answer favicon = get("/favicon.ico", "other");
  EXPECT_EQ(favicon.raw, "HTTP/1.1 200 \r\n\r\n" + icon);

  // The other session's page has not even been sent: the worker is still on the slow one.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  for (const auto& r : fake.requests()) EXPECT_NE(r.target, fake.url("/other.php"));

  fake.release("slow");
  EXPECT_EQ(slow.get().body, "slow page");
  EXPECT_EQ(other.get().body, "other page");
}

TEST_F(Pipeline, LoggedOutSessionGetsItsPageWithoutScriptsOrRecord) {
  writeScript("intercept.lua", "return function(t) return 'intercepted', '/x.php' end");
  fake.setPage("/main.php", FakeReply::page("the page"));
  start();

  Answer a = get("/main.php", "nobody");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(a.body, "the page");
  EXPECT_TRUE(program->waitForOutput("loadstate exception: Not logged in\n"));
  // The logging thread gives up on the status; no log database is ever made.
  EXPECT_TRUE(program->waitForOutput("processpage logging error: Not logged in\n"));
  EXPECT_FALSE(fs::exists(root.baseDir() + "logs/raw")) << "a page-load log was written";
}

// The program ends without its exit handlers; the text-log lines of the last moment,
// still gathering in the writer's queue, are written all the same.
TEST_F(Pipeline, TheLastTextLogLinesAreWrittenWhenTheProgramIsInterrupted) {
  fake.setPage("/main.php", FakeReply::page("the page"));
  start();
  EXPECT_EQ(get("/main.php", "nobody").body, "the page");
  program->sendSignal(SIGINT);
  EXPECT_EQ(program->waitExit(), 130);
  EXPECT_THAT(readFile(root.resources() + "timing-log.txt"), HasSubstr("creating response for: /main.php"));
  EXPECT_THAT(readFile(root.resources() + "files-downloaded.txt"), HasSubstr("/main.php"));
}

TEST_F(Pipeline, GameServerDownGivesThePlaceholderAndTheNextRequestWorks) {
  const int port = QelTest::freePort();  // nothing listens there yet
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  program = std::make_unique<QuillmarProcess>(root, QelTest::withEnv({{"QUILLMAR_SERVER", base}}));

  Answer a = get("/main.php", "down");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(a.headers, htmlHeaders());
  size_t box = a.body.find("process-page.lua exception: ");
  ASSERT_NE(box, std::string::npos) << a.body;
  EXPECT_THAT(a.body, EndsWith("{ Quillmar page processing. }"));
  // The line is written before the answer, but our reader of the output may lag behind.
  EXPECT_TRUE(program->waitForOutput("Exception while processing page[/main.php]: ")) << program->out();

  FakeServer::Options options;
  options.port = port;
  FakeServer up(options);
  up.setStatusBody("down", statusText("downchar"));
  up.setPage("/main.php", FakeReply::page("back again"));
  EXPECT_EQ(get("/main.php", "down").body, "back again");
}

TEST_F(Pipeline, APasswordReachesNoLogAndNoConsole) {
  const std::string secret = "Sekr1tPassw0rd";
  logIn("pw", statusText("pwchar"));
  fake.setPage("/form.php", FakeReply::page("posted"));
  start();

  // Through intercept.lua (state read) and through the page processing alone (logged out).
  for (const char* session : {"pw", "nobody"}) {
    Answer a = exchange("POST", "/form.php?x=1", session, "name=me&password=" + secret);
    EXPECT_EQ(a.body, "posted") << session;
  }
  // The password did go upstream, in both posts' bodies.
  int posts = 0;
  for (const auto& r : fake.requests())
    if (r.method == "POST") {
      ++posts;
      EXPECT_THAT(r.body, HasSubstr("password=" + secret));
    }
  EXPECT_EQ(posts, 2);

  auto found = rows("pwchar", 1, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("parameters"), "[(\"x\",\"1\"),(\"name\",\"me\"),(\"password\",\"\")]");
  // The end of both requests is in the timing log. The log writer appends a batch file by
  // file, so each of the other logs is waited for on its own.
  logFile("timing-log.txt", "<] creating response for: /form.php?x=1", 2);
  const std::string downloaded = "/form.php  Just [(\"x\",\"1\"),(\"name\",\"me\"),(\"password\",\"\")]";
  EXPECT_THAT(logFile("files-downloaded.txt", downloaded), HasSubstr(downloaded));
  EXPECT_THAT(logFile("http-log.txt", "/form.php"), HasSubstr("/form.php"));
  EXPECT_THAT(logFile("lua-log.txt", "submit_page POST"), HasSubstr("submit_page POST"));
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (!entry.is_regular_file() || entry.path().filename() == "quillmar") continue;  // not the program itself
    EXPECT_THAT(readFile(entry.path().string()), Not(HasSubstr(secret))) << entry.path();
  }
  EXPECT_THAT(program->out(), Not(HasSubstr(secret)));
  EXPECT_THAT(program->err(), Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace pipelinetest
