// Lua/Instances: Lua instances and the per-session cache. An instance is one
// interpreter set up for one (script file, run level): the standard libraries, the
// level's host functions (bound to the context of the request that set it up), the
// traceback handler at stack index 1 and the script's hook function in a global.
// `with_lua_instance` chooses the instance for one hook call, sets it up when needed,
// runs the caller's action on it and returns what the action returned.
//
// Fresh instances (level "whenever", and any call whose context has no valid state) are
// set up for the call and closed at its end, inside the timing interval "close lua".
// Every other call uses the session's cache (`luaInstances`, keyed by (file, level)):
// an instance enters the cache as soon as its setup starts, holding its run lock, so a
// second call for the same key waits for that setup instead of making its own. A setup
// that fails leaves nothing in the cache (the next call sets up again); a setup that
// ends after the cache was emptied (the state key changed, or the clear page ran) runs
// its one call and is closed without being cached. An instance the library panicked in
// is taken out of the cache and closed, and the panic passes on. The cache is emptied by
// the clear page, by the state loader when the state key changes, and by the session
// table for a session that others pushed out of the sessions in use (Connections.h);
// the next call sets up again.
//
// Threads and locks: calls come from the request worker, page-processing threads and
// chat threads. Each cached instance has a run lock, held for the whole setup and for
// each whole run, so two runs never use one interpreter at once. There is no other lock
// around host code. Lock order: the lock of an intercept or automate instance, then
// the process instance of the same session (a page fetch from such a script runs the
// process hook), then the session's status cell. The cache cell's own mutex is taken
// only for one short read-modify-write, never while waiting for a run lock.
// `collect_after_answer` only tries run locks (an instance in a run is skipped), and the
// mutex of its list of instances is held for no other lock.
//
// Collection: a cached instance keeps what a run left (its page, the input table, the
// results) only until `collect_after_answer`, which the request worker runs once a
// request's answer is handed back: one full collection per instance that ran since, after
// which the collector's next start lies past the live heap's usual margin plus what the
// runs left, so the next call's page starts no collection inside the call. The script's
// own allocations are paced by Lua's incremental collector as ever, and an instance that
// no collection after an answer reaches is collected by that collector too. The
// finalizers of a script's objects mostly run in that collection, on the request worker
// under the instance's run lock.
//
// Lifetime: an instance is shared by the cache and every call using it; its interpreter
// is closed once, when the last of them lets go (an idle instance when the cache drops
// it, a busy one when its run ends). A cached instance's host functions hold their
// context, which holds the session: emptying the cache breaks that cycle.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "Lua/Script.h"
#include "Qel/UtilTypes.h"

namespace Qel {

// A Lua instance with its run lock. Held in a session's `luaInstances` map.
struct LuaInstanceCell {
  LuaInstanceCell() = default;
  LuaInstanceCell(const LuaInstanceCell&) = delete;
  LuaInstanceCell& operator=(const LuaInstanceCell&) = delete;
  ~LuaInstanceCell();  // closes the interpreter if it is still open

  std::mutex runLock;  // held for the whole setup and for each run
  // Guarded by runLock. Null while the setup runs and after the instance is given up.
  Scripting::LuaState state = nullptr;
  bool givenUp = false;  // guarded by runLock: setup failed, or the interpreter was closed
  // Guarded by runLock: the interpreter's heap after its last full collection (or its
  // setup), the base for pacing the next one.
  size_t liveBytes = 0;
  // Set while the instance waits in the list of `collect_after_answer`.
  std::atomic<bool> owesCollection{false};
};

}  // namespace Qel

namespace Lua {

using LuaAction = std::function<LuaOutcome<LuaResults>(LuaState)>;

// The run levels.
inline constexpr const char* kLevelAutomate = "automate";
inline constexpr const char* kLevelIntercept = "intercept";
inline constexpr const char* kLevelPrinter = "printer";
inline constexpr const char* kLevelProcess = "process";
inline constexpr const char* kLevelWhenever = "whenever";

// Runs `action` on the instance for (file, level): fresh or cached as above. A failed
// setup's failure pair is returned without running the action. Errors raised by the
// setup (an unreadable script, an invalid level) or by the action pass on.
LuaOutcome<LuaResults> with_lua_instance(const std::string& level, const std::string& file,
                                         const Qel::RefType& ref, const LuaAction& action);

// Collects the garbage that runs left in cached instances since the last time, one full
// collection each, and paces each collector as above. An instance in a run is left for
// the next time (never waited for). A script's finalizer that fails is dropped, as
// lua_close drops it. Any thread; never raises (a failure of its own is printed on
// standard error). Takes each instance's run lock, one at a time.
void collect_after_answer();

// A new interpreter, ready for its first call, or the failure pair of loading the
// script; on any failure no interpreter is left open. Timing intervals "setup lua
// instance: <file>|<level>" around "setup lua: <file>" and "do lua loading code: <file>".
LuaOutcome<LuaState> setup_lua_instance(const Qel::RefType& ref, const std::string& file,
                                        const std::string& level);

}  // namespace Lua
