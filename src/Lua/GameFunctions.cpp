/*
 * Gives scripts access to game data and program facts by two routes. Typed functions return a C++
 * value that pushHostFunction hands to Lua, while the raw ones work on the Lua stack themselves
 * and return how many values they left there as results. Both kinds report failure by throwing.
 */
#include "Lua/GameFunctions.h"

#include "HardcodedGameStuff/CacheFiles.h"
#include "HardcodedGameStuff/Versions.h"
#include "Logging/Logging.h"
#include "Lua/LuaValues.h"
#include "Lua/WrappedFunction.h"
#include "Qel/Api.h"
#include "Qel/Info.h"
#include "Scripting/HostFunction.h"

namespace Lua {

using Scripting::UserError;

std::string get_recipes(const Qel::RefType& ref) {
  // The file is read inside the action, so the read belongs to the logged call and a failure in it
  // surfaces there.
  return Logging::lua_log_line(
      ref, "get_recipes", [] { return HardcodedGameStuff::read_cache_file(HardcodedGameStuff::kRecipesFile); });
}

std::string can_read_state(const Qel::RefType& ref) { return Qel::canReadState(ref) ? "yes" : "no"; }

namespace {

// With the call (label, f), removing the label leaves f alone on the stack. The protected call
// takes f off and pushes its results, so the stack height is then the result count: if f returns
// three values, the height is 3 and all three go to the script.
int logTimeInterval(LuaState L, const Qel::RefType& ref) {
  if (Scripting::getTop(L) < 2) throw UserError("Not enough parameters to quillmar_log_time_interval");
  // The label is copied into a C++ string before its stack slot is removed, because Lua may free
  // its own string after that.
  std::string label = Scripting::toStringValue(L, 1);
  Scripting::removeAt(L, 1);
  // No message handler: the script gets the error value alone, and the interval always
  // gets its end line, since the action itself does not fail.
  int status = Logging::log_time_interval(ref, "lua:" + label,
                                          [&] { return Scripting::pcallWrapper(L, 0, Scripting::luaMultret, 0); });
  // A failed protected call leaves one error value on top, and its text is read from there.
  if (status != 0) throw UserError(Scripting::toStringValue(L, -1));
  return Scripting::getTop(L);
}

int statusInfo(LuaState L, const Qel::RefType& ref) {
  Qel::Fallible<Qel::JsonValue> status = Qel::getCharStatusObj(ref);
  // If the status could not be had, get() raises before anything is pushed.
  push_json_value(L, status.get());
  return 1;
}

int inventoryCounts(LuaState L, const Qel::RefType& ref) {
  Qel::Fallible<std::vector<Qel::InventoryCount>> counts = Qel::getInventoryCounts(ref);
  const auto& list = counts.get();
  // Three slots are the most in use at once: the table, a key and its count.
  Scripting::ensureStack(L, 3);
  // The size goes in as the hash part, with no array part, because item ids are keys and not
  // consecutive positions.
  Scripting::createTable(L, 0, static_cast<int>(list.size()));
  for (const auto& [id, count] : list) {
    Scripting::pushValue<int64_t>(L, id.get());
    Scripting::pushValue<int64_t>(L, count.get());
    // With key and count pushed, the table sits at -3. Setting the entry pops both, so the index
    // holds for the next round too. For id 5 and count 12 the table gets [5] = 12; a repeated id
    // would keep the later count.
    Scripting::setTable(L, -3);
  }
  return 1;
}

}  // namespace

void push_get_raw_charpane_text(LuaState L, const BoundRef& ref, const std::string& name) {
  Scripting::pushHostFunction(L, name, std::function([ref]() { return Qel::getRawCharpaneText(*ref); }));
}

void push_get_recipes(LuaState L, const BoundRef& ref, const std::string& name) {
  Scripting::pushHostFunction(L, name, std::function([ref]() { return get_recipes(*ref); }));
}

void push_can_read_state(LuaState L, const BoundRef& ref, const std::string& name) {
  Scripting::pushHostFunction(L, name, std::function([ref]() { return can_read_state(*ref); }));
}

void push_quillmar_log_time_interval(LuaState L, const BoundRef& ref, const std::string& name) {
  // The closure works on the state it is called with, not on L: a call from a coroutine arrives
  // with that coroutine's own stack.
  push_wrapped_function(
      L, [ref](LuaState S) { return logTimeInterval(S, *ref); }, name);
}

// The context is unused, since the version text does not depend on a session; the parameter keeps
// the signature in line with the other push functions.
void push_get_current_quillmar_version(LuaState L, const BoundRef&, const std::string& name) {
  Scripting::pushHostFunction(L, name,
                              std::function([]() { return HardcodedGameStuff::get_current_quillmar_version(); }));
}

void push_get_latest_quillmar_version(LuaState L, const BoundRef&, const std::string& name) {
  Scripting::pushHostFunction(L, name,
                              std::function([]() { return HardcodedGameStuff::get_latest_quillmar_version(); }));
}

void push_get_status_info(LuaState L, const BoundRef& ref, const std::string& name) {
  push_logged_function(L, ref, name, statusInfo);
}

void push_get_inventory_counts(LuaState L, const BoundRef& ref, const std::string& name) {
  push_logged_function(L, ref, name, inventoryCounts);
}

}  // namespace Lua
