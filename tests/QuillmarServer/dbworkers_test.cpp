// The database workers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "Logging/PageLog.h"
#include "Qel/Files.h"
#include "Qel/Util.h"
#include "QuillmarServer/DbWorkers.h"
#include "State/StateFixture.h"

namespace {

using statetest::StateFixture;
namespace fs = std::filesystem;

constexpr const char* kStateFile = "character-Sam.state.sqlite3";

class DbWorkersTest : public StateFixture {
 protected:
  void hold() { release_ = holdWorker(*stateDbs, kStateFile); }
  void release() { release_(); }

  // A job that inserts `name` into t and, with `waiter`, tells it once that is committed.
  static Qel::DbJob insert(const std::string& name, std::shared_ptr<Qel::ReplyCell<bool>> waiter = nullptr) {
    return [name, waiter](sqlite3* db) {
      Qel::dbExec(db, "INSERT INTO t(name) VALUES(?)", {name});
      if (waiter)
        Qel::afterCommit([waiter](const std::optional<std::string>& failure) {
          if (failure)
            waiter->fail(std::make_exception_ptr(Qel::SystemError(*failure)));
          else
            waiter->put(true);
        });
    };
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& row : query(stateDbPath(), "SELECT name FROM t ORDER BY rowid")) out.push_back(row.at(0).value());
    return out;
  }
  // Makes the table t and counts the commits of the state database from here on with
  // SQLite's commit hook (into `commits`, which outlives every job of the test).
  void makeTable() {
    runOn(*stateDbs, kStateFile, [this](sqlite3* db) {
      Qel::dbExec(db, "CREATE TABLE IF NOT EXISTS t(name TEXT PRIMARY KEY)");
      sqlite3_commit_hook(
          db,
          [](void* n) {
            ++*static_cast<std::atomic<int>*>(n);
            return 0;
          },
          &commits);
    });
    commits = 0;
  }
  static std::string failureOf(const std::shared_ptr<Qel::ReplyCell<bool>>& waiter) {
    try {
      waiter->wait();
      return "(none)";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::function<void()> release_;
  std::atomic<int> commits{0};
};

// The jobs already queued run in one transaction, each in a savepoint: a failing job
// takes back its own writes only, is reported as ever, and the lot is committed once.
TEST_F(DbWorkersTest, ABatchKeepsEveryRowButTheFailingJobsAndCommitsOnce) {
  testing::internal::CaptureStdout();
  makeTable();
  hold();
  stateDbs->submit(kStateFile, insert("a"));
  stateDbs->submit(kStateFile, [](sqlite3* db) {
    Qel::dbExec(db, "INSERT INTO t(name) VALUES('written, then taken back')");
    throw Qel::InternalError("job failed after writing");
  });
  stateDbs->submit(kStateFile, insert("b"));
  stateDbs->submit(kStateFile, insert("a"));  // the primary key refuses it
  stateDbs->submit(kStateFile, insert("c"));
  release();
  drainState();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(commits, 1);
  EXPECT_NE(out.find("db job failed (character-Sam.state.sqlite3): InternalError \"job failed after writing\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("db job failed (character-Sam.state.sqlite3): SQLite error: UNIQUE constraint failed: t.name\n"),
      std::string::npos)
      << out;
}

// Each waiter hears of its own job only, and of a success once the rows are committed.
TEST_F(DbWorkersTest, AWaiterOfAJobInABatchGetsItsOwnResultOnceCommitted) {
  testing::internal::CaptureStdout();
  makeTable();
  auto first = std::make_shared<Qel::ReplyCell<bool>>(), failing = std::make_shared<Qel::ReplyCell<bool>>(),
       last = std::make_shared<Qel::ReplyCell<bool>>();
  hold();
  stateDbs->submit(kStateFile, insert("first", first));
  stateDbs->submit(kStateFile, [failing](sqlite3* db) {
    try {
      Qel::dbExec(db, "INSERT INTO no_such_table VALUES(1)");
    } catch (const std::exception&) {
      Qel::failWaiterAndRaise(*failing);
    }
  });
  stateDbs->submit(kStateFile, insert("last", last));
  release();
  EXPECT_TRUE(first->wait());
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "last"}));  // committed when it is told
  EXPECT_NE(failureOf(failing).find("no such table: no_such_table"), std::string::npos);
  EXPECT_TRUE(last->wait());
  drainState();
  testing::internal::GetCapturedStdout();
}

// A commit that fails (here: a reader holds the file past the busy timeout) fails every
// job of the batch: each is reported, each waiter told, nothing stays; the next batch
// commits.
TEST_F(DbWorkersTest, ACommitThatFailsFailsEveryJobOfTheBatch) {
  testing::internal::CaptureStdout();
  makeTable();
  runOn(*stateDbs, kStateFile, [](sqlite3* db) { sqlite3_busy_timeout(db, 0); });
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(stateDbPath().c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  auto one = std::make_shared<Qel::ReplyCell<bool>>(), two = std::make_shared<Qel::ReplyCell<bool>>();
  hold();
  stateDbs->submit(kStateFile, insert("one", one));
  stateDbs->submit(kStateFile, insert("two", two));
  release();
  EXPECT_NE(failureOf(one).find("database is locked"), std::string::npos) << failureOf(one);
  EXPECT_NE(failureOf(two).find("database is locked"), std::string::npos);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);

  runOn(*stateDbs, kStateFile, [](sqlite3* db) { sqlite3_busy_timeout(db, Qel::kBusyTimeoutMs); });
  runOn(*stateDbs, kStateFile, insert("later"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(names(), std::vector<std::string>{"later"});
  const std::string line = "db job failed (character-Sam.state.sqlite3): SQLite error: database is locked\n";
  size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(line, at + 1), std::string::npos) << out;  // once per job
}

// A full database makes SQLite roll back the whole transaction: the jobs before the
// failing one lose their rows with it and say so; the jobs after it go on.
TEST_F(DbWorkersTest, ATransactionSqliteRollsBackFailsTheJobsBeforeAndTheRestGoOn) {
  testing::internal::CaptureStdout();
  makeTable();
  auto before = std::make_shared<Qel::ReplyCell<bool>>(), after = std::make_shared<Qel::ReplyCell<bool>>();
  hold();
  stateDbs->submit(kStateFile, insert("before", before));
  stateDbs->submit(kStateFile, [](sqlite3* db) {
    Qel::dbExec(db, "PRAGMA max_page_count = 3");
    Qel::dbExec(db, "INSERT INTO t(name) VALUES(?)", {std::string(100000, 'x')});
  });
  stateDbs->submit(kStateFile, [](sqlite3* db) { Qel::dbExec(db, "PRAGMA max_page_count = 1000000"); });
  stateDbs->submit(kStateFile, insert("after", after));
  release();
  EXPECT_NE(failureOf(before).find("database or disk is full"), std::string::npos) << failureOf(before);
  EXPECT_TRUE(after->wait());
  drainState();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(names(), std::vector<std::string>{"after"});
  const std::string line = "db job failed (character-Sam.state.sqlite3): SQLite error: database or disk is full\n";
  size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(line, at + 1), std::string::npos) << out;  // the failing job and the one before
}

TEST_F(DbWorkersTest, JobsRunInQueueOrderAndAFailureDoesNotStopTheWorker) {
  testing::internal::CaptureStdout();
  auto order = std::make_shared<std::vector<int>>();
  auto mutex = std::make_shared<std::mutex>();
  // Two threads queue interleaved jobs; each thread's jobs keep their order.
  auto queueJobs = [&](int base) {
    for (int i = 0; i < 200; ++i) {
      stateDbs->submit("character-Sam.state.sqlite3", [=](sqlite3*) {
        std::lock_guard<std::mutex> lock(*mutex);
        order->push_back(base + i);
        if (i == 100) throw Qel::InternalError("job " + std::to_string(base + i) + " failed");
      });
    }
  };
  std::thread a(queueJobs, 0), b(queueJobs, 1000);
  a.join();
  b.join();
  drainState();
  std::string out = testing::internal::GetCapturedStdout();

  ASSERT_EQ(order->size(), 400u);
  int lastA = -1, lastB = 999;
  // Each failure is reported as its job ran, and the worker went on.
  std::string expected = "opening state db: character-Sam.state.sqlite3\n";
  for (int v : *order) {
    int& last = v < 1000 ? lastA : lastB;
    EXPECT_EQ(v, last + 1);
    last = v;
    if (v % 1000 == 100) {
      expected +=
          "db job failed (character-Sam.state.sqlite3): InternalError \"job " + std::to_string(v) + " failed\"\n";
    }
  }
  EXPECT_EQ(out, expected);
}

TEST_F(DbWorkersTest, CallerWaitingOnAJobReceivesItsFailure) {
  testing::internal::CaptureStdout();
  auto reply = std::make_shared<Qel::ReplyCell<int>>();
  stateDbs->submit("character-Sam.state.sqlite3", [reply](sqlite3* db) {
    try {
      Qel::dbExec(db, "SELECT * FROM no_such_table");
      reply->put(1);
    } catch (const std::exception&) {
      Qel::failWaiterAndRaise(*reply);
    }
  });
  EXPECT_THROW(reply->wait(), Qel::SystemError);
  drainState();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("db job failed (character-Sam.state.sqlite3): "), std::string::npos) << out;
  EXPECT_NE(out.find("no such table: no_such_table"), std::string::npos) << out;
}

TEST_F(DbWorkersTest, LogDatabaseGetsThePageloadsTableOnFirstOpen) {
  testing::internal::CaptureStdout();
  runOn(*logDbs, "Sam-12.ascension-log.sqlite3", [](sqlite3*) {});
  runOn(*logDbs, "Sam-12.ascension-log.sqlite3", [](sqlite3*) {});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "opening log db: Sam-12.ascension-log.sqlite3\n");
  auto sql = query(dir.path() + "logs/raw/Sam-12.ascension-log.sqlite3",
                   "SELECT sql FROM sqlite_master WHERE name = 'pageloads'");
  ASSERT_EQ(sql.size(), 1u);
  std::string create(Logging::kCreatePageloadsTable);
  // SQLite keeps the statement without "IF NOT EXISTS" and the final ";".
  EXPECT_EQ("CREATE TABLE IF NOT EXISTS " + sql[0][0].value().substr(13) + ";", create);
  // The state table creates nothing.
  drainState();
  EXPECT_TRUE(query(stateDbPath(), "SELECT name FROM sqlite_master").empty());
}

TEST_F(DbWorkersTest, FailedOpenLeavesTheTableUnchangedAndIsTriedAgain) {
  fs::create_directories(dir.path() + "logs/raw/Sam-12.ascension-log.sqlite3");  // in the way
  testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(logDbs->submit("Sam-12.ascension-log.sqlite3", [](sqlite3*) {}));
  fs::remove(dir.path() + "logs/raw/Sam-12.ascension-log.sqlite3");
  runOn(*logDbs, "Sam-12.ascension-log.sqlite3", [](sqlite3*) {});
  std::string out = testing::internal::GetCapturedStdout();
  size_t first = out.find("opening log db: Sam-12.ascension-log.sqlite3\n");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("opening log db: Sam-12.ascension-log.sqlite3\n", first + 1), std::string::npos) << out;
}

TEST_F(DbWorkersTest, NamesFromTheStatusMustBePlainFileNames) {
  const char* names[] = {"../evil", "a/b"};
  for (const char* name : names) {
    status->write(statetest::statusJson(name, 1, 1));
    testing::internal::CaptureStdout();
    EXPECT_THROW(session->stateDbJob(ref(), [](sqlite3*) {}), Qel::InternalError) << name;
    EXPECT_THROW(session->logDbJob(status->read(), [](sqlite3*) {}), Qel::InternalError) << name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() + "logs/evil-2.ascension-log.sqlite3"));
  EXPECT_FALSE(fs::exists(dir.path() + "logs/raw"));
}

TEST_F(DbWorkersTest, UnreadableStatusQueuesNothing) {
  status->write("not json");
  EXPECT_ANY_THROW(session->stateDbJob(ref(), [](sqlite3*) {}));
  status->write("{\"status\":{\"name\":\"Sam\"}}");  // no ascensions
  EXPECT_THROW(session->logDbJob(status->read(), [](sqlite3*) {}), Qel::InternalError);
  EXPECT_FALSE(fs::exists(dir.path() + "logs/raw"));
}

}  // namespace
