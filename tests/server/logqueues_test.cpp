// The log writer and the discard queue, on their real threads.
#include "QuillmarServer/LogQueues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using Qel::LogAction;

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
