// PageProcessingStandIn: a `processPageFn` for the tests of the page-fetch host
// functions that does what the request pipeline's page processing does, as far as these
// tests need: the raw fetch through the context's `rawRetrieveFn` (httpreq on the
// session's worker, renewing the cached status), then, in a thread of its own, the
// process hook over the page, and, in a further thread, the page-load row through
// `writelog`. A failed fetch gives the "/error" page. The rows go into an in-memory
// database (`PageLoadSink`), which the test reads; every hook outcome is kept too.
//
// Thread contract: the processing and logging threads run beside the test; the sink and
// the outcome list take their own mutex. Both live as long as the last thread or
// session that holds them (shared pointers), so a thread still running after the test
// touches nothing freed.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Logging/PageLog.h"
#include "Lua/Hooks.h"
#include "Qel/Concurrent.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "Qel/UtilTypes.h"

namespace luatest {

// One page-load row, the columns the tests look at.
struct PageLoadRow {
  std::string requestedurl, parameters, retrievedurl, pagetext, statusbefore, statusafter;
};

class PageLoadSink {
 public:
  PageLoadSink() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("cannot open the test log db");
    Qel::dbExec(db_, std::string(Logging::kCreatePageloadsTable), {});
  }
  ~PageLoadSink() { sqlite3_close(db_); }
  PageLoadSink(const PageLoadSink&) = delete;
  PageLoadSink& operator=(const PageLoadSink&) = delete;

  // A session's `logDbJob` that runs each job on this database at once.
  static Qel::LogJobSubmitter submitter(std::shared_ptr<PageLoadSink> sink) {
    return [sink](std::string_view, Qel::DbJob job) {
      {
        std::lock_guard<std::mutex> lock(sink->mutex_);
        job(sink->db_);
      }
      sink->cv_.notify_all();
    };
  }

  // The rows once there are at least `n` (or what there is after five seconds).
  std::vector<PageLoadRow> rows(size_t n = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return count() >= n; });
    std::vector<PageLoadRow> out;
    auto result =
        Qel::dbQuery(db_,
                     "SELECT requestedurl, parameters, retrievedurl, pagetext, statusbefore, statusafter "
                     "FROM pageloads ORDER BY idx",
                     {});
    auto col = [](const auto& cell) { return cell.get().value_or("NULL"); };
    for (const auto& r : result) out.push_back({col(r[0]), col(r[1]), col(r[2]), col(r[3]), col(r[4]), col(r[5])});
    return out;
  }

 private:
  size_t count() {  // caller holds mutex_
    return std::stoul(Qel::dbQuery(db_, "SELECT count(*) FROM pageloads", {}).at(0).at(0).get().value());
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  sqlite3* db_ = nullptr;
};

// What the process hook gave for each page, in the order the runs ended.
using HookOutcomes = std::shared_ptr<Qel::Cell<std::vector<std::string>>>;

inline Logging::StateSnapshot snapshotOf(const Qel::RefType& ref) {
  if (!Qel::canReadState(ref)) return std::nullopt;
  auto state = Qel::refSessionData(ref).sessionStateRef->read();
  if (!state) throw Qel::InternalError("no state held");
  return state->maps;
}

inline Qel::Waiter<Qel::ProcessedPage> standInProcessPage(const Qel::RefType& ref, const Qel::Uri& url,
                                                          const std::optional<Qel::FormParams>& params,
                                                          HookOutcomes outcomes) {
  auto statusBefore = Qel::refProcessing(ref).apiStatusFn(ref);
  Qel::ZonedTime time = Qel::nowZoned();
  Logging::StateSnapshot before = snapshotOf(ref);
  auto raw = Qel::refProcessing(ref).rawRetrieveFn(ref, url, params);
  auto cell = std::make_shared<Qel::ReplyCell<Qel::ProcessedPage>>();
  Qel::startThread("test page processing", [=] {
    try {
      Qel::PageResult page = raw();
      auto statusAfter = Qel::refProcessing(ref).apiStatusFn(ref);
      Qel::FormParams hookParams;
      for (const auto& q : {Qel::queryParams(url), Qel::queryParams(page.finalUri), params})
        if (q) hookParams.insert(hookParams.end(), q->begin(), q->end());
      auto outcome = Lua::run_process_hook(ref, url, page.finalUri, page.body, hookParams);
      Logging::StateSnapshot after = snapshotOf(ref);
      // The outcome is recorded before the row is, so a test that has seen a page's row
      // also sees its outcome.
      auto* failure = std::get_if<Lua::LuaFailure>(&outcome);
      outcomes->modify([&](auto& v) {
        v.push_back(failure ? "FAILURE: " + failure->message : std::get<std::string>(outcome));
      });
      Qel::startThread("test page logging", [=] {
        Logging::writelog(ref, statusBefore(), time, before, url, params, page.finalUri, page.body, statusAfter(),
                          after);
      });
      if (failure)
        cell->put(Qel::ProcessedPage{true, "process-page.lua error: " + failure->message, page.finalUri});
      else
        cell->put(Qel::ProcessedPage{false, std::get<std::string>(outcome), page.finalUri});
    } catch (const std::exception& e) {
      cell->put(Qel::ProcessedPage{
          true, "process-page.lua exception: " + Qel::printedError(e) + "{ Quillmar page processing. }",
          Qel::mkuri("/error")});
    }
  });
  return Qel::waiterFor(cell);
}

}  // namespace luatest
