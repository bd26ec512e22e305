// Scripting/LuaApi: one wrapper per Lua library function the scripting host uses, and
// the helpers built on them: a global looked up by a dotted name, a Lua function called
// by name with typed arguments and one typed result or none, a chunk loaded from text
// through a reader, a function dumped through a writer.
//
// Nothing outside the binding (Scripting/) calls the Lua library directly. Stack
// indices and counts are `int`; library tests become bools; names and chunk texts are
// NUL-terminated C strings (a name holding a NUL byte ends there), chunk texts passed to
// `loadChunk` keep their length.
//
// Every interpreter made by `newState` has a panic handler that throws `LuaPanic`
// instead of ending the process, so an error raised outside any protected call (an
// erroring metamethod, lack of memory) reaches the host as a C++ exception. Such an
// interpreter must not be used again: close it. The host's own globals are read and
// written raw (`rawGetGlobal`, `rawSetGlobal`), so no metatable a script gives the
// globals table runs during them.
//
// Thread contract: no state and no locks; one interpreter belongs to one thread at a
// time. The reader and writer callbacks get their data through the library's user
// pointer.
#pragma once

#include <cstdint>
#include <string>

#include "Scripting/LuaErrors.h"
#include "Scripting/LuaStack.h"

namespace Scripting {

// ---------------------------------------------------------------------------------
// Creating and closing interpreters.

// A new interpreter with our panic handler; null when the library cannot create one.
LuaState newState();
inline void openLibs(LuaState L) { luaL_openlibs(L); }
inline void closeState(LuaState L) { lua_close(L); }

// ---------------------------------------------------------------------------------
// The wrappers the host uses.

// Compiles `chunk` (up to its first NUL byte); pushes the function or the message.
inline int loadStringWrapper(LuaState L, const std::string& chunk) { return luaL_loadstring(L, chunk.c_str()); }
inline int pcallWrapper(LuaState L, int nargs, int nresults, int errfunc) {
  return lua_pcall(L, nargs, nresults, errfunc);
}
inline void getField(LuaState L, int index, const std::string& name) { lua_getfield(L, index, name.c_str()); }
inline void setField(LuaState L, int index, const std::string& name) { lua_setfield(L, index, name.c_str()); }
inline void getGlobal(LuaState L, const std::string& name) { getField(L, luaGlobalsIndex, name); }
inline void setGlobal(LuaState L, const std::string& name) { setField(L, luaGlobalsIndex, name); }
// The same without metamethods: the host's own globals go through these.
void rawGetGlobal(LuaState L, const std::string& name);
void rawSetGlobal(LuaState L, const std::string& name);  // pops the value
inline bool newMetatable(LuaState L, const std::string& name) { return luaL_newmetatable(L, name.c_str()) != 0; }
inline int getTop(LuaState L) { return lua_gettop(L); }
inline void removeAt(LuaState L, int index) { lua_remove(L, index); }
inline void createTable(LuaState L, int narr, int nrec) { lua_createtable(L, narr, nrec); }
inline void newTable(LuaState L) { createTable(L, 0, 0); }
inline void setTable(LuaState L, int index) { lua_settable(L, index); }
inline void getTable(LuaState L, int index) { lua_gettable(L, index); }
inline bool nextEntry(LuaState L, int index) { return lua_next(L, index) != 0; }
inline void pushNil(LuaState L) { lua_pushnil(L); }
inline void pushInteger(LuaState L, int32_t n) { lua_pushinteger(L, n); }
inline void pushNumber(LuaState L, double d) { lua_pushnumber(L, d); }
inline void pushBoolean(LuaState L, bool b) { lua_pushboolean(L, b ? 1 : 0); }
// Room for `extra` more values; raises InternalError "Lua stack overflow" when the
// library cannot give it.
void ensureStack(LuaState L, int extra);

// ---------------------------------------------------------------------------------
// Wrappers nothing in the program calls yet, one line each.

inline LuaState newThread(LuaState L) { return lua_newthread(L); }
inline lua_CFunction atPanic(LuaState L, lua_CFunction f) { return lua_atpanic(L, f); }
inline int threadStatus(LuaState L) { return lua_status(L); }
inline int resumeThread(LuaState L, int nargs) { return lua_resume(L, nargs); }
inline int yieldThread(LuaState L, int nresults) { return lua_yield(L, nresults); }
inline void moveValues(LuaState from, LuaState to, int n) { lua_xmove(from, to, n); }
inline bool checkStack(LuaState L, int extra) { return lua_checkstack(L, extra) != 0; }
inline void pushCopy(LuaState L, int index) { lua_pushvalue(L, index); }
inline void insertAt(LuaState L, int index) { lua_insert(L, index); }
inline void replaceAt(LuaState L, int index) { lua_replace(L, index); }
inline void concatValues(LuaState L, int n) { lua_concat(L, n); }
inline void pushLightUserdata(LuaState L, void* p) { lua_pushlightuserdata(L, p); }
inline void pushCClosure(LuaState L, lua_CFunction f, int n) { lua_pushcclosure(L, f, n); }
inline void pushCFunction(LuaState L, lua_CFunction f) { lua_pushcclosure(L, f, 0); }
inline bool pushThread(LuaState L) { return lua_pushthread(L) != 0; }
inline void* newUserdata(LuaState L, size_t size) { return lua_newuserdata(L, size); }
inline void* toUserdata(LuaState L, int index) { return lua_touserdata(L, index); }
inline LuaState toThread(LuaState L, int index) { return lua_tothread(L, index); }
inline bool toBoolean(LuaState L, int index) { return lua_toboolean(L, index) != 0; }
inline lua_CFunction toCFunction(LuaState L, int index) { return lua_tocfunction(L, index); }
inline int64_t toLuaInteger(LuaState L, int index) { return toInteger64(L, index).value_or(0); }
inline double toLuaNumber(LuaState L, int index) { return lua_tonumber(L, index); }
inline const void* toPointer(LuaState L, int index) { return lua_topointer(L, index); }
inline size_t objectLength(LuaState L, int index) { return lua_objlen(L, index); }
inline bool valuesEqual(LuaState L, int a, int b) { return lua_equal(L, a, b) != 0; }
inline bool rawEqual(LuaState L, int a, int b) { return lua_rawequal(L, a, b) != 0; }
inline bool lessThan(LuaState L, int a, int b) { return lua_lessthan(L, a, b) != 0; }
inline void rawGet(LuaState L, int index) { lua_rawget(L, index); }
inline void rawSet(LuaState L, int index) { lua_rawset(L, index); }
inline void rawGetI(LuaState L, int index, int n) { lua_rawgeti(L, index, n); }
inline void rawSetI(LuaState L, int index, int n) { lua_rawseti(L, index, n); }
inline bool getMetatable(LuaState L, int index) { return lua_getmetatable(L, index) != 0; }
inline void setMetatable(LuaState L, int index) { lua_setmetatable(L, index); }
inline void getFenv(LuaState L, int index) { lua_getfenv(L, index); }
inline int setFenv(LuaState L, int index) { return lua_setfenv(L, index); }
inline std::string getUpvalue(LuaState L, int f, int n) {
  const char* s = lua_getupvalue(L, f, n);
  return s ? s : "";
}
inline std::string setUpvalue(LuaState L, int f, int n) {
  const char* s = lua_setupvalue(L, f, n);
  return s ? s : "";
}
inline int collectGarbage(LuaState L, GcControl what, int data) { return lua_gc(L, static_cast<int>(what), data); }
inline int cpcallWrapper(LuaState L, lua_CFunction f, void* ud) { return lua_cpcall(L, f, ud); }
inline int callProtected(LuaState L, int nargs, int nresults) { return lua_pcall(L, nargs, nresults, 0); }
inline void registerCFunction(LuaState L, const std::string& name, lua_CFunction f) {
  pushCFunction(L, f);
  setGlobal(L, name);
}

// ---------------------------------------------------------------------------------
// Helpers.

// Pushes the value found by following a dotted name ("string.format") from the
// globals table: exactly one value more, nil when a part is missing or a part before
// the last is not a table. Empty parts vanish; a name without parts is InternalError.
void getDottedGlobal(LuaState L, const std::string& name);

// Loads a chunk from its exact bytes; gives the library's status with the function,
// or the error message, pushed.
int loadChunk(LuaState L, const std::string& text, const std::string& chunkName);
// Reads the file whole, then `loadChunk` with the path as the chunk name. A file that
// cannot be read raises (Qel::SystemError).
int loadFile(LuaState L, const std::string& path);
// The function on the top, dumped as precompiled bytes.
std::string dumpWrapper(LuaState L);

namespace detail {
// After a failed call: pops a text error value and raises it as UserError; an error
// value that is no text stays and raises UserError "Lua error value is not a string".
[[noreturn]] void raiseCallError(LuaState L);
// The named function, then its arguments, then a protected call without a handler.
template <class... Args>
int callNamed(LuaState L, const std::string& name, int nresults, const Args&... args) {
  ensureStack(L, 1 + static_cast<int>(sizeof...(Args)));
  getDottedGlobal(L, name);
  (pushValue(L, args), ...);
  return pcallWrapper(L, static_cast<int>(sizeof...(Args)), nresults, 0);
}
}  // namespace detail

// Calls the named Lua function in protected mode with one result of kind R. Fails with
// UserError: the error's text, or "Incorrect result type (<expected> expected, got
// <actual>)". The stack height afterwards is the height before.
template <class R, class... Args>
R callLuaFunction(LuaState L, const std::string& name, const Args&... args) {
  if (detail::callNamed(L, name, 1, args...) != 0) detail::raiseCallError(L);
  LuaType actual = typeAt(L, -1);
  std::optional<R> result = peekValue<R>(L, -1);
  popValues(L, 1);
  if (!result)
    throw UserError("Incorrect result type (" + typeName(L, luaTypeOf<R>()) + " expected, got " +
                    typeName(L, actual) + ")");
  return *result;
}

// The same with no result.
template <class... Args>
void callLuaProcedure(LuaState L, const std::string& name, const Args&... args) {
  if (detail::callNamed(L, name, 0, args...) != 0) detail::raiseCallError(L);
}

}  // namespace Scripting
