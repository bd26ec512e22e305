// Scripting/LuaStack: the lowest layer of our binding to the Lua 5.1 library. How a
// host value is pushed onto an interpreter's stack and read back from it (the
// `StackValue` kinds), the Lua type tags, byte strings, the pseudo-indices and the two
// ways of shrinking the stack.
//
// Text is bytes: a text pushed into Lua is its exact bytes with their length, and a
// text read back is the string's exact bytes; nothing is decoded or encoded. Only
// `toStringValue` (messages, tracebacks, field names) stops at the first NUL byte.
// Conversions from Lua numbers to integers are range-checked: a number that is not a
// whole number's worth of the target type (NaN, infinite, out of range) does not read.
//
// Thread contract: no state of its own and no locks. One interpreter is used by one
// thread at a time (the instance cache of Lua/Instances serialises runs on a cached
// one); every function takes the interpreter it works on.
//
// Lua here is PUC Lua 5.1 built as C++: a Lua error unwinds C++ frames as an
// exception that is none of ours. A `catch (...)` around any call into the library must
// rethrow it.
#pragma once

#include <lua.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Scripting {

using LuaState = lua_State*;  // never owned by this layer; see LuaApi for creating one

// Pseudo-indices and the result count that asks a protected call for all results.
constexpr int luaRegistryIndex = LUA_REGISTRYINDEX;  // -10000
constexpr int luaEnvironIndex = LUA_ENVIRONINDEX;    // -10001
constexpr int luaGlobalsIndex = LUA_GLOBALSINDEX;    // -10002
constexpr int luaUpvalueIndex(int i) { return luaGlobalsIndex - i; }
constexpr int luaMultret = LUA_MULTRET;  // -1
static_assert(luaRegistryIndex == -10000 && luaEnvironIndex == -10001 && luaGlobalsIndex == -10002);

// The Lua value types, numbered as the library numbers them.
enum class LuaType : int {
  TNONE = -1,
  TNIL = 0,
  TBOOLEAN = 1,
  TLIGHTUSERDATA = 2,
  TNUMBER = 3,
  TSTRING = 4,
  TTABLE = 5,
  TFUNCTION = 6,
  TUSERDATA = 7,
  TTHREAD = 8,
};
// Only -1 to 8 convert; any other number is a program error (InternalError).
LuaType luaTypeFromNumber(int n);
inline int luaTypeNumber(LuaType t) { return static_cast<int>(t); }
// The display form: the constructor's name, "TNUMBER".
const char* showLuaType(LuaType t);

// Garbage-collector requests, numbered as `lua_gc` numbers them.
enum class GcControl : int {
  GCSTOP = 0,
  GCRESTART = 1,
  GCCOLLECT = 2,
  GCCOUNT = 3,
  GCCOUNTB = 4,
  GCSTEP = 5,
  GCSETPAUSE = 6,
  GCSETSTEPMUL = 7,
};
GcControl gcControlFromNumber(int n);  // only 0 to 7

// ---------------------------------------------------------------------------------
// Type tags and tests. None changes the stack.

LuaType typeAt(LuaState L, int index);        // TNONE above the top
std::string typeName(LuaState L, LuaType t);  // the library's name: "no value", "nil", ...

inline bool isNil(LuaState L, int i) { return typeAt(L, i) == LuaType::TNIL; }
inline bool isBoolean(LuaState L, int i) { return typeAt(L, i) == LuaType::TBOOLEAN; }
inline bool isTable(LuaState L, int i) { return typeAt(L, i) == LuaType::TTABLE; }
inline bool isFunction(LuaState L, int i) { return typeAt(L, i) == LuaType::TFUNCTION; }
inline bool isLightUserdata(LuaState L, int i) { return typeAt(L, i) == LuaType::TLIGHTUSERDATA; }
inline bool isThread(LuaState L, int i) { return typeAt(L, i) == LuaType::TTHREAD; }
inline bool isString(LuaState L, int i) { return lua_isstring(L, i) != 0; }      // strings and numbers
inline bool isNumber(LuaState L, int i) { return lua_isnumber(L, i) != 0; }      // also numeric strings
inline bool isUserdata(LuaState L, int i) { return lua_isuserdata(L, i) != 0; }  // full or light
inline bool isCFunction(LuaState L, int i) { return lua_iscfunction(L, i) != 0; }

// ---------------------------------------------------------------------------------
// Texts and byte strings.

// The exact bytes with their length (a NUL byte inside is kept).
inline void pushByteString(LuaState L, std::string_view bytes) { lua_pushlstring(L, bytes.data(), bytes.size()); }
inline void pushStringValue(LuaState L, std::string_view text) { pushByteString(L, text); }
// The exact bytes of a string, or of a number in its string form (the library converts
// that stack slot to a string in place); the empty string for any other value.
std::string toByteString(LuaState L, int index);
// The same bytes up to the first NUL byte; the empty text for a value that is neither a
// string nor a number.
std::string toStringValue(LuaState L, int index);
// The bytes of a string, or of a number in its string form (converted in place), as a
// view into the Lua string, valid while that value stays on the stack; absent for any
// other value. For host code that only looks at an argument, without copying it.
std::optional<std::string_view> peekByteView(LuaState L, int index);

// ---------------------------------------------------------------------------------
// Range-checked number conversions (truncation toward zero). Absent for a value that
// is not a number or a numeric string, and for NaN, infinities and numbers outside the
// target's range.

std::optional<int64_t> toInteger64(LuaState L, int index);
std::optional<int32_t> toInteger32(LuaState L, int index);

// ---------------------------------------------------------------------------------
// Stack height.

// Removes the n top values; n must not exceed the height.
inline void popValues(LuaState L, int n) { lua_settop(L, -n - 1); }
// Sets the height (a negative n counts from the top; a larger height fills with nils).
inline void setTop(LuaState L, int n) { lua_settop(L, n); }

// ---------------------------------------------------------------------------------
// StackValue kinds. For each kind T: `StackValue<T>::push(L, v)` pushes exactly one
// value; `peek(L, i)` tests the type at i and gives the value, or absent (never fails,
// leaves the stack unchanged except for the in-place number-to-string conversion of
// the text kind); `luaType()` names the type the kind expects, for messages.

struct Unit {};  // no value: pushes nil, reads nil

// The thread kind: pushes the running thread of the state it is pushed into.
struct LuaThread {
  LuaState state = nullptr;
};

template <class T>
struct StackValue;

template <>
struct StackValue<Unit> {
  static void push(LuaState L, Unit) { lua_pushnil(L); }
  static std::optional<Unit> peek(LuaState L, int i) {
    if (typeAt(L, i) != LuaType::TNIL) return std::nullopt;
    return Unit{};
  }
  static LuaType luaType() { return LuaType::TNIL; }
};

template <>
struct StackValue<std::string> {
  static void push(LuaState L, const std::string& s) { pushStringValue(L, s); }
  static std::optional<std::string> peek(LuaState L, int i) {
    if (!isString(L, i)) return std::nullopt;
    return toByteString(L, i);
  }
  static LuaType luaType() { return LuaType::TSTRING; }
};

// `Int`: a signed 32-bit integer.
template <>
struct StackValue<int32_t> {
  static void push(LuaState L, int32_t n) { lua_pushinteger(L, n); }
  static std::optional<int32_t> peek(LuaState L, int i) { return toInteger32(L, i); }
  static LuaType luaType() { return LuaType::TNUMBER; }
};

// The library's own integer (pointer-sized; 64 bits here).
static_assert(sizeof(lua_Integer) == sizeof(int64_t));
template <>
struct StackValue<int64_t> {
  static void push(LuaState L, int64_t n) { lua_pushinteger(L, static_cast<lua_Integer>(n)); }
  static std::optional<int64_t> peek(LuaState L, int i) { return toInteger64(L, i); }
  static LuaType luaType() { return LuaType::TNUMBER; }
};

// `Double` and the library's number are one C++ type.
template <>
struct StackValue<double> {
  static void push(LuaState L, double d) { lua_pushnumber(L, d); }
  static std::optional<double> peek(LuaState L, int i) {
    if (!isNumber(L, i)) return std::nullopt;
    return lua_tonumber(L, i);
  }
  static LuaType luaType() { return LuaType::TNUMBER; }
};

template <>
struct StackValue<bool> {
  static void push(LuaState L, bool b) { lua_pushboolean(L, b ? 1 : 0); }
  static std::optional<bool> peek(LuaState L, int i) {
    if (typeAt(L, i) != LuaType::TBOOLEAN) return std::nullopt;
    return lua_toboolean(L, i) != 0;
  }
  static LuaType luaType() { return LuaType::TBOOLEAN; }
};

// A plain pointer: pushed as light userdata; reads full and light userdata (the block
// address of a full one).
template <>
struct StackValue<void*> {
  static void push(LuaState L, void* p) { lua_pushlightuserdata(L, p); }
  static std::optional<void*> peek(LuaState L, int i) {
    if (!isUserdata(L, i)) return std::nullopt;
    return lua_touserdata(L, i);
  }
  static LuaType luaType() { return LuaType::TUSERDATA; }
};

template <>
struct StackValue<lua_CFunction> {
  static void push(LuaState L, lua_CFunction f) { lua_pushcclosure(L, f, 0); }
  static std::optional<lua_CFunction> peek(LuaState L, int i) {
    if (!isCFunction(L, i)) return std::nullopt;
    return lua_tocfunction(L, i);
  }
  static LuaType luaType() { return LuaType::TFUNCTION; }
};

template <>
struct StackValue<LuaThread> {
  // Pushes the thread of `L` itself; the given value is not used.
  static void push(LuaState L, LuaThread) { lua_pushthread(L); }
  static std::optional<LuaThread> peek(LuaState L, int i) {
    if (typeAt(L, i) != LuaType::TTHREAD) return std::nullopt;
    return LuaThread{lua_tothread(L, i)};
  }
  static LuaType luaType() { return LuaType::TTHREAD; }
};

template <class T>
void pushValue(LuaState L, const T& v) {
  StackValue<T>::push(L, v);
}
template <class T>
std::optional<T> peekValue(LuaState L, int index) {
  return StackValue<T>::peek(L, index);
}
template <class T>
LuaType luaTypeOf() {
  return StackValue<T>::luaType();
}

}  // namespace Scripting
