#include "proxy/Login.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "LogParser/LogArchive.h"
#include "Qel/Api.h"
#include "Qel/Network.h"
#include "Qel/Printed.h"
#include "Qel/SessionStatus.h"
#include "Qel/Util.h"
#include "QuillmarServer/Responses.h"
#include "proxy/HookInputs.h"
#include "proxy/RequestContext.h"
#include "proxy/ResponseFinishing.h"
#include "proxy/StateCopyTransport.h"

namespace Proxy {

using Qel::HeaderPairs;
using Qel::HttpResponse;
using Qel::RefType;
using QuillmarServer::make_redirect_response;

namespace {

// The whole value of the first "Set-Cookie", attributes included.
std::optional<std::string> newCookie(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers)
    if (name == "Set-Cookie") return value;
  return std::nullopt;
}

Qel::LoginResult postLoginForm(const PageRequest& request) {
  const Qel::FormParams& form = *request.params;
  const Qel::ConnectionType& connection = Qel::refConnection(request.first);
  // Only the body's field counts, not one in the query.
  std::optional<std::string> password = firstParam(form, "password");
  if (password && password->empty()) {
    Qel::consoleLine("Logging in...");
    return Qel::postLogin(request.uri, form, connection.connUserAgent, connection.connBaseUri);
  }
  Qel::consoleLine("Logging in over https...");
  return Qel::postHttpsLogin(request.uri, form, connection.connUserAgent, connection.connBaseUri);
}

// The request's context as the server built it, with `cookie` as its connection's
// cookie and a new, empty status cell; every other cell is the request's own.
RefType loginContext(const RefType& incoming, const std::string& cookie) {
  RefType login = incoming;
  Qel::ConnectionType connection = Qel::refConnection(incoming);
  connection.connCookie = cookie;
  login.otherstuff.connection = std::move(connection);
  // The session's other cells stay shared; only the status cell is the login's own.
  auto session = std::make_shared<Qel::SessionDataType>(Qel::refSessionData(incoming));
  session->apiStatusCache = Qel::newApiStatusCache();
  login.otherstuff.sessionData = std::move(session);
  return login;
}

// Everything after the cookie was taken; the caller catches what fails here.
HttpResponse completeLogin(const PageRequest& request, const Qel::LoginResult& reply, const std::string& cookie) {
  RefType login = makeRef(loginContext(request.incoming, cookie));
  Qel::consoleLine("login.php getting state");
  Qel::ApiInfo info = Qel::getApiInfo(login);
  const std::string name = info.apiCharName.get();
  const int64_t ascension = info.apiAscension.get();
  Qel::consoleLine("New login: " +
                   Qel::show(std::make_tuple(Qel::getPHPSESSID(cookie), Qel::refConnection(login).connBaseUri,
                                             name, ascension)));
  Qel::consoleLine("Logging in as " + name + " (ascension " + std::to_string(ascension) + ")");

  std::optional<std::string> loaded = loadSettingsFromServer(login);
  Qel::consoleLine("  loaded settings: " + loaded.value_or("nothing"));

  // Never waited for: archiving a long run takes seconds, and it reports its own
  // failures.
  Qel::startThread("compress_old_logs", [name, ascension] { LogParser::compress_old_logs(name, ascension); });

  Qel::consoleLine("login.php redirect");
  Qel::consoleLine("  hdrs: " + Qel::printedMaskedCookies(reply.headers));
  Qel::consoleLine("  pt: " + reply.body);
  HeaderPairs headers = reply.headers;
  headers.emplace_back("Location", "game.php");
  return make_redirect_response(reply.body, request.uri, headers);
}

}  // namespace

HttpResponse loginAction(const PageRequest& request) {
  Qel::LoginResult reply = postLoginForm(request);
  Qel::consoleLine("Login fetch " + Qel::show(request.uri.path()) + ", gave " + Qel::show(reply.uri.path()));

  std::optional<std::string> cookie = newCookie(reply.headers);
  Qel::consoleLine("new_cookie: " +
                   (cookie ? "Just " + Qel::show(Qel::maskSetCookie(*cookie)) : std::string("Nothing")));
  if (!cookie) {
    Qel::consoleLine("Error: No cookie from logging in!");
    Qel::consoleLine("  headers: " + Qel::printedMaskedCookies(reply.headers));
    Qel::consoleLine("  url: " + reply.uri.printed());
    return handlereq(request.first, request.uri, reply.uri, reply.headers, request.params, reply.body);
  }

  try {
    return completeLogin(request, reply, *cookie);
  } catch (const std::exception& e) {
    // The browser still gets the game's cookie, and the game's own Location if any.
    Qel::consoleLine(
        "Error: Failed to read state. This can happen if you try to log in for the first time in a "
        "day while in "
        "combat, in a choice adventure or in valhalla.");
    Qel::consoleLine("Login error: " + Qel::printedError(e));
    return make_redirect_response(reply.body, request.uri, reply.headers);
  }
}

}  // namespace Proxy
