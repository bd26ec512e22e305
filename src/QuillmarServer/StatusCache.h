// QuillmarServer/StatusCache: the status getter installed as `apiStatusFn` of every
// request context. It reads the session's `apiStatusCache` once, when called, and
// binds its waiter to the locked status cell found there; running the waiter gives
// the cell's status text, fetching it with `getStatus` (Qel/Api.h) only when the
// cell holds none. A later replacement of the cache does not move waiters already
// made: one made before a page yields the status from before it. While a fetch holds
// the cell, the waiter's `whenReady` has its action run once the fetch has put its
// outcome back (the status, or none after a failure), by the fetching thread.
//
// Thread contract: any thread. Running a waiter holds the locked status cell for the
// whole fetch, so the runs bound to one cell are serialised and only the first of
// them sends a request; the holder takes no other lock. A failed fetch leaves the
// cell empty-of-status, so the next run fetches again.
#pragma once

#include <string>

#include "Qel/UtilTypes.h"

namespace QuillmarServer {

Qel::Waiter<std::string> cachedApiStatusGetter(const Qel::RefType& ref);

}  // namespace QuillmarServer
