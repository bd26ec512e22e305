// Chat-like requests through the real binary: the repair of "</fon>", chat.lua over new
// messages and its failure, the answer without headers, nothing loaded or logged, and a
// failed fetch. Also the default scripts, which must pass every page through unchanged.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Qel/Api.h"
#include "proxy/PipelineFixture.h"

namespace pipelinetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct ChatRequests : PipelineFixture {};

TEST_F(ChatRequests, SubmittedChatHasItsBrokenTagsRepairedAndNothingElseChanged) {
  struct Case {
    std::string reply, answer;
  };
  const Case cases[] = {
      {"a</fon>b</fon>", "a</font>b</font>"},
      {"ok</font> and </FON> stay", "ok</font> and </FON> stay"},
      {"</fon</fon>>", "</fon</font>>"},
      {"cut at the end </fon", "cut at the end </fon"},
      {std::string("nul\0</fon>\xff", 12), std::string("nul\0</font>\xff", 13)},
  };
  start();
  for (const auto& c : cases) {
    fake.setPage("/submitnewchat.php", FakeReply::page(c.reply));
    EXPECT_EQ(exchange("POST", "/submitnewchat.php", "c", "graf=hello").raw, "HTTP/1.1 200 \r\n\r\n" + c.answer);
  }
}

TEST_F(ChatRequests, NewMessagesGoThroughChatLuaWithBothQueriesInOrder) {
  writeScript("chat.lua", "return function(t) return t.raw_input_params .. '|' .. t.text end");
  logIn("c", statusText("chatter"));
  fake.setPage("/newchatmessages.php?lasttime=5", FakeReply::redirect("/newchatmessages.php?moved=1"));
  fake.setPage("/newchatmessages.php?moved=1", FakeReply::page("msgs"));
  start();

  Answer a = get("/newchatmessages.php?lasttime=5", "c");
  EXPECT_EQ(a.raw, "HTTP/1.1 200 \r\n\r\n[(\"lasttime\",\"5\"),(\"moved\",\"1\")]|msgs");
  // No state, no status, no files-downloaded line: only the chat request and its redirect.
  auto upstream = fake.requests();
  ASSERT_EQ(upstream.size(), 2u);
  EXPECT_EQ(upstream[0].target, fake.url("/newchatmessages.php?lasttime=5"));
  EXPECT_EQ(upstream[1].target, fake.url("/newchatmessages.php?moved=1"));
  // The HTTP log still has both; the other logs of the request are discarded.
  EXPECT_THAT(logFile("http-log.txt", "moved=1"), HasSubstr("/newchatmessages.php?lasttime=5"));
  EXPECT_THAT(readFile(root.resources() + "files-downloaded.txt"), Not(HasSubstr("newchatmessages")));
  EXPECT_THAT(readFile(root.resources() + "timing-log.txt"), Not(HasSubstr("newchatmessages")));
}

TEST_F(ChatRequests, AChatLuaErrorSendsTheMessagesAsFetched) {
  writeScript("chat.lua", "return function(t) error('chat broke') end");
  fake.setPage("/newchatmessages.php", FakeReply::page("raw msgs"));
  start();
  EXPECT_EQ(get("/newchatmessages.php", "c").raw, "HTTP/1.1 200 \r\n\r\nraw msgs");
  EXPECT_TRUE(program->waitForOutput("chat error: error running code (scripts/chat.lua):\n"));
  EXPECT_THAT(program->out(), HasSubstr("chat broke\n\nstack traceback:"));
}

TEST_F(ChatRequests, AFailedFetchIsA500) {
  FakeReply dropped;
  dropped.action = FakeReply::Action::Drop;
  fake.setPage("/favicon.ico", dropped);
  start();
  Answer a = get("/favicon.ico", "c");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 500 ");
  EXPECT_THAT(a.body, StartsWith("Error:\n\nNetwork connection error while loading "));
}

struct DefaultScripts : PipelineFixture {};

TEST_F(DefaultScripts, PassEveryPageThroughUnchanged) {
  const std::string page = allBytes() + "<html><body>x</body></html>" + allBytes();
  logIn("in", statusText("defaults"));
  fake.setDefault(FakeReply::page(page));
  start();

  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> session;
    std::string body;
    const char* upstream;      // the target the game server sees
    const char* upstreamBody;  // and the body
  };
  const Case cases[] = {
      // State read: intercept.lua, process-page.lua, automate.lua, printer.lua.
      {"GET", "/main.php", "in", "", "/main.php", ""},
      {"GET", "/inv.php?which=2&x=a+b", "in", "", "/inv.php?which=2&x=a+b", ""},
      {"POST", "/craft.php", "in", "action=go&qty=3", "/craft.php", "action=go&qty=3"},
      // State not read: process-page.lua and printer.lua only.
      {"GET", "/main.php?y=1", "out", "", "/main.php?y=1", ""},
      {"POST", "/craft.php", std::nullopt, "action=go", "/craft.php", "action=go"},
      // Chat-like: chat.lua for new messages, nothing for the icon.
      {"GET", "/newchatmessages.php?lasttime=1", "in", "", "/newchatmessages.php?lasttime=1", ""},
      {"GET", "/favicon.ico", "in", "", "/favicon.ico", ""},
  };
  for (const auto& c : cases) {
    fake.clearRequests();
    Answer a = exchange(c.method, c.target, c.session, c.body);
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 ") << c.target;
    EXPECT_EQ(a.body, page) << c.target;
    bool seen = false;
    for (const auto& r : fake.requests())
      if (r.target == fake.url(c.upstream)) {
        seen = true;
        EXPECT_EQ(r.body, c.upstreamBody) << c.target;
      }
    EXPECT_TRUE(seen) << c.target;
  }
  EXPECT_EQ(program->err(), "");
}

}  // namespace
}  // namespace pipelinetest
