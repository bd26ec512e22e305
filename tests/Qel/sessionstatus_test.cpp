// The session's cached API status through the getter installed as `apiStatusFn`.
// Status requests are answered by a stand-in `pageRequestFn` that counts them.
#include "Qel/SessionStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "Qel/Util.h"
#include "support/TestContext.h"

namespace {

using Qel::PageResult;
using Qel::RefType;

// Gives each test a fresh session with an empty status cache and a context whose status getter is
// the real cachedApiStatusGetter. Only the page request below it is replaced, so requests_ shows
// how often the cache had to fetch.
class SessionStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_shared<Qel::SessionDataType>();
    session_->apiStatusCache = Qel::newApiStatusCache();
    auto pageRequest = [this](const RefType&, const Qel::Uri& uri, const std::optional<Qel::FormParams>&,
                              bool) -> Qel::Waiter<PageResult> {
      // The request number goes into the body, so the text a reader gets tells which fetch it came
      // from: the second request answers with turnsplayed 2.
      int n = ++requests_;
      // Runs on the fetching thread, after the request is counted and before it is answered, so a
      // test can hold the fetch open here.
      if (gate_) gate_();
      // exchange(false) makes the failure hit one request only. That request has already taken its
      // number, so the next good reply is one higher.
      std::string body = failNext_.exchange(false) ? "<html>down</html>"
                                                   : "{\"status\":{\"turnsplayed\":" + std::to_string(n) + "}}";
      PageResult page{body, uri.resolvedAgainst(Qel::mkuri("http://game.test/")), {}};
      // The page is copied into the waiter, which may be run after this function has returned.
      return [page] { return page; };
    };
    ref_ = QelTest::TestContext()
               .session(session_)
               .pageRequestFn(pageRequest)
               .apiStatusFn(Qel::cachedApiStatusGetter)
               .build();
  }

  static std::string statusNumber(int n) { return "{\"status\":{\"turnsplayed\":" + std::to_string(n) + "}}"; }
  std::string read() { return Qel::getCachedApiStatus(ref_); }

  std::shared_ptr<Qel::SessionDataType> session_;
  RefType ref_;
  // Atomic, as are the other counters, because the fetch may run on any of the reader threads.
  std::atomic<int> requests_{0};
  std::atomic<bool> failNext_{false};
  std::function<void()> gate_;
};

TEST_F(SessionStatus, FirstReadFetchesLaterReadsUseTheCell) {
  EXPECT_EQ(read(), statusNumber(1));
  EXPECT_EQ(read(), statusNumber(1));
  EXPECT_EQ(requests_.load(), 1);
}

TEST_F(SessionStatus, ConcurrentReadersOfAnEmptyCellShareOneRequest) {
  constexpr int kReaders = 8;
  std::atomic<int> started{0};
  // The one fetch waits until every reader has started, so the others queue on the cell.
  gate_ = [&] {
    // The deadline keeps the test from hanging when some reader never starts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started.load() < kReaders && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // A reader counts itself just before it runs its waiter; this pause gives the last ones time
    // to reach the cell.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  std::vector<Qel::Waiter<std::string>> waiters;
  // Making the waiters first, on one thread, binds them to the same cell before any fetch begins.
  for (int i = 0; i < kReaders; ++i) waiters.push_back(Qel::refApiStatusFn(ref_));
  // Sized beforehand, so each thread writes its own element and the vector never reallocates under
  // them.
  std::vector<std::string> got(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      // Must come before the waiter runs: the fetching reader is held in gate_ until the count
      // reaches 8, its own start included.
      started.fetch_add(1);
      got[i] = waiters[i]();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(requests_.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, statusNumber(1));
}

TEST_F(SessionStatus, AfterAFailedFetchTheNextReadFetchesAgain) {
  failNext_ = true;
  // Keeps whatever the failing fetch prints out of the test's output; the text is dropped
  // unchecked.
  testing::internal::CaptureStdout();
  EXPECT_THROW(read(), Qel::ApiPageException);
  testing::internal::GetCapturedStdout();
  auto cell = session_->apiStatusCache->read();
  std::optional<std::string> held = cell->take();  // the cell was put back, still without status
  EXPECT_FALSE(held.has_value());
  // take() emptied the cell, so it must be filled again before the next read() can use it.
  cell->put(held);
  // Number 2, because the failed fetch used up number 1.
  EXPECT_EQ(read(), statusNumber(2));
  EXPECT_EQ(read(), statusNumber(2));
  EXPECT_EQ(requests_.load(), 2);
}

TEST_F(SessionStatus, AWaiterStaysBoundToTheCellCurrentWhenItWasMade) {
  EXPECT_EQ(read(), statusNumber(1));
  Qel::Waiter<std::string> before = Qel::refApiStatusFn(ref_);
  // A page request with the refresh flag replaces the cell.
  Qel::renewApiStatusCell(ref_);
  Qel::Waiter<std::string> after = Qel::refApiStatusFn(ref_);
  EXPECT_EQ(before(), statusNumber(1));
  EXPECT_EQ(requests_.load(), 1);
  // The new cell starts empty, so this waiter makes the second request, while the old cell still
  // holds the first reply.
  EXPECT_EQ(after(), statusNumber(2));
  EXPECT_EQ(before(), statusNumber(1));
  EXPECT_EQ(read(), statusNumber(2));
  EXPECT_EQ(requests_.load(), 2);
}

TEST_F(SessionStatus, AnOldEmptyCellFetchesIntoItselfOnly) {
  Qel::Waiter<std::string> old = Qel::refApiStatusFn(ref_);
  Qel::renewApiStatusCell(ref_);
  // The fetch happens when the waiter is run, not when it is made. It takes number 1 although the
  // cell was already replaced, and the read through the new cell then takes number 2.
  EXPECT_EQ(old(), statusNumber(1));
  EXPECT_EQ(read(), statusNumber(2));  // the new cell did not receive the old one's fetch
}

}  // namespace
