// The log writer and the discard queue, on their real threads.
#include "QuillmarServer/LogQueues.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Logging/Logging.h"
#include "support/FileEvents.h"
#include "support/TempDir.h"
#include "support/TestContext.h"

namespace {

using Qel::LogAction;

// The lines of a file, in order.
std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void appendTo(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << '\n';
}

// Queues a marker action and waits until the writer has run everything before it.
void waitForWriter(const Qel::LogQueue& q) {
  auto done = std::make_shared<Qel::ReplyCell<bool>>();
  q->push([done] { done->put(true); });
  done->wait();
}

TEST(LogWriter, ReportsAFailedActionAndGoesOn) {
  Qel::LogQueue logChan = QuillmarServer::startLogWriter();
  std::vector<int> ran;  // touched by the writer thread only until waitForWriter returns
  testing::internal::CaptureStdout();
  logChan->push([&] { ran.push_back(1); });
  logChan->push([] { throw Qel::InternalError("disk full"); });
  logChan->push([&] { ran.push_back(2); });
  logChan->push([] { throw Qel::SystemError("timing-log.txt: openFile: Permission denied"); });
  logChan->push(LogAction{});  // an empty action is a lost line, not a dead writer
  logChan->push([&] { ran.push_back(3); });
  waitForWriter(logChan);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "writelog error: InternalError \"disk full\"\n"
            "writelog error: timing-log.txt: openFile: Permission denied\n");
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(LogWriter, RunsActionsInQueueOrderFromManyThreads) {
  Qel::LogQueue logChan = QuillmarServer::startLogWriter();
  std::vector<int> seen[4];
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logChan->push([&seen, t, i] { seen[t].push_back(i); });
    });
  }
  for (auto& p : producers) p.join();
  waitForWriter(logChan);
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(seen[t].size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

// Lines queued together reach their files in queue order, each file appended once per
// batch by the writer, not once per line.
TEST(LogWriter, AppendsEachFileOncePerBatch) {
  QelTest::TempDir dir;
  Logging::testing::setLogDirectory(dir.path());
  Qel::LogQueue logChan = QuillmarServer::startLogWriter();
  Qel::RefType ref = QelTest::TestContext().logQueue(logChan).build();
  QelTest::FileEvents events(dir.path());
  constexpr int kLines = 300;
  for (int i = 0; i < kLines; ++i) {
    Logging::write_timing_log(ref, "t" + std::to_string(i));
    Logging::log_http_timing(ref, "h" + std::to_string(i), Qel::UtcTime{0}, Qel::UtcTime{0});
  }
  // The HTTP log's lines come last in every batch: once all are there, so is the rest.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fileLines(dir.path() + "http-log.txt").size() < kLines && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Logging::testing::setLogDirectory("");
  std::vector<std::string> timing = fileLines(dir.path() + "timing-log.txt");
  std::vector<std::string> http = fileLines(dir.path() + "http-log.txt");
  ASSERT_EQ(timing.size(), size_t{kLines});
  ASSERT_EQ(http.size(), size_t{kLines});
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(timing[i], "t" + std::to_string(i));
    EXPECT_EQ(http[i], "[     0.0ms] h" + std::to_string(i));
  }
  // Queued well within one gathering window: one batch as a rule, a few at most, and
  // one write and one close per file for each (the opens count this test's reads too).
  for (const char* name : {"timing-log.txt", "http-log.txt"}) {
    QelTest::FileEvents::Counts c = events.counts().at(name);
    EXPECT_LT(c.closes, 10) << name << ": appends for " << kLines << " lines";
    EXPECT_EQ(c.writes, c.closes) << name;
  }
}

TEST(DrainChan, DropsItemsUnrun) {
  Qel::LogQueue drainChan = QuillmarServer::startDrainChan();
  auto ran = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 100; ++i) drainChan->push([ran] { ran->fetch_add(1); });
  // Bounded wait for the reader to take them all (normally well under a millisecond).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (drainChan->size() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(drainChan->size(), 0u);
  // The last item taken is dropped before the next pop; give it no chance to run.
  drainChan->push([] {});
  while (drainChan->size() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ran->load(), 0);
}

}  // namespace

// The writer takes its queue in batches, waiting a while after the first line of a
// batch: lines queued just before a normal exit are still written, in order.
TEST(LogWriter, LinesQueuedBeforeANormalExitAreAllWrittenInOrder) {
  // The death test's child runs this test again: the file name comes through the
  // environment, so both sides use one file.
  if (!std::getenv("QUILLMAR_TEST_EXIT_LOG")) {
    std::string path =
        (std::filesystem::temp_directory_path() / ("quillmar-exit-log-" + std::to_string(::getpid()) + ".txt"))
            .string();
    std::filesystem::remove(path);
    ::setenv("QUILLMAR_TEST_EXIT_LOG", path.c_str(), 1);
  }
  const std::string path = std::getenv("QUILLMAR_TEST_EXIT_LOG");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Qel::LogQueue logChan = QuillmarServer::startLogWriter();
        for (int i = 0; i < 300; ++i) logChan->push([path, i] { appendTo(path, "line " + std::to_string(i)); });
        std::exit(0);  // at once: the writer is still gathering its first batch
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> lines = fileLines(path);
  ::unsetenv("QUILLMAR_TEST_EXIT_LOG");
  std::filesystem::remove(path);
  ASSERT_EQ(lines.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i));
}

// A queue that a batch consumer gathers: pushes during the gathering window wake it
// only once the batch is full, and the batch comes out whole and in order.
TEST(BatchQueue, GatherTakesEverythingQueuedInOrder) {
  Qel::BlockingQueue<int> q;
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) q.push(i);
  });
  q.waitForItem();
  q.gather(std::chrono::milliseconds(5000), 50);  // woken by the 50th push, not the 5 s
  producer.join();
  std::deque<int> batch = q.takeAll();
  ASSERT_EQ(batch.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(batch[i], i);
  EXPECT_TRUE(q.takeAll().empty());
  auto start = std::chrono::steady_clock::now();
  q.push(7);
  EXPECT_EQ(q.waitForBatch(std::chrono::milliseconds(20), 1000), std::deque<int>{7});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));  // the window passed
}
