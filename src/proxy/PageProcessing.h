// proxy/PageProcessing: `processpage`, the road by which the pipeline fetches a game
// page for showing: the page of a browser request when no intercept script runs, the
// page the state guard serves, every page a hook script fetches with `submit_page` or
// `async_submit_page`, and the logout store's post. For one URL it starts the raw
// fetch (RequestContext.h) and returns at once with a waiter; a processing thread waits
// for the page, runs `process-page.lua` over it and fills the waiter; a logging thread
// records the page load (`writelog`: the status and the state before and after, the
// URLs, the parameters, the page as received; after a page that ended the game
// session, whose status after cannot be read, the status before stands for both).
//
// The waiter gives one of two outcomes and never raises a failure of the fetch or of the
// processing:
//   finished   (page after process-page.lua, final URL)
//   failed     `isErrorPage`: the page as received with a red box holding
//              "process-page.lua error: " and the script's message and traceback, at
//              the final URL; or, after a raised failure, "{ Quillmar page
//              processing. }" with a box holding "process-page.lua exception: " and the
//              failure, at "/error".
//
// Threads: the caller's (the request worker or a hook script's), which never waits for
// the game server here; one processing thread per call, waited for through the waiter;
// one logging thread per page fetched, never waited for (its row may be written after
// the browser has its answer). Several calls of one request run their processing
// threads at once; `process-page.lua` runs under the lock of the session's cached
// "process" instance when the state is valid (Lua/Instances.h gives the lock order).
//
// Thread contract: any thread. No lock of its own; the status getters hold the
// session's status cell while they fetch. Printed: "Exception while processing page["
// or "Error processing page[" with the request URL, "]: " and the failure or the
// script's message and traceback; "processpage logging error: " when a status for the
// page-load record cannot be fetched. Every call's waiter is filled exactly once,
// whatever fails.
#pragma once

#include <optional>

#include "Qel/UtilTypes.h"

namespace Proxy {

Qel::Waiter<Qel::ProcessedPage> processpage(const Qel::RefType& ref, const Qel::Uri& url,
                                            const std::optional<Qel::FormParams>& params);

}  // namespace Proxy
