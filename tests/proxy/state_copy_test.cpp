// The state copy on the game server: the logout store and the login load of
// proxy/StateCopyTransport against the fake game server's action-bar storage, with a
// session whose state is loaded from a real state database and a page processing that
// runs process-page.lua and writes the page-load row as the pipeline does.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Lua/PageProcessingStandIn.h"
#include "Qel/Command.h"
#include "Qel/Json.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "QuillmarServer/DbWorkers.h"
#include "State/State.h"
#include "State/StateCopy.h"
#include "proxy/StateCopyTransport.h"
#include "support/CaptureStdout.h"
#include "support/FakeServer.h"
#include "support/SessionFixture.h"
#include "support/TempDir.h"

namespace {

using Proxy::loadSettingsFromServer;
using Proxy::storeSettingsOnServer;
using QelTest::FakeReply;
using QelTest::RecordedRequest;

constexpr const char* kSession = "statecopy1";
constexpr const char* kChar = "Storechar";

// The fetch's target as the game server sees it: plus signs in "for".
std::string fetchTarget() {
  return "/actionbar.php?action=fetch&for=quillmar+" + Qel::versionNumber() + "+by+Dastil&format=json";
}

// The store post's body before "bar": blanks of "for" form-encoded as plus signs.
std::string storeBodyHead() {
  return "action=set&for=quillmar+" + Qel::versionNumber() + "+by+Dastil&format=json&bar=";
}

// The document's member names in order.
std::vector<std::string> memberNames(const std::string& json) {
  std::optional<Qel::JsonValue> v = Qel::parseJson(json);
  if (!v || !v->isObject()) return {"<not an object: " + json + ">"};
  std::vector<std::string> names;
  for (const auto& m : v->members()) names.push_back(m.first);
  return names;
}

class StateCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(work.path() + "scripts");
    std::ofstream(work.path() + "scripts/process-page.lua")
        << "return function(t) return 'processed:' .. t.text end";
    std::filesystem::current_path(work.path());

    status.name = kChar;
    status.ascensions = 6;  // run 7
    status.daysthisrun = 2;
    status.turnsplayed = 500;
    server.setStatus(kSession, status);

    fx = std::make_unique<QelTest::SessionFixture>(server.url("/"), std::string("PHPSESSID=") + kSession);
    fx->session->logDbJob = luatest::PageLoadSink::submitter(sink);
    fx->session->stateDbJob = [this, table = stateDbs](const Qel::RefType& r, Qel::DbJob job) {
      ++stateSubmissions;
      QuillmarServer::session_state_db_job(*table, r, std::move(job));
    };
    fx->ref.processingstuff->processPageFn = [outcomes = outcomes](const Qel::RefType& r, const Qel::Uri& u,
                                                                   const std::optional<Qel::FormParams>& p) {
      return luatest::standInProcessPage(r, u, p, outcomes);
    };
    // As the pipeline's context completion does: the state of the current key, then valid.
    QelTest::capturedStdout([&] { Qel::loadStateFromDatabase(fx->ref); });
    fx->ref.stateValid = true;
    stateSubmissions = 0;
  }

  void TearDown() override {
    fx->session->luaInstances->write({});
    std::filesystem::current_path(oldCwd_);
  }

  const Qel::RefType& ref() const { return fx->ref; }

  // The game requests for "/actionbar.php", in arrival order, each target in origin
  // form (the worker may send the absolute form).
  std::vector<RecordedRequest> actionBarRequests() {
    std::vector<RecordedRequest> out;
    const std::string absolute = server.url("");
    for (auto& r : server.requests()) {
      if (r.target.starts_with(absolute)) r.target.erase(0, absolute.size());
      if (r.target.starts_with("/actionbar.php")) out.push_back(std::move(r));
    }
    return out;
  }

  // The rows of a table of the character's state database, as name -> value.
  std::map<std::string, std::string> storedTable(const std::string& table) {
    std::map<std::string, std::string> rows;
    sqlite3* db = nullptr;
    std::string path = base.path() + "state/character-" + kChar + ".state.sqlite3";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    try {
      for (const auto& row : Qel::dbQuery(db, "SELECT name, value FROM " + table, {}))
        rows[row.at(0).get().value_or("")] = row.at(1).get().value_or("");
    } catch (const std::exception&) {
      // no such table: nothing stored
    }
    sqlite3_close(db);
    return rows;
  }

  // A state copy for the fixture's character, run 7, day 2, as makeStateJSON writes
  // it, with one variable per part.
  static std::string copyJson(const std::string& value, int64_t turns = 500) {
    auto part = [](const char* key, const std::string& id, const Qel::StateMap& map) {
      return Qel::JsonValue::object(
          {{key, Qel::JsonValue::string(id)}, {"state", Qel::JsonValue::string(Qel::show(map))}});
    };
    return Qel::writeJson(Qel::JsonValue::object(
        {{"character", part("name", kChar, {{"pet", value}})},
         {"ascension", part("ascension", "7", {{"path", value}})},
         {"day", part("ascension-day", "7-2", {{"fights", value}})},
         {"timestamp",
          Qel::JsonValue::object({{"turnsplayed", Qel::JsonValue::string(std::to_string(turns))}})}}));
  }

  QelTest::TempDir work{"quillmar-statecopy"};
  QelTest::TempDir base{"quillmar-statecopy-base"};
  QelTest::ScopedEnv baseDir{"QUILLMAR_DIRECTORY", base.path()};
  QelTest::FakeServer server;
  QelTest::FakeStatus status;  // of the fixture's session
  std::shared_ptr<QuillmarServer::DbWorkerTable> stateDbs = QuillmarServer::makeStateDbTable();
  std::shared_ptr<luatest::PageLoadSink> sink = std::make_shared<luatest::PageLoadSink>();
  luatest::HookOutcomes outcomes = std::make_shared<Qel::Cell<std::vector<std::string>>>();
  std::atomic<int> stateSubmissions{0};
  std::unique_ptr<QelTest::SessionFixture> fx;

 private:
  std::filesystem::path oldCwd_;
};

// ---------------------------------------------------------------------------------
// The new document, without the network.

TEST(StateCopyDocument, OtherMembersKeepTheirOrderAndTheCopyComesLast) {
  const Qel::JsonValue copy = Qel::JsonValue::object({{"timestamp", Qel::JsonValue::object()}});
  struct Case {
    const char* fetched;
    const char* expected;
  };
  const Case kCases[] = {
      {R"({"a":1,"quillmar state":{},"b":2})", R"({"a":1,"b":2,"quillmar state":{"timestamp":{}}})"},
      {"{}", R"({"quillmar state":{"timestamp":{}}})"},
      {" { } ", R"({"quillmar state":{"timestamp":{}}})"},
      // Every earlier copy goes; duplicates of other names stay where they were.
      {R"({"quillmar state":1,"x":[1,{"y":null}],"quillmar state":"two","x":true})",
       R"({"x":[1,{"y":null}],"x":true,"quillmar state":{"timestamp":{}}})"},
      // A member whose name only resembles the copy's is kept.
      {R"({"Quillmar state":1,"quillmar state ":2})",
       R"({"Quillmar state":1,"quillmar state ":2,"quillmar state":{"timestamp":{}}})"},
      // Numbers keep their text; bytes pass unchanged.
      {"{\"n\":1.50e3,\"s\":\"Zo\xc3\xab \\\"q\\\"\"}",
       "{\"n\":1.50e3,\"s\":\"Zo\xc3\xab \\\"q\\\"\",\"quillmar state\":{\"timestamp\":{}}}"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Proxy::replaceStateCopy(c.fetched, copy), c.expected) << c.fetched;
}

TEST(StateCopyDocument, AFetchedTextThatIsNoJsonObjectFails) {
  for (const char* fetched : {"", "[]", "null", "\"{}\"", "{", "<html>Not logged in</html>", "{} {}"}) {
    try {
      Proxy::replaceStateCopy(fetched, Qel::JsonValue::object());
      ADD_FAILURE() << "no failure for " << fetched;
    } catch (const Qel::InternalError& e) {
      EXPECT_EQ(e.message(),
                "The action-bar storage from the game server is not a JSON object "
                "(storeSettingsOnServer)");
    }
  }
}

TEST(StateCopyDocument, TheLogoutLineCountsBytes) {
  EXPECT_EQ(Proxy::storedSettingsLine("{}"), "stored settings on server (2 bytes.)");
  EXPECT_EQ(Proxy::storedSettingsLine("{\"s\":\"\xc3\xab\"}"), "stored settings on server (10 bytes.)");
}

// ---------------------------------------------------------------------------------
// Logout: the store.

TEST_F(StateCopy, StoreFetchesThenPostsTheDocumentWithTheCopyLast) {
  State::setState(ref(), "character", "pet", "owl");
  server.setActionBar(kSession,
                      "{\"bars\":[1,2],\"quillmar state\":{\"old\":1},\"who\":\"Zo\xc3\xab\","
                      "\"quillmar state\":\"older\"}");
  server.clearRequests();

  std::string posted;
  std::string out = QelTest::capturedStdout([&] { posted = storeSettingsOnServer(ref()); });
  EXPECT_NE(out.find("new server settings timestamp: (500,"), std::string::npos) << out;

  EXPECT_EQ(memberNames(posted), (std::vector<std::string>{"bars", "who", "quillmar state"}));
  EXPECT_TRUE(posted.starts_with("{\"bars\":[1,2],\"who\":\"Zo\xc3\xab\",\"quillmar state\":{")) << posted;
  // The copy is the state as it is held now, for the turns the status reports.
  auto document = Qel::parseJson(posted);
  ASSERT_TRUE(document);
  const Qel::JsonValue* copy = document->find("quillmar state");
  ASSERT_TRUE(copy);
  EXPECT_EQ(Qel::writeJson(*copy), Qel::writeJson(State::makeStateJSON(ref(), 500)));
  EXPECT_EQ(copy->find("character")->find("name")->asString(), kChar);
  EXPECT_NE(copy->find("character")->find("state")->asString().find("owl"), std::string::npos);

  // The fetch, then the post; the server now holds exactly the posted text.
  auto requests = actionBarRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, fetchTarget());
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/actionbar.php");
  EXPECT_EQ(requests[1].header("Cookie"), std::string("PHPSESSID=") + kSession);
  ASSERT_TRUE(requests[1].body.starts_with(storeBodyHead())) << requests[1].body;
  EXPECT_EQ(Qel::formDecode(requests[1].body),
            (Qel::FormParams{{"action", "set"},
                             {"for", "quillmar " + Qel::versionNumber() + " by Dastil"},
                             {"format", "json"},
                             {"bar", posted}}));
  EXPECT_EQ(server.actionBar(kSession), posted);

  // The store reply went through process-page.lua and was logged as a page load; the
  // fetch was neither.
  EXPECT_EQ(outcomes->read(), (std::vector<std::string>{"processed:{\"ok\":true}"}));
  auto rows = sink->rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].requestedurl.find("/actionbar.php"), std::string::npos) << rows[0].requestedurl;
  EXPECT_NE(rows[0].parameters.find("\"set\""), std::string::npos) << rows[0].parameters;
  EXPECT_EQ(rows[0].pagetext, "{\"ok\":true}");

  // The caller's line counts the bytes of the posted text (two for the "ë").
  EXPECT_EQ(Proxy::storedSettingsLine(posted),
            "stored settings on server (" + std::to_string(posted.size()) + " bytes.)");
}

TEST_F(StateCopy, AnAccountWithoutStorageGetsADocumentOfTheCopyAlone) {
  QelTest::capturedStdout([&] { (void)storeSettingsOnServer(ref()); });
  std::optional<std::string> stored = server.actionBar(kSession);
  ASSERT_TRUE(stored);
  EXPECT_EQ(memberNames(*stored), (std::vector<std::string>{"quillmar state"}));
}

TEST_F(StateCopy, AStorageDocumentThatIsNoJsonObjectFailsTheStoreBeforeAnythingIsPosted) {
  server.setActionBar(kSession, "<html>Oops</html>");
  server.clearRequests();
  std::string out =
      QelTest::capturedStdout([&] { EXPECT_THROW(storeSettingsOnServer(ref()), Qel::InternalError); });
  // The status was read and the copy made before the document was decoded.
  EXPECT_NE(out.find("new server settings timestamp: (500,"), std::string::npos) << out;
  auto requests = actionBarRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(server.actionBar(kSession), "<html>Oops</html>");
}

// A fetch that ends on the login or maintenance page fails as "not logged in", one that
// ends elsewhere as a mismatch; neither the store nor the load goes on.
TEST_F(StateCopy, AFetchThatDoesNotEndOnTheStorageFailsBothWays) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool notLoggedIn;
  };
  const std::vector<Case> cases = {
      {"logged out", [&] { server.removeStatus(kSession); }, true},
      {"maintenance", [&] { server.setPage("/actionbar.php", FakeReply::redirect("/maint.php")); }, true},
      {"elsewhere", [&] { server.setPage("/actionbar.php", FakeReply::redirect("/main.php")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    server.setStatus(kSession, status);
    c.arrange();
    auto expectFailure = [&](auto operation) {
      QelTest::capturedStdout([&] {
        try {
          operation();
          ADD_FAILURE() << "no failure";
        } catch (const Qel::NotLoggedInException&) {
          EXPECT_TRUE(c.notLoggedIn);
        } catch (const Qel::UrlMismatchException&) {
          EXPECT_FALSE(c.notLoggedIn);
        }
      });
    };
    expectFailure([&] { storeSettingsOnServer(ref()); });
    expectFailure([&] { loadSettingsFromServer(ref()); });
    for (const auto& r : server.requests()) EXPECT_NE(r.method, "POST") << r.target;
    EXPECT_EQ(stateSubmissions, 0);
  }
}

// ---------------------------------------------------------------------------------
// Login: the load.

TEST_F(StateCopy, LoadTakesTheFirstCopyAndMirrorsTheStateIntoTheDatabase) {
  server.setActionBar(kSession, "{\"a\":1,\"quillmar state\":" + copyJson("owl") +
                                    ",\"quillmar state\":" + copyJson("cat", 900) + "}");
  std::optional<std::string> loaded;
  std::string out = QelTest::capturedStdout([&] { loaded = loadSettingsFromServer(ref()); });
  EXPECT_EQ(loaded, R"(["account","skills","ascension flags","day flags"])") << out;
  EXPECT_NE(out.find("server settings are recent (500,Nothing)"), std::string::npos) << out;

  EXPECT_EQ(State::getState(ref(), "character", "pet"), "owl");
  EXPECT_EQ(State::getState(ref(), "ascension", "path"), "owl");
  EXPECT_EQ(State::getState(ref(), "day", "fights"), "owl");
  // Committed before the load returned.
  EXPECT_EQ(storedTable("character"), (std::map<std::string, std::string>{{"pet", "owl"}}));
  EXPECT_EQ(storedTable("ascension_7"), (std::map<std::string, std::string>{{"path", "owl"}}));
  EXPECT_EQ(storedTable("day_7_2"), (std::map<std::string, std::string>{{"fights", "owl"}}));
  // Loading posts nothing and logs no page.
  for (const auto& r : server.requests()) EXPECT_NE(r.method, "POST") << r.target;
  EXPECT_EQ(outcomes->read().size(), 0u);
}

TEST_F(StateCopy, AStoreThenALoadGivesTheStateBack) {
  State::setState(ref(), "character", "pet", "owl");
  State::setState(ref(), "day", "fights", "3");
  QelTest::capturedStdout([&] { (void)storeSettingsOnServer(ref()); });
  State::unsetState(ref(), "character", "pet");
  State::unsetState(ref(), "day", "fights");

  std::optional<std::string> loaded;
  QelTest::capturedStdout([&] { loaded = loadSettingsFromServer(ref()); });
  EXPECT_EQ(loaded, R"(["account","skills","ascension flags","day flags"])");
  EXPECT_EQ(State::getState(ref(), "character", "pet"), "owl");
  EXPECT_EQ(State::getState(ref(), "day", "fights"), "3");
  EXPECT_EQ(storedTable("day_7_2"), (std::map<std::string, std::string>{{"fights", "3"}}));
}

TEST_F(StateCopy, AnOlderCopyLoadsNothingButTheStateIsStillMirrored) {
  State::setState(ref(), "character", State::kChangeStampName, "800");
  State::setState(ref(), "character", "pet", "cat");
  server.setActionBar(kSession, "{\"quillmar state\":" + copyJson("owl", 500) + "}");
  stateSubmissions = 0;
  std::optional<std::string> loaded;
  std::string out = QelTest::capturedStdout([&] { loaded = loadSettingsFromServer(ref()); });
  EXPECT_EQ(loaded, R"(["Nothing"])");
  EXPECT_NE(out.find("server settings are old (500,Just \"800\")"), std::string::npos) << out;
  EXPECT_EQ(State::getState(ref(), "character", "pet"), "cat");
  EXPECT_EQ(stateSubmissions, 1);  // the mirror
  EXPECT_EQ(storedTable("character"),
            (std::map<std::string, std::string>{{"pet", "cat"}, {State::kChangeStampName, "800"}}));
}

TEST_F(StateCopy, ALoginWithoutTheCopyLoadsAndWritesNothing) {
  State::setState(ref(), "character", "pet", "cat");
  const Qel::StateMaps before = Qel::refSessionData(ref()).sessionStateRef->read()->maps;
  stateSubmissions = 0;
  for (const char* document : {"{\"a\":{\"quillmar state\":1},\"Quillmar state\":2}", "{}"}) {
    SCOPED_TRACE(document);
    server.setActionBar(kSession, document);
    std::optional<std::string> loaded;
    std::string out = QelTest::capturedStdout([&] { loaded = loadSettingsFromServer(ref()); });
    EXPECT_EQ(loaded, std::nullopt);
    EXPECT_EQ(out, "");
  }
  // And an account that never stored anything.
  server.removeActionBar(kSession);
  EXPECT_EQ(loadSettingsFromServer(ref()), std::nullopt);
  EXPECT_EQ(stateSubmissions, 0);
  const Qel::StateMaps after = Qel::refSessionData(ref()).sessionStateRef->read()->maps;
  EXPECT_EQ(after.character, before.character);
  EXPECT_EQ(after.ascension, before.ascension);
  EXPECT_EQ(after.day, before.day);
}

TEST_F(StateCopy, ALoadOfAStorageDocumentThatIsNoJsonObjectFails) {
  server.setActionBar(kSession, "[{\"quillmar state\":{}}]");
  try {
    loadSettingsFromServer(ref());
    ADD_FAILURE() << "no failure";
  } catch (const Qel::InternalError& e) {
    EXPECT_EQ(e.message(),
              "The action-bar storage from the game server is not a JSON object "
              "(loadSettingsFromServer)");
  }
  EXPECT_EQ(stateSubmissions, 0);
}

// A status that cannot be read fails the load after the fetch, before anything is merged.
TEST_F(StateCopy, ALoadFailsWhenTheStatusCannotBeRead) {
  server.setActionBar(kSession, "{\"quillmar state\":" + copyJson("owl") + "}");
  fx->setApiStatusFn([](const Qel::RefType&) -> Qel::Waiter<std::string> {
    return []() -> std::string { throw Qel::ApiPageException("<html>maintenance</html>"); };
  });
  EXPECT_THROW(loadSettingsFromServer(fx->ref), Qel::ApiPageException);
  EXPECT_EQ(State::getState(fx->ref, "character", "pet"), std::nullopt);
  EXPECT_EQ(stateSubmissions, 0);
}

}  // namespace
