// Lua/PageFetch: the host functions that go to the game server for a script, bound to
// the context of the request whose setup made the interpreter (its cookie, User-Agent,
// base URL and connection worker, also in later requests on a cached instance).
//
//   submit_page(method, url [, params])        fetches through the context's page
//                                              processing (`processPageFn`: the game
//                                              server, process-page.lua, the page-load
//                                              log) and gives page text, final URL
//   async_submit_page(method, url [, params])  starts that fetch and gives at once
//                                              `async_submit_page_callback`, which waits
//                                              for it and gives page text, final URL;
//                                              the first result is kept, so every call
//                                              gives the same two values
//   get_api_itemid_info(id)                    queues the game API's item request and
//                                              gives `get_api_itemid_info_callback`,
//                                              which waits and gives the reply as a Lua
//                                              value; no value for an id that is no
//                                              number (or out of the integer range)
//
// Arguments of the two fetches, checked in this order, each failure a plain message
// with the function's own name: fewer than 2 ("Not enough parameters to submit_page"),
// method or URL not a string or number ("Wrong parameters to submit_page"), argument 3
// neither nil nor a table ("submit_page parameter 3 is not a table"), the params
// reader's failures; then the page-URL check of Lua/Links ("submit_page error: unknown
// url ..."); then the method, "GET" or "POST" exactly ("submit_page error: unknown
// method <printed method>, should be GET or POST"). A GET with params fetches the
// path with the encoded pairs as its query ("submit_page error: uri <printed text> not
// recognized." when that does not parse); a POST posts the params to the path and
// needs them ("submit_page error: parameters Nothing not recognized."). Only the path
// of the URL is used, handed on as a reference and never as text read again: every
// fetch goes to the context's game server, and "http://x//other.host/p" fetches the path
// "//other.host/p" from it.
//
// Lua-log lines, innermost first since a line is written when its step ends (a failed
// step writes neither its line nor those around it): "> submit_page_func" at entry;
// "submit_page GET" / "submit_page POST" (the fetch and its wait; for the async form
// the choice of the target only), "submit_page results" (checks, dispatch, fetch),
// "submit_page" (all of that); then "< submit_page_func <final URL>", or "<
// async_submit_page_func requested"; the callback writes "< async_submit_page_func
// result <final URL>" at each call. The item function runs inside the line
// "get_api_itemid_info"; its callback writes none. A failure of the fetch itself is no
// error: the page processing hands back its error page, which the script receives.
//
// Thread contract: the thread running the script, which `submit_page` and the callbacks
// block until the page (or reply) is there. The fetches run in the page processing's
// threads; process-page.lua takes the lock of the session's process instance, after
// the caller's (lock order of Lua/Instances). A callback may be called in a later run
// of a cached instance, under that instance's run lock.
//
// Lifetime: a callback holds its pending fetch (and the context) until Lua collects it;
// the fetch runs to its end whether or not the callback is ever called.
#pragma once

#include <string>

#include "Lua/Registration.h"

namespace Lua {

void push_submit_page(LuaState L, const BoundRef& ref, const std::string& name);
void push_async_submit_page(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_api_itemid_info(LuaState L, const BoundRef& ref, const std::string& name);

}  // namespace Lua
