// Scripting/HostFunction: host functions as Lua values. Every host function, raw or
// typed, is a full userdata of one pointer whose metatable (one per interpreter,
// registry name "quillmar.hostfunction") has exactly `__call` (the call glue) and
// `__gc` (the release glue). A script sees a value of type "userdata" that it can call
// like a function, directly or through pcall.
//
// A raw host function gets the interpreter with the call's arguments at indices 1 to n
// (the userdata itself is no longer on the stack), pushes its results and returns their
// number; a negative number means failure with the error value on the top, which the
// call glue raises as the script's Lua error after the host code has returned. A typed
// host function has parameters and one result of `StackValue` kinds; `importWithCatch`
// reads its arguments left to right (an unusable one raises the library's argument
// error, "bad argument #2 to '?' (string expected, got no value)"), runs it, and pushes
// exactly one result (nil for a void function). A typed function that fails gives the
// script its error's printed text, and prints nothing.
//
// Safety: the glue accepts only a full userdata that is one of ours (our metatable, and
// listed in the interpreter's own weak set of blocks we made, so a foreign block given
// our metatable through the debug library is refused) whose slot is still set; anything
// else is a Lua error, never a crash. Releasing clears the slot. A release during a run
// of the function (a collection, or `__gc` called by hand) frees it only once every run
// of it in progress has ended.
//
// Thread contract: no locks. A host function runs on the thread running the script, the
// only one using that interpreter meanwhile.
//
// Lifetime: a host function lives from its push until the collector releases its block
// (closing the interpreter releases every block still in it). The block's one pointer
// owns a single heap object holding the callable in place (no std::function around
// it); it is kept apart from the block because the collector may free a block whose
// function is still running (the call takes the block off the stack).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Qel/UtilTypes.h"
#include "Scripting/LuaApi.h"
#include "Scripting/LuaErrors.h"
#include "Scripting/LuaStack.h"

namespace Scripting {

using RawHostFunction = std::function<int(LuaState)>;

inline constexpr const char* kHostFunctionMetatable = "quillmar.hostfunction";

namespace detail {

// What a block points to: the callable with the count of its runs in progress. A
// release while calls of the function are running (the collector, or a script calling
// `__gc` by hand, from inside one of them) leaves it to the last of those calls to
// free it. Plain counts: one thread at a time uses the interpreter.
struct HostSlot {
  HostSlot() = default;
  HostSlot(const HostSlot&) = delete;
  HostSlot& operator=(const HostSlot&) = delete;
  virtual ~HostSlot() = default;
  virtual int call(LuaState L) = 0;
  int runs = 0;           // calls in progress
  bool released = false;  // the block let go of it during a call
};

template <class F>
struct HostSlotOf final : HostSlot {
  explicit HostSlotOf(F&& f) : fn(std::move(f)) {}
  int call(LuaState L) override { return fn(L); }
  F fn;
};

// Pushes a new block with our metatable, listed among our blocks, its slot empty
// (released) (stack height +1); gives the slot to fill.
HostSlot** pushEmptyBlock(LuaState L);

}  // namespace detail

// Pushes a new host-function userdata around `fn`, a callable `int(LuaState)` (stack
// height +1). `name` is not used.
template <class F>
void pushHostFunctionUserdata(LuaState L, const std::string&, F fn) {
  static_assert(std::is_invocable_r_v<int, F&, LuaState>, "a raw host function is int(LuaState)");
  detail::HostSlot** block = detail::pushEmptyBlock(L);
  // Last, so that whatever fails before leaves a released block and no slot.
  *block = new detail::HostSlotOf<F>(std::move(fn));
}

// The host entries the glue calls. `hsmethod__call` runs the host function of the
// userdata at index 1 after removing it from the stack; `hsmethod__gc` releases the
// userdata at index 1. A value that is not one of ours gives -1 with a message pushed.
// They must be called from the glue: they find the interpreter's metatable and set of
// blocks among the glue's upvalues.
int hsmethod__call(LuaState L);
int hsmethod__gc(LuaState L);

// Reports argument n as unusable: the library's argument error, raised inside a
// protected C call and left on the top. Returns -1.
int raiseArgumentError(LuaState L, int n, const std::string& message);

namespace detail {

template <class T>
bool takeArgument(LuaState L, int n, std::optional<T>& slot, int& bad, LuaType& expected) {
  slot = peekValue<T>(L, n);
  if (slot) return true;
  bad = n;
  expected = luaTypeOf<T>();
  return false;
}

template <class R, class... Ts, size_t... I, class F>
int importArgsFrom(LuaState L, const F& f, std::index_sequence<I...>) {
  std::tuple<std::optional<Ts>...> args;
  int bad = 0;
  LuaType expected = LuaType::TNONE;
  // Left to right; && stops at the first argument that does not read.
  bool ok = (true && ... && takeArgument<Ts>(L, static_cast<int>(I) + 1, std::get<I>(args), bad, expected));
  if (!ok)
    return raiseArgumentError(L, bad, typeName(L, expected) + " expected, got " + typeName(L, typeAt(L, bad)));
  if constexpr (std::is_void_v<R>) {
    f(std::move(*std::get<I>(args))...);
    lua_pushnil(L);
  } else {
    pushValue<R>(L, f(std::move(*std::get<I>(args))...));
  }
  return 1;
}

// Gives the script the printed text of the error being handled.
int failWithCurrentError(LuaState L, const std::exception& e);

}  // namespace detail

// The raw form of a typed host function.
template <class R, class... Args>
int importWithCatch(LuaState L, const std::function<R(Args...)>& f) {
  try {
    return detail::importArgsFrom<R, std::decay_t<Args>...>(L, f, std::index_sequence_for<Args...>{});
  } catch (const LuaPanic&) {
    throw;
  } catch (const std::exception& e) {
    return detail::failWithCurrentError(L, e);
  }
}

template <class R, class... Args>
void pushHostFunction(LuaState L, const std::string& name, std::function<R(Args...)> f) {
  pushHostFunctionUserdata(L, name, [f = std::move(f)](LuaState S) { return importWithCatch(S, f); });
}

// Makes the typed function the global `name` (stack height unchanged).
template <class R, class... Args>
void registerHostFunction(LuaState L, const std::string& name, std::function<R(Args...)> f) {
  pushHostFunction(L, name, std::move(f));
  setField(L, luaGlobalsIndex, name);
}
template <class F>
void registerHostFunction(LuaState L, const std::string& name, F f) {
  registerHostFunction(L, name, std::function(std::move(f)));
}

}  // namespace Scripting
