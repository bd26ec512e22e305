// Lua/WrappedFunction: raw host functions guarded for scripts. `push_wrapped_function`
// pushes a host-function object (Scripting/HostFunction) around a guard that runs the
// raw function and, when it fails with one of our errors or any std::exception, prints
// one console line, "quillmar-lua error in <name>: <printed error>", and gives the
// script that printed error as its Lua error (which pcall can catch). A failure raised
// with a plain message (Scripting::UserError) prints as "user error (<message>)".
//
// Lua's own errors raised inside the raw function (an erroring metamethod of a value
// the script passed in) are not caught: they unwind to the script's protected call
// like any Lua error, without a console line. `LuaPanic` is not caught either.
//
// `push_logged_function` is the same for a body that runs bound to a context, timed as
// a whole in the Lua log under the function's name: a completed call queues one
// "[%8.1fms] <name>" line on the context's log queue, a failed one none.
//
// Thread contract: the guard runs on the thread running the script; the console line
// goes straight to standard output through Qel::consoleLine.
#pragma once

#include <memory>
#include <string>

#include "Qel/UtilTypes.h"
#include "Scripting/HostFunction.h"

namespace Lua {

using Scripting::LuaState;
using Scripting::RawHostFunction;

inline constexpr const char* kWrappedErrorPrefix = "quillmar-lua error in ";

namespace detail {
// The guard's failure path, for the error being handled: prints the line, leaves the
// printed error alone on the stack and gives -1.
int failGuarded(LuaState L, const std::string& name, const std::exception& e);

template <class F>
int runGuarded(LuaState L, const std::string& name, const F& fn) {
  try {
    return fn(L);
  } catch (const Scripting::LuaPanic&) {
    throw;
  } catch (const std::exception& e) {
    return failGuarded(L, name, e);
  }
}
}  // namespace detail

// Pushes a new host-function object for `fn` (each call makes a distinct object).
void push_wrapped_function(LuaState L, RawHostFunction fn, const std::string& name);
// The same, stored as the global `name`; the stack is left as it was.
void register_wrapped_function(LuaState L, const std::string& name, RawHostFunction fn);

// The raw body of a host function bound to a context.
using BoundBody = int (*)(LuaState L, const Qel::RefType& ref);
// Pushes a guarded host function running `body` with `*ref` inside the Lua-log line
// `name`. `ref` is kept as long as the function lives.
void push_logged_function(LuaState L, std::shared_ptr<const Qel::RefType> ref, const std::string& name,
                          BoundBody body);

}  // namespace Lua
