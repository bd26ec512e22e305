// Lua/Script: loading a hook script into an interpreter and calling it.
//
// A ready interpreter holds the traceback handler at stack index 1 and, in the global
// `quillmar_stored_wrapped_function`, the value the script's chunk returned (the hook
// function). The handler stores the traceback of every error raised in a protected
// call that names it in the global `quillmar_debug_traceback` (never cleared) and hands
// the error on unchanged. `run_lua_code` calls the stored function with one input table
// (the pairs as string fields, then "text" holding the page bytes) and gives back the
// returned values, or a failure pair (message, traceback).
//
// The handler is a C closure that does what the Lua function
//   local dtb = debug.traceback
//   function(e) quillmar_debug_traceback = dtb("", 2) return e end
// does (the same traceback: its own frame is skipped the same way), without compiling a
// chunk at every setup. It keeps `debug.traceback` and the globals table as they were
// when it was installed, and writes its global raw; the host reads and writes its own
// two globals raw too. So a script that replaces `debug.traceback` or gives the globals
// table a metatable changes neither.
//
// Console lines (standard output): "luaload error!" / "luaload error, top = " /
// "luaload error: " for a script that does not compile; "lua error!" / "lua error,
// top = " / "lua error: " / "traceback: " for a chunk that fails while it runs;
// "Warning: Lua top is " when a call finds more than the handler on the stack;
// "lua-call error!" / "lua-call error, top = " / "lua-call error: " /
// "call-traceback: " for a failed call; "run_lua_code error: " when the Lua-log line
// cannot be queued. Timing intervals go to the context's log queue.
//
// Thread contract: one interpreter is used by one thread at a time (the caller holds
// the instance's run lock, or owns a fresh interpreter). No locks are taken here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Qel/UtilTypes.h"
#include "Scripting/LuaStack.h"

namespace Lua {

using Scripting::LuaState;

// What a hook or an instance setup hands back instead of a result. The traceback is ""
// when none was taken.
struct LuaFailure {
  std::string message;
  std::string traceback;
  friend bool operator==(const LuaFailure&, const LuaFailure&) = default;
};

// The values a hook function returned: the bytes of each string or number (a number in
// Lua's "%.14g" form), absent for every other value.
using LuaResults = std::vector<std::optional<std::string>>;

template <class T>
using LuaOutcome = std::variant<LuaFailure, T>;

inline constexpr const char* kStoredFunctionGlobal = "quillmar_stored_wrapped_function";
inline constexpr const char* kTracebackGlobal = "quillmar_debug_traceback";

// The text of an error value: a string or number as its text, anything else as
// "(error object is a <type> value)".
std::string errorValueText(LuaState L, int index);

// Registers `quillmar_debug_print` bound to `ref` (the context the setup shares among
// its host functions), installs the traceback handler at index 1 (the stack must be
// empty) and compiles the script text above it (the chunk, or the compiler's message).
// Gives the compile status.
int prepare_lua_script(const std::shared_ptr<const Qel::RefType>& ref, LuaState L, const std::string& scriptText);

// Runs the compiled chunk (status 0) inside "do lua loading code: <file>" and stores
// its top result as the hook function; or reports the compile failure. On a failure
// the interpreter is not ready and the caller closes it.
LuaOutcome<LuaState> luaload(const Qel::RefType& ref, const std::string& file, LuaState L, int compileStatus);

// One call of the hook function with the input table. Afterwards the stack holds only
// the handler, whatever the outcome. `movablePage`, when given, is the caller's own
// `pageText`, which it no longer needs once a call returning one string succeeds: when
// that one value is the page text itself (a script passing its page on), it is moved
// out of `movablePage` rather than copied out of the interpreter. Lua keeps one object
// per distinct string, so "the same object" is "the same bytes". In every other case
// `movablePage` is left as it was.
LuaOutcome<LuaResults> run_lua_code(LuaState L, const Qel::RefType& ref, const std::string& file,
                                    const Qel::FormParams& pairs, const std::string& pageText,
                                    std::string* movablePage = nullptr);

// The body of the host function `quillmar_debug_print`: queues the Lua-log line
// "quillmar_debug_print: " + text for the context. Never fails.
void quillmar_debug_print(const Qel::RefType& ref, const std::string& text);

}  // namespace Lua
