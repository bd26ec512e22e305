#include "Lua/Instances.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "Logging/Logging.h"
#include "Lua/Registration.h"
#include "Qel/Files.h"
#include "Qel/Util.h"
#include "Scripting/LuaApi.h"

namespace Qel {

LuaInstanceCell::~LuaInstanceCell() {
  if (state) Scripting::closeState(state);
}

}  // namespace Qel

namespace Lua {

using Qel::LuaInstanceCell;
using Scripting::closeState;

namespace {

using Key = std::pair<std::string, std::string>;
using CellPtr = std::shared_ptr<LuaInstanceCell>;

// Closes the interpreter for good; the caller holds the run lock.
void giveUp(LuaInstanceCell& cell) {
  if (cell.state) closeState(cell.state);
  cell.state = nullptr;
  cell.givenUp = true;
}

// Takes the instance out of the cache when it is still the entry for its key.
void dropFromCache(Qel::SessionDataType& session, const Key& key, const CellPtr& cell) {
  session.luaInstances->modify([&](auto& map) {
    auto it = map.find(key);
    if (it != map.end() && it->second == cell) map.erase(it);
  });
}

bool isCached(Qel::SessionDataType& session, const Key& key, const CellPtr& cell) {
  return session.luaInstances->modify([&](auto& map) {
    auto it = map.find(key);
    return it != map.end() && it->second == cell;
  });
}

// ---------------------------------------------------------------------------------
// Collection after the answer.

size_t heapBytes(LuaState L) {
  return static_cast<size_t>(Scripting::collectGarbage(L, Scripting::GcControl::GCCOUNT, 0)) * 1024 +
         static_cast<size_t>(Scripting::collectGarbage(L, Scripting::GcControl::GCCOUNTB, 0));
}

// The cached instances whose runs left garbage since their last collection; each is in
// the list once (its `owesCollection`).
class OwedCollections {
 public:
  void add(const CellPtr& cell) {
    if (cell->owesCollection.exchange(true)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    cells_.push_back(cell);
  }
  std::vector<std::weak_ptr<LuaInstanceCell>> takeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::weak_ptr<LuaInstanceCell>> out;
    out.swap(cells_);
    return out;
  }

 private:
  std::mutex mutex_;  // a leaf: never held while taking another lock
  std::vector<std::weak_ptr<LuaInstanceCell>> cells_;
};

OwedCollections& owedCollections() {
  static OwedCollections* owed = new OwedCollections;  // never destroyed: used by every thread
  return *owed;
}

int fullCollection(lua_State* L) {
  Scripting::collectGarbage(L, Scripting::GcControl::GCCOLLECT, 0);
  return 0;
}

// The room a call gets, past the collector's own margin, before its garbage starts a
// collection inside the call: what the runs before it left, and at least a large page.
constexpr size_t kMinCallRoom = 128 * 1024;

// The collector's pause (a percentage of the heap left live by a collection) at which
// the next collection starts only past the script's own margin plus the call room.
int pausedPast(int scriptPause, size_t live, size_t left) {
  constexpr size_t kMaxPause = 100000;
  if (live == 0) return scriptPause;
  size_t extra = std::min(kMaxPause, std::max(left, kMinCallRoom) * 100 / live + 1);
  return static_cast<int>(std::min(kMaxPause, static_cast<size_t>(std::max(scriptPause, 0)) + extra));
}

// One full collection of a cached instance (run lock held), protected: a finalizer's
// error is dropped as lua_close drops it. The pause is the script's again afterwards, so
// a script reading or setting it sees its own value.
void collectOwed(LuaInstanceCell& cell) {
  LuaState L = cell.state;
  const size_t before = heapBytes(L);
  const size_t left = before > cell.liveBytes ? before - cell.liveBytes : 0;
  const int scriptPause = Scripting::collectGarbage(L, Scripting::GcControl::GCSETPAUSE, 100);
  Scripting::collectGarbage(L, Scripting::GcControl::GCSETPAUSE, pausedPast(scriptPause, cell.liveBytes, left));
  if (Scripting::cpcallWrapper(L, fullCollection, nullptr) != 0) Scripting::popValues(L, 1);
  Scripting::collectGarbage(L, Scripting::GcControl::GCSETPAUSE, scriptPause);
  cell.liveBytes = heapBytes(L);
}

// Runs the action on an instance whose run lock the caller holds. After a panic the
// interpreter cannot be used again.
LuaOutcome<LuaResults> runLocked(Qel::SessionDataType& session, const Key& key, const CellPtr& cell,
                                 const LuaAction& action) {
  try {
    LuaOutcome<LuaResults> result = action(cell->state);
    owedCollections().add(cell);
    return result;
  } catch (const Scripting::LuaPanic&) {
    giveUp(*cell);
    dropFromCache(session, key, cell);
    throw;
  }
}

LuaOutcome<LuaResults> runFresh(const std::string& level, const std::string& file, const Qel::RefType& ref,
                                const LuaAction& action) {
  LuaOutcome<LuaState> setup = setup_lua_instance(ref, file, level);
  if (auto* failure = std::get_if<LuaFailure>(&setup)) return std::move(*failure);
  LuaState L = std::get<LuaState>(setup);
  bool closed = false;
  auto close = [&] {
    Logging::log_time_interval(ref, "close lua", [&] {
      closed = true;
      closeState(L);
    });
  };
  LuaOutcome<LuaResults> result;
  try {
    result = action(L);
    close();
  } catch (...) {
    // The interpreter is closed whatever the action raised (Lua's own exception
    // included); the error goes on unchanged.
    if (!closed) {
      try {
        close();
      } catch (const std::exception&) {
      }
      if (!closed) closeState(L);
    }
    throw;
  }
  return result;
}

LuaOutcome<LuaResults> runCached(const std::string& level, const std::string& file, const Qel::RefType& ref,
                                 const LuaAction& action) {
  Qel::SessionDataType& session = Qel::refSessionData(ref);
  const Key key{file, level};
  for (;;) {
    CellPtr cell = session.luaInstances->modify([&](auto& map) -> CellPtr {
      auto it = map.find(key);
      return it == map.end() ? nullptr : it->second;
    });
    CellPtr mine;
    std::unique_lock<std::mutex> setupLock;
    if (!cell) {
      // Enter the cache holding the run lock, so that others wait for this setup.
      mine = std::make_shared<LuaInstanceCell>();
      setupLock = std::unique_lock<std::mutex>(mine->runLock);
      cell = session.luaInstances->modify([&](auto& map) { return map.try_emplace(key, mine).first->second; });
    }
    if (cell != mine) {
      if (setupLock) setupLock.unlock();
      std::unique_lock<std::mutex> runLock(cell->runLock);  // waits for its setup or run
      if (cell->givenUp) continue;                          // failed or closed: look again
      return runLocked(session, key, cell, action);
    }

    LuaOutcome<LuaState> setup;
    try {
      setup = setup_lua_instance(ref, file, level);
    } catch (...) {
      mine->givenUp = true;
      dropFromCache(session, key, mine);
      throw;
    }
    if (auto* failure = std::get_if<LuaFailure>(&setup)) {
      mine->givenUp = true;
      dropFromCache(session, key, mine);
      return std::move(*failure);
    }
    mine->state = std::get<LuaState>(setup);
    mine->liveBytes = heapBytes(mine->state);

    if (!isCached(session, key, mine)) {
      // The cache was emptied while this instance was set up: it belongs to the state
      // that was current then. It serves this one call and is closed.
      LuaOutcome<LuaResults> result;
      try {
        result = action(mine->state);
      } catch (...) {
        giveUp(*mine);
        throw;
      }
      giveUp(*mine);
      return result;
    }
    return runLocked(session, key, mine, action);
  }
}

}  // namespace

LuaOutcome<LuaState> setup_lua_instance(const Qel::RefType& ref, const std::string& file,
                                        const std::string& level) {
  return Logging::log_time_interval(
      ref, "setup lua instance: " + file + "|" + level, [&]() -> LuaOutcome<LuaState> {
        LuaState L = nullptr;
        try {
          int status = Logging::log_time_interval(ref, "setup lua: " + file, [&] {
            std::string text = Qel::read_file_text(file);
            L = Scripting::newState();
            if (!L) throw Qel::InternalError("Cannot create a Lua interpreter (out of memory)");
            // Everything made until the restart stays alive: a collection would find no
            // garbage (the stand-alone interpreter does the same around its libraries).
            Scripting::collectGarbage(L, Scripting::GcControl::GCSTOP, 0);
            Scripting::openLibs(L);
            // One copy of the context, shared by every host function of the instance.
            auto bound = std::make_shared<const Qel::RefType>(ref);
            register_host_functions(bound, level, L);
            Scripting::collectGarbage(L, Scripting::GcControl::GCRESTART, 0);
            return prepare_lua_script(bound, L, text);
          });
          LuaOutcome<LuaState> loaded = luaload(ref, file, L, status);
          if (std::holds_alternative<LuaFailure>(loaded)) closeState(L);
          return loaded;
        } catch (...) {
          if (L) closeState(L);
          throw;
        }
      });
}

void collect_after_answer() {
  try {
    for (const auto& owed : owedCollections().takeAll()) {
      CellPtr cell = owed.lock();
      if (!cell) continue;
      cell->owesCollection = false;  // a run from here on puts it back
      // Declared after the cell, so let go of first: a last owner closes it unlocked.
      std::unique_lock<std::mutex> lock(cell->runLock, std::try_to_lock);
      if (!lock) {
        owedCollections().add(cell);  // busy: the next time
        continue;
      }
      if (cell->state && !cell->givenUp) collectOwed(*cell);
    }
  } catch (const std::exception& e) {
    Qel::consoleErrorLine("collect_after_answer: " + Qel::printedError(e));
  }
}

LuaOutcome<LuaResults> with_lua_instance(const std::string& level, const std::string& file,
                                         const Qel::RefType& ref, const LuaAction& action) {
  if (level == kLevelWhenever || !Qel::canReadState(ref)) return runFresh(level, file, ref, action);
  return runCached(level, file, ref, action);
}

}  // namespace Lua
