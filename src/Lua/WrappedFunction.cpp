#include "Lua/WrappedFunction.h"

#include "Logging/Logging.h"
#include "Qel/Util.h"
#include "Scripting/LuaApi.h"

namespace Lua {

void push_wrapped_function(LuaState L, RawHostFunction fn, const std::string& name) {
  auto guarded = [fn = std::move(fn), name](LuaState S) -> int {
    try {
      return fn(S);
    } catch (const Scripting::LuaPanic&) {
      throw;
    } catch (const std::exception& e) {
      std::string printed = Qel::printedError(e);
      Qel::consoleLine(kWrappedErrorPrefix + name + ": " + printed);
      lua_settop(S, 0);  // what it pushed is discarded anyway; this leaves room for the error
      Scripting::pushStringValue(S, printed);
      return -1;
    }
  };
  Scripting::pushHostFunctionUserdata(L, name, std::move(guarded));
}

void register_wrapped_function(LuaState L, const std::string& name, RawHostFunction fn) {
  push_wrapped_function(L, std::move(fn), name);
  Scripting::setGlobal(L, name);
}

void push_logged_function(LuaState L, std::shared_ptr<const Qel::RefType> ref, const std::string& name,
                          BoundBody body) {
  push_wrapped_function(
      L,
      [ref = std::move(ref), name, body](LuaState S) {
        return Logging::lua_log_line(*ref, name, [&] { return body(S, *ref); });
      },
      name);
}

}  // namespace Lua
