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
#include <utility>

#include "Lua/Script.h"
#include "Qel/Uri.h"
#include "Qel/UtilTypes.h"

namespace Proxy {

// A parameter list joined from its parts. When the form parameters are the only part
// present it is a view of them, so a large form post is not copied for a hook; the form
// parameters must then outlive it. Otherwise it holds the joined list.
class JoinedParams {
 public:
  explicit JoinedParams(const Qel::FormParams* only) : only_(only) {}
  explicit JoinedParams(Qel::FormParams joined) : joined_(std::move(joined)) {}
  operator const Qel::FormParams&() const { return only_ ? *only_ : joined_; }  // NOLINT: stands for the list

 private:
  const Qel::FormParams* only_ = nullptr;  // not owned
  Qel::FormParams joined_;
};

// The query parameters of the request URI, then the form parameters of the body: the
// parameters of the local pages, `intercept.lua` and `automate.lua`.
JoinedParams requestParams(const Qel::Uri& requestUri, const std::optional<Qel::FormParams>& params);

// The query parameters of the request URI, then those of the final URI, then the form
// parameters: what `process-page.lua`, `printer.lua` and `chat.lua` get.
JoinedParams hookParams(const Qel::Uri& requestUri, const Qel::Uri& finalUri,
                        const std::optional<Qel::FormParams>& params);

// The value of the first parameter called `name` (the query's before the body's in
// request parameters); absent when there is none.
std::optional<std::string> firstParam(const Qel::FormParams& params, std::string_view name);

// `prefix` (e.g. "printer.lua error: "), the script's message, a newline and its traceback.
std::string hookErrorText(const std::string& prefix, const Lua::LuaFailure& failure);

}  // namespace Proxy
