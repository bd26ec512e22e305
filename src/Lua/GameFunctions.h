// Lua/GameFunctions: host functions of the common set (every run level) that read the
// game and the program: the character pane, the recipe cache, whether the state could
// be read, a timing interval around a piece of a script, the version texts, and the
// character's status and inventory from the cached API status.
//
//   get_raw_charpane_text()            typed: the body of "/charpane.php", fetched now
//   get_recipes()                      typed: the whole text of "cache/data/recipes",
//                                      read now, in the Lua-log line "get_recipes"
//   can_read_state()                   typed: "yes" or "no" for the bound context
//   quillmar_log_time_interval(l, f)   raw: calls f (the last argument) in protected
//                                      mode inside the timing interval "lua:" + l and
//                                      gives what it returns; its error becomes the
//                                      plain message of its text ("user error (...)")
//                                      after the interval's end line is written
//   get_current_quillmar_version()     typed: "v" + the version number
//   get_latest_quillmar_version()      typed: the site's latest version text, or "?"
//   get_status_info()                  raw: the "status" member as Lua tables
//   get_inventory_counts()             raw: {[item id] = count}, both integers
//
// The last two run inside the Lua-log line of their name, as the reference-data ones.
// Failures reach the script as printed errors; the raw functions' guard also prints
// them. `quillmar_log_time_interval` with fewer than two arguments fails with "Not
// enough parameters to quillmar_log_time_interval" before touching the stack.
//
// Thread contract: the thread running the script; no locks of their own (the status
// getter takes the session's status cell; the version fetch blocks this thread).
#pragma once

#include <string>

#include "Lua/Registration.h"
#include "Qel/UtilTypes.h"

namespace Lua {

std::string get_recipes(const Qel::RefType& ref);
std::string can_read_state(const Qel::RefType& ref);

void push_get_raw_charpane_text(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_recipes(LuaState L, const BoundRef& ref, const std::string& name);
void push_can_read_state(LuaState L, const BoundRef& ref, const std::string& name);
void push_quillmar_log_time_interval(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_current_quillmar_version(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_latest_quillmar_version(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_status_info(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_inventory_counts(LuaState L, const BoundRef& ref, const std::string& name);

}  // namespace Lua
