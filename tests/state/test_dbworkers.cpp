// The database workers and the file replacement through a temporary file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Logging/PageLog.h"
#include "Qel/Util.h"
#include "QuillmarServer/DbWorkers.h"
#include "QuillmarServer/Files.h"
#include "StateFixture.h"

namespace {

using statetest::StateFixture;
namespace fs = std::filesystem;

class DbWorkersTest : public StateFixture {};

// Each thread numbers its jobs from its own base, so the two may interleave freely, but the values
// below 1000 and those from 1000 up must each rise by one. Job 100 of each thread throws only
// after recording its number, so 100 and 1100 still count towards the 400 entries.
TEST_F(DbWorkersTest, JobsRunInQueueOrderAndAFailureDoesNotStopTheWorker) {
  testing::internal::CaptureStdout();
  // The jobs copy these shared pointers, so the list and its lock live as long as the last queued
  // job that uses them.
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
  // The list is read below without its mutex, so every job must have finished by here.
  drainState();
  std::string out = testing::internal::GetCapturedStdout();

  ASSERT_EQ(order->size(), 400u);
  // One below the first number of each thread, so the first values expected are 0 and 1000.
  int lastA = -1, lastB = 999;
  // Each failure is reported as its job ran, and the worker went on.
  std::string expected = "opening state db: character-Sam.state.sqlite3\n";
  // Whether 100 or 1100 fails first depends on the scheduler, so the expected output is rebuilt
  // from the order that was recorded.
  for (int v : *order) {
    int& last = v < 1000 ? lastA : lastB;
    EXPECT_EQ(v, last + 1);
    last = v;
    if (v % 1000 == 100) {
      expected += "db job failed (character-Sam.state.sqlite3): InternalError \"job " + std::to_string(v) +
                  " failed\"\n";
    }
  }
  EXPECT_EQ(out, expected);
}

// A failing job has two audiences: the thread blocked in wait() gets an exception, and the worker
// still prints its own failure line, because the handler raises again after answering the reply.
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
  // The second run must find the database already open, which is why a single opening line is
  // expected.
  runOn(*logDbs, "Sam-12.ascension-log.sqlite3", [](sqlite3*) {});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "opening log db: Sam-12.ascension-log.sqlite3\n");
  auto sql = query(dir.path() + "logs/raw/Sam-12.ascension-log.sqlite3",
                   "SELECT sql FROM sqlite_master WHERE name = 'pageloads'");
  ASSERT_EQ(sql.size(), 1u);
  // The stored text starts with "CREATE TABLE ", which is 13 characters; substr(13) cuts that off
  // so the longer prefix can take its place before comparing.
  std::string create(Logging::kCreatePageloadsTable);
  // SQLite keeps the statement without "IF NOT EXISTS" and the final ";".
  EXPECT_EQ("CREATE TABLE IF NOT EXISTS " + sql[0][0].value().substr(13) + ";", create);
  // The state table creates nothing.
  drainState();
  EXPECT_TRUE(query(stateDbPath(), "SELECT name FROM sqlite_master").empty());
}

TEST_F(DbWorkersTest, FailedOpenLeavesTheTableUnchangedAndIsTriedAgain) {
  // A folder with the database's name makes the open fail.
  fs::create_directories(dir.path() + "logs/raw/Sam-12.ascension-log.sqlite3");  // in the way
  testing::internal::CaptureStdout();
  // The failure comes out of submit() itself, in the calling thread, and not from the worker
  // later.
  EXPECT_ANY_THROW(logDbs->submit("Sam-12.ascension-log.sqlite3", [](sqlite3*) {}));
  fs::remove(dir.path() + "logs/raw/Sam-12.ascension-log.sqlite3");
  runOn(*logDbs, "Sam-12.ascension-log.sqlite3", [](sqlite3*) {});
  std::string out = testing::internal::GetCapturedStdout();
  size_t first = out.find("opening log db: Sam-12.ascension-log.sqlite3\n");
  ASSERT_NE(first, std::string::npos) << out;
  // Searching from first + 1 finds only a later copy of the line, which proves that the second
  // submit opened the file anew.
  EXPECT_NE(out.find("opening log db: Sam-12.ascension-log.sqlite3\n", first + 1), std::string::npos) << out;
}

TEST_F(DbWorkersTest, NamesFromTheStatusMustBePlainFileNames) {
  const char* names[] = {"../evil", "a/b"};
  for (const char* name : names) {
    status->write(statetest::statusJson(name, 1, 1));
    testing::internal::CaptureStdout();
    EXPECT_THROW(session->stateDbJob(ref(), [](sqlite3*) {}), Qel::InternalError) << name;
    EXPECT_THROW(session->logDbJob(ref(), [](sqlite3*) {}), Qel::InternalError) << name;
    // No opening line may appear: the name is refused before a database is touched.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << name;
  }
  // This is where logs/raw/../evil-2 would lead if the name were joined to the folder unchecked.
  EXPECT_FALSE(fs::exists(dir.path() + "logs/evil-2.ascension-log.sqlite3"));
  EXPECT_FALSE(fs::exists(dir.path() + "logs/raw"));
}

TEST_F(DbWorkersTest, UnreadableStatusQueuesNothing) {
  status->write("not json");
  EXPECT_ANY_THROW(session->stateDbJob(ref(), [](sqlite3*) {}));
  // Valid JSON this time, but without the number that a log database's name needs.
  status->write("{\"status\":{\"name\":\"Sam\"}}");  // no ascensions
  EXPECT_THROW(session->logDbJob(ref(), [](sqlite3*) {}), Qel::InternalError);
  EXPECT_FALSE(fs::exists(dir.path() + "logs/raw"));
}

// ---------------------------------------------------------------------------------

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a missing target shows up as a
  // failed comparison.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WriteFileViaTemp, LeavesExactlyTheTextAndANewlineAndNoTemporaryFile) {
  statetest::TempDir dir;
  std::string target = dir.path() + "target.state";
  QuillmarServer::write_file_via_temp(target, dir.path(), "a");
  EXPECT_EQ(readFile(target), "a\n");
  // The length is given because the literal holds a NUL, at which a plain string constructor would
  // stop. This second write also replaces a target that already exists.
  QuillmarServer::write_file_via_temp(target, dir.path(), std::string("b\0\xE9", 3));
  EXPECT_EQ(readFile(target), std::string("b\0\xE9\n", 4));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"target.state"});
}

// The folder flushed after the rename is the target's, also when the target is named
// relative to the working directory.
TEST(WriteFileViaTemp, TargetWithoutAFolderIsInTheWorkingDirectory) {
  statetest::TempDir dir;
  // The working directory belongs to the whole process, so it is put back before the result is
  // read through the folder's own path.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  QuillmarServer::write_file_via_temp("plain.state", "", "x");
  fs::current_path(before);
  EXPECT_EQ(readFile(dir.path() + "plain.state"), "x\n");
}

TEST(WriteFileViaTemp, SkipsTakenTemporaryNamesAndFailsWithoutTouchingTheTarget) {
  statetest::TempDir dir;
  std::string target = dir.path() + "t";
  // Built from this process's id, so it collides with a name the writer would pick; the writer
  // must pass over it and leave its content alone.
  std::string taken = dir.path() + "temp-file" + std::to_string(getpid()) + ".tmp";
  std::ofstream(taken) << "someone else's";
  QuillmarServer::write_file_via_temp(target, dir.path(), "new");
  EXPECT_EQ(readFile(target), "new\n");
  EXPECT_EQ(readFile(taken), "someone else's");

  // A target that cannot be replaced: the rename fails, the old content stays.
  fs::create_directories(dir.path() + "sub/x");
  // A file cannot be renamed over a folder, so this fails at the last step, after the temporary
  // file was written.
  EXPECT_THROW(QuillmarServer::write_file_via_temp(dir.path() + "sub", dir.path(), "z"), Qel::SystemError);
  EXPECT_TRUE(fs::is_directory(dir.path() + "sub/x"));
  // Here the folder for the temporary file does not exist, so the write fails before the target is
  // involved.
  EXPECT_THROW(QuillmarServer::write_file_via_temp(target, dir.path() + "missing/", "z"), Qel::SystemError);
  EXPECT_EQ(readFile(target), "new\n");
}

}  // namespace
