#include "Lua/WrappedFunction.h"

#include "Logging/Logging.h"
#include "Qel/Util.h"
#include "Scripting/LuaApi.h"

namespace Lua {

namespace detail {

int failGuarded(LuaState L, const std::string& name, const std::exception& e) {
  std::string printed = Qel::printedError(e);
  Qel::consoleLine(kWrappedErrorPrefix + name + ": " + printed);
  lua_settop(L, 0);  // what it pushed is discarded anyway; this leaves room for the error
  Scripting::pushStringValue(L, printed);
  return -1;
}

}  // namespace detail

void push_wrapped_function(LuaState L, RawHostFunction fn, const std::string& name) {
  Scripting::pushHostFunctionUserdata(
      L, name, [fn = std::move(fn), name](LuaState S) { return detail::runGuarded(S, name, fn); });
}

void register_wrapped_function(LuaState L, const std::string& name, RawHostFunction fn) {
  push_wrapped_function(L, std::move(fn), name);
  Scripting::setGlobal(L, name);
}

void push_logged_function(LuaState L, std::shared_ptr<const Qel::RefType> ref, const std::string& name,
                          BoundBody body) {
  // One guarded closure, not a raw function inside a guard: these run at every lookup. The
  // label makes the Lua-log line of a call cost no copy of the name and no allocation.
  Scripting::pushHostFunctionUserdata(
      L, name, [ref = std::move(ref), label = Logging::LuaLogLabel(name), body](LuaState S) {
        return detail::runGuarded(S, label.text(), [&](LuaState G) {
          return Logging::lua_log_line(*ref, label, [&] { return body(G, *ref); });
        });
      });
}

}  // namespace Lua
