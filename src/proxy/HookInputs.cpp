#include "proxy/HookInputs.h"

#include "Qel/Util.h"

namespace Proxy {

namespace {

void append(Qel::FormParams& into, const std::optional<Qel::FormParams>& part) {
  if (part) into.insert(into.end(), part->begin(), part->end());
}

}  // namespace

Qel::FormParams requestParams(const Qel::Uri& requestUri, const std::optional<Qel::FormParams>& params) {
  Qel::FormParams joined;
  append(joined, Qel::queryParams(requestUri));
  append(joined, params);
  return joined;
}

Qel::FormParams hookParams(const Qel::Uri& requestUri, const Qel::Uri& finalUri,
                           const std::optional<Qel::FormParams>& params) {
  Qel::FormParams joined;
  append(joined, Qel::queryParams(requestUri));
  append(joined, Qel::queryParams(finalUri));
  append(joined, params);
  return joined;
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
