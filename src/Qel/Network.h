// Qel/Network: the login posts. The request pipeline handles a POST of "/login.php"
// itself and sends the browser's login form with one of these: `postLogin` over plain
// HTTP (through the upstream proxy when one is set) following redirects, or
// `postHttpsLogin` in one exchange over TLS. Both send no cookie and hand back the
// reply page, its URI and the reply headers the pipeline passes on to the browser:
// those named exactly "Location" or "Set-Cookie", in order.
//
// Console lines about cookies show a cookie's name, never its value.
//
// Thread contract: any thread (in practice the server's single request worker); no
// shared state, no lock. Nothing is caught: a failed post reaches the caller after
// the "posting ..." line.
#pragma once

#include <string>

#include "Qel/UtilTypes.h"

namespace Qel {

struct LoginResult {
  std::string body;     // bytes of the reply page
  Uri uri;              // the URI the reply belongs to
  HeaderPairs headers;  // "Location" and "Set-Cookie" headers only, in reply order
};

// Prints "posting login!", then posts `params` to `uri` (resolved against `baseUri`)
// and follows redirects (requestFollowingRedirects). The headers are the "Set-Cookie"
// headers of every redirecting reply, then those of the last reply, narrowed.
LoginResult postLogin(const Uri& uri, const FormParams& params, const std::string& userAgent, const Uri& baseUri);

// Prints "posting https login!", posts over TLS (httpsRequest, port 443 of the host),
// then prints "response: <uri> | <printed Set-Cookie pairs, each value cut to the
// cookie's name>" and "response: <body>".
LoginResult postHttpsLogin(const Uri& uri, const FormParams& params, const std::string& userAgent,
                           const Uri& baseUri);

// The headers named exactly "Location" or "Set-Cookie" (case-sensitive), in order.
HeaderPairs narrowLoginHeaders(const HeaderPairs& headers);

// The printed header list of a login reply with every "Set-Cookie" value masked
// (`maskSetCookie`, Util.h: the cookie's name alone).
std::string printedMaskedCookies(const HeaderPairs& headers);

}  // namespace Qel
