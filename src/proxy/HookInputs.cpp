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

std::string hookErrorText(const std::string& prefix, const Lua::LuaFailure& failure) {
  return prefix + failure.message + "\n" + failure.traceback;
}

}  // namespace Proxy
