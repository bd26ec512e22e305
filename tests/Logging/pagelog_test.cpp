// Page-load rows: the exact columns of a fixed record, the failures that write no row,
// and the log database that follows the character's run.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "Logging/PageLog.h"
#include "Qel/Util.h"
#include "State/StateFixture.h"

namespace {

using statetest::StateFixture;

// Checks what a call of writelog leaves in the log database of a run, and what happens when no row
// can be written. SetUp holds a session state first; the tests then send page loads through write,
// which supplies a fixed time and fixed addresses, or call writelog directly. Rows are written by
// jobs on a worker, so drainLog has to come before rows or the worker's output are read. Failures
// come in two kinds: some are thrown to the caller, others are only printed by the worker.
class PageLogTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    Qel::StateMaps maps;
    maps.session = {{"character", "Sam"}, {"ascension number", "12"}, {"day", "3"}};
    holdState(maps);
  }
  void TearDown() override {
    StateFixture::TearDown();
    if (oldTz)
      setenv("TZ", oldTz->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void useZone(const char* tz) {
    if (const char* old = getenv("TZ"); old && !oldTz) oldTz = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  static Qel::UtcTime fixedInstant() {
    struct tm tm {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 15;
    tm.tm_hour = 10;
    tm.tm_min = 5;
    tm.tm_sec = 22;
    // The value counts microseconds, so the quarter second is 250000. timegm reads the fields as
    // UTC whatever TZ a test has set, so the instant is the same in both zones.
    return Qel::UtcTime{static_cast<int64_t>(timegm(&tm)) * 1000000 + 250000};
  }
  std::string logFile(const std::string& name = "Sam-12.ascension-log.sqlite3") const {
    return dir.path() + "logs/raw/" + name;
  }
  void drainLog(const std::string& name = "Sam-12.ascension-log.sqlite3") {
    // The job does nothing itself. Tests count on the jobs queued earlier under the same name
    // having run by the time this returns.
    runOn(*logDbs, name, [](sqlite3*) {});
  }
  // A page load whose status before is the session's status now.
  void write(std::optional<Qel::FormParams> params, std::string page = "<html>page</html>",
             Logging::StateSnapshot before = Qel::StateMaps{}, Logging::StateSnapshot after = Qel::StateMaps{}) {
    Logging::writelog(ref(), status->read(), Qel::toZoned(fixedInstant()), std::move(before),
                      Qel::mkuri("http://www.example.com/fight.php?ireallymeanit=1"), std::move(params),
                      Qel::mkuri("http://www.example.com/main.php"), std::move(page), "{\"after\":2}",
                      std::move(after));
  }
  // Columns are read by position, so the indexes in the tests depend on the column order of the
  // table. An SQL NULL arrives as nullopt.
  std::vector<std::vector<std::optional<std::string>>> rows() const {
    return query(logFile(), "SELECT * FROM pageloads ORDER BY idx");
  }

  std::optional<std::string> oldTz;
};

TEST_F(PageLogTest, FixedRecordGivesExactColumns) {
  struct Case {
    const char* tz;
    const char* time;
  };
  // POSIX zone strings count west as positive, so CET-1 is one hour ahead of UTC: 10:05:22.25
  // becomes 11:05:22.25, with no summer time in January. The second zone adds 3:30 and gives
  // 13:35:22.25.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-01-15 11:05:22.25 CET"},
      {"<+0330>-3:30", "2026-01-15 13:35:22.25 +0330"},
  };
  Qel::StateMaps before, after;
  // The request and session maps are filled to show that they are left out: the expected state
  // columns name only character, ascension and day.
  before.request = {{"not", "stored"}};
  before.session = {{"character", "Sam"}};
  before.character = {{"b", "2"}, {"a", "say \"hi\""}};
  before.day = {{"fight.monster", "x"}};
  after = before;
  after.ascension = {{"run", "1"}};

  for (const Case& c : cases) {
    useZone(c.tz);
    // The explicit count of 10 carries the text past its NUL, where construction from a plain
    // literal would stop. The stored text has 11 bytes because 0xE9 becomes two.
    write(Qel::FormParams{{"action", "attack"}, {"password", "secret"}, {"pwd", "x y"}},
          std::string("<p>\0caf\xE9</p>", 10), before, after);
  }
  drainLog();

  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& row = got[i];
    ASSERT_EQ(row.size(), 11u);
    EXPECT_EQ(row[0], std::to_string(i + 1));
    EXPECT_EQ(row[1], cases[i].time);
    // The status counts 11 ascensions while the file is named Sam-12: the run number is the count
    // plus one.
    EXPECT_EQ(row[2], statetest::statusJson("Sam", 11, 3));
    EXPECT_EQ(row[3], "{\"after\":2}");
    // Entries print in key order, so "a" precedes "b" although "b" was given first, and quotes
    // inside a value are escaped.
    EXPECT_EQ(row[4],
              "[(\"character\",fromList [(\"a\",\"say \\\"hi\\\"\"),(\"b\",\"2\")]),"
              "(\"ascension\",fromList []),(\"day\",fromList [(\"fight.monster\",\"x\")])]");
    EXPECT_EQ(row[5],
              "[(\"character\",fromList [(\"a\",\"say \\\"hi\\\"\"),(\"b\",\"2\")]),"
              "(\"ascension\",fromList [(\"run\",\"1\")]),(\"day\",fromList [(\"fight.monster\",\"x\")])]");
    // The row holds the hash of the cookie's session value, without the PHPSESSID name, and not
    // the value itself.
    EXPECT_EQ(row[6], Qel::md5Hex("abc123"));
    EXPECT_EQ(row[7], "http://www.example.com/fight.php?ireallymeanit=1");
    // The value of "password" is blanked but its name stays; "pwd" keeps its value.
    EXPECT_EQ(row[8], "[(\"action\",\"attack\"),(\"password\",\"\"),(\"pwd\",\"x y\")]");
    EXPECT_EQ(row[9], "http://www.example.com/main.php");
    EXPECT_EQ(row[10], std::string("<p>\0caf\xC3\xA9</p>", 11));  // NUL kept, byte 233 as its UTF-8
  }
}

TEST_F(PageLogTest, AbsentParametersAreNullAndEmptyOnesAreBrackets) {
  write(std::nullopt);
  write(Qel::FormParams{});
  drainLog();
  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][8], std::nullopt);
  EXPECT_EQ(got[1][8], "[]");
  // Empty maps still print their three names, so the column has the same shape for every snapshot
  // that exists.
  EXPECT_EQ(got[0][4], "[(\"character\",fromList []),(\"ascension\",fromList []),(\"day\",fromList [])]");
}

TEST_F(PageLogTest, InvalidStatePrintsItsLineAndQueuesNothing) {
  testing::internal::CaptureStdout();
  // The exception is caught by hand because EXPECT_THROW would check its type but not its message.
  try {
    Logging::writelog(ref(false), "s", Qel::nowZoned(), Qel::StateMaps{}, Qel::mkuri("/a.php"), std::nullopt,
                      Qel::mkuri("/a.php"), "page", "s", Qel::StateMaps{});
    ADD_FAILURE() << "writelog accepted invalid state";
  } catch (const Qel::InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid state while trying to read");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "State invalid while logging and trying to get session state\n");
  // The call fails before a log database is opened, so not even the folder for the files is
  // created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "logs/raw"));
}

TEST_F(PageLogTest, SessionMapWithoutAscensionNumberWritesNoRow) {
  Qel::StateMaps maps;
  maps.session = {{"character", "Sam"}};
  // This replaces the state from SetUp. The status still gives a run number, so the throw comes
  // from the held session map.
  holdState(maps);
  EXPECT_THROW(write(std::nullopt), Qel::InternalError);
  // The second case holds no state at all, and it also throws to the caller.
  session->sessionStateRef->write(std::nullopt);
  EXPECT_THROW(write(std::nullopt), Qel::InternalError);
  EXPECT_FALSE(std::filesystem::exists(logFile()));
}

TEST_F(PageLogTest, JobFailuresAreReportedOnTheWorkerAndLaterRowsStillLand) {
  testing::internal::CaptureStdout();
  // Each write builds its own context, so a changed cookie counts from the next call on.
  cookie = "no session here";
  write(std::nullopt);  // no session identifier
  cookie = "PHPSESSID=abc123";
  write(std::nullopt, "p", std::nullopt);  // no snapshot before the page
  write(std::nullopt, "stored");
  // Draining before the capture ends makes the worker's messages part of the captured text.
  drainLog();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("opening log db: Sam-12.ascension-log.sqlite3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("No session id while logging"), std::string::npos) << out;
  EXPECT_NE(out.find("Invalid state while logging"), std::string::npos) << out;
  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][10], "stored");
}

// The row belongs to the run the page was loaded in: the page may end the game session
// (a logout), and the session's status then no longer reads.
TEST_F(PageLogTest, TheLogIsNamedFromTheStatusBeforeThePage) {
  const std::string before = status->read();
  // The status function itself returns normally; the waiter it gives throws when called. A
  // writelog that asked the session for its status to name the file would therefore fail here.
  auto logOut = [this] {
    Qel::RefType r = ref();
    r.processingstuff->apiStatusFn = [](const Qel::RefType&) -> Qel::Waiter<std::string> {
      return []() -> std::string { throw Qel::NotLoggedInException(); };
    };
    return r;
  };
  testing::internal::CaptureStdout();
  Logging::writelog(logOut(), before, Qel::nowZoned(), Qel::StateMaps{}, Qel::mkuri("/logout.php"), std::nullopt,
                    Qel::mkuri("/logout.php"), "bye", before, Qel::StateMaps{});
  // A page of run 13 whose status before is still run 12's goes to run 12's log.
  status->write(statetest::statusJson("Sam", 12, 1));
  Logging::writelog(ref(), before, Qel::nowZoned(), Qel::StateMaps{}, Qel::mkuri("/ascend.php"), std::nullopt,
                    Qel::mkuri("/ascend.php"), "new run", status->read(), Qel::StateMaps{});
  drainLog();
  // A single opening line shows that both rows went through one database, although the second was
  // logged when the session's status already named run 13.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "opening log db: Sam-12.ascension-log.sqlite3\n");
  auto got = query(logFile(), "SELECT pagetext FROM pageloads ORDER BY idx");
  EXPECT_EQ(got, (std::vector<std::vector<std::optional<std::string>>>{{"bye"}, {"new run"}}));
}

TEST_F(PageLogTest, NewRunOpensItsOwnDatabaseOnce) {
  testing::internal::CaptureStdout();
  write(std::nullopt, "run 12");
  write(std::nullopt, "run 12 again");
  // The held session map still says run 12; only the status changes, and the third row follows it
  // to Sam-13.
  status->write(statetest::statusJson("Sam", 12, 1));
  write(std::nullopt, "run 13");
  drainLog();
  // A drain covers the database it names, so the second file needs its own.
  drainLog("Sam-13.ascension-log.sqlite3");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "opening log db: Sam-12.ascension-log.sqlite3\n"
            "opening log db: Sam-13.ascension-log.sqlite3\n");
  EXPECT_EQ(rows().size(), 2u);
  auto later = query(logFile("Sam-13.ascension-log.sqlite3"), "SELECT pagetext FROM pageloads");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0][0], "run 13");
}

}  // namespace
