#include "proxy/PageProcessing.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "HardcodedGameStuff/MessageBox.h"
#include "Logging/Logging.h"
#include "Logging/PageLog.h"
#include "Lua/Hooks.h"
#include "Qel/Http.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "proxy/HookInputs.h"

namespace Proxy {

using Logging::StateSnapshot;
using Qel::FormParams;
using Qel::ProcessedPage;
using Qel::RefType;
using Qel::Uri;

namespace {

constexpr const char* kProcessingPlaceholder = "{ Quillmar page processing. }";

// The five maps as the session holds them now; absent when the state is not valid.
StateSnapshot stateSnapshot(const RefType& ref) {
  if (!Qel::canReadState(ref)) return std::nullopt;
  std::optional<Qel::SessionState> state = Qel::getStateRefChecked(ref).get()->read();
  if (!state) throw Qel::InternalError("processpage: the session holds no state although it was read");
  return std::move(state->maps);
}

// The order of a session's page-load rows: each page's row is queued after the row of
// the page asked for before it, whichever logging thread has its statuses first, so a
// log holds the pages of a run in the order they were loaded. A page that ends without
// a row hands its place on to the one before it.
class RowTurn {
 public:
  // The turn of the next page of `session`.
  explicit RowTurn(const Qel::SessionDataType* session) : mine_(std::make_shared<Link>()) {
    static std::mutex* mutex = new std::mutex;  // never destroyed: threads outlive main
    static auto* last = new std::unordered_map<const Qel::SessionDataType*, std::shared_ptr<Link>>;
    std::lock_guard<std::mutex> lock(*mutex);
    earlier_ = std::exchange((*last)[session], mine_);
  }
  RowTurn(const RowTurn&) = delete;
  RowTurn& operator=(const RowTurn&) = delete;
  // Waits until every earlier page of the session has queued its row or ended without.
  void waitForEarlier() {
    for (std::shared_ptr<Link> link = std::exchange(earlier_, nullptr); link;) link = link->next.get();
  }
  // This page's row is queued (or there is none): later pages may go on, after the ones
  // before this one when it has not waited for them.
  ~RowTurn() { mine_->next.put(std::move(earlier_)); }

 private:
  struct Link {
    Qel::ReplyCell<std::shared_ptr<Link>> next;  // once done: what is still to wait for
  };
  std::shared_ptr<Link> mine_, earlier_;
};

// What one call of processpage hands its threads.
struct PageJob {
  RefType ref;
  Uri url;
  // Shared with the request's log line (Http.h, LentParams); moved on into the page-load
  // record by the logging thread, their last user.
  std::shared_ptr<std::optional<FormParams>> params;
  Qel::Waiter<std::string> statusBefore;
  Qel::ZonedTime time;
  StateSnapshot before;
  // Run once, by whoever claims the job, which takes the page out of it.
  Qel::Waiter<Qel::PageResult> raw;
  std::shared_ptr<Qel::ReplyCell<ProcessedPage>> outcome;
  // Handed to the logging thread, or let go when the page gets no row.
  std::unique_ptr<RowTurn> rowTurn;
  // Taken by whoever processes the page: the processing thread, or a caller that is
  // already waiting in the waiter when that thread has not begun.
  std::atomic<bool> claimed{false};

  bool claim() { return !claimed.exchange(true); }
};

// The page-load record. Only game-server failures (a status that cannot be fetched)
// are handled here; anything else ends the thread and is reported as its failure.
void logPageLoad(PageJob& job, RowTurn& turn, const Qel::Waiter<std::string>& statusAfter, Uri finalUri,
                 std::string page, StateSnapshot after) {
  try {
    std::string before = job.statusBefore();
    std::string afterText;
    try {
      afterText = statusAfter();
    } catch (const Qel::NotLoggedInException&) {
      // The page ended the game session (a logout): no status reads after it. The row
      // keeps the status before, so a page loaded while logged in is still logged.
      afterText = before;
    }
    turn.waitForEarlier();
    Logging::writelog(job.ref, std::move(before), job.time, std::move(job.before), job.url, std::move(*job.params),
                      std::move(finalUri), std::move(page), std::move(afterText), std::move(after));
  } catch (const Qel::ConnectionException& e) {
    Qel::consoleLine("processpage logging error: " + e.printed());
  }
}

// A page-load record waiting for the status after its page; logged exactly once.
struct PendingRecord {
  std::shared_ptr<PageJob> job;
  std::unique_ptr<RowTurn> turn;
  Qel::Waiter<std::string> statusAfter;
  Uri finalUri;
  std::string page;
  StateSnapshot after;

  // Run by the status fetch's thread or a logging thread; never lets an error out, as a
  // thread body would not (it may run inside the status cell's put).
  void log() {
    try {
      logPageLoad(*job, *turn, statusAfter, std::move(finalUri), std::move(page), std::move(after));
    } catch (const std::exception&) {
      Qel::reportThreadError("processpage logging", std::current_exception());
    }
    turn.reset();
  }
};

ProcessedPage failedPlaceholder(const PageJob& job, const std::string& printedFailure) {
  Qel::consoleLine("Exception while processing page[" + job.url.toString() + "]: " + printedFailure);
  return ProcessedPage{true,
                       HardcodedGameStuff::add_error_message_to_page(
                           "process-page.lua exception: " + printedFailure, kProcessingPlaceholder),
                       Qel::mkuri("/error")};
}

ProcessedPage processFetchedPage(const std::shared_ptr<PageJob>& shared) {
  PageJob& job = *shared;
  const std::string label = Qel::show(job.url);
  Qel::PageResult page =
      Logging::log_time_interval(job.ref, "fetchpage: " + label, [&] { return std::move(job.raw).take(); });
  // Made now, it is bound to the cell that the status fetch behind this page fills.
  Qel::Waiter<std::string> statusAfter = Qel::refProcessing(job.ref).apiStatusFn(job.ref);
  Lua::LuaOutcome<std::string> hook = Logging::log_time_interval(job.ref, "processing: " + label, [&] {
    return Lua::run_process_hook(job.ref, job.url, page.finalUri, page.body,
                                 hookParams(job.url, page.finalUri, *job.params));
  });
  StateSnapshot after = stateSnapshot(job.ref);

  ProcessedPage outcome;
  const Lua::LuaFailure* failure = std::get_if<Lua::LuaFailure>(&hook);
  if (failure) {
    outcome = ProcessedPage{true,
                            HardcodedGameStuff::add_error_message_to_page(
                                hookErrorText("process-page.lua error: ", *failure), page.body),
                            page.finalUri};
  } else {
    outcome = ProcessedPage{false, std::move(std::get<std::string>(hook)), page.finalUri};
  }
  // The record keeps the page as received, before the script; it is no longer needed here.
  // It is made once the status after the page is in: by the thread that fetches that
  // status, when a fetch holds its cell now, else by a logging thread of its own.
  auto record = std::make_shared<PendingRecord>(PendingRecord{
      shared, std::move(job.rowTurn), statusAfter, page.finalUri, std::move(page.body), std::move(after)});
  std::function<void()> log = [record] { record->log(); };
  if (!statusAfter.whenReady(log)) Qel::startThread("processpage logging", std::move(log));
  if (failure)
    Qel::consoleLine("Error processing page[" + job.url.toString() + "]: " + failure->message + "\n" +
                     failure->traceback);
  return outcome;
}

void processingThread(const std::shared_ptr<PageJob>& job) {
  try {
    ProcessedPage outcome;
    try {
      outcome = processFetchedPage(job);
    } catch (const std::exception& e) {
      outcome = failedPlaceholder(*job, Qel::printedError(e));
    }
    job->rowTurn.reset();  // no row when the processing failed
    job->outcome->put(std::move(outcome));
  } catch (...) {
    job->rowTurn.reset();
    // Not a std::exception (or the placeholder itself failed): the waiter still gets its
    // one outcome, and the thread reports the failure.
    job->outcome->put(ProcessedPage{true, kProcessingPlaceholder, Qel::mkuri("/error")});
    throw;
  }
}

}  // namespace

Qel::Waiter<ProcessedPage> processpage(const RefType& ref, const Uri& url,
                                       const std::optional<FormParams>& params) {
  const Qel::ProcessingRefStuff& ops = Qel::refProcessing(ref);
  auto job = std::make_shared<PageJob>();
  job->ref = ref;
  job->url = url;
  job->params = std::make_shared<std::optional<FormParams>>(params);
  job->rowTurn = std::make_unique<RowTurn>(&Qel::refSessionData(ref));
  job->statusBefore = ops.apiStatusFn(ref);  // bound to the current cell; fetches nothing yet
  job->time = Qel::nowZoned();
  job->before = stateSnapshot(ref);
  {
    Qel::LentParams lent(job->params);  // the request prints them for its log line only when it is in
    job->raw = ops.rawRetrieveFn(ref, url, *job->params);
  }
  job->outcome = std::make_shared<Qel::ReplyCell<ProcessedPage>>();
  // Whoever comes first processes the page: a caller that waits for it (sparing the
  // hand-offs between threads that waiting for another would cost), or, when nobody
  // does, the thread that brings the page in, as soon as it is in. A fetch that cannot
  // say when it is in gets a processing thread of its own.
  std::function<void()> process = [job] {
    if (job->claim()) processingThread(job);
  };
  std::function<void()> whenIn = process;
  if (!job->raw.whenReady(whenIn)) Qel::startThread("processpage", std::move(whenIn));
  return Qel::waiterFor(job->outcome, std::move(process));
}

}  // namespace Proxy
