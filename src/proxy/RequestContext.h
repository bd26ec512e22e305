// proxy/RequestContext: completing a browser request's context before anything is
// fetched for it. `makeRef` installs the four page-request operations and then makes
// sure the session knows the game's API status and holds the state of the current
// character, run, day and session; every later step of the request, and every page a
// hook script fetches, reaches the game server through the operations installed here.
//
//   operation        page requests            chat-like requests (ChatRequests.h)
//   processPageFn    processpage              fetchPageUnprocessed
//   rawRetrieveFn    rawRetrieve              httpreq, status cache untouched
//   pageRequestFn    httpreq                  httpreq
//   apiStatusFn      cachedApiStatusGetter    cachedApiStatusGetter
//
// The status cache: every page fetched through `rawRetrieve` replaces the session's
// status cell with an empty one before its request is queued, and the status is fetched
// again right behind the page on the same upstream worker. So `makeRef` normally finds
// the status fetched after the previous page and sends nothing itself.
//
// Threads: `makeRef` runs in the request worker (page requests and logins); the fetch
// operations run in whatever thread calls them (the request worker, a page-processing
// thread, a hook script's thread) and never wait for the game server: they return once
// the request is queued. Their waiters may be run any number of times from any thread
// and give the same result, or raise the same failure, without asking again.
//
// Thread contract: nothing here takes a lock of its own. The state load waits on the
// state database's worker; a status getter holds the session's status cell while it
// fetches (Qel/SessionStatus.h). Printed: "loadstate exception: " and the failure when the
// status or the state cannot be read.
#pragma once

#include <optional>

#include "Qel/UtilTypes.h"

namespace Proxy {

// A copy of `ref` with the page-request operations installed and `stateValid` true
// exactly when the API status and the state were both obtained during this call. Never
// fails: a failure to read either prints "loadstate exception: " and the failure.
// Each call starts from the context it is given.
Qel::RefType makeRef(const Qel::RefType& ref);

// The operations of the table above, page-request column.
Qel::ProcessingRefStuff pageRequestOperations();

// The raw fetch of page requests: one "files-downloaded.txt" line (the URL and the
// parameters, the value of a "password" masked), then `httpreq` with the status
// refresh. Returns once the request is queued.
Qel::Waiter<Qel::PageResult> rawRetrieve(const Qel::RefType& ref, const Qel::Uri& url,
                                         const std::optional<Qel::FormParams>& params);

// The context's raw fetch, its result given as a finished page; no hook, no page-load
// record. The raw waiter's failure passes through unchanged.
Qel::Waiter<Qel::ProcessedPage> fetchPageUnprocessed(const Qel::RefType& ref, const Qel::Uri& url,
                                                     const std::optional<Qel::FormParams>& params);

}  // namespace Proxy
