#include "Lua/Script.h"

#include <utility>

#include "Logging/Logging.h"
#include "Lua/LuaValues.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "Scripting/HostFunction.h"
#include "Scripting/LuaApi.h"

namespace Lua {

using namespace Scripting;
using Qel::consoleLine;

std::string errorValueText(LuaState L, int index) {
  if (isString(L, index)) return toStringValue(L, index);
  return "(error object is a " + typeName(L, typeAt(L, index)) + " value)";
}

namespace {

// Registry field holding the page given to the call in progress.
constexpr const char* kPushedPageField = "quillmar_page_in_call";

// Lets the interpreter free the page once a call's results are taken.
void forgetPushedPage(LuaState L) {
  lua_pushnil(L);
  lua_setfield(L, LUA_REGISTRYINDEX, kPushedPageField);
}

// The latest traceback the handler stored; "" when it holds none.
std::string storedTraceback(LuaState L) {
  rawGetGlobal(L, kTracebackGlobal);
  std::string text = toStringValue(L, -1);
  popValues(L, 1);
  return text;
}

std::optional<std::string> pairValue(const Qel::FormParams& pairs, const std::string& name) {
  for (const auto& [k, v] : pairs)
    if (k == name) return v;
  return std::nullopt;
}

// The traceback handler. Upvalues: 1 `debug.traceback` as it was at install, 2 the
// globals table. Called by the library with the error value of a failed protected call.
int tracebackHandler(lua_State* L) {
  lua_settop(L, 1);
  lua_pushliteral(L, "quillmar_debug_traceback");
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushliteral(L, "");
  lua_pushinteger(L, 2);  // level 1 is this handler; 2 is the code that raised the error
  lua_call(L, 2, 1);
  lua_rawset(L, lua_upvalueindex(2));
  return 1;
}

}  // namespace

void quillmar_debug_print(const Qel::RefType& ref, const std::string& text) {
  Logging::lua_log_line(ref, "quillmar_debug_print: " + text, [] {});
}

int prepare_lua_script(const std::shared_ptr<const Qel::RefType>& ref, LuaState L, const std::string& scriptText) {
  // Made once and kept for the process: a setup builds no text for the name.
  static const std::string* const kName = new std::string("quillmar_debug_print");
  registerHostFunction(L, *kName, [ref](std::string text) { quillmar_debug_print(*ref, text); });
  getGlobal(L, "debug");  // no script has run yet: the library's own
  if (isTable(L, -1))
    getField(L, -1, "traceback");
  else
    pushNil(L);
  removeAt(L, -2);
  lua_pushvalue(L, luaGlobalsIndex);
  lua_pushcclosure(L, tracebackHandler, 2);
  // The chunk keeps its length, so a NUL byte in the script is the compiler's to judge.
  return loadChunk(L, scriptText, scriptText);
}

LuaOutcome<LuaState> luaload(const Qel::RefType& ref, const std::string& file, LuaState L, int compileStatus) {
  if (compileStatus != 0) {
    consoleLine("luaload error!");
    consoleLine("luaload error, top = " + std::to_string(getTop(L)));
    std::string message = errorValueText(L, -1);
    consoleLine("luaload error: " + message);
    return LuaFailure{"error " + std::to_string(compileStatus) + " loading code (" + file + "):\n" + message, ""};
  }
  int status = Logging::log_time_interval(ref, "do lua loading code: " + file,
                                          [&] { return pcallWrapper(L, 0, luaMultret, 1); });
  if (status == 0) {
    rawSetGlobal(L, kStoredFunctionGlobal);
    return L;
  }
  consoleLine("lua error!");
  consoleLine("lua error, top = " + std::to_string(getTop(L)));
  std::string message = errorValueText(L, -1);
  consoleLine("lua error: " + message);
  std::string traceback = storedTraceback(L);
  consoleLine("traceback: " + traceback);
  return LuaFailure{"error running loading code (" + file + "):\n" + message, traceback};
}

LuaOutcome<LuaResults> run_lua_code(LuaState L, const Qel::RefType& ref, const std::string& file,
                                    const Qel::FormParams& pairs, const std::string& pageText,
                                    std::string* movablePage) {
  try {
    std::optional<std::string> rawParams = pairValue(pairs, "raw_input_params");
    Logging::lua_log_line(ref,
                          "run_lua_code:" + file + " [" + Qel::show(pairValue(pairs, "path")) + ", param length " +
                              std::to_string(rawParams ? rawParams->size() : 0) + ", text length " +
                              std::to_string(pageText.size()) + "]",
                          [] {});
  } catch (const std::exception& e) {
    consoleLine("run_lua_code error: " + Qel::printedError(e));
  }

  // The interpreter's copy of the page, kept alive by a registry field from before the
  // call until the results are taken, so that no later string can be made at its
  // address while it is compared with them.
  const char* pushedPage = nullptr;
  Logging::log_time_interval(ref, "prepare for lua code", [&] {
    int height = getTop(L);
    if (height > 1) {
      consoleLine("Warning: Lua top is " + std::to_string(height));
      setTop(L, 1);
    }
    ensureStack(L, 4);
    rawGetGlobal(L, kStoredFunctionGlobal);
    push_string_table(L, pairs, 1);
    lua_pushliteral(L, "text");
    pushByteString(L, pageText);
    pushedPage = lua_tostring(L, -1);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kPushedPageField);
    setTable(L, -3);
  });

  int status =
      Logging::log_time_interval(ref, "run lua code: " + file, [&] { return pcallWrapper(L, 1, luaMultret, 1); });

  return Logging::log_time_interval(ref, "retrieving results", [&]() -> LuaOutcome<LuaResults> {
    int height = getTop(L);
    if (status == 0) {
      LuaResults results;
      results.reserve(height > 1 ? static_cast<size_t>(height - 1) : 0);
      for (int i = 2; i <= height; ++i) {
        if (!isString(L, i)) {
          results.emplace_back(std::nullopt);
        } else if (movablePage && height == 2 && lua_type(L, i) == LUA_TSTRING &&
                   lua_tostring(L, i) == pushedPage) {
          results.emplace_back(std::move(*movablePage));
        } else {
          results.emplace_back(toByteString(L, i));
        }
      }
      forgetPushedPage(L);
      setTop(L, 1);
      return results;
    }
    forgetPushedPage(L);
    consoleLine("lua-call error!");
    consoleLine("lua-call error, top = " + std::to_string(height));
    std::string message = errorValueText(L, -1);
    consoleLine("lua-call error: " + message);
    std::string traceback = storedTraceback(L);
    consoleLine("call-traceback: " + traceback);
    setTop(L, 1);
    return LuaFailure{"error running code (" + file + "):\n" + message, traceback};
  });
}

}  // namespace Lua
