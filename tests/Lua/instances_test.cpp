// The per-session instance cache: reuse, emptying, fresh instances, run locks and their
// order, instances set up while the cache was emptied, interpreters given up, and the
// collection after the answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "HookFixture.h"
#include "Lua/Instances.h"
#include "Lua/WrappedFunction.h"
#include "Scripting/LuaApi.h"

using namespace luatest;

namespace {

// Checks how long a Lua interpreter lives and who may use it. Scripts count calls and loads in
// their own globals, so a result such as "2/1" tells whether the interpreter was reused, loaded
// again or made new. The tests then run setups and hooks on several threads to check the run lock,
// raise errors inside an action, and empty the cache during a setup. The last group reads heap
// size and collection cycles to check that garbage is collected by a separate call after the
// answer and not during a hook.
class Instances : public HookFixture {};

// calls/loads of the interpreter that served the call.
const char* kCounting = R"(
loads = (loads or 0) + 1
return function(t)
  calls = (calls or 0) + 1
  return calls .. "/" .. loads
end
)";

// The first number grows with each call in one interpreter. The second stays 1 as long as the
// chunk is not run again in it, so "1/2" would mean a reload into old globals and "1/1" means a
// new interpreter.
TEST_F(Instances, TheProcessInstanceIsReusedUntilTheCacheIsEmptied) {
  writeScript("process-page.lua", kCounting);
  EXPECT_EQ(pageOf(process()), "1/1");
  EXPECT_EQ(pageOf(process()), "2/1");
  EXPECT_EQ(cached(), 1u);
  // Storing an empty map is how the cache is emptied; the next call sets up a new interpreter,
  // with both counts back at 1.
  fx->session->luaInstances->write({});
  EXPECT_EQ(pageOf(process()), "1/1");
  EXPECT_EQ(pageOf(process()), "2/1");

  // Another session keeps its own.
  QelTest::SessionFixture* other = newSession("luaother");
  EXPECT_EQ(pageOf(process("p", {}, other)), "1/1");
  // The count goes on from 2 to 3, so the call in the other session did not reach this
  // interpreter.
  EXPECT_EQ(pageOf(process()), "3/1");
  EXPECT_EQ(pageOf(process("p", {}, other)), "2/1");

  // Without valid state every call gets a fresh interpreter and the cache stays as it is.
  Qel::RefType invalid = fx->ref;
  // Changed on a copy, so fx->ref stays valid for the calls to the cached instance below.
  invalid.stateValid = false;
  auto fresh = [&] { return pageOf(Lua::run_process_hook(invalid, uri("/a"), uri("/a"), "", {})); };
  EXPECT_EQ(fresh(), "1/1");
  EXPECT_EQ(fresh(), "1/1");
  // The two calls without valid state neither used nor replaced the cached instance: its count
  // goes from 3 to 4.
  EXPECT_EQ(pageOf(process()), "4/1");
  EXPECT_EQ(cached(), 1u);
}

// All four files hold the same counting script, so a shared interpreter would show as a count that
// is too high. Chat gives "1/1" both times because its interpreter is not kept.
TEST_F(Instances, EachLevelAndFileHasItsOwnInstanceAndChatIsAlwaysFresh) {
  for (const char* file : {"process-page.lua", "printer.lua", "automate.lua", "chat.lua"})
    writeScript(file, kCounting);
  auto printer = [&] { return pageOf(Lua::run_printer_hook(fx->ref, uri("/a"), uri("/a"), pageArg(""), {})); };
  auto chat = [&] { return pageOf(Lua::run_chat_hook(fx->ref, uri("/a"), uri("/a"), "", {})); };
  auto automate = [&] { return pageOf(Lua::run_automate_hook(fx->ref, uri("/a"), uri("/a"), pageArg(""), {})); };
  EXPECT_EQ(pageOf(process()), "1/1");
  EXPECT_EQ(printer(), "1/1");
  EXPECT_EQ(printer(), "2/1");
  EXPECT_EQ(automate(), "1/1");
  EXPECT_EQ(chat(), "1/1");
  EXPECT_EQ(chat(), "1/1");
  EXPECT_EQ(pageOf(process()), "2/1");
  // Process, printer and automate are cached. The key is the pair of file and level, and chat's
  // pair, with level "whenever", must be absent.
  EXPECT_EQ(cached(), 3u);
  auto map = fx->session->luaInstances->read();
  EXPECT_TRUE(map.count({"scripts/printer.lua", "printer"}));
  EXPECT_FALSE(map.count({"scripts/chat.lua", "whenever"}));
}

// Levels are compared exactly, so "Process" with a capital is refused, as are an empty level and
// an unknown one. The script file exists and loads, so the error can come just from the level.
TEST_F(Instances, AnInvalidLevelRaisesAndLeavesNothing) {
  writeScript("process-page.lua", kCounting);
  // Reports a failure if it is called at all: the level must be checked before the action runs.
  Lua::LuaAction never = [](Scripting::LuaState) -> Lua::LuaOutcome<Lua::LuaResults> {
    ADD_FAILURE() << "action ran";
    return Lua::LuaResults{};
  };
  for (const char* level : {"Process", "", "request"}) {
    try {
      capturedStdout([&] { Lua::with_lua_instance(level, "scripts/process-page.lua", fx->ref, never); });
      ADD_FAILURE() << "no error for " << level;
    } catch (const Qel::InternalError& e) {
      EXPECT_EQ(e.message(), std::string("Invalid Lua run level: ") + level);
    }
  }
  EXPECT_EQ(cached(), 0u);
}

// The counting script, whose chunk waits at load time until the test lets it go on.
const std::string kWaitingCounting = std::string("while get_state('day', 'go') ~= 'yes' do end\n") + kCounting;

// Holds a process setup at a known point. The chunk loops until the day state "go" is "yes", so a
// test starts the call, does what it wants to test, and then calls letSetupGoOn. That last step
// must not be left out: the future comes from std::async, and its destructor waits for the thread
// to end.
class WaitingSetup : public Instances {
 protected:
  // Starts a process call whose setup waits, and returns once its instance is cached.
  std::future<std::string> startWaitingSetup() {
    writeScript("process-page.lua", kWaitingCounting);
    auto call = std::async(std::launch::async, [&] { return pageOf(process()); });
    // The instance enters the cache before its chunk has finished, which makes this poll possible.
    // It gives up after 5000 rounds of at least 1 ms, so a caller that depends on the instance
    // should check cached() itself.
    for (int i = 0; i < 5000 && cached() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return call;
  }
  void letSetupGoOn() {
    // The looping chunk sees this through get_state. The session state is an optional and is used
    // without a check, so it must be present.
    fx->session->sessionStateRef->modify([](std::optional<Qel::SessionState>& s) { s->maps.day["go"] = "yes"; });
  }
};

// The call keeps its own hold on the instance, so emptying the cache does not disturb the setup or
// the run. The instance must not be put back afterwards, as it belongs to the state before the
// change.
TEST_F(WaitingSetup, ASetupThatEndsAfterTheCacheWasEmptiedIsNotCached) {
  auto first = startWaitingSetup();
  ASSERT_EQ(cached(), 1u);
  fx->session->luaInstances->write({});  // the state key changed meanwhile
  letSetupGoOn();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get(), "1/1");
  EXPECT_EQ(cached(), 0u) << "the stale instance ran once and was closed";
  // "1/1" followed by "2/1" shows that a new instance was made and cached, and that the old one,
  // already at one call, was not found again.
  EXPECT_EQ(pageOf(process()), "1/1");
  EXPECT_EQ(pageOf(process()), "2/1");
}

// The instance is in the cache while it is being set up, so the second call finds it and has to
// wait for its lock.
TEST_F(WaitingSetup, ASecondCallWaitsForTheFirstSetupInsteadOfMakingItsOwn) {
  auto first = startWaitingSetup();
  auto second = std::async(std::launch::async, [&] { return pageOf(process()); });
  // Gives the second call time to reach the lock. If it is slower than that, it finds the finished
  // instance and the expected result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  letSetupGoOn();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Either call may run first, so the results are compared as a set. Two separate interpreters
  // would both give "1/1", and the set would have one member instead of two.
  std::set<std::string> results{first.get(), second.get()};
  EXPECT_EQ(results, (std::set<std::string>{"1/1", "2/1"}));
}

// Three threads take part: one runs the process script, one holds the intercept instance, and a
// third, started by the intercept script, waits for the process instance. This ends because the
// locks are taken in one direction: intercept waits for process, and the process run does not wait
// for intercept.
TEST_F(Instances, AnInterceptRunWaitingOnAProcessRunOfItsSessionFinishes) {
  // The process script is slow, so the intercept run's fetch finds its lock taken.
  writeScript("process-page.lua", R"(
return function(t)
  local x = 0
  for i = 1, 2000000 do x = x + i end
  return "processed " .. t.text
end)");
  writeScript("intercept.lua", "return function(t) local page = test_fetch('inner') return page, '/main.php' end");
  auto busy = std::async(std::launch::async, [&] { return pageOf(process("busy")); });

  // Calls with_lua_instance with an action of its own, because the extra function has to be
  // registered in the interpreter between setup and run.
  Lua::LuaAction action = [&](Scripting::LuaState L) {
    // A page fetch as the page functions make it: the process hook runs in a thread of
    // its own while the intercept script waits for it.
    Lua::register_wrapped_function(L, "test_fetch", [&](Scripting::LuaState S) {
      // Copies the argument into a string of its own before the other thread starts, so that
      // thread does not use this interpreter's stack.
      std::string text = Scripting::toByteString(S, 1);
      auto fetched = std::async(std::launch::async, [&, text] { return pageOf(process(text)); });
      // get waits for the fetch while the intercept instance stays locked. The returned 1 tells
      // Lua that one value on the stack is the result.
      Scripting::pushStringValue(S, fetched.get());
      return 1;
    });
    return Lua::run_lua_code(L, fx->ref, "scripts/intercept.lua", {}, "");
  };
  auto intercept = std::async(std::launch::async, [&] {
    return Lua::with_lua_instance("intercept", "scripts/intercept.lua", fx->ref, action);
  });
  ASSERT_EQ(intercept.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
  auto outcome = intercept.get();
  ASSERT_TRUE(std::holds_alternative<Lua::LuaResults>(outcome));
  // These are the raw return values, as the check that turns them into a page is part of the hook
  // and not of run_lua_code.
  EXPECT_EQ(std::get<Lua::LuaResults>(outcome), (Lua::LuaResults{"processed inner", "/main.php"}));
  ASSERT_EQ(busy.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(busy.get(), "processed busy");
}

// An error outside a protected call reaches Lua's panic function, which shows up here as a
// LuaPanic exception. The interpreter cannot be relied on after that, so it must leave the cache.
TEST_F(Instances, AnInterpreterTheLibraryPanickedInIsGivenUp) {
  // Reading any missing field of trap raises an error. It is a global so that the action below can
  // reach it from C++.
  writeScript("process-page.lua",
              "loads = (loads or 0) + 1\n"
              "trap = setmetatable({}, { __index = function() error('unprotected') end })\n"
              "return function(t) return tostring(loads) end");
  EXPECT_EQ(pageOf(process()), "1");
  // Pushes trap and reads a field of the table on top of the stack, with no pcall around it.
  Lua::LuaAction panics = [](Scripting::LuaState L) -> Lua::LuaOutcome<Lua::LuaResults> {
    Scripting::getGlobal(L, "trap");
    Scripting::getField(L, -1, "x");  // outside any protected call
    return Lua::LuaResults{};
  };
  EXPECT_THROW(Lua::with_lua_instance("process", "scripts/process-page.lua", fx->ref, panics),
               Scripting::LuaPanic);
  EXPECT_EQ(cached(), 0u);
  // Loading the chunk again into the old interpreter would give "2"; the "1" together with the
  // empty cache above shows a new one.
  EXPECT_EQ(pageOf(process()), "1") << "set up again";

  // A fresh interpreter is closed after a panic too.
  Qel::RefType invalid = fx->ref;
  invalid.stateValid = false;
  EXPECT_THROW(Lua::with_lua_instance("process", "scripts/process-page.lua", invalid, panics),
               Scripting::LuaPanic);
}

// In contrast to a panic, an exception from host code says nothing bad about the interpreter, so
// the instance stays cached. The lock must be released while the exception passes, or the next
// call could not get the instance.
TEST_F(Instances, AnErrorRaisedByTheActionReleasesTheLock) {
  writeScript("process-page.lua", kCounting);
  EXPECT_EQ(pageOf(process()), "1/1");
  Lua::LuaAction throws = [](Scripting::LuaState) -> Lua::LuaOutcome<Lua::LuaResults> {
    throw Qel::InternalError("host failure");
  };
  EXPECT_THROW(Lua::with_lua_instance("process", "scripts/process-page.lua", fx->ref, throws), Qel::InternalError);
  // The action threw without running the script, so the count moves just from 1 to 2.
  EXPECT_EQ(pageOf(process()), "2/1") << "still cached, lock free";
}

// ---------------------------------------------------------------------------------
// Collection after the answer.

// Counts the collection cycles the interpreter completes in the global `cycles`: a
// finalizer that counts and leaves the next one. The hook makes a few kilobytes of
// garbage of its own besides the page, as scripts do.
const char* kCycleCounting = R"(
cycles = 0
local function sentinel()
  local p = newproxy(true)
  getmetatable(p).__gc = function() cycles = cycles + 1 sentinel() end
end
sentinel()
return function(t)
  local parts = {}
  for i = 1, 300 do parts[i] = "part " .. i end
  return t.text
end
)";

// Reads an instance's heap and cycle count directly from its interpreter. The cell is held by
// shared pointer, so it stays alive even if the cache is emptied.
class Collection : public HookFixture {
 protected:
  // The cached process instance (after a first call).
  std::shared_ptr<Qel::LuaInstanceCell> processCell() {
    // Gives null when the process instance is not cached, so the tests check the pointer before
    // they use it.
    auto cache = fx->session->luaInstances->read();
    auto it = cache.find({"scripts/process-page.lua", Lua::kLevelProcess});
    return it == cache.end() ? nullptr : it->second;
  }
  struct Heap {
    size_t bytes;
    double cycles;
  };
  // The interpreter's heap and its count of cycles, read while no run holds it.
  static Heap heap(Qel::LuaInstanceCell& cell) {
    // An interpreter must not be used by two threads at once. The lock is not recursive, so heap
    // must not be called by a thread that already holds runLock.
    std::lock_guard<std::mutex> lock(cell.runLock);
    Scripting::LuaState L = cell.state;
    // Lua gives the size in two parts, whole kilobytes and the remaining bytes: 100 and 512 make
    // 102912.
    size_t bytes =
        static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
    // A raw read runs no metamethods. The value is popped again so that the stack is as the next
    // run expects it.
    Scripting::rawGetGlobal(L, "cycles");
    double cycles = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return {bytes, cycles};
  }
  // A 50 KB page that no earlier call was given.
  std::string newPage() {
    // The serial number overwrites the first characters and the length stays 51200. Different
    // bytes matter, because Lua would reuse an existing string object for an equal page.
    std::string page(50 * 1024, 'x');
    std::string n = std::to_string(++serial_);
    page.replace(0, n.size(), n);
    return page;
  }

 private:
  int serial_ = 0;
};

// Each round compares three readings: before the call, after it, and after the collection. Within
// the call the cycle count must not move; afterwards it must grow and the heap must shrink back.
TEST_F(Collection, ACachedInstanceKeepsNoPageAndCollectsOutsideItsCalls) {
  writeScript("process-page.lua", kCycleCounting);
  ASSERT_EQ(pageOf(process("")), "");
  auto cell = processCell();
  ASSERT_TRUE(cell);
  Lua::collect_after_answer();
  // The size after a collection, with the script loaded and no page, is the base for the limits
  // below.
  const size_t idle = heap(*cell).bytes;
  for (int call = 0; call < 40; ++call) {
    const std::string page = newPage();
    const double before = heap(*cell).cycles;
    ASSERT_EQ(pageOf(process(page)), page);
    const Heap held = heap(*cell);
    EXPECT_EQ(held.cycles, before) << "a collection inside call " << call;
    EXPECT_GE(held.bytes, idle + page.size()) << "the page is still there until the answer has gone";
    Lua::collect_after_answer();
    const Heap after = heap(*cell);
    EXPECT_GT(after.cycles, held.cycles) << call;
    // Half as much again leaves room for small variations. Pages kept over the 40 calls would add
    // up to about 2 MB.
    EXPECT_LE(after.bytes, idle * 3 / 2) << call;
  }
}

// Collection must not hold up the thread that does it: an instance whose lock is taken is skipped,
// and stays due for the next collection.
TEST_F(Collection, AnInstanceInARunIsLeftForTheNextTime) {
  writeScript("process-page.lua", kCycleCounting);
  ASSERT_EQ(pageOf(process(newPage())).size(), 50u * 1024);
  auto cell = processCell();
  ASSERT_TRUE(cell);
  const Heap held = heap(*cell);
  std::promise<void> locked, release;
  // Plays the part of a run by holding the lock. The first promise tells that the lock is taken,
  // the second lets the thread end; without the first, the collection could start before the lock
  // is held.
  std::thread run([&] {
    std::lock_guard<std::mutex> lock(cell->runLock);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  auto collecting = std::async(std::launch::async, [] { Lua::collect_after_answer(); });
  // EXPECT and not ASSERT: returning early would destroy a thread that has not been joined, which
  // ends the program.
  EXPECT_EQ(collecting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "it waited for the run";
  release.set_value();
  run.join();
  collecting.get();
  // Unchanged cycles show that the busy instance was skipped and not collected by some other path.
  EXPECT_EQ(heap(*cell).cycles, held.cycles);
  Lua::collect_after_answer();
  EXPECT_GT(heap(*cell).cycles, held.cycles);
  // More than the 50 KB page must have gone, since the run left garbage of its own as well.
  EXPECT_LT(heap(*cell).bytes + 50 * 1024, held.bytes);
}

// setpause returns the previous value, so the script reports what was set before each call: 200,
// Lua's default, and then its own 150. Another number would mean that the collection had left its
// own setting behind.
TEST_F(Collection, TheScriptKeepsItsOwnPauseAndFinalizerErrorsAreDropped) {
  writeScript("process-page.lua", R"(
local function failing() getmetatable(newproxy(true)).__gc = function() error("in a finalizer") end end
return function(t)
  failing()
  return tostring(collectgarbage("setpause", 150))
end)");
  EXPECT_EQ(pageOf(process()), "200");
  // The finalizer from the first call raises its error during this collection, and the error must
  // neither be printed nor thrown to the caller.
  std::string console = capturedStdout([] { Lua::collect_after_answer(); });
  EXPECT_EQ(console, "");
  EXPECT_EQ(pageOf(process()), "150");
  Lua::collect_after_answer();
  EXPECT_EQ(pageOf(process()), "150");
  auto cell = processCell();
  ASSERT_TRUE(cell);
  std::lock_guard<std::mutex> lock(cell->runLock);
  // An error value left behind by a finalizer would make the top 2 or more.
  EXPECT_EQ(lua_gettop(cell->state), 1) << "only the traceback handler stays";
}

}  // namespace
