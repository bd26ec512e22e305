// State maps and their write-through tables.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "Qel/Command.h"
#include "Qel/Util.h"
#include "State/State.h"
#include "StateFixture.h"
#include "support/SqliteText.h"

namespace {

using statetest::SqlTrace;
using statetest::StateFixture;

// Checks the state maps in memory together with the tables that mirror them. SetUp holds a state
// directly, without a load, so each test starts with filled maps and no rows. A change shows in
// memory at once, while its row is written by a queued job, so tests call drainState before they
// read tables through a second connection. stateSubmissions counts just the jobs sent through the
// session, not the drains and setup jobs given straight to the worker table.
class StateTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    Qel::StateMaps maps;
    maps.session = {{"character", "Sam"}, {"ascension number", "12"}, {"day", "3"}};
    // Two names start with "fight." and one only with "fight"; the reset test depends on that
    // difference.
    maps.day = {{"fight.monster", "gnome"}, {"fightcount", "4"}, {"fight.round", "2"}};
    holdState(maps);
  }
  // Needs a held state: the optional is dereferenced without a check.
  Qel::StateMaps maps() const { return session->sessionStateRef->read()->maps; }
  // Gives the message of an InternalError, or a text that no expected message equals when nothing
  // is thrown. Other exceptions pass through and fail the test.
  static std::string invalidKindMessage(const std::function<void()>& f) {
    try {
      f();
    } catch (const Qel::InternalError& e) {
      return e.message();
    }
    return "(no failure)";
  }
  std::string sessionTable() const { return "session_12_3_" + Qel::md5Hex("abc123"); }
};

TEST_F(StateTest, TableNamesFollowTheStatus) {
  EXPECT_EQ(State::stateTableName(ref(), "character"), "character");
  EXPECT_EQ(State::stateTableName(ref(), "ascension"), "ascension_12");
  EXPECT_EQ(State::stateTableName(ref(), "day"), "day_12_3");
  EXPECT_EQ(State::stateTableName(ref(), "session"), sessionTable());
  // Kinds are matched exactly, including case. "request" is a kind that lives in memory and has no
  // table, so it is refused here too.
  for (const char* kind : {"request", "Day", "", "days"}) {
    EXPECT_EQ(invalidKindMessage([&] { State::stateTableName(ref(), kind); }),
              std::string("Invalid state table type: ") + kind);
  }
  // The session table's name contains the hash of the session cookie, so without a cookie it can't
  // be formed.
  cookie = std::nullopt;
  EXPECT_THROW(State::stateTableName(ref(), "session"), Qel::InternalError);
}

TEST_F(StateTest, GetStateReadsTheMapsOnly) {
  EXPECT_EQ(State::getState(ref(), "day", "fightcount"), "4");
  EXPECT_EQ(State::getState(ref(), "day", "missing"), std::nullopt);
  // The request map can be read like the others; a name it lacks gives no value, not an error.
  EXPECT_EQ(State::getState(ref(), "request", "x"), std::nullopt);
  EXPECT_EQ(invalidKindMessage([&] { State::getState(ref(), "Day", "x"); }), "Invalid state table type: Day");
  EXPECT_THROW(State::getState(ref(false), "day", "fightcount"), Qel::InternalError);
  // A context marked valid is not enough: with no state held, the read fails as well.
  session->sessionStateRef->write(std::nullopt);
  EXPECT_THROW(State::getState(ref(), "day", "fightcount"), Qel::InternalError);
  EXPECT_EQ(stateSubmissions, 0);
}

TEST_F(StateTest, SetAndUnsetQueueTheStampThenTheRowWithExactStatements) {
  SqlTrace trace;
  // The trace is set on the worker's own connection, and this call waits for it, so the first
  // change below is already recorded.
  traceState(trace);
  State::setState(ref(), "day", "n", "v");
  EXPECT_EQ(State::getState(ref(), "day", "n"), "v");  // before the worker ran
  State::setState(ref(), "character", "c", "1");
  State::unsetState(ref(), "day", "absent");
  drainState();

  const std::string createChar =
      "CREATE TABLE IF NOT EXISTS character(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
  const std::string insertChar = "INSERT OR REPLACE INTO character(name, value) VALUES(?, ?);";
  const std::string createDay =
      "CREATE TABLE IF NOT EXISTS day_12_3(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
  // Each change queues two jobs, first the turn stamp in the character table and then the row
  // itself, and each job creates its table if needed before it writes. Three changes thus give 3 x
  // 2 x 2 = 12 statements. Values appear as ? because the trace holds the SQL text unexpanded.
  EXPECT_EQ(trace.take(),
            (std::vector<std::string>{createChar, insertChar, createDay,
                                      "INSERT OR REPLACE INTO day_12_3(name, value) VALUES(?, ?);", createChar,
                                      insertChar, createChar, insertChar, createChar, insertChar, createDay,
                                      "DELETE FROM day_12_3 WHERE name = ?;"}));
  EXPECT_EQ(tableRows("day_12_3"), (std::map<std::string, std::string>{{"n", "v"}}));
  // The three stamps share one name, so they replace each other and leave a single row with the
  // status's 812 turns.
  EXPECT_EQ(tableRows("character"),
            (std::map<std::string, std::string>{{"c", "1"}, {"turnsplayed last state change", "812"}}));
  EXPECT_EQ(stateSubmissions, 6);
}

TEST_F(StateTest, RequestKindChangesMemoryThenFailsAndUnknownKindChangesNothing) {
  Qel::StateMaps before = maps();
  // The map is changed before the table name is asked for, so the caller gets a failure although
  // the value is already in memory. unsetState below behaves the same way.
  EXPECT_EQ(invalidKindMessage([&] { State::setState(ref(), "request", "r", "1"); }),
            "Invalid state table type: request");
  EXPECT_EQ(State::getState(ref(), "request", "r"), "1");
  EXPECT_EQ(invalidKindMessage([&] { State::unsetState(ref(), "request", "r"); }),
            "Invalid state table type: request");
  EXPECT_EQ(State::getState(ref(), "request", "r"), std::nullopt);

  // An unknown kind has no map to change, so fightcount keeps its 4.
  EXPECT_EQ(invalidKindMessage([&] { State::setState(ref(), "Day", "fightcount", "9"); }),
            "Invalid state table type: Day");
  EXPECT_EQ(maps().day, before.day);
  EXPECT_THROW(State::setState(ref(false), "day", "x", "1"), Qel::InternalError);
  EXPECT_EQ(maps().day, before.day);
  EXPECT_EQ(stateSubmissions, 0);  // no stamp, no job
}

// Names and values are bytes: each byte is stored as one character's UTF-8, and a load
// gives the same bytes back.
TEST_F(StateTest, ValuesRoundTripThroughTheStateDatabaseAsTheBytesTheyAre) {
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end. With the 128 bytes added below, the value has 134.
  std::string value("a\0b\"\\\n", 6);
  for (int b = 0x80; b <= 0xFF; ++b) value += static_cast<char>(b);
  const std::string name("n\xE9\0", 3);
  State::setState(ref(), "ascension", name, value);
  drainState();
  // As an example, byte 0xE9 is stored as the two bytes C3 A9.
  EXPECT_EQ(tableRows("ascension_12"),
            (std::map<std::string, std::string>{{QelTest::utf8OfBytes(name), QelTest::utf8OfBytes(value)}}));

  // The key has not changed, so without this the load would return the held maps and prove nothing
  // about the tables.
  session->sessionStateRef->write(std::nullopt);  // the next load reads the tables
  testing::internal::CaptureStdout();
  Qel::StateMaps loaded = Qel::loadStateFromDatabase(ref(false));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(loaded.ascension, (Qel::StateMap{{name, value}}));
}

TEST_F(StateTest, TwoThreadsSettingOneSessionLoseNothing) {
  constexpr int kEach = 1000;
  // Ordering and loss are the point here, not durability: spare the disk 4000 syncs.
  runOn(*stateDbs, "character-Sam.state.sqlite3",
        [](sqlite3* db) { sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr); });
  // Each thread has a request context of its own, but both contexts share one session and so one
  // day map. The prefixes keep the names apart, so 2 x 1000 entries must exist in memory and in
  // the table.
  auto setMany = [this](const std::string& prefix) {
    Qel::RefType r = ref();
    for (int i = 0; i < kEach; ++i) State::setState(r, "day", prefix + std::to_string(i), std::to_string(i));
  };
  std::thread a(setMany, "a"), b(setMany, "b");
  a.join();
  b.join();
  drainState();
  Qel::StateMap day = maps().day;
  auto rows = tableRows("day_12_3");
  EXPECT_EQ(rows.size(), size_t{2 * kEach});
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kEach; ++i) {
      std::string name = prefix + std::to_string(i);
      EXPECT_EQ(day[name], std::to_string(i)) << name;
      EXPECT_EQ(rows[name], std::to_string(i)) << name;
    }
  }
}

// Two threads change one variable at once, again and again: their jobs may be queued
// in the other order than their changes, yet once the worker has drained the row
// always holds what memory holds.
TEST_F(StateTest, RowEqualsMemoryAfterTwoThreadsChangeOneName) {
  constexpr int kRounds = 200;
  runOn(*stateDbs, "character-Sam.state.sqlite3",
        [](sqlite3* db) { sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr); });
  using Change = std::function<void(const Qel::RefType&, int)>;
  // The round number is part of the value, so a row left over from an earlier round can't pass for
  // the current one.
  const Change setA = [](const Qel::RefType& r, int i) {
    State::setState(r, "day", "same", "a" + std::to_string(i));
  };
  const Change setB = [](const Qel::RefType& r, int i) {
    State::setState(r, "day", "same", "b" + std::to_string(i));
  };
  const Change unset = [](const Qel::RefType& r, int) { State::unsetState(r, "day", "same"); };
  const Change mirror = [](const Qel::RefType& r, int) { State::mirrorStateIntoDatabase(r); };
  struct Case {
    const char* name;
    Change first, second;
  };
  const Case kCases[] = {
      {"set and set", setA, setB}, {"set and unset", setA, unset}, {"set and mirror", setA, mirror}};
  std::map<std::string, int> disagreements;
  testing::internal::CaptureStdout();  // the mirror's lines
  for (const Case& c : kCases) {
    // Entered as zero so that a case without disagreements still appears in the final comparison.
    disagreements[c.name] = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Both threads count themselves in and spin until the count is 2, so their changes start as
      // close together as possible. The contexts are built before that, to keep their cost out of
      // the race.
      std::atomic<int> ready{0};
      auto run = [&](const Change& change) {
        Qel::RefType r = ref();
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        change(r, i);
      };
      std::thread a(run, c.first), b(run, c.second);
      a.join();
      b.join();
      // Jobs may still be queued after the joins; memory and table can only be compared once these
      // have run.
      drainState();
      const Qel::StateMap day = maps().day;
      const auto rows = tableRows("day_12_3");
      const auto inMemory = day.find("same"), stored = rows.find("same");
      // Either outcome of the race is accepted. The two sides agree when both lack the name or
      // both have it with the same value.
      const bool agree = (inMemory == day.end()) ? stored == rows.end()
                                                 : stored != rows.end() && stored->second == inMemory->second;
      if (!agree) ++disagreements[c.name];
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(disagreements,
            (std::map<std::string, int>{{"set and set", 0}, {"set and unset", 0}, {"set and mirror", 0}}));
}

TEST_F(StateTest, ResetFightStateRemovesOnlyFightVariables) {
  SqlTrace trace;
  traceState(trace);
  State::uglyhack_resetFightState(ref());
  EXPECT_EQ(maps().day, (Qel::StateMap{{"fightcount", "4"}}));
  drainState();
  auto statements = trace.take();
  // Each removal runs four statements: create and insert for the stamp, then create and DELETE for
  // the day table. That puts the DELETEs at indexes 3 and 7.
  ASSERT_EQ(statements.size(), 8u);  // two removals, each a stamp and a DELETE
  EXPECT_EQ(statements[3], "DELETE FROM day_12_3 WHERE name = ?;");
  EXPECT_EQ(statements[7], "DELETE FROM day_12_3 WHERE name = ?;");

  int before = stateSubmissions;
  State::uglyhack_resetFightState(ref());  // none left: not even a stamp
  EXPECT_EQ(stateSubmissions, before);
}

TEST_F(StateTest, MirrorRewritesTheThreeTablesAndLeavesTheSessionTable) {
  State::setState(ref(), "session", "keep", "me");
  Qel::StateMaps m = maps();
  m.character = {{"kept", "1"}};
  m.ascension = {{"asc", "2"}};
  m.day = {};
  // Changing the held maps directly queues no job, so memory and tables now differ and only the
  // mirror can bring them together.
  session->sessionStateRef->modify([&](auto& st) { st->maps = m; });
  runOn(*stateDbs, "character-Sam.state.sqlite3",
        [](sqlite3* db) { Qel::dbExec(db, "INSERT INTO character(name, value) VALUES('stale', 'x')"); });

  testing::internal::CaptureStdout();
  State::mirrorStateIntoDatabase(ref());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "storing loaded settings.\n");  // printed before return
  // Read without a drain, since the mirror returns only after its commit. The stale row and the
  // earlier stamp are both gone, because memory holds neither.
  EXPECT_EQ(tableRows("character"), (std::map<std::string, std::string>{{"kept", "1"}}));
  EXPECT_EQ(tableRows("ascension_12"), (std::map<std::string, std::string>{{"asc", "2"}}));
  EXPECT_TRUE(tableRows("day_12_3").empty());  // exists, empty
  // The held session map has four names by now, but the table keeps the one row that setState
  // wrote, which shows that the mirror passed it by.
  EXPECT_EQ(tableRows(sessionTable()), (std::map<std::string, std::string>{{"keep", "me"}}));
}

// The worker runs the mirror with the jobs queued around it in one transaction: the
// caller returns once that is committed, and a job that fails beside it costs nothing.
TEST_F(StateTest, AMirrorInABatchReturnsOnceCommittedBesideAFailingJob) {
  drainState();
  // While the worker is held, the jobs below pile up in a known order: stamp and pet, the failing
  // job, the mirror, then stamp and "after".
  std::function<void()> release = holdWorker(*stateDbs, "character-Sam.state.sqlite3");
  State::setState(ref(), "character", "pet", "owl");
  // It writes a row before it throws, so there is something to undo without harm to its
  // neighbours.
  stateDbs->submit("character-Sam.state.sqlite3", [](sqlite3* db) {
    Qel::dbExec(db, State::insertStateSql("character"), {std::string("failed"), std::string("job")});
    throw Qel::InternalError("a job beside the mirror failed");
  });
  // The count rises once a job is in the queue. Waiting for one more than now makes sure that the
  // mirror is queued before the next setState.
  const int queued = stateSubmissions + 1;
  testing::internal::CaptureStdout();
  std::thread mirror([&] { State::mirrorStateIntoDatabase(ref()); });
  while (stateSubmissions < queued) std::this_thread::yield();
  State::setState(ref(), "ascension", "after", "mirror");
  // Must come before the join: the mirror's thread waits for its commit, which the held worker
  // can't reach.
  release();
  mirror.join();
  // Committed when the caller has returned, with the rest of the batch.
  std::map<std::string, std::string> character = tableRows("character"), ascension = tableRows("ascension_12");
  // The failing job's report may be printed after the mirror has returned, so the capture stays
  // open until the worker has caught up.
  drainState();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(character,
            (std::map<std::string, std::string>{{"pet", "owl"}, {"turnsplayed last state change", "812"}}));
  EXPECT_EQ(ascension, (std::map<std::string, std::string>{{"after", "mirror"}}));
  EXPECT_NE(out.find("storing loaded settings.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("InternalError \"a job beside the mirror failed\""), std::string::npos) << out;
}

TEST_F(StateTest, FailedMirrorRollsBackGivesTheCallerTheFailureAndTheNextJobCommits) {
  State::setState(ref(), "character", "before", "1");
  drainState();  // stored before memory changes: a job writes what memory holds when it runs
  Qel::StateMaps m = maps();
  m.character = {{"after", "2"}};
  m.day = {{"boom", "x"}};
  // Memory now has "after" where the table still has "before", so the character table shows
  // whether the failed mirror left anything behind.
  session->sessionStateRef->modify([&](auto& st) { st->maps = m; });
  // The table must exist before a trigger can be put on it. The trigger refuses only the name
  // "boom", so the mirror fails when it writes the day map.
  runOn(*stateDbs, "character-Sam.state.sqlite3", [](sqlite3* db) {
    Qel::dbExec(db, State::createStateTableSql("day_12_3"));
    Qel::dbExec(db,
                "CREATE TRIGGER refuse BEFORE INSERT ON day_12_3 WHEN NEW.name = 'boom' "
                "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  });

  testing::internal::CaptureStdout();
  try {
    State::mirrorStateIntoDatabase(ref());
    ADD_FAILURE() << "mirror succeeded";
  } catch (const Qel::SystemError& e) {
    // SQLite's own error text reaches the caller through the SystemError.
    EXPECT_NE(std::string(e.what()).find("injected failure"), std::string::npos) << e.what();
  }
  State::setState(ref(), "ascension", "next", "job");
  drainState();
  std::string out = testing::internal::GetCapturedStdout();
  // The line about stored settings belongs to a successful mirror, so a failed one must not print
  // it.
  EXPECT_EQ(out.find("storing loaded settings."), std::string::npos) << out;
  EXPECT_NE(out.find("db job failed (character-Sam.state.sqlite3): "), std::string::npos) << out;

  // Read from another connection: only committed rows are visible.
  EXPECT_EQ(tableRows("character"),
            (std::map<std::string, std::string>{{"before", "1"}, {"turnsplayed last state change", "812"}}));
  // The worker goes on after the failure: the job queued next commits as usual. Its stamp is the
  // second row expected in the character table above.
  EXPECT_EQ(tableRows("ascension_12"), (std::map<std::string, std::string>{{"next", "job"}}));
}

}  // namespace
