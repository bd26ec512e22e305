// The scripting host's overhead over the bare Lua library.
//
// The side-by-side benchmarks time both sides in each iteration and report both and
// their ratio; BM_BarePcall / BM_CachedProcessHook and BM_BareFresh / BM_FreshChatHook
// are the same work in loops of their own.
//
// BM_CachedSideBySide: `run_process_hook` on a cached process instance whose script
// returns its page (a 50 KB page), against a bare `lua_pcall` of the same Lua function
// on a raw interpreter with the same input table (the five hook pairs and "text"), the
// result copied out. Goal: ratio <= 1.5.
//
// BM_FreshSideBySide: a fresh "whenever" instance (`run_chat_hook`: read the script,
// new interpreter, libraries, host functions, handler, load, run, close) against a bare
// luaL_newstate + luaL_openlibs + load + run of the chunk and the call + lua_close of the
// same script and input. Goal: ratio <= 1.5.
//
// BM_CachedNewPages: the cached process hook over a new 50 KB page at every call (as a
// session's pages are), side by side with a bare interpreter given the same pages. Per
// call it reports the hook's time and the bare call's, the collection cycles the
// interpreter completed inside the hook call and in the collection after the answer
// (`collect_after_answer`, timed apart as after_us), and the interpreter's memory at
// rest after each call against its idle size (after setup and a full collection).
// Goals: no cycle inside the hook call (hook_cycles 0), memory at rest within 1.5
// times the idle size (rest_ratio <= 1.5).
//
// The log and timing lines a run queues are dropped unrun after each iteration, outside
// the timed parts: the figures are the host's own work in the calling thread (building
// and queueing the lines included), not the log writer thread's file writes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "BenchPage.h"
#include "Lua/Hooks.h"
#include "Lua/Instances.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace {

constexpr size_t kPageBytes = 50 * 1024;
const char* const kScript = "return function(t) return t.text end\n";

// A working folder with the scripts, a session whose state is valid, and its log queue.
class World {
 public:
  static World& get() {
    static World* w = new World;  // lives until the process ends
    return *w;
  }

  Qel::RefType ref;
  std::string page = benchPageText(kPageBytes);
  Qel::Uri requestUri = Qel::mkuri("/fight.php"), pageUri = Qel::mkuri("/fight.php?action=attack");
  Qel::FormParams params{{"action", "attack"}, {"whichskill", "1"}};
  Qel::LogQueue queue;

  // Drops the queued log actions unrun (between timed parts).
  void dropLogActions() {
    while (queue->tryPop()) {
    }
  }

  // The pairs the process hook gives its script.
  Qel::FormParams hookPairs() const {
    return {{"path", pageUri.path()},
            {"query", pageUri.query()},
            {"raw_input_params", Qel::show(params)},
            {"requestpath", requestUri.path()},
            {"requestquery", requestUri.query()}};
  }

 private:
  static std::string& folder() {
    static std::string* f = new std::string;
    return *f;
  }
  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-bench-lua-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    folder() = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder(), ec);
    });
    std::filesystem::create_directories(tmpl + "/scripts");
    std::filesystem::current_path(tmpl);
    for (const char* f : {"scripts/process-page.lua", "scripts/chat.lua"}) std::ofstream(f) << kScript;

    queue = std::make_shared<Qel::BlockingQueue<Qel::LogAction>>();
    ref.logstuff = Qel::LogRefStuff{queue, queue, std::make_shared<Qel::Cell<std::vector<std::string>>>()};
    auto session = std::make_shared<Qel::SessionDataType>();
    session->luaInstances = std::make_shared<
        Qel::Cell<std::map<std::pair<std::string, std::string>, std::shared_ptr<Qel::LuaInstanceCell>>>>();
    session->sessionStateRef = std::make_shared<Qel::Cell<std::optional<Qel::SessionState>>>();
    ref.otherstuff.sessionData = session;
    ref.otherstuff.timingDepth = std::make_shared<std::atomic<int64_t>>(0);
    ref.stateValid = true;
  }
};

// The bare side: the same input table, one protected call, the result copied out.
std::string bareCall(lua_State* L, const std::string& page, const Qel::FormParams& pairs) {
  lua_getglobal(L, "hook");
  lua_createtable(L, 0, static_cast<int>(pairs.size()) + 1);
  for (const auto& [k, v] : pairs) {
    lua_pushlstring(L, k.data(), k.size());
    lua_pushlstring(L, v.data(), v.size());
    lua_settable(L, -3);
  }
  lua_pushliteral(L, "text");
  lua_pushlstring(L, page.data(), page.size());
  lua_settable(L, -3);
  if (lua_pcall(L, 1, LUA_MULTRET, 0) != 0) std::abort();
  size_t len = 0;
  const char* p = lua_tolstring(L, -1, &len);
  std::string out(p, len);
  lua_settop(L, 0);
  return out;
}

lua_State* bareState() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_loadstring(L, kScript) != 0 || lua_pcall(L, 0, 1, 0) != 0) std::abort();
  lua_setglobal(L, "hook");
  return L;
}

using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, Clock::duration bare, Clock::duration ours) {
  double n = static_cast<double>(state.iterations());
  double bareUs = std::chrono::duration<double, std::micro>(bare).count() / n;
  double oursUs = std::chrono::duration<double, std::micro>(ours).count() / n;
  state.counters["bare_us"] = bareUs;
  state.counters["ours_us"] = oursUs;
  state.counters["ratio"] = oursUs / bareUs;
}

void BM_BarePcall(benchmark::State& state) {
  World& w = World::get();
  lua_State* L = bareState();
  Qel::FormParams pairs = w.hookPairs();
  for (auto _ : state) benchmark::DoNotOptimize(bareCall(L, w.page, pairs));
  lua_close(L);
}

void BM_CachedProcessHook(benchmark::State& state) {
  World& w = World::get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Lua::run_process_hook(w.ref, w.requestUri, w.pageUri, w.page, w.params));
    w.dropLogActions();
  }
}

// Which side runs first alternates from iteration to iteration: the one that runs
// second pays for what the first left behind (freed memory handed back and faulted in
// again, caches), and alternating splits that evenly.
template <class Bare, class Ours>
void sideBySide(benchmark::State& state, Bare bare, Ours ours) {
  World& w = World::get();
  Clock::duration bareTime{}, oursTime{};
  bool bareFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      bool runBare = (side == 0) == bareFirst;
      auto t0 = Clock::now();
      bool ok = runBare ? bare() : ours();
      (runBare ? bareTime : oursTime) += Clock::now() - t0;
      if (!ok) state.SkipWithError("wrong page");
    }
    bareFirst = !bareFirst;
    w.dropLogActions();
  }
  report(state, bareTime, oursTime);
}

void BM_CachedSideBySide(benchmark::State& state) {
  World& w = World::get();
  lua_State* L = bareState();
  Qel::FormParams pairs = w.hookPairs();
  Lua::run_process_hook(w.ref, w.requestUri, w.pageUri, w.page, w.params);  // set up
  sideBySide(
      state, [&] { return bareCall(L, w.page, pairs).size() == kPageBytes; },
      [&] {
        auto page = Lua::run_process_hook(w.ref, w.requestUri, w.pageUri, w.page, w.params);
        return std::holds_alternative<std::string>(page);
      });
  lua_close(L);
}

// Counts the collection cycles an interpreter completes: a userdata whose finalizer
// adds one to the counter and leaves a new one for the next cycle.
int sentinelFinalizer(lua_State* L);

void pushSentinel(lua_State* L, int64_t* cycles) {
  lua_newuserdata(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushlightuserdata(L, cycles);
  lua_pushcclosure(L, sentinelFinalizer, 1);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
}

int sentinelFinalizer(lua_State* L) {
  auto* cycles = static_cast<int64_t*>(lua_touserdata(L, lua_upvalueindex(1)));
  ++*cycles;
  pushSentinel(L, cycles);
  return 0;
}

// Minor page faults of this thread so far.
int64_t pageFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

size_t heapBytes(lua_State* L) {
  return static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
}

// The cached interpreter of the process hook (set up by a first call).
std::shared_ptr<Qel::LuaInstanceCell> processInstance(World& w) {
  Lua::run_process_hook(w.ref, w.requestUri, w.pageUri, "", w.params);
  auto cache = Qel::refSessionData(w.ref).luaInstances->read();
  auto it = cache.find({"scripts/process-page.lua", Lua::kLevelProcess});
  if (it == cache.end()) std::abort();
  return it->second;
}

void BM_CachedNewPages(benchmark::State& state) {
  World& w = World::get();
  Qel::refSessionData(w.ref).luaInstances->write({});
  std::shared_ptr<Qel::LuaInstanceCell> cell = processInstance(w);
  w.dropLogActions();
  Lua::collect_after_answer();
  lua_State* bare = bareState();
  int64_t oursCycles = 0, bareCycles = 0;
  size_t idle = 0;
  {
    std::lock_guard<std::mutex> lock(cell->runLock);
    pushSentinel(cell->state, &oursCycles);
    lua_gc(cell->state, LUA_GCCOLLECT, 0);
    idle = heapBytes(cell->state);
  }
  pushSentinel(bare, &bareCycles);
  Qel::FormParams pairs = w.hookPairs();
  std::string page = w.page;
  int64_t serial = 0, hookCycles = 0, afterCycles = 0, bareCallCycles = 0;
  int64_t hookFaults = 0, afterFaults = 0, bareFaults = 0;
  size_t restMax = 0;
  double restSum = 0;
  Clock::duration hookTime{}, afterTime{}, bareTime{};
  bool bareFirst = true;
  for (auto _ : state) {
    const std::string n = std::to_string(++serial);  // a new page: Lua makes a new string of it
    page.replace(0, n.size(), n);
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == bareFirst) {
        int64_t before = bareCycles, faults = pageFaults();
        auto t0 = Clock::now();
        bool ok = bareCall(bare, page, pairs).size() == kPageBytes;
        bareTime += Clock::now() - t0;
        bareCallCycles += bareCycles - before;
        bareFaults += pageFaults() - faults;
        if (!ok) state.SkipWithError("wrong page");
      } else {
        int64_t before = oursCycles, faults = pageFaults();
        auto t0 = Clock::now();
        auto result = Lua::run_process_hook(w.ref, w.requestUri, w.pageUri, page, w.params);
        hookTime += Clock::now() - t0;
        hookCycles += oursCycles - before;
        hookFaults += pageFaults() - faults;
        if (!std::holds_alternative<std::string>(result)) state.SkipWithError("wrong page");
        before = oursCycles;
        faults = pageFaults();
        t0 = Clock::now();
        Lua::collect_after_answer();
        afterTime += Clock::now() - t0;
        afterCycles += oursCycles - before;
        afterFaults += pageFaults() - faults;
        std::lock_guard<std::mutex> lock(cell->runLock);
        size_t rest = heapBytes(cell->state);
        restMax = std::max(restMax, rest);
        restSum += static_cast<double>(rest);
      }
    }
    bareFirst = !bareFirst;
    w.dropLogActions();
  }
  const double calls = static_cast<double>(state.iterations());
  auto us = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / calls; };
  state.counters["hook_us"] = us(hookTime);
  state.counters["after_us"] = us(afterTime);
  state.counters["bare_us"] = us(bareTime);
  state.counters["ratio"] = us(hookTime) / us(bareTime);
  state.counters["hook_cycles"] = static_cast<double>(hookCycles) / calls;
  state.counters["after_cycles"] = static_cast<double>(afterCycles) / calls;
  state.counters["bare_cycles"] = static_cast<double>(bareCallCycles) / calls;
  state.counters["hook_faults"] = static_cast<double>(hookFaults) / calls;
  state.counters["after_faults"] = static_cast<double>(afterFaults) / calls;
  state.counters["bare_faults"] = static_cast<double>(bareFaults) / calls;
  state.counters["idle_kb"] = static_cast<double>(idle) / 1024;
  state.counters["rest_kb"] = restSum / calls / 1024;
  state.counters["rest_ratio"] = static_cast<double>(restMax) / static_cast<double>(idle);
  // Closed while the counters their finalizers write to are still here.
  cell.reset();
  Qel::refSessionData(w.ref).luaInstances->write({});
  lua_close(bare);
}

void BM_FreshChatHook(benchmark::State& state) {
  World& w = World::get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Lua::run_chat_hook(w.ref, w.requestUri, w.pageUri, w.page, w.params));
    w.dropLogActions();
  }
}

void BM_FreshSideBySide(benchmark::State& state) {
  World& w = World::get();
  Qel::FormParams pairs = w.hookPairs();
  sideBySide(
      state,
      [&] {
        lua_State* L = bareState();
        bool ok = bareCall(L, w.page, pairs).size() == kPageBytes;
        lua_close(L);
        return ok;
      },
      [&] {
        auto page = Lua::run_chat_hook(w.ref, w.requestUri, w.pageUri, w.page, w.params);
        return std::holds_alternative<std::string>(page);
      });
}

void BM_BareFresh(benchmark::State& state) {
  World& w = World::get();
  Qel::FormParams pairs = w.hookPairs();
  for (auto _ : state) {
    lua_State* L = bareState();
    benchmark::DoNotOptimize(bareCall(L, w.page, pairs));
    lua_close(L);
  }
}

}  // namespace

BENCHMARK(BM_BarePcall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedProcessHook)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedSideBySide)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedNewPages)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareFresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreshChatHook)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreshSideBySide)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
