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
// Thread contract: the guard runs on the thread running the script; the console line
// goes straight to standard output through Qel::consoleLine.
#pragma once

#include <string>

#include "Scripting/HostFunction.h"

namespace Lua {

using Scripting::LuaState;
using Scripting::RawHostFunction;

inline constexpr const char* kWrappedErrorPrefix = "quillmar-lua error in ";

// Pushes a new host-function object for `fn` (each call makes a distinct object).
void push_wrapped_function(LuaState L, RawHostFunction fn, const std::string& name);
// The same, stored as the global `name`; the stack is left as it was.
void register_wrapped_function(LuaState L, const std::string& name, RawHostFunction fn);

}  // namespace Lua
