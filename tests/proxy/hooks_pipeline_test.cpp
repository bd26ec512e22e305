// The hook scripts in the page pipeline, through the real binary with the test's own
// scripts: what a failing hook gives the browser, which hooks run when, the switch
// "run automation scripts", the second makeRef after "/afterlife.php" or after a state
// that could not be read, and the method the intercept script sees.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Qel/Api.h"
#include "proxy/PipelineFixture.h"

namespace pipelinetest {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Marking scripts: each leaves its letter on the page, so the answer shows which ran.
const char* const kMarkingIntercept =
    "return function(t) local text, url = submit_page('GET', t.requestpath) return 'I:' .. text, url end";
const char* const kMarkingAutomate = "return function(t) return 'A:' .. t.text end";
// Each marker goes in front of the text the hook was given, so letters read from the last hook to
// the first: "A:I:page" means intercept ran, then automate got "I:page" and put "A:" before it. A
// missing letter is a hook that did not run.
const char* const kMarkingPrinter = "return function(t) return 'P:' .. t.text end";

// Adds nothing to the fixture but a suite name. Each test lays out its scripts, sessions and fake
// pages first and calls start() itself.
struct HookPipeline : PipelineFixture {};

TEST_F(HookPipeline, InterceptErrorGivesItsBoxBeforeTheNoPagePlaceholder) {
  writeScript("intercept.lua", "return function(t) error('no intercept today') end");
  writeScript("printer.lua", kMarkingPrinter);
  logIn("s", statusText("ichar"));
  fake.setPage("/main.php", FakeReply::page("the page"));
  start();

  Answer a = get("/main.php", "s");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(a.headers, htmlHeaders());
  const std::string error = "intercept.lua error: error running code (scripts/intercept.lua):\n";
  size_t box = a.body.find(error);
  ASSERT_NE(box, std::string::npos) << a.body;
  EXPECT_THAT(a.body.substr(box), HasSubstr("no intercept today\n\nstack traceback:"));
  EXPECT_THAT(a.body, EndsWith("{ No page loaded. }"));
  EXPECT_THAT(a.body, Not(HasSubstr("P:")));  // printer.lua never saw it
  EXPECT_TRUE(program->waitForOutput(error));
  // Other requests, such as those for the status, may be in the list, so only the page's own
  // address is ruled out.
  for (const auto& r : fake.requests()) EXPECT_NE(r.target, fake.url("/main.php"));  // nothing fetched
}

TEST_F(HookPipeline, ProcessHookErrorShowsThePageWithItsBoxAndStillWritesTheRow) {
  writeScript("process-page.lua", "return function(t) error('bad page') end");
  writeScript("printer.lua", kMarkingPrinter);
  logIn("s", statusText("pchar"));
  writeStateVariable("pchar", "character", "run automation scripts", "no");  // the page comes from processpage
  fake.setPage("/main.php", FakeReply::page("<p>as received</p>"));
  start();

  Answer a = get("/main.php", "s");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 ");
  size_t box = a.body.find("process-page.lua error: error running code (scripts/process-page.lua):\n");
  ASSERT_NE(box, std::string::npos) << a.body;
  EXPECT_THAT(a.body, HasSubstr("<p>as received</p>"));
  // Both texts must be on the page for this order to mean anything: the box is asserted above, and
  // the page's text is checked one line earlier.
  EXPECT_LT(box, a.body.find("<p>as received</p>"));
  EXPECT_THAT(a.body, Not(HasSubstr("P:")));  // answered at once, without printer.lua
  EXPECT_TRUE(program->waitForOutput(
      "Error processing page[/main.php]: error running code (scripts/process-page.lua):\n"));

  // Character, run and the number of rows expected. The row holds the page exactly as the game
  // sent it, without the error box the browser got.
  auto found = rows("pchar", 1, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("pagetext"), "<p>as received</p>");
  EXPECT_EQ(found[0].at("retrievedurl"), fake.url("/main.php"));
}

TEST_F(HookPipeline, RunnerFailureIsA500AndTheWorkerGoesOn) {
  // With the script gone, the failure is in getting the printer to run at all, not an error raised
  // inside a hook. That gives a 500 instead of a 200 with a box on the page.
  fs::remove(root.resources() + "scripts/printer.lua");
  fake.setPage("/main.php", FakeReply::page("the page"));
  start();

  Answer failed = get("/main.php", "s");
  EXPECT_EQ(failed.statusLine, "HTTP/1.1 500 ");
  EXPECT_THAT(failed.body, StartsWith("Error:\n\n"));
  EXPECT_THAT(failed.body, HasSubstr("scripts/printer.lua"));
  EXPECT_TRUE(program->waitForOutput("log:printing: /main.php exception: "));

  // The script is put back while the same program runs, so a 200 now shows two things: the earlier
  // failure was not remembered, and the worker still takes requests.
  writeScript("printer.lua", "return function(t) return t.text end");
  Answer next = get("/main.php", "s");
  EXPECT_EQ(next.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(next.body, "the page");
}

TEST_F(HookPipeline, RunAutomationScriptsNoSwitchesInterceptAndAutomateOff) {
  writeScript("intercept.lua", kMarkingIntercept);
  writeScript("automate.lua", kMarkingAutomate);
  fake.setPage("/main.php", FakeReply::page("page"));
  struct Case {
    const char* character;
    std::optional<std::string> setting;
    const char* body;
  };
  // Only the exact text "no" switches the two hooks off. A missing variable, a capital letter or a
  // trailing blank all leave them on.
  const Case cases[] = {
      {"unset", std::nullopt, "A:I:page"},
      {"off", "no", "page"},
      {"capital", "No", "A:I:page"},
      {"blank", "no ", "A:I:page"},
  };
  // The setting is kept per character, so each case gets a character and session of its own and
  // one program can serve them all.
  for (const auto& c : cases) {
    logIn(c.character, statusText(c.character));
    if (c.setting) writeStateVariable(c.character, "character", "run automation scripts", *c.setting);
  }
  start();
  for (const auto& c : cases) EXPECT_EQ(get("/main.php", c.character).body, c.body) << c.character;
}

TEST_F(HookPipeline, AfterlifeLoadsTheContextAgainBeforeAutomate) {
  writeScript("automate.lua",
              "return function(t) return t.text .. ' asc=' .. get_state('session', 'ascension number') end");
  // The status before the page says run 1; every status after it says run 2.
  fake.setPageSequence(Qel::statusApiUrl(),
                       {FakeReply::page(statusText("ghost", 0)), FakeReply::page(statusText("ghost", 1))});
  fake.setPage("/die.php", FakeReply::redirect("/afterlife.php"));
  fake.setPage("/afterlife.php", FakeReply::page("valhalla"));
  fake.setPage("/main.php", FakeReply::page("main"));
  start();

  // The first status has 0 ascensions, which is run 1, and the second has 1, which is run 2. Had
  // automate been given the context made before the page, the text would end in "asc=1".
  EXPECT_EQ(get("/die.php", "s").body, "valhalla asc=2");
  // This page's state is already read as run 2 at the start, so its text is the same with or
  // without a second makeRef. The timing log below tells the two apart.
  EXPECT_EQ(get("/main.php", "s").body, "main asc=2");
  // The log is asked for with the last page's closing entry in it; otherwise the count of 0 below
  // could pass merely because the log was read too early.
  std::string timing = logFile("timing-log.txt", "<] creating response for: /main.php");
  // The entry carries the path the browser asked for, although it is the redirect's target,
  // "/afterlife.php", that calls for the second makeRef.
  EXPECT_EQ(occurrences(timing, ">] make ref-2 for: /die.php"), 1);
  EXPECT_EQ(occurrences(timing, "make ref-2 for: /main.php"), 0);
}

TEST_F(HookPipeline, StateUnreadableBeforeThePageRunsNoInterceptButAutomateAfterTheSecondMakeRef) {
  writeScript("intercept.lua", kMarkingIntercept);
  writeScript("automate.lua", kMarkingAutomate);
  // The first status cannot be parsed, so there is no state before the page. The second one is
  // good, so the makeRef after the page succeeds and automate has a context to run with.
  fake.setPageSequence(Qel::statusApiUrl(), {FakeReply::page("not json"), FakeReply::page(statusText("late"))});
  fake.setPage("/main.php", FakeReply::page("page"));
  start();

  EXPECT_EQ(get("/main.php", "s").body, "A:page");
  EXPECT_TRUE(program->waitForOutput("loadstate exception: Error loading API, page returned: not json\n"));
  std::string timing = logFile("timing-log.txt", "<] creating response for: /main.php");
  EXPECT_THAT(timing, HasSubstr(">] run getpage for: /main.php"));
  EXPECT_THAT(timing, HasSubstr(">] make ref-2 for: /main.php"));
  EXPECT_THAT(timing, Not(HasSubstr("intercepting: ")));
}

TEST_F(HookPipeline, ProcessAndPrinterSeeBothQueriesThenTheForm) {
  writeScript("process-page.lua", "return function(t) return 'process ' .. t.raw_input_params .. '\\n' end");
  writeScript("printer.lua", "return function(t) return t.text .. 'printer ' .. t.raw_input_params end");
  logIn("s", statusText("qchar"));
  writeStateVariable("qchar", "character", "run automation scripts", "no");
  // The redirect's query repeats x=1 from the request, to show that duplicates are kept and that
  // neither query is sorted.
  fake.setPage("/a.php", FakeReply::redirect("/b.php?y=2&x=1"));
  fake.setPage("/b.php", FakeReply::page("b"));
  start();

  // Traced: "/a.php?x=1" gives the first x, the redirect's "y=2&x=1" gives y and then x again, and
  // the form's "z=3" comes last.
  const std::string params = "[(\"x\",\"1\"),(\"y\",\"2\"),(\"x\",\"1\"),(\"z\",\"3\")]";
  EXPECT_EQ(exchange("POST", "/a.php?x=1", "s", "z=3").body, "process " + params + "\nprinter " + params);
  auto found = rows("qchar", 1, 1);
  ASSERT_EQ(found.size(), 1u);
  // The row keeps apart what the hooks see joined: the requested path with its query, the final
  // address, and the form fields alone as parameters. Its page text is "b", the page before
  // process-page.lua replaced it.
  EXPECT_EQ(found[0].at("requestedurl"), "/a.php?x=1");
  EXPECT_EQ(found[0].at("retrievedurl"), fake.url("/b.php?y=2&x=1"));
  EXPECT_EQ(found[0].at("parameters"), "[(\"z\",\"3\")]");
  EXPECT_EQ(found[0].at("pagetext"), "b");
}

// A login post is the login action's (login_test.cpp); these are not.
TEST_F(HookPipeline, LoginPathsTakeTheNormalPipelineAndTheMethodIsTheBodys) {
  // The script answers with what it was given and fetches nothing, so no game page needs to be set
  // up for these paths.
  writeScript("intercept.lua",
              "return function(t) return t.request_type .. ' ' .. t.raw_input_params, '/x.php' end");
  logIn("s", statusText("lchar"));
  start();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* page;
  };
  // The method follows the body, not the request line: a POST with an empty body is seen as GET,
  // and a GET carrying "b=2" as POST. The first three rows come close to a login post without
  // being one, by a capital letter, by a query with an empty body, or by being a GET.
  const Case cases[] = {
      {"POST", "/Login.php", "loginname=me", "POST [(\"loginname\",\"me\")]"},
      {"POST", "/login.php?q=1", "", "GET [(\"q\",\"1\")]"},
      {"GET", "/login.php", "", "GET []"},
      {"GET", "/other.php?a=1", "b=2", "POST [(\"a\",\"1\"),(\"b\",\"2\")]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exchange(c.method, c.target, "s", c.body).body, c.page) << c.method << " " << c.target;
}

TEST_F(HookPipeline, LogoutWithUnreadableStateStoresNothing) {
  fake.setPage("/logout.php", FakeReply::page("bye"));
  start();
  // No status was set up for the session "gone", so its state cannot be read, yet the game's
  // logout page still reaches the browser.
  EXPECT_EQ(get("/logout.php", "gone").body, "bye");
  EXPECT_TRUE(program->waitForOutput("processpage logging error: "));
  // Looked at only after the logging error has been printed, so the program has had time to get
  // that far.
  EXPECT_THAT(program->out(), Not(HasSubstr("stored settings on server")));
  // The missing message alone would not prove that nothing was sent, so the fake server's own
  // record must also hold no request other than a GET.
  for (const auto& r : fake.requests()) EXPECT_EQ(r.method, "GET") << r.target;
}

}  // namespace
}  // namespace pipelinetest
