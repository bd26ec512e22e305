// processpage and the raw fetch in-process, against the fake game server, with the
// real page-request operations installed in a session whose state is held: the waiter's
// one outcome however often and wherever it is run, the failed outcomes, the state
// snapshots around process-page.lua, and what the raw fetch leaves in the status cache
// and in "files-downloaded.txt".
#include <sqlite3.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Logging/PageLog.h"
#include "Lua/HookFixture.h"
#include "proxy/ChatRequests.h"
#include "proxy/PageProcessing.h"
#include "proxy/RequestContext.h"
#include "support/CaptureStdout.h"

namespace {

using QelTest::FakeReply;
using ::testing::HasSubstr;

// Counts matches by restarting one character past each hit, so overlapping ones count too: "aa"
// occurs twice in "aaa".
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The page-load rows, written into an in-memory database as the log worker would.
class RowSink {
 public:
  // The in-memory database lasts as long as this one connection. The table is made here so that
  // rows() can query it before the first job has run.
  RowSink() {
    sqlite3_open(":memory:", &db_);
    Qel::dbExec(db_, std::string(Logging::kCreatePageloadsTable));
  }
  ~RowSink() { sqlite3_close(db_); }
  // The returned function holds its own share of the sink, so the database outlives the fixture's
  // pointer for as long as a session can still submit. The name passed with a job is ignored: rows
  // for any log land in the one table. The job runs at once on the submitting thread, under the
  // mutex that rows() also takes.
  static Qel::LogJobSubmitter submitter(std::shared_ptr<RowSink> sink) {
    return [sink](std::string_view, Qel::DbJob job) {
      std::lock_guard<std::mutex> lock(sink->mutex_);
      job(sink->db_);
    };
  }
  // (statebefore, stateafter, pagetext) of each row once there are `n` (or after 5 s).
  std::vector<std::vector<std::string>> rows(size_t n) {
    // At most 500 polls, 10 ms apart. The last poll returns what it found even if that is fewer
    // than `n`, so callers must check the size before indexing.
    for (int i = 0; i < 500; ++i) {
      {
        // Held for the query only and released before the sleep; otherwise a job could not insert
        // the row being waited for.
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = Qel::dbQuery(db_, "SELECT statebefore, stateafter, pagetext FROM pageloads ORDER BY idx");
        if (found.size() >= n || i == 499) {
          std::vector<std::vector<std::string>> out;
          for (const auto& r : found) out.push_back({*r[0].get(), *r[1].get(), *r[2].get()});
          return out;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

 private:
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

class PageProcessing : public luatest::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    fx->ref.processingstuff = Proxy::pageRequestOperations();
    fx->session->logDbJob = RowSink::submitter(sink);
    fx->session->sessionStateRef->modify([](std::optional<Qel::SessionState>& s) {
      s->maps.session = {{"character", "Hookchar"}, {"ascension number", "5"}};
    });
    // The prefix shows that a text went through the script. Tests that need another result
    // overwrite this file before they fetch.
    writeScript("process-page.lua", "return function(t) return 'processed:' .. t.text end");
  }
  // Initialised with the fixture object, hence already set when SetUp hands it to the submitter.
  std::shared_ptr<RowSink> sink = std::make_shared<RowSink>();
};

TEST_F(PageProcessing, TheWaiterGivesOneOutcomeToEveryRunAndFetchesOnce) {
  server.setPage("/x.php", FakeReply::page("x"));
  Qel::Waiter<Qel::ProcessedPage> waiter = Proxy::processpage(fx->ref, Qel::mkuri("/x.php"), std::nullopt);
  // The thread runs a copy of the waiter while this thread runs the original, so the outcome has
  // to be shared between copies, whichever gets there first.
  auto elsewhere = std::async(std::launch::async, waiter);
  Qel::ProcessedPage here = waiter();
  Qel::ProcessedPage there = elsewhere.get();
  for (const auto& p : {here, there, waiter()}) {
    EXPECT_FALSE(p.isErrorPage);
    EXPECT_EQ(p.text, "processed:x");
    EXPECT_EQ(p.uri.toString(), server.url("/x.php"));
  }
  ASSERT_EQ(sink->rows(1).size(), 1u);
  EXPECT_EQ(server.hits(server.url("/x.php")), 1);
}

TEST_F(PageProcessing, AFailedFetchIsThePlaceholderAtErrorEveryTime) {
  FakeReply dropped;
  dropped.action = FakeReply::Action::Drop;
  server.setPage("/gone.php", dropped);
  Qel::Waiter<Qel::ProcessedPage> waiter;
  // The capture spans both the creation of the waiter and its two runs, so the error line is
  // caught whenever it is printed.
  std::string out = QelTest::capturedStdout([&] {
    waiter = Proxy::processpage(fx->ref, Qel::mkuri("/gone.php"), std::nullopt);
    for (int i = 0; i < 2; ++i) {
      Qel::ProcessedPage p = waiter();
      EXPECT_TRUE(p.isErrorPage);
      EXPECT_EQ(p.uri.toString(), "/error");
      EXPECT_THAT(p.text,
                  HasSubstr("process-page.lua exception: Network connection error while loading /gone.php"));
      EXPECT_THAT(p.text, ::testing::EndsWith("{ Quillmar page processing. }"));
    }
  });
  // Two runs but one line: the second run hands back the stored failure without processing the
  // page again.
  EXPECT_EQ(occurrences(out, "Exception while processing page[/gone.php]: "), 1) << out;
}

TEST_F(PageProcessing, SnapshotsAreTakenBeforeTheFetchAndAfterTheScript) {
  // The script changes the state between the two snapshots, so "seen" may appear only in the later
  // one.
  writeScript("process-page.lua", "return function(t) set_state('day', 'seen', t.text) return t.text end");
  server.setPage("/s.php", FakeReply::page("s"));
  Qel::ProcessedPage p = Proxy::processpage(fx->ref, Qel::mkuri("/s.php"), std::nullopt)();
  EXPECT_EQ(p.text, "s");
  auto found = sink->rows(1);
  ASSERT_EQ(found.size(), 1u);
  // The session map filled in SetUp is not part of a snapshot.
  EXPECT_EQ(found[0][0], "[(\"character\",fromList []),(\"ascension\",fromList []),(\"day\",fromList [])]");
  EXPECT_EQ(found[0][1],
            "[(\"character\",fromList []),(\"ascension\",fromList []),(\"day\",fromList [(\"seen\",\"s\")])]");
  EXPECT_EQ(found[0][2], "s");
}

TEST_F(PageProcessing, TheRawFetchLogsItsLineAndRenewsTheStatusCacheButTheChatFetchDoesNeither) {
  server.setPage("/main.php", FakeReply::page("m"));
  // The cells are compared by identity, so a renewal shows even when the status text is the same.
  auto cellBefore = fx->session->apiStatusCache->read();
  Proxy::rawRetrieve(fx->ref, Qel::mkuri("/main.php"), std::nullopt)();
  EXPECT_NE(fx->session->apiStatusCache->read(), cellBefore);

  // The copy still points to the same session and cache; only the operations differ.
  Qel::RefType chat = fx->ref;
  chat.processingstuff = Proxy::chatRequestOperations();
  auto cellAfter = fx->session->apiStatusCache->read();
  Qel::ProcessedPage page = Proxy::fetchPageUnprocessed(chat, Qel::mkuri("/main.php"), std::nullopt)();
  EXPECT_FALSE(page.isErrorPage);
  EXPECT_EQ(page.text, "m");
  EXPECT_EQ(fx->session->apiStatusCache->read(), cellAfter);

  fx->runLogActions();
  // The whole file is compared, so a line from the chat fetch would show up as a second entry.
  EXPECT_EQ(fx->logLines("files-downloaded.txt"), std::vector<std::string>{"/main.php  Nothing"});
}

TEST_F(PageProcessing, MakeRefInstallsTheOperationsAndReportsAnUnreadableStatus) {
  Qel::RefType incoming = fx->ref;
  // Cleared, with the valid flag lowered below, so that what the checks find can only have been
  // set by makeRef.
  incoming.processingstuff.reset();
  incoming.stateValid = false;
  Qel::RefType loggedIn = Proxy::makeRef(incoming);
  EXPECT_TRUE(loggedIn.stateValid);
  ASSERT_TRUE(loggedIn.processingstuff.has_value());

  server.removeStatus("luatest");
  // An empty cell takes the place of the cached one, so that makeRef cannot be satisfied by a
  // status read earlier and has to meet the removed one.
  fx->session->apiStatusCache->write(std::make_shared<Qel::StatusCell>(std::optional<std::string>()));
  Qel::RefType out;
  std::string printed = QelTest::capturedStdout([&] { out = Proxy::makeRef(incoming); });
  EXPECT_FALSE(out.stateValid);
  EXPECT_TRUE(out.processingstuff.has_value());
  EXPECT_EQ(printed, "loadstate exception: Not logged in\n");
}

}  // namespace
