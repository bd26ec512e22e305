// proxy/PageHandler: `proxyHandler`, the page handler the server's request worker runs
// for every request that is not chat-like, one at a time over all sessions. It starts
// the reference-data check in a thread of its own (at most once a second), completes
// the context (`makeRef`,
// RequestContext.h: the first context), and dispatches on the request path:
//
//   path                               condition         action
//   a local page ("/custom-...",       none              the page behind its form-hash
//   "/quillmar-automation-script")                       check, through the state guard
//                                                        (LocalPages.h)
//   "/login.php"                       form parameters   the login action, through the
//                                                        state guard (always runs;
//                                                        Login.h)
//   anything else                                        the normal pipeline
//
// The normal pipeline: the state copy is stored on the game server before a logout;
// `intercept.lua` produces the page when scripts are allowed, else `processpage` fetches
// it; a failed page is answered at once; after a page that ends on "/afterlife.php", or
// when the state was not readable before the page, `makeRef` runs again on the incoming
// context (the second context); `automate.lua` reworks the page when scripts are allowed
// for that context; `handlereq` (ResponseFinishing.h) finishes the answer. Scripts are
// allowed when the state is valid and the character variable "run automation scripts"
// is not exactly "no". A script error of a hook never fails the request: the browser
// gets status 200 and the error in a red box.
//
// Timing intervals (their labels followed by the request URI): "make ref for: ",
// "run handler for: ", "intercepting: " or "run getpage for: ", "make ref-2 for: " (only
// when it runs), "automating: ", "run handle request for: ".
//
// Threads: the request worker runs all of this; beside it run the data-files check (never
// waited for) and the threads of the pages fetched (PageProcessing.h).
//
// Thread contract: request worker only (one request at a time). No lock of its own.
// Printed: "intercept.lua error: " / "automate.lua error: " with the script's message and
// traceback, the state guard's "Error: Can't read state! ..." line, and "stored settings
// on server (<n> bytes.)" after a logout store. Failures other than script errors leave
// the handler; the request worker answers them with the server's 500.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Qel/UtilTypes.h"
#include "proxy/HookInputs.h"

namespace Proxy {

Qel::HttpResponse proxyHandler(const Qel::Uri& requestUri, const std::optional<Qel::FormParams>& params,
                               const Qel::RefType& incoming);

// One page request on its way through the handler.
struct PageRequest {
  Qel::Uri uri;  // as the browser sent it
  // Form parameters of the body, absent when it is empty: the request worker's, which
  // outlive the handler; not copied, as a form post may be large.
  const std::optional<Qel::FormParams>& params;
  JoinedParams requestParams;  // the query's, then the body's (HookInputs.h)
  Qel::RefType incoming;       // as the server built it
  Qel::RefType first;          // after the first makeRef
};

// An action of a special path (a local page, the login); run through `stateGuard`.
using SpecialAction = std::function<Qel::HttpResponse()>;

// Runs `action` when the first context's state was read or the path is "/login.php";
// otherwise prints the guard's console line and serves the game's own page for the path
// (with the box "Error: quillmar can't read state!" on a fight or choice page).
Qel::HttpResponse stateGuard(const PageRequest& request, const SpecialAction& action);

// The page outcome of `processpage` for the request URI and the form parameters.
Qel::ProcessedPage getPage(const PageRequest& request);

Qel::HttpResponse normalPipeline(const PageRequest& request);

bool scriptsAllowed(const Qel::RefType& ref);

}  // namespace Proxy
