// proxy/ResponseFinishing: `handlereq`, the last step of every page request that ends
// in a game page (or a local page shown through the scripts): `printer.lua` runs over
// the page and its text becomes the HTML answer, status 200. A script error of
// `printer.lua` never fails the request: the page is then sent as it came, with
// "printer.lua error: ", the message and the traceback in a red box inside it.
//
// Threads: the thread of the request it finishes, the request worker for page
// requests. The lock of a cached printer instance is held only inside "printing: ".
//
// Thread contract: any thread; no lock of its own. Prints nothing itself. A failure of
// the hook runner that is not a script error (an unreadable script, a broken
// interpreter) leaves "printing: " with its exception line and fails the request.
#pragma once

#include <optional>
#include <string>

#include "Qel/UtilTypes.h"

namespace Proxy {

// `finalUri`: where the page came from ("/error" for a placeholder, the request URI for
// a local page); `headers` go before the two that every HTML answer carries.
Qel::HttpResponse handlereq(const Qel::RefType& ref, const Qel::Uri& requestUri, const Qel::Uri& finalUri,
                            const Qel::HeaderPairs& headers, const std::optional<Qel::FormParams>& params,
                            std::string page);

}  // namespace Proxy
