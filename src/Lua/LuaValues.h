// Lua/LuaValues: host values as Lua tables, and the parameter tables scripts hand back.
//
//   push_string_array   a list of texts as the array t[1..n]
//   push_string_table   (name, value) pairs as t[name] = value (a later name wins)
//   push_json_value     decoded JSON as the matching Lua value: null nil, numbers as
//                       doubles, arrays and objects as new tables (a null element or
//                       member leaves its key absent; a repeated member name keeps the
//                       later value). Nesting deeper than `kMaxJsonPushDepth` fails with
//                       InternalError before anything deeper is pushed; the stack is
//                       grown as each level needs.
//   read_params_table   the array of {key=..., value=...} tables at a stack index, read
//                       in index order up to the first nil, into ordered pairs. The
//                       field names are compared whole ("key\0x" is not "key").
//
// Texts are bytes both ways. Each push leaves exactly one value more on the stack.
//
// Thread contract: works only on the interpreter it is given, on the thread running it;
// no locks.
#pragma once

#include <string>
#include <vector>

#include "Qel/Json.h"
#include "Qel/UtilTypes.h"
#include "Scripting/LuaStack.h"

namespace Lua {

using Scripting::LuaState;

inline constexpr int kMaxJsonPushDepth = 200;

void push_string_array(LuaState L, const std::vector<std::string>& texts);
// `extraFields`: room for fields the caller sets afterwards.
void push_string_table(LuaState L, const Qel::FormParams& pairs, int extraFields = 0);
void push_json_value(LuaState L, const Qel::JsonValue& value);

// `index` must be a positive index of a table. Fails with Scripting::UserError
// "Wrong types for params table" (an element neither a table nor nil), "Table
// keys/values are not strings: (TNUMBER,TSTRING)" (a field name or value of an element
// that is not a Lua string, checked over all fields first) or "key or value missing
// from param table". An erroring metamethod of the table raises its Lua error.
Qel::FormParams read_params_table(LuaState L, int index);

}  // namespace Lua
