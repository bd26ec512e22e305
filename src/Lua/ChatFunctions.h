// Lua/ChatFunctions: the typed host functions of the chat hook (run level "whenever"
// only), each bound to the context of the chat request whose fresh instance runs.
//
//   get_chat_state(key)         the value under the key in the character's chat state
//                               file, "" when absent (or when there is no file yet)
//   set_chat_state(key, value)  stores the value under the key ("" stays as a value)
//   get_player_id(name)         the player's id in decimal, "-1" when the game's answer
//                               names none (one request per call)
//   get_character_name()        the character's name from the cached API status
//
// The chat state file is "chat-<character name>.state" in the state folder (State/
// ChatState), read anew at every call. `set_chat_state` reads, changes and rewrites it
// under that file's lock, so two chat requests setting keys of one file at once both
// keep theirs; a file that does not read is left as it is and the call fails. A name
// that would leave the state folder fails the check of Qel::getFilePath.
//
// Failures reach the script as the printed error (typed functions print nothing
// themselves): the status that cannot be had or read, the file errors, the game
// server's. Reading a missing file prints "State file <name> does not already exist.".
//
// Thread contract: any thread running a chat script; several at once. The only lock is
// the chat file's, held by `set_chat_state` for its read, change and write.
#pragma once

#include <string>

#include "Lua/Registration.h"
#include "Qel/UtilTypes.h"

namespace Lua {

std::string get_chat_state(const Qel::RefType& ref, const std::string& key);
void set_chat_state(const Qel::RefType& ref, const std::string& key, const std::string& value);
std::string get_player_id(const Qel::RefType& ref, const std::string& name);
std::string get_character_name(const Qel::RefType& ref);

void push_get_chat_state(LuaState L, const BoundRef& ref, const std::string& name);
void push_set_chat_state(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_player_id(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_character_name(LuaState L, const BoundRef& ref, const std::string& name);

}  // namespace Lua
