// Lua/Links: game-page addresses built from a script's URL text and parameter table.
// `make_href` makes a link of them; `submit_page` and `async_submit_page` (Lua/PageFetch)
// check their URL and build their GET address with the same two helpers.
//
//   make_href(url [, params])  without params (or nil): the URL's text as parsed, an
//                              absolute one whole; with a params table, even an empty
//                              one: the URL's path, "?" and the form encoding of the
//                              pairs (Qel::formEncode), "[" and "]" then written as
//                              %5B and %5D. Scheme, authority and fragment are dropped;
//                              a path that begins with "//" is written after "/."
//                              (Qel::Uri::toString), so the link keeps to this host.
//
// A page URL must parse as a URI reference whose path begins with "/" and which has no
// query ("?" alone counts as one). The failures are plain messages (Scripting::UserError),
// each after the caller's prefix ("make_href error: ", "submit_page error: "):
//   "unknown url " + the URL text in printed form        the text does not parse
//   "unknown url " + the parsed URL's text                wrong path, or a query
//   "uri " + the built text in printed form + " not recognized."
// and for make_href's arguments "Not enough parameters to make_href", "Wrong parameters
// to make_href", "make_href parameter 2 is not a table" and the params reader's own.
//
// Thread contract: pure functions, any thread; the pusher's function runs on the thread
// running the script. No context, file or network is used.
#pragma once

#include <optional>
#include <string>

#include "Lua/Registration.h"
#include "Qel/UtilTypes.h"

namespace Lua {

// The URL text as a page URL, or the "unknown url" failure.
Qel::Uri checkedPageUrl(const std::string& text, const std::string& prefix);

// `path` (a parsed one) with the query "?" + the encoded pairs, brackets escaped; or
// the "uri" failure. The path is kept as it is, never read again as text.
Qel::Uri queryUrl(const std::string& path, const Qel::FormParams& params, const std::string& prefix);

// The link text, or a UserError as above.
std::string make_href(const std::string& url, const std::optional<Qel::FormParams>& params);

void push_make_href(LuaState L, const BoundRef& ref, const std::string& name);

}  // namespace Lua
