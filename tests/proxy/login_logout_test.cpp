// The login action and the logout store through the real binary against the fake game
// server: which post a login form takes, the 302 and its headers, the console lines
// with the cookie masked, the state copy pulled from the account's storage into the
// state database, the archiving of earlier runs, a login without a cookie or with a
// storage that does not read, a stale status of the browser's old session; and the
// state copy stored before "/logout.php".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Qel/Json.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "proxy/PipelineFixture.h"

namespace pipelinetest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The game's new session value; it must never show on the console.
constexpr const char* kNewSession = "n3wsession77value";
constexpr const char* kNewCookie = "PHPSESSID=n3wsession77value; path=/";

// A state copy of `character`'s run and day as the program stores it, with one
// variable per part.
std::string copyJson(const std::string& character, int64_t run, int64_t day, int64_t turns,
                     const std::string& value) {
  auto part = [](const char* key, const std::string& id, const Qel::StateMap& map) {
    return Qel::JsonValue::object(
        {{key, Qel::JsonValue::string(id)}, {"state", Qel::JsonValue::string(Qel::show(map))}});
  };
  const std::string r = std::to_string(run);
  return Qel::writeJson(Qel::JsonValue::object(
      {{"character", part("name", character, {{"pet", value}})},
       {"ascension", part("ascension", r, {{"path", value}})},
       {"day", part("ascension-day", r + "-" + std::to_string(day), {{"fights", value}})},
       {"timestamp", Qel::JsonValue::object({{"turnsplayed", Qel::JsonValue::string(std::to_string(turns))}})}}));
}

struct Login : PipelineFixture {
  // Fails unless every line is a whole line of standard output, in this order (waiting
  // for the last one: the program's output may come after its answer).
  void expectLinesInOrder(const std::vector<std::string>& lines) {
    program->waitForOutput("\n" + lines.back() + "\n");
    const std::string out = program->out();
    size_t at = 0;
    for (const auto& line : lines) {
      size_t found = out.find("\n" + line + "\n", at);
      if (found == std::string::npos) {
        ADD_FAILURE() << "no line " << line << " (in order) in:\n" << out;
        return;
      }
      at = found + line.size() + 1;
    }
  }

  // The game's targets, in origin form, of the requests for these paths, in order.
  std::vector<std::string> gameRequests(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    const std::string absolute = fake.url("");
    for (auto r : fake.requests()) {
      if (r.target.starts_with(absolute)) r.target.erase(0, absolute.size());
      std::string path = r.target.substr(0, r.target.find('?'));
      for (const auto& p : paths)
        if (path == p) out.push_back(r.method + " " + path);
    }
    return out;
  }

  // The cookie never reaches the console.
  void expectNoCookieValueOnTheConsole() {
    EXPECT_THAT(program->out(), Not(HasSubstr(kNewSession)));
    EXPECT_THAT(program->err(), Not(HasSubstr(kNewSession)));
  }
};

TEST_F(Login, AnEmptyPasswordPostsOverPlainHttpAndAnswers302WithTheKeptHeadersThenGamePhp) {
  writeScript("printer.lua", "return function(t) return 'printed ' .. t.text end");
  fake.setPage("/login.php", FakeReply::redirect("/main.php").setCookie(kNewCookie));
  // The page the login ends on sets a cookie of its own and names a place.
  fake.setPage("/main.php", FakeReply::page("welcome").setCookie("extra=1").header("Location", "/elsewhere.php"));
  logIn(kNewSession, statusText("Newchar", 2));  // run 3
  start();

  Answer a = exchange("POST", "/login.php", "old", "loginname=Newchar&password=");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 302 ");
  const std::vector<std::pair<std::string, std::string>> expected{{"Set-Cookie", kNewCookie},
                                                                  {"Set-Cookie", "extra=1"},
                                                                  {"Location", "/elsewhere.php"},
                                                                  {"Location", "game.php"},
                                                                  {"Content-Type", "text/html; charset=UTF-8"},
                                                                  {"Cache-Control", "no-cache"}};
  EXPECT_EQ(a.headers, expected);
  EXPECT_EQ(a.body, "welcome");  // the reply body as it came, no printer.lua

  // The form went up unchanged, over plain HTTP, without the browser's cookie.
  std::vector<QelTest::RecordedRequest> posts;
  for (const auto& r : fake.requests())
    if (r.method == "POST") posts.push_back(r);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "loginname=Newchar&password=");
  EXPECT_EQ(posts[0].header("Cookie"), std::nullopt);
  // The status of the new login was asked for with the new cookie, whole.
  bool statusWithNewCookie = false;
  for (const auto& r : fake.requests())
    if (r.target.find("/api.php") != std::string::npos && r.header("Cookie") == kNewCookie)
      statusWithNewCookie = true;
  EXPECT_TRUE(statusWithNewCookie);

  const std::string base = fake.url("/");
  expectLinesInOrder({"Logging in...", "posting login!", "Login fetch \"/login.php\", gave \"/main.php\"",
                      "new_cookie: Just \"PHPSESSID\"", "login.php getting state",
                      "New login: (Just \"" + Qel::md5Hex(kNewSession) + "\"," + base + ",\"Newchar\",3)",
                      "Logging in as Newchar (ascension 3)", "  loaded settings: nothing", "login.php redirect",
                      "  hdrs: [(\"Set-Cookie\",\"PHPSESSID\"),(\"Set-Cookie\",\"extra\"),"
                      "(\"Location\",\"/elsewhere.php\")]",
                      "  pt: welcome"});
  expectNoCookieValueOnTheConsole();
}

// The choice looks at the body's first "password" alone; the HTTPS post goes to port
// 443 of the game host, where nothing here answers it, so that request fails (500).
TEST_F(Login, OnlyAnEmptyPasswordInTheBodyTakesPlainHttp) {
  fake.setLogin(kNewSession);
  logIn(kNewSession, statusText("Newchar"));
  start();
  struct Case {
    const char* target;
    const char* body;
    bool plain;
  };
  const Case kCases[] = {
      {"/login.php", "loginname=a&password=", true},        {"/login.php", "password=&password=x", true},
      {"/login.php", "loginname=a&password=secret", false}, {"/login.php", "loginname=a", false},
      {"/login.php?password=", "loginname=a", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    fake.clearRequests();
    const size_t before = program->out().size();
    Answer a = exchange("POST", c.target, std::nullopt, c.body);
    const std::string lines =
        c.plain ? "\nLogging in...\nposting login!\n" : "\nLogging in over https...\nposting https login!\n";
    EXPECT_TRUE(waitForOutputAfter(before, lines)) << program->out().substr(before);
    EXPECT_EQ(a.statusLine, c.plain ? "HTTP/1.1 302 " : "HTTP/1.1 500 ");
    // (The GETs of "/login.php" are the logged-out status requests' redirects.)
    std::vector<std::string> posts;
    for (const auto& r : gameRequests({"/login.php"}))
      if (r.starts_with("POST")) posts.push_back(r);
    EXPECT_EQ(posts.size(), c.plain ? 1u : 0u);
  }
}

TEST_F(Login, TheStoredCopyIsLoadedIntoTheStateDatabase) {
  fake.setLogin(kNewSession);
  logIn(kNewSession, statusText("Copychar", 4, 300, 2));  // run 5, day 2
  fake.setActionBar(kNewSession,
                    "{\"bars\":[],\"quillmar state\":" + copyJson("Copychar", 5, 2, 290, "owl") + "}");
  start();

  Answer a = exchange("POST", "/login.php", std::nullopt, "loginname=Copychar&password=");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 302 ");
  EXPECT_TRUE(
      program->waitForOutput("\n  loaded settings: [\"account\",\"skills\",\"ascension flags\",\"day flags\"]\n"))
      << program->out();
  // Mirrored before the answer.
  EXPECT_EQ(stateTable("Copychar", "character"), (std::map<std::string, std::string>{{"pet", "owl"}}));
  EXPECT_EQ(stateTable("Copychar", "ascension_5"), (std::map<std::string, std::string>{{"path", "owl"}}));
  EXPECT_EQ(stateTable("Copychar", "day_5_2"), (std::map<std::string, std::string>{{"fights", "owl"}}));
  // The next page of the new session reads it from there.
  writeScript("printer.lua", "return function(t) return get_state('character', 'pet') end");
  fake.setPage("/game.php", FakeReply::page("game"));
  EXPECT_EQ(get("/game.php", kNewSession).body, "owl");
  expectNoCookieValueOnTheConsole();
}

TEST_F(Login, TheCharactersEarlierRunsAreArchived) {
  fake.setLogin(kNewSession);
  logIn(kNewSession, statusText("Archchar", 2));  // run 3
  start();
  const std::string folder = root.baseDir() + "logs/raw/";
  fs::create_directories(folder);
  for (int run : {1, 2, 3}) {
    std::ofstream(folder + "Archchar-" + std::to_string(run) + ".ascension-log.sqlite3", std::ios::binary)
        << "run " << run;
  }

  EXPECT_EQ(exchange("POST", "/login.php", std::nullopt, "loginname=Archchar&password=").statusLine,
            "HTTP/1.1 302 ");
  for (int run : {1, 2}) {
    const std::string log = folder + "Archchar-" + std::to_string(run) + ".ascension-log.sqlite3";
    EXPECT_TRUE(program->waitForOutput("compression ok, removing file " + log)) << program->out();
    EXPECT_TRUE(fs::exists(log + ".bz2")) << log;
  }
  // The current run's log stays as it is.
  EXPECT_TRUE(fs::exists(folder + "Archchar-3.ascension-log.sqlite3"));
  EXPECT_FALSE(fs::exists(folder + "Archchar-3.ascension-log.sqlite3.bz2"));
}

TEST_F(Login, WithoutACookieTheReplyPageIsShownThroughThePrinter) {
  writeScript("printer.lua", "return function(t) return 'printed ' .. t.path .. ' ' .. t.text end");
  fake.setPage("/login.php", FakeReply::page("Bad password.").header("Location", "/retry.php"));
  start();

  Answer a = exchange("POST", "/login.php", "old", "loginname=a&password=");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 ");
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Location", "/retry.php"}, {"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};
  EXPECT_EQ(a.headers, expected);
  EXPECT_EQ(a.body, "printed /login.php Bad password.");
  expectLinesInOrder({"new_cookie: Nothing", "Error: No cookie from logging in!",
                      "  headers: [(\"Location\",\"/retry.php\")]", "  url: " + fake.url("/login.php")});
  EXPECT_THAT(program->out(), Not(HasSubstr("login.php getting state")));
}

// The login is still completed in the browser: the game's cookie and its own Location,
// without "game.php".
TEST_F(Login, AStorageThatDoesNotReadGivesTheGamesRedirectOnly) {
  fake.setPage("/login.php", FakeReply::page("in").setCookie(kNewCookie).header("Location", "/main.php"));
  logIn(kNewSession, statusText("Badchar"));
  fake.setActionBar(kNewSession, "<html>storage down</html>");
  start();

  Answer a = exchange("POST", "/login.php", std::nullopt, "loginname=Badchar&password=");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 302 ");
  const std::vector<std::pair<std::string, std::string>> expected{{"Set-Cookie", kNewCookie},
                                                                  {"Location", "/main.php"},
                                                                  {"Content-Type", "text/html; charset=UTF-8"},
                                                                  {"Cache-Control", "no-cache"}};
  EXPECT_EQ(a.headers, expected);
  EXPECT_EQ(a.body, "in");
  expectLinesInOrder({"Logging in as Badchar (ascension 1)",
                      "Error: Failed to read state. This can happen if you try to log in for the first time in a "
                      "day while in combat, in a choice adventure or in valhalla.",
                      "Login error: InternalError \"The action-bar storage from the game server is not a JSON "
                      "object (loadSettingsFromServer)\""});
  EXPECT_THAT(program->out(), Not(HasSubstr("login.php redirect")));
  expectNoCookieValueOnTheConsole();
}

// The browser's old session holds the status of its own character, fetched behind its
// last page; the login reads the new character's with the new cookie all the same, and
// the old session keeps its own.
TEST_F(Login, AStaleStatusOfTheOldSessionDoesNotChooseTheCharacter) {
  logIn("oldsession", statusText("Oldchar"));
  logIn(kNewSession, statusText("Newchar", 1));
  fake.setPage("/main.php", FakeReply::page("main"));
  fake.setLogin(kNewSession);
  start();
  EXPECT_EQ(get("/main.php", "oldsession").body, "main");
  ASSERT_EQ(rows("Oldchar", 1, 1).size(), 1u);

  Answer a = exchange("POST", "/login.php", "oldsession", "loginname=Newchar&password=");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 302 ");
  EXPECT_TRUE(program->waitForOutput("\nLogging in as Newchar (ascension 2)\n")) << program->out();
  EXPECT_THAT(program->out(), Not(HasSubstr("Logging in as Oldchar")));

  // The old session's next page is still logged for its own character.
  EXPECT_EQ(get("/main.php", "oldsession").body, "main");
  EXPECT_EQ(rows("Oldchar", 1, 2).size(), 2u);
  EXPECT_EQ(rows("Newchar", 2, 1, 200).size(), 0u);
}

// ---------------------------------------------------------------------------------
// The logout store.

using Logout = Login;

TEST_F(Logout, TheCopyIsStoredLastBeforeTheLogoutPage) {
  logIn("out", statusText("Outchar", 0, 77));
  fake.setActionBar("out", "{\"bars\":[[\"skill\",\"1\"]],\"quillmar state\":{},\"name\":\"Zo\xc3\xab\"}");
  fake.setPage("/logout.php", FakeReply::page("bye"));
  start();

  EXPECT_EQ(get("/logout.php", "out").body, "bye");
  EXPECT_EQ(gameRequests({"/actionbar.php", "/logout.php"}),
            (std::vector<std::string>{"GET /actionbar.php", "POST /actionbar.php", "GET /logout.php"}));
  std::optional<std::string> stored = fake.actionBar("out");
  ASSERT_TRUE(stored);
  std::optional<Qel::JsonValue> document = Qel::parseJson(*stored);
  ASSERT_TRUE(document && document->isObject()) << *stored;
  std::vector<std::string> names;
  for (const auto& m : document->members()) names.push_back(m.first);
  EXPECT_EQ(names, (std::vector<std::string>{"bars", "name", "quillmar state"}));
  EXPECT_THAT(*stored, HasSubstr("{\"bars\":[[\"skill\",\"1\"]],\"name\":\"Zo\xc3\xab\",\"quillmar state\":{"));
  EXPECT_THAT(*stored, HasSubstr("\"timestamp\":{\"turnsplayed\":\"77\"}"));
  // Bytes, not characters: the name holds a two-byte letter.
  EXPECT_TRUE(
      program->waitForOutput("\nstored settings on server (" + std::to_string(stored->size()) + " bytes.)\n"))
      << program->out();
}

// The game ends the session with "/logout.php", so the status behind it is logged out;
// the state-copy post and the logout page were loaded while logged in and are logged
// in the run's log all the same.
TEST_F(Logout, TheLastPagesBeforeTheLogoutAreLogged) {
  logIn("out", statusText("Lastchar", 1));  // run 2
  fake.setPage("/main.php", FakeReply::page("main"));
  FakeReply bye = FakeReply::page("bye");
  bye.logsOut = true;
  fake.setPage("/logout.php", bye);
  start();

  EXPECT_EQ(get("/main.php", "out").body, "main");
  EXPECT_EQ(get("/logout.php", "out").body, "bye");
  std::vector<Row> logged = rows("Lastchar", 2, 3);
  std::vector<std::string> urls;
  for (auto& r : logged) urls.push_back(r["requestedurl"].value_or("NULL"));
  EXPECT_EQ(urls, (std::vector<std::string>{"/main.php", "/actionbar.php", "/logout.php"})) << program->out();
  // Nothing reads after the logout: the logout's row keeps the status before it.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[2]["statusafter"], logged[2]["statusbefore"]);
  EXPECT_THAT(program->out(), Not(HasSubstr("processpage logging error")));
}

// A storage document that is no JSON object fails the logout before anything is
// posted: the player stays logged in on the game server.
TEST_F(Logout, AStorageThatIsNoJsonObjectGives500AndNoLogout) {
  logIn("out", statusText("Outchar"));
  fake.setActionBar("out", "<html>storage down</html>");
  fake.setPage("/logout.php", FakeReply::page("bye"));
  start();

  Answer a = get("/logout.php", "out");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 500 ");
  EXPECT_THAT(a.body, HasSubstr("is not a JSON object (storeSettingsOnServer)"));
  EXPECT_EQ(gameRequests({"/actionbar.php", "/logout.php"}), std::vector<std::string>{"GET /actionbar.php"});
  EXPECT_EQ(fake.actionBar("out"), "<html>storage down</html>");
  EXPECT_THAT(program->out(), Not(HasSubstr("stored settings on server")));
}

}  // namespace
}  // namespace pipelinetest
