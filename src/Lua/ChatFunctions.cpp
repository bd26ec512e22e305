/*
 * Serves a chat script's reads and writes of per-character state, its player lookups and its name
 * query, giving strings back in each case. The state functions first turn the character name from
 * the API status into a file name, so they depend on that status even though their data is on
 * disk. The push functions register closures that forward to these plain functions with the bound
 * context.
 */
#include "Lua/ChatFunctions.h"

#include "Qel/Api.h"
#include "Qel/Info.h"
#include "Scripting/HostFunction.h"
#include "State/ChatState.h"

namespace Lua {

namespace {

std::string chatFile(const Qel::RefType& ref) { return State::chatStateFileName(get_character_name(ref)); }

}  // namespace

std::string get_character_name(const Qel::RefType& ref) { return Qel::getApiInfo(ref).apiCharName.get(); }

std::string get_chat_state(const Qel::RefType& ref, const std::string& key) {
  // A missing key and a key stored as "" give the same result, so a script cannot tell them apart.
  Qel::StateMap map = State::readMapFromFile(chatFile(ref));
  auto it = map.find(key);
  return it == map.end() ? "" : it->second;
}

void set_chat_state(const Qel::RefType& ref, const std::string& key, const std::string& value) {
  // The file name is worked out before updateMapFile is entered, so a status failure leaves the
  // file untouched.
  State::updateMapFile(chatFile(ref), [&](Qel::StateMap& map) { map[key] = value; });
}

std::string get_player_id(const Qel::RefType& ref, const std::string& name) {
  std::optional<int64_t> id = Qel::lookupPlayerId(name, ref);
  // Lua does not equate strings with numbers: a script must compare with "-1", not -1.
  return id ? std::to_string(*id) : "-1";
}

void push_get_chat_state(LuaState L, const BoundRef& ref, const std::string& name) {
  // The closure copies ref, since the script calls it after this function has returned.
  Scripting::pushHostFunction(L, name,
                              std::function([ref](std::string key) { return get_chat_state(*ref, key); }));
}

void push_set_chat_state(LuaState L, const BoundRef& ref, const std::string& name) {
  Scripting::pushHostFunction(
      L, name, std::function([ref](std::string key, std::string value) { set_chat_state(*ref, key, value); }));
}

void push_get_player_id(LuaState L, const BoundRef& ref, const std::string& name) {
  Scripting::pushHostFunction(L, name,
                              std::function([ref](std::string player) { return get_player_id(*ref, player); }));
}

void push_get_character_name(LuaState L, const BoundRef& ref, const std::string& name) {
  Scripting::pushHostFunction(L, name, std::function([ref]() { return get_character_name(*ref); }));
}

}  // namespace Lua
