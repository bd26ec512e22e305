// Lua/Registration: the run levels and which host functions each one's scripts get.
// Every level gets the common set; "automate" and "intercept" add state read and write,
// page fetches and the item API; "printer" state read, the fight reset and the item
// API; "process" state read and write, the fight reset and the item API; "whenever"
// (the chat hook) chat state, the player id and the character name instead.
//
// `kHostFunctions` is the one table of them, in registration order: the common set
// first, then the level functions. Registering a level walks it in order, so each
// level's group comes out in the order of its rows. `quillmar_debug_print`, which every
// level has, is registered after these by `prepare_lua_script` (Lua/Script). A name a
// level does not get stays an absent global, so calling it is Lua's own error for
// calling nil.
//
// Thread contract: registration runs during an instance's setup, on the thread setting
// it up, which alone uses that interpreter. The table is constant.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "Qel/UtilTypes.h"
#include "Scripting/LuaStack.h"

namespace Lua {

using Scripting::LuaState;

// The context a setup binds its host functions to, shared by all of them.
using BoundRef = std::shared_ptr<const Qel::RefType>;

// Run levels as a set.
enum LevelBit : unsigned {
  kAutomateBit = 1u << 0,
  kInterceptBit = 1u << 1,
  kPrinterBit = 1u << 2,
  kProcessBit = 1u << 3,
  kWheneverBit = 1u << 4,
  kAllLevels = kAutomateBit | kInterceptBit | kPrinterBit | kProcessBit | kWheneverBit,
};

// Pushes one host-function object named `name`, bound to `ref` (stack height +1).
using HostFunctionPusher = void (*)(LuaState L, const BoundRef& ref, const std::string& name);

struct HostFunctionSlot {
  const char* name;  // the Lua global
  unsigned levels;   // LevelBits; kAllLevels for the common set
  HostFunctionPusher push;
};

extern const std::array<HostFunctionSlot, 26> kHostFunctions;

// The level's bit: the level is compared with "automate", "intercept", "printer",
// "process" and "whenever", exactly. Any other level raises InternalError
// "Invalid Lua run level: <level>".
unsigned levelBit(const std::string& level);

// The common set, then the level's group, all bound to `ref`. For an invalid level the
// common set stays registered and InternalError is raised.
void register_host_functions(const BoundRef& ref, const std::string& level, LuaState L);
// The same, bound to a copy of `ref` made for them.
void register_host_functions(const Qel::RefType& ref, const std::string& level, LuaState L);
// The level's group alone.
void register_level_functions(const BoundRef& ref, const std::string& level, LuaState L);

}  // namespace Lua
