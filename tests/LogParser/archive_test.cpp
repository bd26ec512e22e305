// The archiver: which runs it packs, the console lines, archives that unpack to the
// logs, the pacing, and never losing a log: failed writes, bad archives, a stop at
// each step, two archivers at once, and logs that are in use.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogFixture.h"
#include "LogParser/LogArchive.h"
#include "LogParser/LogArchiveTesting.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "QuillmarServer/DbWorkers.h"
#include "StoreFixture.h"

namespace {

using namespace LogParser;
using archive_testing::Hooks;
using archive_testing::Step;
using logtest::bunzipOneCall;
using logtest::noise;
using logtest::readBytes;
using logtest::writeBytes;

// Gives the bare file name, so logName("Bob", 3) is "Bob-3.ascension-log.sqlite3". The tests pass
// it through logPath to reach the file, and append ".bz2", "-journal" or "-wal" for its
// companions.
std::string logName(const std::string& name, int64_t i) {
  return name + "-" + std::to_string(i) + ".ascension-log.sqlite3";
}

// The archiver's hooks are set through a free function and not through an object the test owns, so
// the fixture installs them before each test and empties them afterwards. Tests that need other
// hooks call setHooks again, which replaces the whole set.
class ArchiveTest : public logtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // An empty set still gets the counting pause, so a test that sets no hooks records its waits
    // and does not sleep through them.
    setHooks({});
  }
  void TearDown() override {
    // The default pause captures this fixture, so the hooks must be emptied before the object goes
    // away.
    archive_testing::setArchiveHooks({});
    StoreFixture::TearDown();
  }

  // Installs `hooks`, with a pause that only counts unless the test brings its own.
  void setHooks(Hooks hooks) {
    if (!hooks.pause)
      hooks.pause = [this](int64_t micros) {
        // The hook runs on whichever thread archives, so the list is locked here and in pauses().
        std::lock_guard<std::mutex> lock(pauseMutex_);
        pauses_.push_back(micros);
      };
    archive_testing::setArchiveHooks(std::move(hooks));
  }
  // Returns a copy made under the lock, which callers can walk without holding it.
  std::vector<int64_t> pauses() {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    return pauses_;
  }

  // Writes the log of run i of `name` and returns its bytes.
  std::string makeLog(const std::string& name, int64_t i, size_t size) {
    // The seed depends on run and size, so two runs of equal size get different seeds: 2000 bytes
    // give 2007 for run 1 and 2014 for run 2. An archive made from the wrong run would then not
    // compare equal.
    std::string bytes = noise(size, static_cast<unsigned>(i * 7 + size));
    writeBytes(logPath(logName(name, i)), bytes);
    return bytes;
  }

  // Runs compress_old_logs and gives (stdout, stderr).
  std::pair<std::string, std::string> run(const std::string& name, int64_t n) {
    // Google Test allows one capture per stream at a time, so a test that captures output itself
    // must end that before calling run().
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    compress_old_logs(name, n);
    std::string err = testing::internal::GetCapturedStderr();
    return {testing::internal::GetCapturedStdout(), err};
  }

  // Unpacks in a single library call, independently of the archiver's own read-back. The contents
  // are compared inside EXPECT_TRUE so that a mismatch does not print both binary strings. The
  // ASSERT leaves only this helper; the calling test goes on.
  void expectArchiveOf(const std::string& file, const std::string& original) {
    auto unpacked = bunzipOneCall(readBytes(logPath(file + ".bz2")), original.size());
    ASSERT_TRUE(unpacked) << file;
    EXPECT_TRUE(*unpacked == original) << file;
  }

  // The removal line comes last because the log may go only after the archive has been read back
  // and found equal.
  std::string linesOfArchived(const std::string& file) {
    const std::string p = logPath(file);
    return "compressing " + p + "\ncompressed " + p + "\ncompression ok, removing file " + p + "\n";
  }

 private:
  std::mutex pauseMutex_;
  std::vector<int64_t> pauses_;
};

// Division rounding up: with chunks of 16376 bytes, 16376 bytes make 1 chunk, 16377 make 2 and 0
// make none.
size_t chunksOf(size_t bytes, size_t chunk) { return (bytes + chunk - 1) / chunk; }

// Run 2 has no log, and the expected output shows that such a gap is passed over without a line.
// Run 4 is the number handed in, so it counts as the current run and stays.
TEST_F(ArchiveTest, EarlierRunsArePackedVerifiedAndRemovedAndTheCurrentRunIsNotTouched) {
  const std::string one = makeLog("Bob", 1, 100000);
  const std::string three = makeLog("Bob", 3, 40000);
  const std::string four = makeLog("Bob", 4, 5000);
  auto [out, err] = run("Bob", 4);

  EXPECT_EQ(out, linesOfArchived(logName("Bob", 1)) + linesOfArchived(logName("Bob", 3)));
  EXPECT_EQ(err, "");
  expectArchiveOf(logName("Bob", 1), one);
  expectArchiveOf(logName("Bob", 3), three);
  EXPECT_EQ(readBytes(logPath(logName("Bob", 4))), four);
  EXPECT_EQ(logsFolderNames(),
            (std::set<std::string>{logName("Bob", 1) + ".bz2", logName("Bob", 3) + ".bz2", logName("Bob", 4)}));

  // One 0.1 s pause per chunk of compressed output and per chunk of archive read back.
  size_t expected = 0;
  // The count follows from the archive's size, not the log's. An archive of 40000 bytes would cost
  // 3 pauses while written (chunks of 16376) and 2 while read back (chunks of 32760).
  for (int i : {1, 3}) {
    size_t c = readBytes(logPath(logName("Bob", i) + ".bz2")).size();
    expected += chunksOf(c, 16376) + chunksOf(c, 32760);
  }
  std::vector<int64_t> seen = pauses();
  EXPECT_EQ(seen.size(), expected);
  // all_of is true for an empty list, so this check says something only together with the size
  // check before it.
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int64_t m) { return m == 100000; }));
}

TEST_F(ArchiveTest, NothingHappensForTheFirstRun) {
  makeLog("Bob", 1, 1000);
  // With n = 1 there is no run below the current one; zero and negative numbers must behave the
  // same and not start a loop.
  for (int64_t n : {1, 0, -3}) {
    auto [out, err] = run("Bob", n);
    EXPECT_EQ(out, "") << n;
    EXPECT_EQ(err, "") << n;
  }
  EXPECT_EQ(logsFolderNames(), std::set<std::string>{logName("Bob", 1)});
  EXPECT_TRUE(pauses().empty());
}

TEST_F(ArchiveTest, AnExistingArchiveKeepsTheLogAndTheNextRunIsHandled) {
  const std::string one = makeLog("Bob", 1, 2000);
  const std::string two = makeLog("Bob", 2, 2000);
  // The content is not bzip2 data, so the test also shows that an existing archive is left alone
  // whatever it holds.
  writeBytes(logPath(logName("Bob", 1) + ".bz2"), "someone else's");
  auto [out, err] = run("Bob", 3);
  // The refusal is an ordinary console line on standard output, and run 2 is still packed after
  // it. A failure, by contrast, goes to standard error and ends the archiving.
  EXPECT_EQ(out, "Error: " + Qel::show(logPath(logName("Bob", 1) + ".bz2")) + " already exists.\n" +
                     linesOfArchived(logName("Bob", 2)));
  EXPECT_EQ(err, "");
  EXPECT_EQ(readBytes(logPath(logName("Bob", 1))), one);
  EXPECT_EQ(readBytes(logPath(logName("Bob", 1) + ".bz2")), "someone else's");
  expectArchiveOf(logName("Bob", 2), two);
}

TEST_F(ArchiveTest, AnEmptyLogGivesTheArchiveOfAnEmptyStream) {
  makeLog("Bob", 1, 0);
  auto [out, err] = run("Bob", 2);
  EXPECT_EQ(out, linesOfArchived(logName("Bob", 1)));
  EXPECT_EQ(readBytes(logPath(logName("Bob", 1) + ".bz2")), logtest::bzipOneCall(""));
  EXPECT_EQ(logsFolderNames(), std::set<std::string>{logName("Bob", 1) + ".bz2"});
  // Even an empty stream has a bzip2 header and trailer, so there is one chunk to write and one to
  // read back: 1 + 1 pauses.
  EXPECT_EQ(pauses().size(), 2u);
}

TEST_F(ArchiveTest, ABadCharacterNameIsAFailureReportedOnStandardError) {
  // The name would lead out of the logs folder. The error names run 1 because the runs are tried
  // in rising order, and it is printed, not thrown, so the caller goes on.
  auto [out, err] = run("../Bob", 3);
  EXPECT_EQ(out, "");
  EXPECT_EQ(
      err,
      "compress_old_logs \"../Bob\": InternalError \"Invalid file name: \\\"../Bob-1.ascension-log.sqlite3\\\"\"\n");
}

// ---------------------------------------------------------------------------------
// Never losing a log.

TEST_F(ArchiveTest, AFailedWriteKeepsTheLogAndEndsTheArchiving) {
  const std::string one = makeLog("Bob", 1, 60000);
  const std::string two = makeLog("Bob", 2, 1000);
  Hooks hooks;
  hooks.failWriteAfter = 20000;  // part of the archive is on disk when the write fails
  setHooks(hooks);
  auto [out, err] = run("Bob", 3);
  const std::string p = logPath(logName("Bob", 1));
  EXPECT_EQ(out, "compressing " + p + "\n");
  // rfind with position 0 tests for a prefix. What follows ".partial-" is left open, since the
  // test does not fix the rest of the temporary name.
  EXPECT_EQ(err.rfind("compress_old_logs \"Bob\": " + p + ".bz2.partial-", 0), 0u) << err;
  EXPECT_NE(err.find(": write: No space left on device\n"), std::string::npos) << err;
  // Run 2 waits for the next login; no partial file is left, under any name.
  EXPECT_EQ(logsFolderNames(), (std::set<std::string>{logName("Bob", 1), logName("Bob", 2)}));
  EXPECT_EQ(readBytes(p), one);

  // With the write failure gone, the same call packs both runs, so the failed attempt left nothing
  // behind that blocks a later one.
  setHooks({});
  run("Bob", 3);
  expectArchiveOf(logName("Bob", 1), one);
  expectArchiveOf(logName("Bob", 2), two);
}

TEST_F(ArchiveTest, AnArchiveThatDoesNotUnpackToTheLogIsNeverPublished) {
  const std::string one = makeLog("Bob", 1, 50000);
  const std::string two = makeLog("Bob", 2, 50000);
  const std::string three = makeLog("Bob", 3, 1000);
  const std::string p1 = logPath(logName("Bob", 1)), p2 = logPath(logName("Bob", 2));

  // A valid stream of other bytes: the mismatch line, and the next run goes on.
  Hooks other;
  // The hook swaps the archive's chunks before they are checked. The replacement unpacks without
  // error to 49999 of the log's 50000 bytes, so only the comparison with the log can notice it.
  other.alterArchive = [&](std::vector<std::string>& chunks) {
    chunks = {logtest::bzipOneCall(one.substr(0, one.size() - 1))};
  };
  other.failWriteAfter = std::nullopt;
  setHooks(other);
  {
    testing::internal::CaptureStdout();
    // Calls the step for a single run directly, so the expected output ends with the mismatch line
    // and no later run adds to it.
    archive_log("Bob", 1);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "compressing " + p1 + "\ncompressed " + p1 + "\nError: compressed file is different from the original.\n");
  }
  EXPECT_EQ(logsFolderNames(), (std::set<std::string>{logName("Bob", 1), logName("Bob", 2), logName("Bob", 3)}));

  // A damaged stream: a failure that ends the archiving.
  Hooks damaged;
  // Flips one bit in the middle of the first chunk. Here the decompressor raises an error, so the
  // comparison is not what stops the archive.
  damaged.alterArchive = [](std::vector<std::string>& chunks) { chunks[0][chunks[0].size() / 2] ^= 0x10; };
  setHooks(damaged);
  auto [out, err] = run("Bob", 4);
  // There is no line for run 2, which shows that the failure ended the whole call and not just run
  // 1.
  EXPECT_EQ(out, "compressing " + p1 + "\ncompressed " + p1 + "\n");
  // The error names the temporary archive it read back.
  EXPECT_EQ(err.rfind("compress_old_logs \"Bob\": " + p1 + ".bz2.partial-", 0), 0u) << err;
  EXPECT_TRUE(err.ends_with(": bzip2: the compressed data is damaged\n")) << err;
  EXPECT_EQ(logsFolderNames(), (std::set<std::string>{logName("Bob", 1), logName("Bob", 2), logName("Bob", 3)}));
  EXPECT_EQ(readBytes(p1), one);
  EXPECT_EQ(readBytes(p2), two);
}

TEST_F(ArchiveTest, AnArchiveAppearingMeanwhileIsNeverReplaced) {
  // Publishing has two ways, a rename and a hard link; both must refuse a target that exists. The
  // call field is the start of the error text each of them gives.
  struct Case {
    const char* what;
    bool byLink;
    const char* call;
  };
  const Case cases[] = {{"renameat2", false, "rename to "}, {"link", true, "link to "}};
  for (const auto& c : cases) {
    const std::string one = makeLog("Bob", 1, 3000);
    const std::string a = logPath(logName("Bob", 1) + ".bz2");
    Hooks hooks;
    hooks.publishByLink = c.byLink;
    hooks.reached = [&](Step step, const std::string&) {
      // The intruder writes after the temporary archive is complete but before it gets its final
      // name. Any earlier and the check for an existing archive would stop the run, and publishing
      // would not be tested.
      if (step == Step::ArchiveWritten) writeBytes(a, "another process's archive");
    };
    setHooks(hooks);
    auto [out, err] = run("Bob", 2);
    EXPECT_NE(err.find(c.call + a + ": File exists\n"), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(readBytes(a), "another process's archive") << c.what;
    EXPECT_EQ(readBytes(logPath(logName("Bob", 1))), one) << c.what;
    EXPECT_EQ(logsFolderNames(), (std::set<std::string>{logName("Bob", 1), logName("Bob", 1) + ".bz2"})) << c.what;
    // Clears the way for the second attempt, which would otherwise end with the "already exists"
    // line.
    std::filesystem::remove(a);

    // Without the intruder the same way publishes, and leaves no second name behind.
    hooks.reached = nullptr;
    // setHooks takes its argument by value, so changing the local object has no effect until it is
    // installed again.
    setHooks(hooks);
    run("Bob", 2);
    expectArchiveOf(logName("Bob", 1), one);
    EXPECT_EQ(logsFolderNames(), std::set<std::string>{logName("Bob", 1) + ".bz2"}) << c.what;
    // Leaves the folder empty, as the next case writes run 1 again and compares the whole folder.
    std::filesystem::remove(a);
  }
}

// The archiver of a child process stops dead (no clean-up runs) at `step`.
void runChildStoppingAt(Step step, const std::string& name, int64_t n) {
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Hooks hooks;
    // The child installs its hooks directly and not through the fixture, so it brings its own
    // pause that does nothing.
    hooks.pause = [](int64_t) {};
    hooks.reached = [step](Step s, const std::string&) {
      // _exit runs no destructors and no exit handlers, so files are left just as a killed program
      // would leave them.
      if (s == step) _exit(0);
    };
    archive_testing::setArchiveHooks(hooks);
    compress_old_logs(name, n);
    _exit(3);  // the step was never reached
  }
  int status = 0;
  // Exit status 0 means the child stopped at the step, 3 that it ran to the end without reaching
  // it. A child ended by a signal fails the WIFEXITED check.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ArchiveTest, AStopAfterTheArchiveWriteLeavesTheLogAndNoFinalArchive) {
  const std::string one = makeLog("Bob", 1, 70000);
  testing::internal::CaptureStdout();
  // The child inherits the captured stdout, so its console lines land in the capture and not in
  // the test's output.
  runChildStoppingAt(Step::ArchiveWritten, "Bob", 2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readBytes(logPath(logName("Bob", 1))), one);
  EXPECT_FALSE(std::filesystem::exists(logPath(logName("Bob", 1) + ".bz2")));
  // Only the stopped archiver's temporary file is left; the next login archives anew.
  std::set<std::string> names = logsFolderNames();
  // The temporary name is not known here, so the files are counted: the log and one leftover.
  ASSERT_EQ(names.size(), 2u);
  run("Bob", 2);
  expectArchiveOf(logName("Bob", 1), one);
  EXPECT_FALSE(std::filesystem::exists(logPath(logName("Bob", 1))));
}

// This is the gap between publishing and removing the log. Both files are whole, and the next
// login reports the archive and deletes neither, so a stop here costs disk space but no data.
TEST_F(ArchiveTest, AStopAfterPublishingLeavesTheLogBesideACompleteArchive) {
  const std::string one = makeLog("Bob", 1, 70000);
  testing::internal::CaptureStdout();
  runChildStoppingAt(Step::ArchivePublished, "Bob", 2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(logsFolderNames(), (std::set<std::string>{logName("Bob", 1), logName("Bob", 1) + ".bz2"}));
  EXPECT_EQ(readBytes(logPath(logName("Bob", 1))), one);
  expectArchiveOf(logName("Bob", 1), one);
  auto [out, err] = run("Bob", 2);
  EXPECT_EQ(out, "Error: " + Qel::show(logPath(logName("Bob", 1) + ".bz2")) + " already exists.\n");
}

TEST_F(ArchiveTest, TwoArchiversAtOnceLeaveOneArchivePerRunAndLoseNoLog) {
  std::vector<std::string> logs;
  // Sizes run from 3097 to 7850 bytes, so every run's log has its own length and a mix-up between
  // runs would show.
  for (int i = 1; i <= 50; ++i) logs.push_back(makeLog("Bob", i, 3000 + 97 * i));
  Hooks hooks;
  // Yielding gives the other archiver a chance to run at each chunk, so the two meet at many
  // different points.
  hooks.pause = [](int64_t) { std::this_thread::yield(); };
  setHooks(hooks);
  // The capture spans both threads, so run() cannot be used here: each call would start a capture
  // of its own.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::thread a([] { compress_old_logs("Bob", 51); });
  std::thread b([] { compress_old_logs("Bob", 51); });
  a.join();
  b.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A run the other archiver is finishing is not mistaken for a failed one.
  EXPECT_EQ(out.find("already exists"), std::string::npos);

  std::set<std::string> expected;
  for (int i = 1; i <= 50; ++i) {
    expected.insert(logName("Bob", i) + ".bz2");
    expectArchiveOf(logName("Bob", i), logs[i - 1]);
    // Each run was archived once: one "compression ok" line.
    const std::string ok = "compression ok, removing file " + logPath(logName("Bob", i)) + "\n";
    // The second search starts one past the first hit, so finding nothing there proves that the
    // line occurs once.
    size_t first = out.find(ok);
    EXPECT_NE(first, std::string::npos) << i;
    EXPECT_EQ(out.find(ok, first + 1), std::string::npos) << i;
  }
  EXPECT_EQ(logsFolderNames(), expected);
}

TEST_F(ArchiveTest, ALogInUseIsSkippedWithALine) {
  makeLog("Bob", 1, 1000);
  // Run 2's log is a database that another connection is in the middle of changing: its
  // journal is not hot and stays.
  const std::string two = logtest::LogDb::bytesOf({logtest::Row{}});
  writeBytes(logPath(logName("Bob", 2)), two);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(logPath(logName("Bob", 2)).c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock and the DELETE makes SQLite create the rollback journal.
  // While the lock is held the journal is not hot, so the archiver must not roll it back.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; DELETE FROM pageloads;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(std::filesystem::exists(logPath(logName("Bob", 2) + "-journal")));
  const std::string three = makeLog("Bob", 3, 1000);
  const std::string four = makeLog("Bob", 4, 1000);
  // The content is no real write-ahead log; the mere presence of the file is enough for the skip.
  writeBytes(logPath(logName("Bob", 3) + "-wal"), "wal");
  // Run 4's log gets a database worker of this process (it becomes a real database).
  auto logDbs = QuillmarServer::makeLogDbTable();
  // The noise written above is not a database, so it is removed and the worker creates a new file
  // under that name.
  std::filesystem::remove(logPath(logName("Bob", 4)));
  std::promise<void> ran;
  testing::internal::CaptureStdout();
  // Waiting for the job makes sure the worker has opened the database before the archiver looks.
  // logDbs stays in scope to the end of the test, which keeps its worker table alive during the
  // run.
  logDbs->submit(logName("Bob", 4), [&](sqlite3*) { ran.set_value(); });
  ran.get_future().wait();
  testing::internal::GetCapturedStdout();

  auto [out, err] = run("Bob", 5);
  const std::string p2 = logPath(logName("Bob", 2)), p3 = logPath(logName("Bob", 3)),
                    p4 = logPath(logName("Bob", 4));
  EXPECT_EQ(out, linesOfArchived(logName("Bob", 1)) + "not compressing " + p2 + ": " + p2 + "-journal exists\n" +
                     "not compressing " + p3 + ": " + p3 + "-wal exists\n" + "not compressing " + p4 +
                     ": the log is open for writing\n");
  EXPECT_EQ(err, "");
  // Ends the open transaction before the bytes are compared; the DELETE was not committed, so the
  // file must equal what was written at the start.
  ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  EXPECT_TRUE(readBytes(p2) == two);
  EXPECT_EQ(readBytes(p3), three);
  EXPECT_TRUE(std::filesystem::exists(p4));
  EXPECT_FALSE(std::filesystem::exists(p4 + ".bz2"));
  EXPECT_TRUE(Qel::dbWorkerOpenFor(p4));
  // Run 2 is open through a plain connection that the worker table does not know, so its skip came
  // from the journal file alone.
  EXPECT_FALSE(Qel::dbWorkerOpenFor(p2));
}

// The program was killed in the middle of writing a row of an earlier run: the journal
// is rolled back and the log, as committed, is archived.
TEST_F(ArchiveTest, ALogWithTheHotJournalOfAKilledWriterIsRolledBackAndArchived) {
  const std::string committed = logtest::LogDb::bytesOf({logtest::Row{}, logtest::Row{}});
  const std::string p1 = logPath(logName("Bob", 1));
  writeBytes(p1, committed);
  logtest::killWriterMidTransaction(p1);
  // Without a journal there would be nothing to roll back, and the test would pass without proving
  // anything.
  ASSERT_TRUE(std::filesystem::exists(p1 + "-journal"));

  auto [out, err] = run("Bob", 2);
  EXPECT_EQ(out, linesOfArchived(logName("Bob", 1)));
  EXPECT_EQ(err, "");
  EXPECT_EQ(logsFolderNames(), (std::set<std::string>{logName("Bob", 1) + ".bz2"}));
  // Compares with the bytes from before the killed write, so a log packed without the rollback
  // could not pass.
  expectArchiveOf(logName("Bob", 1), committed);
}

// Runs without the fixture, so it installs and empties the hooks itself. The event list shows the
// order: a chunk is taken, then comes the pause, then the next chunk is asked for.
TEST(ThrottledChunks, PausesBeforeEveryChunkAndReturnsThemAll) {
  std::vector<std::string> events;
  Hooks hooks;
  hooks.pause = [&](int64_t micros) { events.push_back("pause " + std::to_string(micros)); };
  archive_testing::setArchiveHooks(hooks);
  // The empty string in the middle is still a chunk: it is returned and has its pause. Only
  // nullopt ends the source, and it costs none.
  std::vector<std::string> data = {"ab", "", "cde"};
  size_t next = 0;
  auto chunks = throttled_chunks([&]() -> std::optional<std::string> {
    if (next == data.size()) return std::nullopt;
    events.push_back("take " + std::to_string(next));
    return data[next++];
  });
  EXPECT_EQ(chunks, data);
  EXPECT_EQ(events, (std::vector<std::string>{"take 0", "pause 100000", "take 1", "pause 100000", "take 2",
                                              "pause 100000"}));
  events.clear();
  EXPECT_TRUE(throttled_chunks([]() -> std::optional<std::string> { return std::nullopt; }).empty());
  EXPECT_TRUE(events.empty());
  // The pause refers to the local events list, so it must not stay installed after the test
  // returns.
  archive_testing::setArchiveHooks({});
}

}  // namespace
