/*
 * Values pass between C++ and Lua here through the interpreter's stack. The push functions create
 * a table, then push a key and a value for each entry and let `setTable` store and pop both, so
 * the table is on top again before the next entry. JSON goes the same way by recursion, each
 * container reserving the stack slots its children need. The reader walks the other way, taking
 * each array element apart with a `nextEntry` traversal and popping it before the next index.
 */
#include "Lua/LuaValues.h"

#include <optional>
#include <string_view>

#include "Scripting/LuaApi.h"
#include "Scripting/LuaErrors.h"

namespace Lua {

using namespace Scripting;

void push_string_array(LuaState L, const std::vector<std::string>& texts) {
  ensureStack(L, 3);
  createTable(L, static_cast<int>(texts.size()), 0);
  lua_Integer i = 0;
  for (const std::string& text : texts) {
    lua_pushinteger(L, ++i);
    pushStringValue(L, text);
    setTable(L, -3);
  }
}

void push_string_table(LuaState L, const Qel::FormParams& pairs, int extraFields) {
  ensureStack(L, 3);
  createTable(L, 0, static_cast<int>(pairs.size()) + extraFields);
  for (const auto& [name, value] : pairs) {
    pushStringValue(L, name);
    pushStringValue(L, value);
    setTable(L, -3);
  }
}

namespace {

void pushJson(LuaState L, const Qel::JsonValue& v, int depth) {
  using Kind = Qel::JsonValue::Kind;
  switch (v.kind()) {
    case Kind::Null:
      pushNil(L);
      return;
    case Kind::Bool:
      pushBoolean(L, v.asBool());
      return;
    case Kind::Number:
      pushNumber(L, v.asDouble());
      return;
    case Kind::String:
      pushStringValue(L, v.asString());
      return;
    case Kind::Array:
    case Kind::Object:
      break;
  }
  // Scalars have returned by now, so only containers count: with the limit at 200, depths 0 to 199
  // pass and a 201st nested table fails, while a number inside the 200th is still pushed.
  if (depth >= kMaxJsonPushDepth)
    throw Qel::InternalError("JSON value nested deeper than " + std::to_string(kMaxJsonPushDepth) +
                             " levels for Lua");
  ensureStack(L, 3);  // the table, a key and a value
  if (v.kind() == Kind::Array) {
    createTable(L, static_cast<int>(v.items().size()), 0);
    lua_Integer i = 0;
    for (const Qel::JsonValue& item : v.items()) {
      // The index advances for a null too, so later items keep their places: [7,null,9] gives
      // t[1]=7 and t[3]=9.
      lua_pushinteger(L, ++i);
      pushJson(L, item, depth + 1);
      setTable(L, -3);
    }
  } else {
    createTable(L, 0, static_cast<int>(v.members().size()));
    for (const auto& [name, member] : v.members()) {
      pushStringValue(L, name);
      pushJson(L, member, depth + 1);
      setTable(L, -3);
    }
  }
}

}  // namespace

void push_json_value(LuaState L, const Qel::JsonValue& value) { pushJson(L, value, 0); }

Qel::FormParams read_params_table(LuaState L, int index) {
  ensureStack(L, 4);  // the element, a field name and value, and the number pushed first
  Qel::FormParams pairs;
  for (lua_Integer n = 1;; ++n) {
    lua_pushinteger(L, n);
    getTable(L, index);
    LuaType t = typeAt(L, -1);
    if (t == LuaType::TNIL) {
      popValues(L, 1);
      return pairs;
    }
    if (t != LuaType::TTABLE) throw UserError("Wrong types for params table");
    // An absolute index, since -1 would stop meaning the element once the traversal pushes names
    // and values.
    const int element = getTop(L);
    std::optional<std::string> key, value;
    pushNil(L);
    while (nextEntry(L, element)) {
      LuaType nameType = typeAt(L, -2), valueType = typeAt(L, -1);
      // Numbers are refused, not converted: {key="n", value=5} fails with (TSTRING,TNUMBER).
      if (nameType != LuaType::TSTRING || valueType != LuaType::TSTRING)
        throw UserError(std::string("Table keys/values are not strings: (") + showLuaType(nameType) + "," +
                        showLuaType(valueType) + ")");
      // The whole name: "key" followed by a NUL byte and more is some other field.
      std::string_view name = *peekByteView(L, -2);
      if (name == "key")
        key = toByteString(L, -1);
      else if (name == "value")
        value = toByteString(L, -1);
      // Drops the value but keeps the name, from which `nextEntry` finds the following field.
      popValues(L, 1);
    }
    if (!key || !value) throw UserError("key or value missing from param table");
    popValues(L, 1);
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
}

}  // namespace Lua
