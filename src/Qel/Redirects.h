// Qel/Redirects: one-shot requests that do not go through the session's keep-alive
// worker (the second half of Qel.Http). `requestFollowingRedirects` sends a GET or a
// form POST and follows the redirects, carrying the cookie each redirect sets into the
// next request; `httpsRequest` makes one exchange over TLS and hands back the cookies
// the reply sets; `fetchUrlBody` fetches a URL's body without any cookie. Each
// exchange is one connection of its own (OneShot.h). None of them writes the HTTP log
// or touches a session.
//
// Thread contract: any thread, any number at once; no state is shared and no lock is
// taken. Every call blocks its thread until its last exchange is over. Nothing is
// caught here: failures of an exchange reach the caller unchanged.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "Qel/UtilTypes.h"

namespace Qel {

// What a one-shot request is sent with.
struct OneShotContext {
  std::optional<std::string> cookie;  // the Cookie header when present
  std::string userAgent;
  Uri baseUri;  // absolute; relative request URIs resolve against it
};

// Redirects one call follows; one more fails with InternalError
// "Too many redirects (limit 20) while loading <first url>".
constexpr int kOneShotRedirectLimit = 20;

// `uri` (absolute or relative to `baseUri`); `params` absent: GET, present: form POST.
// Each reply's first "Set-Cookie" (its name=value part) becomes the whole cookie of
// the next request ("set-cookie_single: <name>" on standard output); without one the
// context's cookie goes on. A cookie is sent only to the host that set it (the
// context's own cookie belongs to `baseUri`'s host). The result is the last reply's
// body and URI, with the "Set-Cookie" headers of every redirecting reply in front of
// the last reply's headers. A 3xx without "Location" fails with InternalError
// "Error parsing redirect: No location header". `maxRedirects` is the number still
// allowed (callers that have followed some already pass fewer).
PageResult requestFollowingRedirects(const Uri& uri, const std::optional<FormParams>& params,
                                     const OneShotContext& context, int maxRedirects = kOneShotRedirectLimit);

// One exchange over TLS (doHTTPSreq); no redirect followed, any status accepted.
// Gives (absolute URI, body, the reply's headers named exactly "Set-Cookie" in order).
struct HttpsResult {
  Uri uri;
  std::string body;
  HeaderPairs setCookies;
};
HttpsResult httpsRequest(const Uri& uri, const std::optional<FormParams>& params, const OneShotContext& context);

// The body of one GET of an absolute `uri` (not resolved, no cookie, no redirect
// followed, status and headers ignored), as bytes.
std::string fetchUrlBody(const std::string& userAgent, const Uri& uri);

}  // namespace Qel
