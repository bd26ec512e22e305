#include "Qel/Redirects.h"

#include <algorithm>
#include <cctype>

#include "Logging/Logging.h"
#include "Qel/HttpLowlevel.h"
#include "Qel/OneShot.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace Qel {

namespace {

// Host names compare without regard to letter case; the port does not matter, as for
// cookies in browsers.
bool sameHost(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

const std::string* firstHeader(const HeaderPairs& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.first == name) return &h.second;
  }
  return nullptr;
}

// The cookie a request may carry: only to the host it belongs to.
std::optional<std::string> cookieFor(const Uri& target, const std::optional<std::string>& cookie,
                                     const std::string& cookieHost) {
  if (cookie && sameHost(target.host(), cookieHost)) return cookie;
  return std::nullopt;
}

// The URI a Location names: an absolute URI as it is, else a reference (tried once
// more with "+" for each blank) resolved against the URI that was redirected.
Uri nextUri(const std::string& location, const Uri& redirected) {
  if (auto absolute = Uri::parseAbsolute(location)) return *absolute;
  if (auto ref = Uri::parseReference(location)) return ref->resolvedAgainst(redirected);
  consoleLine("parseuriref fail: " + show(location));
  std::string plussed = location;
  std::replace(plussed.begin(), plussed.end(), ' ', '+');
  if (auto ref = Uri::parseReference(plussed)) return ref->resolvedAgainst(redirected);
  throw InternalError("Error parsing redirect location: " + show(location));
}

}  // namespace

PageResult requestFollowingRedirects(const Uri& uri, const std::optional<FormParams>& params,
                                     const OneShotContext& context, int maxRedirects) {
  Uri current = uri.resolvedAgainst(context.baseUri);
  const std::string firstUrl = current.printed();
  std::optional<std::string> cookie = context.cookie;
  std::string cookieHost = context.baseUri.host();
  std::optional<FormParams> form = params;  // a redirected POST goes on as a GET
  HeaderPairs kept;

  for (int followed = 0;; ++followed) {
    UpstreamReply reply =
        doHTTPreq(makeFormRequest(context.userAgent, cookieFor(current, cookie, cookieHost), current, form, true));

    // The first Set-Cookie replaces the whole cookie; without one the cookie goes on.
    if (const std::string* setCookie = firstHeader(reply.headers, "Set-Cookie")) {
      cookie = setCookie->substr(0, setCookie->find(';'));
      cookieHost = current.host();
      consoleLine("set-cookie_single: " + maskSetCookie(*cookie));
    }

    if (reply.statusCode.empty() || reply.statusCode[0] != '3') {
      kept.insert(kept.end(), reply.headers.begin(), reply.headers.end());
      return PageResult{std::move(reply.body), current, std::move(kept)};
    }

    const std::string* location = firstHeader(reply.headers, "Location");
    if (!location) throw InternalError("Error parsing redirect: No location header");
    for (const auto& h : reply.headers) {
      if (h.first == "Set-Cookie") kept.push_back(h);
    }
    if (followed >= maxRedirects) {
      throw InternalError("Too many redirects (limit " + std::to_string(kOneShotRedirectLimit) +
                          ") while loading " + firstUrl);
    }
    current = nextUri(*location, current);
    form.reset();
  }
}

HttpsResult httpsRequest(const Uri& uri, const std::optional<FormParams>& params, const OneShotContext& context) {
  Uri resolved = uri.resolvedAgainst(context.baseUri);
  UpstreamReply reply = doHTTPSreq(makeFormRequest(
      context.userAgent, cookieFor(resolved, context.cookie, context.baseUri.host()), resolved, params, true));
  HttpsResult result{reply.absoluteUri, std::move(reply.body), {}};
  for (auto& h : reply.headers) {
    if (h.first == "Set-Cookie") result.setCookies.push_back(std::move(h));
  }
  return result;
}

std::string fetchUrlBody(const std::string& userAgent, const Uri& uri) {
  return doHTTPreq(makeFormRequest(userAgent, std::nullopt, uri, std::nullopt, true)).body;
}

}  // namespace Qel
