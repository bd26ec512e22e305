// proxy/Login: the login action, what the page handler does with a form post to
// "/login.php" instead of forwarding it. The proxy posts the browser's login form to
// the game itself (Qel/Network.h: over plain HTTP when the form's "password" field is
// present and empty, over HTTPS otherwise), takes the game's new session cookie (the
// whole value of the first "Set-Cookie" of the reply), and with it:
//
//   1. builds the login context: the request's context as the server built it, with the
//      new cookie in its connection and a status cell of its own, empty, so that the
//      status read below is the new character's, fetched with the new cookie, and never
//      one cached for the browser's old session. Everything else (log queues, timing
//      counter, the session's state, Lua and item cells, its database jobs, its
//      upstream worker) is the request's own, so the state loaded here lands in the
//      request's session record under the new login's key;
//   2. completes it (`makeRef`), reads the status, pulls the state copy kept in the
//      account's storage on the game server (StateCopyTransport.h) and mirrors it into
//      the state database;
//   3. starts the archiving of the character's earlier runs' page-load logs
//      (LogParser/LogArchive.h) on a thread of its own, never waited for;
//   4. answers 302 with the kept "Location" and "Set-Cookie" headers of the game's
//      reply in their order, then "Location" "game.php", so the browser stores the
//      game's cookie and goes on to the game through the proxy.
//
// A reply without a cookie is shown as a page through `printer.lua` (ResponseFinishing.h)
// with the kept headers in front. A failure after the cookie was taken (the status, the
// state, the storage) is caught and printed; the answer is then the 302 with the kept
// headers only, so the browser still gets the game's cookie. A failed post is not
// caught (the server's 500).
//
// Console lines: "Logging in..." or "Logging in over https...", "Login fetch <path>,
// gave <path>", "new_cookie: Nothing" or "new_cookie: Just <cookie>", "Error: No cookie
// from logging in!" with "  headers: " and "  url: ", "login.php getting state",
// "New login: (<session id>,<base URL>,<name>,<ascension>)", "Logging in as <name>
// (ascension <n>)", "  loaded settings: ...", "login.php redirect" with "  hdrs: " and
// "  pt: " (the reply body), and on a failure "Error: Failed to read state. ..." and
// "Login error: <error>". Every cookie on them is masked (Qel/Util.h `maskSetCookie`):
// the session value never reaches the console.
//
// Thread contract: the server's single request worker only; no lock of its own (the
// state load waits for the state database's worker). The archiving thread runs beside
// it and reports its own failures.
#pragma once

#include "Qel/UtilTypes.h"
#include "proxy/PageHandler.h"

namespace Proxy {

// The login action for a form post to "/login.php" (`request.params` present).
Qel::HttpResponse loginAction(const PageRequest& request);

}  // namespace Proxy
