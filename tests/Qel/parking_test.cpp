// The futex-based waiting under the concurrency pieces: no wake is lost, whatever the
// interleaving of many waiters and wakers, and a reply cell's one reader can take the
// value out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Qel/Concurrent.h"

namespace Qel {
namespace {

TEST(Parking, ManyProducersAndConsumersLoseNoItem) {
  BlockingQueue<int> queue;
  constexpr int kProducers = 4, kConsumers = 4, kEach = 5000;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&] {
      for (;;) {
        int v = queue.pop();
        if (v < 0) return;
        sum += v;
      }
    });
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) queue.push(i);
    });
  for (int p = 0; p < kProducers; ++p) threads[kConsumers + p].join();
  for (int c = 0; c < kConsumers; ++c) queue.push(-1);
  for (int c = 0; c < kConsumers; ++c) threads[c].join();
  EXPECT_EQ(sum.load(), long(kProducers) * kEach * (kEach + 1) / 2);
}

TEST(Parking, PingPongThroughReplyCellsNeverStalls) {
  // Two threads hand a token back and forth 5,000 times through fresh cells: each
  // hand-off is one wait and one wake.
  constexpr int kRounds = 5000;
  std::vector<std::shared_ptr<ReplyCell<int>>> there(kRounds), back(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    there[i] = std::make_shared<ReplyCell<int>>();
    back[i] = std::make_shared<ReplyCell<int>>();
  }
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) back[i]->put(there[i]->wait() + 1);
  });
  int v = 0;
  for (int i = 0; i < kRounds; ++i) {
    there[i]->put(v);
    v = back[i]->wait();
  }
  other.join();
  EXPECT_EQ(v, kRounds);
}

TEST(Parking, LockedCellHandOverBetweenManyThreads) {
  LockedCell<int> cell;
  std::vector<std::thread> takers;
  std::atomic<int> total{0};
  for (int t = 0; t < 8; ++t)
    takers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        int v = cell.take();
        total += v;
        cell.put(v);
      }
    });
  cell.put(1);
  for (auto& t : takers) t.join();
  EXPECT_EQ(total.load(), 8000);
}

TEST(ReplyCell, ConsumeMovesTheValueOutForItsOneReader) {
  auto cell = std::make_shared<ReplyCell<std::string>>();
  std::thread filler([cell] { cell->put(std::string(100000, 'b')); });
  std::string body = cell->consume();
  filler.join();
  EXPECT_EQ(body.size(), 100000u);
  auto failed = std::make_shared<ReplyCell<std::string>>();
  failed->fail(std::make_exception_ptr(std::runtime_error("gone")));
  EXPECT_THROW(failed->consume(), std::runtime_error);
}

TEST(BlockingQueue, GatherWithNothingQueuedSleepsTheWindowOnly) {
  BlockingQueue<int> q;
  auto start = std::chrono::steady_clock::now();
  q.gather(std::chrono::milliseconds(10), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
  EXPECT_TRUE(q.takeAll().empty());
}

}  // namespace
}  // namespace Qel
