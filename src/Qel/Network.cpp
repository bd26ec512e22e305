/*
 * Posts a login form and returns the reply page with its URI and filtered headers. Control passes
 * from a post function to the exchange helper, whose failures propagate, then through the shared
 * header filter. Filtering and masking build new lists, so the reply's own headers stay intact.
 */
#include "Qel/Network.h"

#include "Logging/Logging.h"
#include "Qel/Printed.h"
#include "Qel/Redirects.h"
#include "Qel/Util.h"

namespace Qel {

HeaderPairs narrowLoginHeaders(const HeaderPairs& headers) {
  HeaderPairs kept;
  for (const auto& h : headers) {
    if (h.first == "Location" || h.first == "Set-Cookie") kept.push_back(h);
  }
  return kept;
}

std::string printedMaskedCookies(const HeaderPairs& headers) {
  HeaderPairs shown;
  for (const auto& [name, value] : headers) {
    shown.emplace_back(name, name == "Set-Cookie" ? maskSetCookie(value) : value);
  }
  return show(shown);
}

LoginResult postLogin(const Uri& uri, const FormParams& params, const std::string& userAgent, const Uri& baseUri) {
  consoleLine("posting login!");
  PageResult page = requestFollowingRedirects(uri, params, OneShotContext{std::nullopt, userAgent, baseUri});
  return LoginResult{std::move(page.body), page.finalUri, narrowLoginHeaders(page.headers)};
}

LoginResult postHttpsLogin(const Uri& uri, const FormParams& params, const std::string& userAgent,
                           const Uri& baseUri) {
  consoleLine("posting https login!");
  HttpsResult reply = httpsRequest(uri, params, OneShotContext{std::nullopt, userAgent, baseUri});
  consoleLine("response: " + reply.uri.printed() + " | " + printedMaskedCookies(reply.setCookies));
  consoleLine("response: " + reply.body);
  // The body is moved out here, so the line that prints it has to come first; the headers are
  // narrowed only after the full list was printed.
  return LoginResult{std::move(reply.body), reply.uri, narrowLoginHeaders(reply.setCookies)};
}

}  // namespace Qel
