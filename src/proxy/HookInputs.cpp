/*
 * Builds the parameter lists for hooks and local pages through one shared join, which puts queries
 * first and the form last; lookups depend on that order because they stop at the first match.
 */
#include "proxy/HookInputs.h"

#include <initializer_list>
#include <iterator>
#include <utility>

#include "Qel/Util.h"

namespace Proxy {

namespace {

// The queries' parameters followed by the form's, joined; the form's alone as a view.
JoinedParams joined(std::initializer_list<const Qel::Uri*> uris, const std::optional<Qel::FormParams>& params) {
  Qel::FormParams list;
  bool queries = false;
  for (const Qel::Uri* uri : uris) {
    if (std::optional<Qel::FormParams> query = Qel::queryParams(*uri)) {
      queries = true;
      list.insert(list.end(), std::make_move_iterator(query->begin()), std::make_move_iterator(query->end()));
    }
  }
  // With neither a query nor a form this is skipped and an empty owned list is returned; one
  // present query is enough to make the form be copied.
  if (!queries && params) return JoinedParams(&*params);
  if (params) list.insert(list.end(), params->begin(), params->end());
  return JoinedParams(std::move(list));
}

}  // namespace

JoinedParams requestParams(const Qel::Uri& requestUri, const std::optional<Qel::FormParams>& params) {
  return joined({&requestUri}, params);
}

JoinedParams hookParams(const Qel::Uri& requestUri, const Qel::Uri& finalUri,
                        const std::optional<Qel::FormParams>& params) {
  // A parameter in both queries appears twice: "a=1" in each plus a form "b=2" gives a, a, b.
  return joined({&requestUri, &finalUri}, params);
}

std::optional<std::string> firstParam(const Qel::FormParams& params, std::string_view name) {
  for (const auto& [n, value] : params)
    if (n == name) return value;
  return std::nullopt;
}

std::string hookErrorText(const std::string& prefix, const Lua::LuaFailure& failure) {
  return prefix + failure.message + "\n" + failure.traceback;
}

}  // namespace Proxy
