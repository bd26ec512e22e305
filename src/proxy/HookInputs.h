// proxy/HookInputs: what the pipeline hands its hook scripts, made in one place. Two
// parameter lists (the request parameters of the page handler, and the longer hook
// parameters that also hold the final URL's query), the lookup of one parameter by
// name, and the error text shown in a page's message box when a hook reports a
// script error.
//
// Lists are joined as they are: duplicates stay, nothing is sorted, and a lookup by
// name (`firstParam`) takes the first occurrence, so a query's value wins over the
// body's.
//
// Thread contract: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Lua/Script.h"
#include "Qel/Uri.h"
#include "Qel/UtilTypes.h"

namespace Proxy {

// The query parameters of the request URI, then the form parameters of the body: the
// parameters of the local pages, `intercept.lua` and `automate.lua`.
Qel::FormParams requestParams(const Qel::Uri& requestUri, const std::optional<Qel::FormParams>& params);

// The query parameters of the request URI, then those of the final URI, then the form
// parameters: what `process-page.lua`, `printer.lua` and `chat.lua` get.
Qel::FormParams hookParams(const Qel::Uri& requestUri, const Qel::Uri& finalUri,
                           const std::optional<Qel::FormParams>& params);

// The value of the first parameter called `name` (the query's before the body's in
// request parameters); absent when there is none.
std::optional<std::string> firstParam(const Qel::FormParams& params, std::string_view name);

// `prefix` (e.g. "printer.lua error: "), the script's message, a newline and its traceback.
std::string hookErrorText(const std::string& prefix, const Lua::LuaFailure& failure);

}  // namespace Proxy
