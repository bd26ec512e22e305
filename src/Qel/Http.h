// Qel/Http: the session's page requests. `httpreq` queues one request on the
// session's upstream worker (UpstreamWorker.h) and returns at once with a waiter; a
// reply thread per call writes the "http-log.txt" line, updates the session's
// `lastRequestTime`, follows redirects (relative ones through the worker again,
// absolute ones as one-shot requests) and fills the waiter's cell exactly once.
// With the refresh flag the session's cached API status is dropped before the request
// (SessionStatus.h, `renewApiStatusCell`) and fetched again right behind it, in a
// thread of its own; that status request is written once the page's reply has been
// read (see StatusFetchFor), never pipelined behind the page.
//
// The five page operations fetch through the context's per-request operations
// (`ProcessingRefStuff`) and four of them check that the page ended at the path asked
// for.
//
// Thread contract: every function may be called from any thread. Nothing here takes a
// lock of its own; the status prefetch holds the session's locked status cell while
// it fetches (SessionStatus.h). `httpreq` never waits for the game server; the page
// operations other than `rawGetApiPageAsync` wait for their page in the caller's
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Qel/UtilTypes.h"

namespace Qel {

// Redirects followed for one page, relative and absolute together; one more fails the
// page with InternalError "Too many redirects (limit 20) while loading <url>".
constexpr int kMaxRedirects = 20;

// The `pageRequestFn` of page requests. `uri` may be relative (resolved against
// `connBaseUri`); `params` absent is a GET, present a form POST. The waiter may be run
// any number of times by any thread and always yields the same result or raises the
// same failure: HttpRequestException when the worker could not send the request or
// read its reply, InternalError for a broken redirect.
Waiter<PageResult> httpreq(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                           bool refresh);

// While one lives on a thread, the next request the thread makes through `httpreq` is
// the status fetch of `cell`. When `cell` is the status cell of a page whose reply is not
// in yet, that request is put on the worker only once the reply is in: a status request
// never goes out pipelined behind the page it follows (a server that holds pipelined
// replies, such as nginx with tcp_nopush, would hold it), and it still goes out before
// anything that follows from the page. The status getter makes one around its fetch.
class StatusFetchFor {
 public:
  explicit StatusFetchFor(const StatusCell* cell);
  ~StatusFetchFor();
  StatusFetchFor(const StatusFetchFor&) = delete;
  StatusFetchFor& operator=(const StatusFetchFor&) = delete;
};

// While one lives on a thread, the form parameters `*params` given to the next `httpreq`
// of the thread (the same object, as a raw fetch hands them on) are kept alive by
// `params`: the request shares them and prints them for its "http-log.txt" line when its
// reply is in, rather than holding a printed copy of a large form post meanwhile. Their
// holder must not change them before the reply is in.
class LentParams {
 public:
  explicit LentParams(std::shared_ptr<const std::optional<FormParams>> params);
  ~LentParams();
  LentParams(const LentParams&) = delete;
  LentParams& operator=(const LentParams&) = delete;
};

// Through `processPageFn`; the processed page or the error page (uri "/error"),
// whichever the processing gave.
ProcessedPage postPage(const std::string& url, const FormParams& params, const RefType& ref);
// `postPage`, then the path check (a final "/login.php" is a mismatch like any other).
std::string postPageChecked(const std::string& url, const FormParams& params, const RefType& ref);
// Through `rawRetrieveFn`; the path check with the logged-out test.
std::string rawGetPage(const std::string& url, const RefType& ref);
// Through `pageRequestFn` (httpreq) without refresh; the path check with the
// logged-out test.
std::string rawGetApiPage(const std::string& url, const RefType& ref);
// The same, queued at once; the check is made when the returned waiter runs.
Waiter<std::string> rawGetApiPageAsync(const std::string& url, const RefType& ref);

}  // namespace Qel
