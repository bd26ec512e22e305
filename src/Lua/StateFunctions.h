// Lua/StateFunctions: the typed host functions of the state, and the table-text helper.
//
//   get_state(set, name)        the variable's value, "" when unset. Sets "character",
//                               "ascension", "day", "session", and "fight" (the day
//                               variable "fight." + name).
//   set_state(set, name, value) sets the variable, or removes it for "". Sets
//                               "ascension", "day", "session" and "fight".
//   parse_table_string(text)    Lua source of the array of {key=, value=} tables that a
//                               printed list of (text, text) pairs describes, its texts
//                               as Lua string literals that read back to the same bytes;
//                               "" and a console line for any other text.
//   reset_fight_state()         removes every "fight." day variable.
//
// Failures are plain messages (Scripting::UserError), checked in this order: the state
// must be valid ("Error: Trying to get state \"<name>\" before state is available."),
// then the set must be one the function serves ("cannot read stateset <printed set>",
// "cannot write to stateset <printed set>"). Failures of the state module pass on.
//
// Thread contract: the thread running the script; no locks of their own (the state
// module changes the session's state cell atomically and queues the database writes).
#pragma once

#include <string>

#include "Lua/Registration.h"
#include "Qel/UtilTypes.h"

namespace Lua {

std::string get_state(const Qel::RefType& ref, const std::string& set, const std::string& name);
void set_state(const Qel::RefType& ref, const std::string& set, const std::string& name, const std::string& value);
std::string parse_table_string(const std::string& text);
void reset_fight_state(const Qel::RefType& ref);

// A Lua 5.1 string literal that reads back to exactly `bytes`: printable ASCII as it
// is, \" \\ \n \t \r, and every other byte as a three-digit decimal escape (\001, \233).
std::string luaStringLiteral(const std::string& bytes);

// Pushers for the registration table.
void push_get_state(LuaState L, const BoundRef& ref, const std::string& name);
void push_set_state(LuaState L, const BoundRef& ref, const std::string& name);
void push_parse_table_string(LuaState L, const BoundRef& ref, const std::string& name);
void push_reset_fight_state(LuaState L, const BoundRef& ref, const std::string& name);

}  // namespace Lua
