// LuaTestUtil: helpers for tests on bare interpreters: a state closed with the test,
// running a piece of Lua that returns values, each turned into text with Lua's tostring,
// and the standard output of a block.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptureStdout.h"
#include "Scripting/LuaApi.h"

namespace scriptingtest {

class BareState {
 public:
  BareState() : L(Scripting::newState()) { Scripting::openLibs(L); }
  ~BareState() {
    if (L) Scripting::closeState(L);
  }
  BareState(const BareState&) = delete;
  BareState& operator=(const BareState&) = delete;
  // Closes now (to test what closing does).
  void close() {
    Scripting::closeState(L);
    L = nullptr;
  }
  operator lua_State*() const { return L; }
  lua_State* L;
};

// Runs `code` in protected mode; gives tostring of each result, or one entry
// "ERROR: <message>" when it raises. The stack is left as it was.
inline std::vector<std::string> runLua(lua_State* L, const std::string& code) {
  int top = lua_gettop(L);
  if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
    std::string message = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(not a string)";
    lua_settop(L, top);
    return {"ERROR: " + message};
  }
  std::vector<std::string> out;
  int n = lua_gettop(L);
  for (int i = top + 1; i <= n; ++i) {
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    out.emplace_back(s, len);
    lua_pop(L, 1);
  }
  lua_settop(L, top);
  return out;
}

using Strings = std::vector<std::string>;

// Standard output written while `f` runs.
using QelTest::capturedStdout;

}  // namespace scriptingtest
