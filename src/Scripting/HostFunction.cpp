#include "Scripting/HostFunction.h"

#include <utility>

namespace Scripting {

namespace {

// The block holds one pointer to this, or null once released. A release while calls
// of the function are running (the collector, or a script calling `__gc` by hand, from
// inside one of them) leaves it to the last of those calls to free it. Plain counts:
// one thread at a time uses the interpreter, so they need no atomics.
struct Slot {
  explicit Slot(RawHostFunction f) : fn(std::move(f)) {}
  const RawHostFunction fn;
  int runs = 0;           // calls in progress
  bool released = false;  // the block let go of it during a call
};

// One call of a slot's function, from start to end, however it ends.
class Run {
 public:
  explicit Run(Slot* slot) : slot_(slot) { ++slot_->runs; }
  ~Run() {
    if (--slot_->runs == 0 && slot_->released) delete slot_;
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

 private:
  Slot* slot_;
};

constexpr const char* kBlocksName = "quillmar.hostfunction.blocks";  // weak set of our blocks

// Upvalues of both glue closures: 1 the metatable, 2 the weak set of our blocks.
constexpr int kMetatableUpvalue = 1;
constexpr int kBlocksUpvalue = 2;

// The block at index 1 when it is a full userdata with our metatable that we made
// ourselves; null otherwise. Pushes nothing net; allocates nothing (also safe while the
// collector runs finalizers). Runs at every call: both checks share one pop.
Slot** ourBlock(LuaState L) {
  if (lua_type(L, 1) != LUA_TUSERDATA) return nullptr;
  if (!lua_getmetatable(L, 1)) return nullptr;
  lua_pushvalue(L, 1);
  lua_rawget(L, lua_upvalueindex(kBlocksUpvalue));
  bool ours = lua_rawequal(L, -2, lua_upvalueindex(kMetatableUpvalue)) && lua_toboolean(L, -1);
  lua_pop(L, 2);
  return ours ? static_cast<Slot**>(lua_touserdata(L, 1)) : nullptr;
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

// Registry table of our blocks, weak in its keys.
void pushBlocks(LuaState L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kBlocksName);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_newtable(L);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, kBlocksName);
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

void pushHostFunctionUserdata(LuaState L, const std::string&, RawHostFunction fn) {
  ensureStack(L, 6);
  auto** block = static_cast<Slot**>(lua_newuserdata(L, sizeof(Slot*)));
  *block = nullptr;  // released until the function is stored, whatever fails before
  if (luaL_newmetatable(L, kHostFunctionMetatable)) {
    pushBlocks(L);
    lua_pushvalue(L, -2);
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, hsmethod__gc_checked, 2);
    lua_setfield(L, -3, "__gc");
    lua_pushvalue(L, -2);
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, hsmethod__call_checked, 2);
    lua_setfield(L, -3, "__call");
    lua_pop(L, 1);
  }
  lua_setmetatable(L, -2);
  pushBlocks(L);
  lua_pushvalue(L, -2);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  *block = new Slot(std::move(fn));
}

int hsmethod__call(LuaState L) {
  Slot** block = ourBlock(L);
  if (!block) return failWith(L, "attempt to call a value that is not a host function");
  if (!*block) return failWith(L, "attempt to call a released host function");
  Slot* slot = *block;
  Run run(slot);  // a release during the call frees the slot only once it has ended
  lua_remove(L, 1);
  int n;
  try {
    n = slot->fn(L);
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
  Slot** block = ourBlock(L);
  if (!block) return failWith(L, "attempt to release a value that is not a host function");
  Slot* slot = std::exchange(*block, nullptr);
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
