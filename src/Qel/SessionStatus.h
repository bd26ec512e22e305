// Qel/SessionStatus: the session's status cell, the locked cell of the cached game API
// status text that the session's `apiStatusCache` holds. This module makes it, renews
// it and reads it; nothing else in the program touches the cache's content. `newApiStatusCache` gives
// the cache of a new session (and of a login's own context) with an empty cell;
// `renewApiStatusCell` puts an empty cell in it before a page fetched with the refresh
// flag is queued (Http.h), so the status is fetched again behind that page.
//
// `cachedApiStatusGetter` is the status getter installed as `apiStatusFn` of every
// request context. It reads the session's `apiStatusCache` once, when called, and
// binds its waiter to the locked status cell found there; running the waiter gives
// the cell's status text, fetching it with `getStatus` (Qel/Api.h) only when the
// cell holds none. A later replacement of the cache does not move waiters already
// made: one made before a page yields the status from before it. While a fetch holds
// the cell, the waiter's `whenReady` has its action run once the fetch has put its
// outcome back (the status, or none after a failure), by the fetching thread.
//
// Thread contract: any thread. Renewing and reading the cache take only its own mutex,
// for one write or read. Running a waiter holds the locked status cell for the whole fetch,
// so the runs bound to one cell are serialised and only the first of them sends a
// request; the holder takes no other lock. A failed fetch leaves the cell
// empty-of-status, so the next run fetches again.
#pragma once

#include <memory>
#include <string>

#include "Qel/UtilTypes.h"

namespace Qel {

// A new cache holding an empty status cell (nothing fetched yet).
std::shared_ptr<Cell<std::shared_ptr<StatusCell>>> newApiStatusCache();

// Replaces the session's status cell with an empty one and gives the new cell. Waiters
// already bound to the old cell keep it.
std::shared_ptr<StatusCell> renewApiStatusCell(const RefType& ref);

// The `apiStatusFn` of request contexts. Raises InternalError "session has no API
// status cell" when the session's cache holds none.
Waiter<std::string> cachedApiStatusGetter(const RefType& ref);

}  // namespace Qel
