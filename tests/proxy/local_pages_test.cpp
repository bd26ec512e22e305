// The proxy's own pages through the real binary against the fake game server: the
// form-hash check (query before body), the settings page writing and deleting state,
// its unknown actions, the log list and a log's report, emptying the Lua cache, the
// automation page, and the state guard serving the game's own page when the state
// cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "Qel/Api.h"
#include "State/State.h"
#include "proxy/PipelineFixture.h"
#include "support/PythonSqlite.h"

namespace pipelinetest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The form hash of every status that statusText writes.
constexpr const char* kPwd = "0123456789abcdef0123456789abcdef";

const char* const kLocalPaths[] = {"/custom-clear-lua-script-cache", "/custom-logs", "/custom-settings",
                                   "/quillmar-automation-script"};

struct LocalPages : PipelineFixture {
  void SetUp() override {
    logIn("s", statusText("Localchar"));  // run 1, day 1
    // Any request the game gets for a local path shows here.
    for (const char* path : kLocalPaths) fake.setPage(path, FakeReply::page(std::string("game's ") + path));
  }
  Answer post(const std::string& target, const std::string& body) { return exchange("POST", target, "s", body); }
  // How many requests for `path` reached the game.
  int gameHits(const std::string& path) {
    int n = 0;
    for (const auto& r : fake.requests())
      if (r.target.find(path) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(LocalPages, AWrongOrMissingPwdGivesInvalidPwdField) {
  start();
  for (const char* path : kLocalPaths) {
    SCOPED_TRACE(path);
    for (const Answer& a :
         {get(path, "s"), get(std::string(path) + "?pwd=wrong", "s"),
          post(path, "pwd=" + std::string(kPwd).substr(1)), get(std::string(path) + "?PWD=" + kPwd, "s")}) {
      EXPECT_EQ(a.statusLine, "HTTP/1.1 200 ");
      EXPECT_EQ(a.headers, htmlHeaders());
      EXPECT_EQ(a.body, "Invalid pwd field");
    }
    EXPECT_EQ(gameHits(path), 0);
  }
}

TEST_F(LocalPages, TheQuerysPwdWinsOverTheBodys) {
  start();
  EXPECT_EQ(post(std::string("/custom-settings?pwd=") + kPwd, "pwd=wrong").body, "Empty page.");
  EXPECT_EQ(post("/custom-settings?pwd=wrong", std::string("pwd=") + kPwd).body, "Invalid pwd field");
  // Without a query, the body's counts.
  EXPECT_EQ(post("/custom-settings", std::string("pwd=") + kPwd).body, "Empty page.");
}

TEST_F(LocalPages, SetStateWritesAndDeletesAVariable) {
  writeScript("printer.lua", "return function(t) return 'printed ' .. t.path .. ' ' .. t.text end");
  start();
  const std::string target = std::string("/custom-settings?pwd=") + kPwd;
  Answer a = post(target, "action=set+state&stateset=character&name=x&value=1");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(a.body, "printed /custom-settings Empty page.");
  // Every change also stamps the turns played (the state-change marker).
  const std::map<std::string, std::string> withX{{"x", "1"}, {State::kChangeStampName, "0"}};
  EXPECT_EQ(stateTable("Localchar", "character", withX), withX);
  post(target, "action=set+state&stateset=day&name=fights&value=3");
  EXPECT_EQ(stateTable("Localchar", "day_1_1", std::map<std::string, std::string>{{"fights", "3"}}),
            (std::map<std::string, std::string>{{"fights", "3"}}));

  // An empty value deletes; a missing field changes nothing.
  post(target, "action=set+state&stateset=character&name=x&value=");
  const std::map<std::string, std::string> withoutX{{State::kChangeStampName, "0"}};
  EXPECT_EQ(stateTable("Localchar", "character", withoutX), withoutX);
  post(target, "action=set+state&stateset=day&name=fights");
  post(target, "");
  EXPECT_EQ(stateTable("Localchar", "day_1_1"), (std::map<std::string, std::string>{{"fights", "3"}}));
  EXPECT_EQ(gameHits("/custom-settings"), 0);
}

TEST_F(LocalPages, AnUnknownSettingsActionGives500WithItsText) {
  start();
  Answer a = post(std::string("/custom-settings?pwd=") + kPwd, "action=reset&stateset=character&name=x&value=1");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 500 ");
  EXPECT_EQ(a.body, "Error:\n\nInternalError \"Custom settings action not recognized: reset\"");
  EXPECT_EQ(stateTable("Localchar", "character"), (std::map<std::string, std::string>{}));
}

// The guard: the local page does not run, the game answers the path.
TEST_F(LocalPages, WithUnreadableStateThePathGoesToTheGame) {
  writeScript("printer.lua", "return function(t) return 'printed ' .. t.text end");
  start();
  for (const char* path : kLocalPaths) {
    SCOPED_TRACE(path);
    Answer a = get(std::string(path) + "?pwd=" + kPwd, "loggedout");
    EXPECT_EQ(a.body, std::string("printed game's ") + path);
    EXPECT_EQ(gameHits(path), 1);
  }
  EXPECT_TRUE(program->waitForOutput(
      "\nError: Can't read state! Don't log in for the first time in a day while in a fight or "
      "choice noncombat, and don't log in while in valhalla!\n"))
      << program->out();
}

// Only the whole path is a local page.
TEST_F(LocalPages, ATrailingSlashIsAGamePage) {
  fake.setPage("/custom-logs/", FakeReply::page("game's page with a slash"));
  start();
  EXPECT_EQ(get(std::string("/custom-logs/?pwd=") + kPwd, "s").body, "game's page with a slash");
}

TEST_F(LocalPages, TheLogListAndAReport) {
  fake.setPage("/main.php", FakeReply::page("<html><body>main</body></html>"));
  start();
  get("/main.php", "s");
  ASSERT_EQ(rows("Localchar", 1, 1).size(), 1u);

  Answer list = get(std::string("/custom-logs?pwd=") + kPwd, "s");
  EXPECT_EQ(list.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(list.headers, htmlHeaders());
  EXPECT_THAT(list.body, HasSubstr("<tr><td>Localchar</td>"));
  const std::string href = std::string("custom-logs?which=Localchar-1&amp;pwd=") + kPwd;
  EXPECT_THAT(list.body, HasSubstr("<a href=\"" + href + "\">1</a>"));

  Answer report = get(std::string("/custom-logs?which=Localchar-1&pwd=") + kPwd, "s");
  EXPECT_EQ(report.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(report.headers, htmlHeaders());
  EXPECT_THAT(report.body, StartsWith("<"));
  EXPECT_EQ(report.body, readFile(root.resources() + "parsed-log-Localchar-1.html"));
  EXPECT_EQ(gameHits("/custom-logs"), 0);

  // A log that is not listed fails before any file is opened.
  Answer unknown = get(std::string("/custom-logs?which=Nobody-1&pwd=") + kPwd, "s");
  EXPECT_EQ(unknown.statusLine, "HTTP/1.1 500 ");
}

// Texts are stored as the UTF-8 of their bytes, so any SQLite reader takes the log as
// text; the report reads the same bytes back.
TEST_F(LocalPages, APageOfEveryByteIsStoredAsUtf8AndComesBackToTheReportByteForByte) {
  // Statuses the report can use (a zone, stats, turns): the fight takes turn 5.
  auto status = [](int turns) {
    const std::string t = std::to_string(turns);
    return "{\"status\":{\"name\":\"Localchar\",\"ascensions\":0,\"daysthisrun\":1,\"turnsplayed\":" + t +
           ",\"turnsthisrun\":" + t + ",\"rawmuscle\":1,\"rawmysticality\":1,\"rawmoxie\":1,\"pwd\":\"" +
           std::string(kPwd) +
           "\",\"lastadv\":{\"name\":\"Zone\",\"container\":\"place.php\"},\"effects\":{}},"
           "\"inventory\":{}}";
  };
  fake.setPageSequence(Qel::statusApiUrl(), {FakeReply::page(status(4)), FakeReply::page(status(5))});
  std::string monster = allBytes();
  std::erase(monster, '<');
  const std::string page = "<html><body>" + allBytes() + "<table><tr><td>You're fighting <span id='monname'>" +
                           monster + "</span></td></tr></table></body></html>";
  fake.setPage("/fight.php", FakeReply::page(page));
  start();
  EXPECT_EQ(get("/fight.php", "s").body, page);
  ASSERT_EQ(rows("Localchar", 1, 1).size(), 1u);

  // Python's sqlite3 fails on a text that is not UTF-8; each character is one byte.
  EXPECT_EQ(QelTest::pythonReadsText(logDbPath("Localchar", 1), "SELECT pagetext FROM pageloads"), page);

  Answer report = get(std::string("/custom-logs?which=Localchar-1&pwd=") + kPwd, "s");
  EXPECT_EQ(report.statusLine, "HTTP/1.1 200 ");
  EXPECT_NE(report.body.find("</span> " + monster + "<br>\n"), std::string::npos) << report.body;
}

TEST_F(LocalPages, ClearingTheLuaCacheStartsTheScriptsAfresh) {
  // The counter lives in the cached interpreter.
  writeScript("printer.lua", "local n = 0 return function(t) n = n + 1 return t.text .. n end");
  fake.setPage("/main.php", FakeReply::page("page "));
  start();
  EXPECT_EQ(get("/main.php", "s").body, "page 1");
  EXPECT_EQ(get("/main.php", "s").body, "page 2");
  Answer a = get(std::string("/custom-clear-lua-script-cache?pwd=") + kPwd, "s");
  EXPECT_EQ(a.headers, htmlHeaders());
  EXPECT_EQ(a.body, "Cleared Lua script cache.");
  EXPECT_EQ(get("/main.php", "s").body, "page 1");
}

TEST_F(LocalPages, TheAutomationPageRunsInterceptUnlessSwitchedOff) {
  writeScript("intercept.lua",
              "return function(t) if string.find(t.requestquery, 'boom') then error('automation "
              "broke') end "
              "return t.request_type .. ' ' .. t.raw_input_params, '/done.php?x=1' end");
  writeScript("printer.lua", "return function(t) return 'printed ' .. t.path .. ' ' .. t.text end");
  start();
  const std::string target = std::string("/quillmar-automation-script?pwd=") + kPwd;
  EXPECT_EQ(post(target, "go=1").body,
            std::string("printed /done.php POST [(\"pwd\",\"") + kPwd + "\"),(\"go\",\"1\")]");

  Answer failed = get(target + "&boom=1", "s");
  EXPECT_EQ(failed.statusLine, "HTTP/1.1 200 ");
  EXPECT_THAT(failed.body, StartsWith("printed /error "));
  EXPECT_THAT(failed.body, HasSubstr("intercept.lua error: "));
  EXPECT_THAT(failed.body, HasSubstr("automation broke"));
  EXPECT_THAT(failed.body, HasSubstr("{ Quillmar automation script. }"));
  EXPECT_TRUE(program->waitForOutput("\nintercept.lua error: ")) << program->out();

  // Switched off: the notice, and no script runs.
  post(std::string("/custom-settings?pwd=") + kPwd,
       "action=set+state&stateset=character&name=run+automation+scripts&value=no");
  Answer off = post(target, "go=1");
  EXPECT_EQ(off.headers, htmlHeaders());
  EXPECT_EQ(off.body,
            "Automation is currently disabled (scripts are not allowed to download pages). Go to "
            "the quillmar "
            "settings to change it.");
  // Any other value lets it run.
  post(std::string("/custom-settings?pwd=") + kPwd,
       "action=set+state&stateset=character&name=run+automation+scripts&value=No");
  EXPECT_THAT(post(target, "go=1").body, StartsWith("printed /done.php POST"));
}

}  // namespace
}  // namespace pipelinetest
