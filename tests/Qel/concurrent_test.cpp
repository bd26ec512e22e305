#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "Qel/Concurrent.h"
#include "Qel/UtilTypes.h"

namespace Qel {
namespace {

TEST(ReplyCell, ManyReadersSeeTheOneValue) {
  auto cell = std::make_shared<ReplyCell<std::string>>();
  Waiter<std::string> waiter = waiterFor(cell);
  std::vector<std::thread> readers;
  std::vector<std::string> seen(16);
  for (size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = waiter(); });
  EXPECT_TRUE(cell->put("page"));
  EXPECT_FALSE(cell->put("other"));  // filled once
  EXPECT_FALSE(cell->fail(std::make_exception_ptr(NotLoggedInException())));
  for (auto& t : readers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "page");
  EXPECT_EQ(waiter(), "page");  // reading does not empty it
  EXPECT_TRUE(cell->isFilled());
}

// A value that counts how often it was copied on its way.
struct Counted {
  int copies = 0;
  Counted() = default;
  Counted(const Counted& other) : copies(other.copies + 1) {}
  Counted(Counted&&) = default;
  Counted& operator=(const Counted& other) {
    copies = other.copies + 1;
    return *this;
  }
  Counted& operator=(Counted&&) = default;
};

// Every run gives the result (a copy, as the cell keeps it for the next run); `take`
// moves it out only from the last copy of the waiter, through a map too.
TEST(Waiter, TakeMovesTheResultOutOfItsLastCopyOnly) {
  auto cell = std::make_shared<ReplyCell<Counted>>();
  cell->put(Counted{});
  Waiter<Counted> first = waiterFor(cell);
  Waiter<Counted> second = first;
  EXPECT_EQ(first().copies, 1);
  EXPECT_EQ(std::move(first).take().copies, 1);  // `second` still reads it
  EXPECT_FALSE(first);
  EXPECT_EQ(second().copies, 1);
  EXPECT_EQ(std::move(second).take().copies, 0);  // the last copy: moved

  auto other = std::make_shared<ReplyCell<Counted>>();
  other->put(Counted{});
  Waiter<int> mapped = mapWaiter(waiterFor(other), [](Counted c) { return c.copies; });
  EXPECT_EQ(mapped(), 1);
  EXPECT_EQ(std::move(mapped).take(), 0);
}

// `whenReady` runs its action in the thread that fills the cell, whether or not anyone
// waits; it cannot for a cell filled already or for a waiter made from an action.
TEST(Waiter, WhenReadyRunsInTheThreadThatBringsTheResult) {
  auto cell = std::make_shared<ReplyCell<std::string>>();
  Waiter<std::string> waiter = mapWaiter(waiterFor(cell), [](std::string s) { return s + "!"; });
  std::thread::id ranIn;
  std::function<void()> note = [&] { ranIn = std::this_thread::get_id(); };
  EXPECT_TRUE(waiter.whenReady(note));
  std::thread::id filler;
  std::thread t([&] {
    filler = std::this_thread::get_id();
    cell->put("page");
  });
  t.join();
  EXPECT_EQ(ranIn, filler);
  EXPECT_EQ(waiter(), "page!");
  std::function<void()> kept = [] {};
  EXPECT_FALSE(waiter.whenReady(kept));
  EXPECT_FALSE(Waiter<int>([] { return 1; }).whenReady(kept));
  EXPECT_TRUE(kept);  // left to the caller
}

TEST(ReplyCell, FailureIsRethrownWithItsKindToEveryReader) {
  auto cell = std::make_shared<ReplyCell<int>>();
  try {
    throw UrlMismatchException("/a.php", Uri());
  } catch (const std::exception&) {
    EXPECT_TRUE(cell->failCurrent());
  }
  EXPECT_FALSE(cell->put(1));
  std::atomic<int> caughtByKind{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      try {
        cell->wait();
      } catch (const UrlMismatchException& e) {
        if (e.requestedUrl == "/a.php") ++caughtByKind;
      } catch (const std::exception&) {
      }
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(caughtByKind.load(), 8);
  EXPECT_THROW(cell->wait(), ConnectionException);
}

TEST(ReplyCell, StartFillingCarriesValueOrFailure) {
  auto good = startFilling<int>([] { return 7; });
  auto bad = startFilling<int>([]() -> int { throw InternalError("boom"); });
  EXPECT_EQ(good->wait(), 7);
  try {
    bad->wait();
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "boom");
  }
}

// A holder's put runs the action kept while the cell was taken, in the putting thread;
// a cell that is not taken keeps none.
TEST(LockedCell, OnNextPutRunsInTheThreadThatPutsBack) {
  LockedCell<int> cell(1);
  std::function<void()> none = [] {};
  EXPECT_FALSE(cell.onNextPut(none));
  EXPECT_TRUE(none);
  int held = cell.take();
  std::thread::id ranIn;
  int seen = 0;
  std::function<void()> note = [&] {
    ranIn = std::this_thread::get_id();
    seen = cell.take();  // the value is back before the action runs
  };
  EXPECT_TRUE(cell.onNextPut(note));
  std::thread::id putter;
  std::thread t([&] {
    putter = std::this_thread::get_id();
    cell.put(held + 1);
  });
  t.join();
  EXPECT_EQ(ranIn, putter);
  EXPECT_EQ(seen, 2);
}

TEST(LockedCell, StartsEmptyAndTakeWaitsForPut) {
  LockedCell<int> cell;
  std::atomic<int> got{-1};
  std::thread taker([&] { got = cell.take(); });
  cell.put(5);
  taker.join();
  EXPECT_EQ(got.load(), 5);
  cell.put(6);
  EXPECT_EQ(cell.take(), 6);
}

TEST(LockedCell, WithHoldsTheCellAndPutsBack) {
  LockedCell<int> cell(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) cell.with([](int& v) { v = v + 1; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cell.take(), 4000);

  cell.put(1);
  EXPECT_THROW(cell.with([](int& v) {
    v = 2;
    throw InternalError("x");
  }),
               InternalError);
  EXPECT_EQ(cell.take(), 2);  // `with` keeps the change
  cell.put(1);
  EXPECT_THROW(cell.withAtomic([](int& v) {
    v = 2;
    throw InternalError("x");
  }),
               InternalError);
  EXPECT_EQ(cell.take(), 1);  // `withAtomic` is all or nothing
  cell.put(1);
  EXPECT_EQ(cell.withAtomic([](int& v) { return v += 10; }), 11);
  EXPECT_EQ(cell.take(), 11);
}

// What a write replaces is destroyed outside the cell's lock, so its destructor may use
// the cell (an emptied cache of interpreters runs the scripts' finalizers).
TEST(Cell, TheReplacedValueMayUseTheCellWhileItIsDestroyed) {
  struct Probe {
    std::function<void()> atEnd;
    ~Probe() { atEnd(); }
  };
  Cell<std::shared_ptr<Probe>> cell;
  bool sawTheNewValue = false;
  auto probe = std::make_shared<Probe>();
  probe->atEnd = [&] { sawTheNewValue = cell.read() == nullptr; };
  cell.write(std::move(probe));
  cell.write(nullptr);
  EXPECT_TRUE(sawTheNewValue);
}

TEST(Cell, ModifyIsAtomic) {
  Cell<int> cell(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) cell.modify([](int& v) { ++v; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cell.read(), 8000);
  cell.write(3);
  EXPECT_EQ(cell.read(), 3);
}

TEST(BlockingQueue, FifoAndPopWaits) {
  BlockingQueue<int> q;
  EXPECT_EQ(q.tryPop(), std::nullopt);
  std::vector<int> got;
  std::thread consumer([&] {
    for (int i = 0; i < 1000; ++i) got.push_back(q.pop());
  });
  for (int i = 0; i < 1000; ++i) q.push(i);
  consumer.join();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
  q.push(1);
  q.push(2);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.tryPop(), 1);
}

TEST(StartThread, AFailingBodyDoesNotEndTheProcess) {
  auto done = std::make_shared<ReplyCell<bool>>();
  startThread("concurrent test", [] { throw InternalError("expected by the test"); });
  startThread("concurrent test", [done] { done->put(true); });
  EXPECT_TRUE(done->wait());
}

}  // namespace
}  // namespace Qel
