// The reference-data host functions against the bare work they cannot avoid, side by
// side in the same run (the side that runs first alternates from batch to batch).
//
// BM_ChoiceSpoilersSideBySide: `get_fallback_choicespoilers` called from C++ through
// its Lua global (about 400 KB of choice spoilers), against a direct loop that reads the
// same file, parses it with the same printed-form reader and builds the same Lua
// tables. Goal: ratio <= 1.5.
//
// BM_ItemByNameSideBySide: `get_item_data_by_name` through its Lua global over a 12,000
// item cache after the session's index is built, against one hash lookup of the name
// plus pushing the same record as a table. Names cycle through the whole file, the
// same on both sides. Goal: ratio <= 1.5.
//
// The Lua-log lines the calls queue are dropped unrun between batches, outside the
// timed parts. Inputs shrink to a tenth when only a --benchmark_min_time below 0.1 is
// given (the CI smoke run).
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "HardcodedGameStuff/CacheFiles.h"
#include "Lua/ReferenceData.h"
#include "Lua/Registration.h"
#include "Qel/Printed.h"
#include "Qel/UtilTypes.h"
#include "Scripting/LuaApi.h"
#include "support/TempDir.h"

namespace {

namespace gd = HardcodedGameStuff;
using Clock = std::chrono::steady_clock;
using Record = Qel::FormParams;

size_t gSpoilerBytes = 400 * 1024;
size_t gItems = 12000;
constexpr int kLookupsPerBatch = 64;

struct Totals {
  double bare = 0, ours = 0;
};
Totals gSpoilerTotals, gItemTotals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A working folder with the two cache files, a session, and an interpreter with the
// process level's host functions bound to it.
class World {
 public:
  static World& get() {
    static World* w = new World;  // lives until the process ends
    return *w;
  }

  Qel::RefType ref;
  Qel::LogQueue queue;
  lua_State* L = nullptr;
  std::vector<std::string> names;                  // every item name, in file order
  std::unordered_map<std::string, Record> byName;  // the bare side's index

  void dropLogActions() {
    while (queue->tryPop()) {
    }
  }

 private:
  World() {
    static QelTest::TempDir dir("quillmar-bench-luadata");  // removed at exit
    std::filesystem::current_path(dir.path());
    writeChoiceSpoilers();
    writeItems();

    queue = std::make_shared<Qel::BlockingQueue<Qel::LogAction>>();
    ref.logstuff = Qel::LogRefStuff{queue, queue, std::make_shared<Qel::Cell<std::vector<std::string>>>()};
    auto session = std::make_shared<Qel::SessionDataType>();
    session->itemDataCache = std::make_shared<Qel::Cell<std::shared_ptr<const Qel::ItemDataType>>>();
    session->sessionStateRef = std::make_shared<Qel::Cell<std::optional<Qel::SessionState>>>();
    ref.otherstuff.sessionData = session;
    ref.otherstuff.timingDepth = std::make_shared<std::atomic<int64_t>>(0);
    ref.stateValid = true;

    L = Scripting::newState();
    Scripting::openLibs(L);
    Lua::register_host_functions(ref, "process", L);
  }

  void writeChoiceSpoilers() {
    std::vector<Record> records;
    size_t bytes = 2;
    for (int n = 1; bytes < gSpoilerBytes; ++n) {
      std::vector<std::string> options;
      for (int o = 0; o < 2 + n % 4; ++o)
        options.push_back("Option " + std::to_string(o + 1) + ": take the " + (o % 2 ? "left" : "right") +
                          " path (" + std::to_string(n * 7 % 100) + " Meat)");
      records.push_back({{"choice number", std::to_string(n)}, {"spoilers", Qel::show(options)}});
      bytes += Qel::show(records.back()).size() + 1;
    }
    gd::write_cache_file(gd::kChoiceSpoilersFile, Qel::show(records));
  }

  void writeItems() {
    std::vector<Record> records;
    for (size_t id = 1; id <= gItems; ++id) {
      Record r{{"name", "item number " + std::to_string(id) + " of the bench"}, {"id", std::to_string(id)}};
      if (id % 3 == 0) r.emplace_back("fullness", std::to_string(id % 5));
      if (id % 5 == 0) r.emplace_back("drunkenness", std::to_string(id % 4));
      names.push_back(r[0].second);
      byName[r[0].second] = r;
      records.push_back(std::move(r));
    }
    gd::write_cache_file(gd::kItemsFile, Qel::show(records));
  }
};

// The bare side of the choice spoilers: the same file read and parsed into the same
// tables by a direct loop.
void bareChoiceSpoilers(lua_State* L) {
  std::string text = gd::read_cache_file(gd::kChoiceSpoilersFile);
  auto records = Qel::readMaybeAs<std::vector<Record>>(text);
  if (!records) std::abort();
  lua_createtable(L, 0, static_cast<int>(records->size()));
  for (const Record& r : *records) {
    auto n = Qel::readMaybeAs<int64_t>(r[0].second);
    auto options = Qel::readMaybeAs<std::vector<std::string>>(r[1].second);
    if (!n || !options) std::abort();
    lua_pushinteger(L, *n);
    lua_createtable(L, static_cast<int>(options->size()), 0);
    lua_Integer i = 0;
    for (const std::string& o : *options) {
      lua_pushinteger(L, ++i);
      lua_pushlstring(L, o.data(), o.size());
      lua_settable(L, -3);
    }
    lua_settable(L, -3);
  }
  lua_pop(L, 1);
}

void oursChoiceSpoilers(lua_State* L) {
  lua_getglobal(L, "get_fallback_choicespoilers");
  if (lua_pcall(L, 0, 1, 0) != 0 || !lua_istable(L, -1)) std::abort();
  lua_pop(L, 1);
}

// The bare side of one item lookup: one hash lookup and the record pushed as a table.
void bareItem(lua_State* L, const std::unordered_map<std::string, Record>& index, const std::string& name) {
  auto it = index.find(name);
  if (it == index.end()) std::abort();
  lua_createtable(L, 0, static_cast<int>(it->second.size()));
  for (const auto& [k, v] : it->second) {
    lua_pushlstring(L, k.data(), k.size());
    lua_pushlstring(L, v.data(), v.size());
    lua_settable(L, -3);
  }
  lua_pop(L, 1);
}

void oursItem(lua_State* L, const std::string& name) {
  lua_getglobal(L, "get_item_data_by_name");
  lua_pushlstring(L, name.data(), name.size());
  if (lua_pcall(L, 1, 1, 0) != 0 || !lua_istable(L, -1)) std::abort();
  lua_pop(L, 1);
}

void report(benchmark::State& state, double bareSeconds, double oursSeconds, double callsPerIteration,
            Totals& totals) {
  double calls = static_cast<double>(state.iterations()) * callsPerIteration;
  state.counters["bare_us"] = bareSeconds * 1e6 / calls;
  state.counters["ours_us"] = oursSeconds * 1e6 / calls;
  state.counters["ratio"] = oursSeconds / bareSeconds;
  totals.bare += bareSeconds;
  totals.ours += oursSeconds;
}

template <class Bare, class Ours, class After>
void sideBySide(benchmark::State& state, int callsPerIteration, Totals& totals, Bare bare, Ours ours,
                After after) {
  World& w = World::get();
  Clock::duration bareTime{}, oursTime{};
  bool bareFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      bool runBare = (side == 0) == bareFirst;
      auto t0 = Clock::now();
      runBare ? bare() : ours();
      (runBare ? bareTime : oursTime) += Clock::now() - t0;
    }
    bareFirst = !bareFirst;
    after();
    w.dropLogActions();
  }
  report(state, std::chrono::duration<double>(bareTime).count(), std::chrono::duration<double>(oursTime).count(),
         callsPerIteration, totals);
}

void BM_ChoiceSpoilersSideBySide(benchmark::State& state) {
  World& w = World::get();
  sideBySide(
      state, 1, gSpoilerTotals, [&] { bareChoiceSpoilers(w.L); }, [&] { oursChoiceSpoilers(w.L); }, [] {});
}

void BM_ItemByNameSideBySide(benchmark::State& state) {
  World& w = World::get();
  oursItem(w.L, w.names[0]);  // builds the session's index
  w.dropLogActions();
  size_t next = 0;
  sideBySide(
      state, kLookupsPerBatch, gItemTotals,
      [&] {
        for (int i = 0; i < kLookupsPerBatch; ++i) bareItem(w.L, w.byName, w.names[(next + i) % w.names.size()]);
      },
      [&] {
        for (int i = 0; i < kLookupsPerBatch; ++i) oursItem(w.L, w.names[(next + i) % w.names.size()]);
      },
      [&] { next += kLookupsPerBatch; });
}

}  // namespace

BENCHMARK(BM_ChoiceSpoilersSideBySide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemByNameSideBySide)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_min_time=", 21) == 0 && std::strtod(argv[i] + 21, nullptr) < 0.1) {
      gSpoilerBytes /= 10;
      gItems /= 10;
    }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  World& w = World::get();
  std::printf("choice spoilers: %zu bytes; items: %zu\n", readFile(gd::kChoiceSpoilersFile).size(),
              w.names.size());
  benchmark::RunSpecifiedBenchmarks();
  if (gSpoilerTotals.bare > 0)
    std::printf("get_fallback_choicespoilers: ratio %.3f against the bare read, parse and push (goal <= 1.5)\n",
                gSpoilerTotals.ours / gSpoilerTotals.bare);
  if (gItemTotals.bare > 0)
    std::printf("get_item_data_by_name: ratio %.3f against one hash lookup and the push (goal <= 1.5)\n",
                gItemTotals.ours / gItemTotals.bare);
  benchmark::Shutdown();
  return 0;
}
