// State loading: when the key changes, one job reads the tables; otherwise nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Logging/Logging.h"
#include "Qel/Command.h"
#include "Qel/Util.h"
#include "State/State.h"
#include "StateFixture.h"

namespace {

using statetest::StateFixture;
using statetest::statusJson;

// Checks when loading state reads the database and when it hands back the state already held. Each
// test sets the status or the cookie, which together make up the key, then loads and looks at the
// returned maps, the held state, the Lua cache and the number of jobs submitted. The tables are
// real, so what setState stores under one key must come back when a later load returns to that
// key.
class LoadTest : public StateFixture {
 protected:
  // The base comes first because it creates the session that is filled here.
  void SetUp() override {
    StateFixture::SetUp();
    Logging::testing::setLogDirectory(dir.path());
    // A cached Lua instance, to see when the cache is emptied.
    session->luaInstances->write({{{"scripts/intercept.lua", "x"}, nullptr}});
  }
  // The base waits for the workers first, so the log directory stays set while they finish. It is
  // set outside the fixture and would otherwise carry over into later tests.
  void TearDown() override {
    StateFixture::TearDown();
    Logging::testing::setLogDirectory("");
  }
  size_t luaInstances() const { return session->luaInstances->read().size(); }
  // Runs the log actions queued so far (the server's log writer would).
  std::string timingLog() {
    while (auto action = logQueue->tryPop()) (*action)();
    // The queued actions ran on this thread, so whatever they wrote is there by now.
    std::ifstream in(dir.path() + "timing-log.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Qel::SessionState held() const { return session->sessionStateRef->read().value(); }
  // Must not be called while a test is capturing output itself, since only one capture of stdout
  // can be active at a time.
  Qel::StateMaps loadQuietly() {
    testing::internal::CaptureStdout();
    Qel::StateMaps maps = Qel::loadStateFromDatabase(ref(false));
    testing::internal::GetCapturedStdout();
    return maps;
  }
};

TEST_F(LoadTest, FirstLoadPrintsReadsTheTablesAndFillsTheSessionMap) {
  testing::internal::CaptureStdout();
  Qel::StateMaps maps = Qel::loadStateFromDatabase(ref(false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "loading state from DB...\n"
            "opening state db: character-Sam.state.sqlite3\n"
            "DB:Retrieving session data...\n"
            "DB:retrieved name=Sam\n");
  // The session table is new and empty, so this map is made from the status. The run number is the
  // status's ascensions plus one: 11 gives 12.
  EXPECT_EQ(maps.session,
            (Qel::StateMap{{"character", "Sam"}, {"pwd", "0123abcd"}, {"ascension number", "12"}, {"day", "3"}}));
  EXPECT_TRUE(maps.request.empty());
  EXPECT_TRUE(maps.character.empty());
  // The entry put in by SetUp is gone: a changed key empties the cache.
  EXPECT_EQ(luaInstances(), 0u);
  Qel::SessionState h = held();
  EXPECT_EQ(*h.key.charName, "Sam");
  EXPECT_EQ(*h.key.ascension, 12);
  EXPECT_EQ(*h.key.day, 3);
  // The key holds the MD5 of the cookie's value, not the value itself.
  EXPECT_EQ(*h.key.sessionId, Qel::md5Hex("abc123"));
  EXPECT_EQ(h.maps.session, maps.session);

  drainState();  // the tables the load made are committed with its batch
  auto tables = query(stateDbPath(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  std::vector<std::string> names;
  for (auto& r : tables) names.push_back(*r[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"ascension_12", "character", "day_12_3",
                                             "session_12_3_" + Qel::md5Hex("abc123")}));
  std::string log = timingLog();
  EXPECT_NE(log.find(">] read state from db\n"), std::string::npos) << log;
  EXPECT_NE(log.find("<] read state from db ("), std::string::npos) << log;
}

TEST_F(LoadTest, SameKeyReturnsTheHeldMapsAndTouchesNothing) {
  loadQuietly();
  Qel::RefType r = ref();
  State::setState(r, "day", "changed", "since");
  drainState();
  // The first load emptied the cache, so it is filled again to show that the second one leaves it
  // alone.
  session->luaInstances->write({{{"scripts/intercept.lua", "x"}, nullptr}});
  int submissions = stateSubmissions;

  testing::internal::CaptureStdout();
  Qel::StateMaps maps = Qel::loadStateFromDatabase(ref(false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(stateSubmissions, submissions);
  EXPECT_EQ(maps.day, (Qel::StateMap{{"changed", "since"}}));
  EXPECT_EQ(luaInstances(), 1u);
}

TEST_F(LoadTest, NewDayOrNameOrSessionReloads) {
  loadQuietly();
  State::setState(ref(), "day", "d", "day 3");
  State::setState(ref(), "ascension", "a", "run 12");
  State::setState(ref(), "session", "character", "Sam");  // stored session map from now on
  State::setState(ref(), "session", "pwd", "stored");

  // Day 4 has its own empty day and session tables, so the session map comes from the status
  // again. The ascension table is named by the run alone, still 12, so its value survives.
  status->write(statusJson("Sam", 11, 4));  // next day: new day and session tables
  Qel::StateMaps maps = loadQuietly();
  EXPECT_TRUE(maps.day.empty());
  EXPECT_EQ(maps.ascension, (Qel::StateMap{{"a", "run 12"}}));
  EXPECT_EQ(maps.session.at("day"), "4");
  EXPECT_EQ(maps.session.at("pwd"), "0123abcd");

  // The session table of day 3 has rows, so they win over the status: pwd is "stored", and the day
  // and run number, which were not stored, are missing.
  status->write(statusJson("Sam", 11, 3));  // back: the stored session table is used as it is
  maps = loadQuietly();
  EXPECT_EQ(maps.day, (Qel::StateMap{{"d", "day 3"}}));
  EXPECT_EQ(maps.session, (Qel::StateMap{{"character", "Sam"}, {"pwd", "stored"}}));

  cookie = "PHPSESSID=other";
  maps = loadQuietly();
  EXPECT_EQ(maps.session.at("pwd"), "0123abcd");
  EXPECT_EQ(*held().key.sessionId, Qel::md5Hex("other"));

  // Another name means another database file, so run 12 starts empty for Kim.
  status->write(statusJson("Kim", 11, 3));
  testing::internal::CaptureStdout();
  maps = Qel::loadStateFromDatabase(ref(false));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("opening state db: character-Kim.state.sqlite3\n"), std::string::npos) << out;
  EXPECT_EQ(maps.session.at("character"), "Kim");
  EXPECT_TRUE(maps.ascension.empty());
}

TEST_F(LoadTest, FailingJobKeepsTheOldStateAndTheCallerGetsTheFailure) {
  loadQuietly();
  State::setState(ref(), "day", "kept", "yes");
  // The table is planted without NOT NULL so that it can hold a NULL value, which makes the load
  // of day 4 fail.
  runOn(*stateDbs, "character-Sam.state.sqlite3", [](sqlite3* db) {
    Qel::dbExec(db, "CREATE TABLE day_12_4(name TEXT, value TEXT)");
    Qel::dbExec(db, "INSERT INTO day_12_4 VALUES('broken', NULL)");
  });
  session->luaInstances->write({{{"scripts/intercept.lua", "x"}, nullptr}});
  status->write(statusJson("Sam", 11, 4));

  testing::internal::CaptureStdout();
  try {
    Qel::loadStateFromDatabase(ref(false));
    ADD_FAILURE() << "load succeeded";
  } catch (const Qel::InternalError& e) {
    EXPECT_EQ(e.message(), "Error loading state from database");
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("log:read state from db exception: "), std::string::npos) << out;
  // The held key must stay at day 3. Had it moved to day 4, the next load would take the state as
  // current and not read the tables again.
  EXPECT_EQ(*held().key.day, 3);
  EXPECT_EQ(held().maps.day, (Qel::StateMap{{"kept", "yes"}}));
  EXPECT_EQ(luaInstances(), 1u);

  runOn(*stateDbs, "character-Sam.state.sqlite3", [](sqlite3* db) { Qel::dbExec(db, "DELETE FROM day_12_4"); });
  EXPECT_TRUE(loadQuietly().day.empty());  // the next request tries again
  EXPECT_EQ(*held().key.day, 4);
}

TEST_F(LoadTest, NoSessionIdentifierMeansNoState) {
  // Two cookies of the same name give no session identifier, so the load fails and no state is
  // held.
  cookie = "PHPSESSID=a; PHPSESSID=b";
  testing::internal::CaptureStdout();
  EXPECT_THROW(Qel::loadStateFromDatabase(ref(false)), Qel::InternalError);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(session->sessionStateRef->read().has_value());

  status->write("[]");  // not an object: fails before anything is done
  EXPECT_ANY_THROW(Qel::getSessionKey(ref(false)));
}

}  // namespace
