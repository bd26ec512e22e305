#include "Scripting/HostFunction.h"

#include <utility>

namespace Scripting {

namespace {

using detail::HostSlot;

// One call of a slot's function, from start to end, however it ends.
class Run {
 public:
  explicit Run(HostSlot* slot) : slot_(slot) { ++slot_->runs; }
  ~Run() {
    if (--slot_->runs == 0 && slot_->released) delete slot_;
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

 private:
  HostSlot* slot_;
};

// Registry keys of the interpreter's metatable and its weak set of our blocks: light
// userdata, so that finding them at every push hashes no text. The metatable is also
// in the registry under kHostFunctionMetatable.
char metatableKey;
char blocksKey;

// Upvalues of both glue closures: 1 the metatable, 2 the weak set of our blocks.
constexpr int kMetatableUpvalue = 1;
constexpr int kBlocksUpvalue = 2;

// The block at index 1 when it is a full userdata with our metatable that we made
// ourselves; null otherwise. Pushes nothing net; allocates nothing (also safe while the
// collector runs finalizers). Runs at every call: both checks share one pop.
HostSlot** ourBlock(LuaState L) {
  if (lua_type(L, 1) != LUA_TUSERDATA) return nullptr;
  if (!lua_getmetatable(L, 1)) return nullptr;
  lua_pushvalue(L, 1);
  lua_rawget(L, lua_upvalueindex(kBlocksUpvalue));
  bool ours = lua_rawequal(L, -2, lua_upvalueindex(kMetatableUpvalue)) && lua_toboolean(L, -1);
  lua_pop(L, 2);
  return ours ? static_cast<HostSlot**>(lua_touserdata(L, 1)) : nullptr;
}

int failWith(LuaState L, const char* message) {
  lua_settop(L, 0);
  lua_pushstring(L, message);
  return -1;
}

// The glue: no host state is live when they raise.
int hsmethod__call_checked(lua_State* L) {
  int n = hsmethod__call(L);
  if (n < 0) return lua_error(L);
  return n;
}

int hsmethod__gc_checked(lua_State* L) {
  if (hsmethod__gc(L) < 0) return lua_error(L);
  return 0;
}

// Room in a new set of blocks for the host functions of one instance, without a
// rehash as they are added.
constexpr int kBlocksPresized = 32;

// Makes the metatable with its glue and the set of blocks (weak in its keys), and
// keeps both in the registry. Pushes the metatable, then the set.
void makeMetatableAndBlocks(LuaState L) {
  luaL_newmetatable(L, kHostFunctionMetatable);
  lua_createtable(L, 0, kBlocksPresized);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_pushvalue(L, -2);
  lua_pushvalue(L, -2);
  lua_pushcclosure(L, hsmethod__gc_checked, 2);
  lua_setfield(L, -3, "__gc");
  lua_pushvalue(L, -2);
  lua_pushvalue(L, -2);
  lua_pushcclosure(L, hsmethod__call_checked, 2);
  lua_setfield(L, -3, "__call");
  lua_pushlightuserdata(L, &metatableKey);
  lua_pushvalue(L, -3);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, &blocksKey);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

struct ArgumentError {
  int n;
  const char* message;
};

// Run by lua_cpcall: the library's own argument error, caught by that protected call.
int reportArgumentError(lua_State* L) {
  auto* e = static_cast<ArgumentError*>(lua_touserdata(L, 1));
  return luaL_argerror(L, e->n, e->message);
}

}  // namespace

namespace detail {

HostSlot** pushEmptyBlock(LuaState L) {
  ensureStack(L, 8);
  auto** block = static_cast<HostSlot**>(lua_newuserdata(L, sizeof(HostSlot*)));
  *block = nullptr;  // released until the function is stored, whatever fails before
  lua_pushlightuserdata(L, &metatableKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, &blocksKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 2);
    makeMetatableAndBlocks(L);
  }
  lua_pushvalue(L, -3);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  lua_setmetatable(L, -2);
  return block;
}

}  // namespace detail

int hsmethod__call(LuaState L) {
  HostSlot** block = ourBlock(L);
  if (!block) return failWith(L, "attempt to call a value that is not a host function");
  if (!*block) return failWith(L, "attempt to call a released host function");
  HostSlot* slot = *block;
  Run run(slot);  // a release during the call frees the slot only once it has ended
  lua_remove(L, 1);
  int n;
  try {
    n = slot->call(L);
  } catch (const LuaPanic&) {
    throw;
  } catch (const std::exception& e) {
    // Raw functions catch their own failures; this keeps any other from reaching the
    // library, which would swallow it without a message.
    return detail::failWithCurrentError(L, e);
  }
  if (n > lua_gettop(L)) return failWith(L, "host function returned more results than it pushed");
  return n;
}

int hsmethod__gc(LuaState L) {
  HostSlot** block = ourBlock(L);
  if (!block) return failWith(L, "attempt to release a value that is not a host function");
  HostSlot* slot = std::exchange(*block, nullptr);
  if (slot && slot->runs > 0)
    slot->released = true;
  else
    delete slot;
  return 0;
}

int raiseArgumentError(LuaState L, int n, const std::string& message) {
  ArgumentError e{n, message.c_str()};
  lua_cpcall(L, reportArgumentError, &e);  // fails by design; the message is on the top
  return -1;
}

namespace detail {

int failWithCurrentError(LuaState L, const std::exception& e) {
  lua_settop(L, 0);
  pushStringValue(L, Qel::printedError(e));
  return -1;
}

}  // namespace detail

}  // namespace Scripting
