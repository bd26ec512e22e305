// Qel/OneShot: requests sent on a connection of their own, one request per
// connection (logins, redirects to absolute URLs, downloads). `doHTTPreq` picks the
// upstream proxy, plain HTTP or TLS; `doHTTPSreq` always uses TLS (port 443, whatever
// port the URI names).
//
// Thread contract: any thread, any number at once; nothing is shared between calls
// except the environment variable QUILLMAR_USE_PROXY_SERVER, read at every call, and
// the timeout (an atomic). No lock is taken.
#pragma once

#include "Qel/HttpLowlevel.h"
#include "Qel/UtilTypes.h"

namespace Qel {

// A one-shot exchange fails with a connection error when the server sends nothing for
// this long: at connect and at every read (and when a write makes no progress), so a
// silent server cannot hold a download or a login for ever. The session workers put
// the same limit on their connections (UpstreamWorker.h).
constexpr Duration kOneShotTimeout{60LL * 1000 * 1000};
Duration oneShotTimeout();
// Test hook: another timeout for every later one-shot exchange and worker connection;
// Duration{} restores kOneShotTimeout.
void setOneShotTimeoutForTesting(Duration timeout);

// The exchange's reply, or an error. A failure value prints "doHTTPreq: Left (...)" on
// standard output and raises SystemError "doHTTPreq [Left (...)]"; errors of the
// exchange itself pass through unchanged without a line.
UpstreamReply doHTTPreq(const FormRequest& request);
// The same, always over TLS; texts "doHTTPSreq: " and "doHTTPSreq [".
UpstreamReply doHTTPSreq(const FormRequest& request);

// One plain exchange with "Connection: close": to the proxy of QUILLMAR_USE_PROXY_SERVER
// when set (an invalid value raises InternalError), else to the request's Host header
// (or URI authority), port 80 when none is named. A body without length is read to
// the close.
ReadResult<HttpResponse> simpleRequestViaProxy(const HttpRequest& request);

// One exchange over TLS with the host of the request's Host header (else its URI), at
// port 443.
ReadResult<HttpResponse> sendRequestTls(const HttpRequest& request);

}  // namespace Qel
