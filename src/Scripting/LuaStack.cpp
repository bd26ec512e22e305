/*
 * Reads Lua stack slots into C++ values and turns the library's integer codes into enums, refusing
 * codes out of range. The string readers also accept numbers, and the integer readers also accept
 * numeric strings, because the library's own tests do. Unusable values come back as an empty
 * string or no value, not as an exception.
 */
#include "Scripting/LuaStack.h"

#include <cmath>
#include <cstring>

#include "Qel/UtilTypes.h"

namespace Scripting {

LuaType luaTypeFromNumber(int n) {
  if (n < -1 || n > 8) throw Qel::InternalError("Not a Lua type number: " + std::to_string(n));
  return static_cast<LuaType>(n);
}

const char* showLuaType(LuaType t) {
  switch (t) {
    case LuaType::TNONE:
      return "TNONE";
    case LuaType::TNIL:
      return "TNIL";
    case LuaType::TBOOLEAN:
      return "TBOOLEAN";
    case LuaType::TLIGHTUSERDATA:
      return "TLIGHTUSERDATA";
    case LuaType::TNUMBER:
      return "TNUMBER";
    case LuaType::TSTRING:
      return "TSTRING";
    case LuaType::TTABLE:
      return "TTABLE";
    case LuaType::TFUNCTION:
      return "TFUNCTION";
    case LuaType::TUSERDATA:
      return "TUSERDATA";
    case LuaType::TTHREAD:
      return "TTHREAD";
  }
  return "TNONE";
}

GcControl gcControlFromNumber(int n) {
  if (n < 0 || n > 7) throw Qel::InternalError("Not a Lua GC request: " + std::to_string(n));
  return static_cast<GcControl>(n);
}

LuaType typeAt(LuaState L, int index) { return luaTypeFromNumber(lua_type(L, index)); }

std::string typeName(LuaState L, LuaType t) { return lua_typename(L, luaTypeNumber(t)); }

std::string toByteString(LuaState L, int index) {
  if (!lua_isstring(L, index)) return {};
  size_t len = 0;
  const char* p = lua_tolstring(L, index, &len);
  return p ? std::string(p, len) : std::string();
}

// The view points into the interpreter's own string, so it holds only while that value stays on
// the stack. A number is converted to a string in its slot, which would confuse a table traversal
// if the slot held its key.
std::optional<std::string_view> peekByteView(LuaState L, int index) {
  if (!lua_isstring(L, index)) return std::nullopt;
  size_t len = 0;
  const char* p = lua_tolstring(L, index, &len);
  if (!p) return std::nullopt;
  return std::string_view(p, len);
}

std::string toStringValue(LuaState L, int index) {
  if (!lua_isstring(L, index)) return {};
  const char* p = lua_tolstring(L, index, nullptr);
  // Stops at the first NUL byte, where toByteString keeps the full length.
  return p ? std::string(p, std::strlen(p)) : std::string();
}

namespace {

// The number at `index` truncated toward zero, when it lies in [lo, hi]. The bounds
// are powers of two (or one less), compared as doubles before any conversion, so no
// out-of-range double is ever converted.
template <class T>
std::optional<T> toCheckedInteger(LuaState L, int index, double lowest, double beyondHighest) {
  if (!lua_isnumber(L, index)) return std::nullopt;
  double d = std::trunc(lua_tonumber(L, index));
  // Written as a negated range test because every comparison with NaN is false.
  if (!(d >= lowest && d < beyondHighest)) return std::nullopt;  // also NaN
  return static_cast<T>(d);
}

}  // namespace

std::optional<int64_t> toInteger64(LuaState L, int index) {
  // The upper bound is exclusive because the largest int64_t has no exact double; 2^63 does.
  return toCheckedInteger<int64_t>(L, index, -9223372036854775808.0, 9223372036854775808.0);
}

std::optional<int32_t> toInteger32(LuaState L, int index) {
  // Truncation comes first, so 2147483647.5 passes as 2147483647 while 2147483648 is refused.
  return toCheckedInteger<int32_t>(L, index, -2147483648.0, 2147483648.0);
}

}  // namespace Scripting
