#include "State/State.h"

#include <memory>
#include <utility>
#include <vector>

#include "Qel/Api.h"
#include "Qel/Command.h"
#include "Qel/Util.h"

namespace State {

namespace {

[[noreturn]] void invalidKind(const std::string& kind) {
  throw Qel::InternalError("Invalid state table type: " + kind);
}

std::shared_ptr<Qel::Cell<std::optional<Qel::SessionState>>> stateCell(const Qel::RefType& ref) {
  return Qel::getStateRefChecked(ref).get();
}

Qel::InternalError noStateHeld() { return Qel::InternalError("No session state loaded"); }

using StateCell = Qel::Cell<std::optional<Qel::SessionState>>;

// Steps 1 to 3 of a variable change: one atomic update of the cell. A kind that is
// not one of the five changes nothing. Gives the key of the state it changed.
template <class Change>
Qel::StateKey changeMap(const Qel::RefType& ref, const std::string& kind, Change change) {
  return stateCell(ref)->modify([&](std::optional<Qel::SessionState>& state) {
    if (!state) throw noStateHeld();
    change(stateMapOf(state->maps, kind));
    return state->key;
  });
}

void queueStateJob(const Qel::RefType& ref, Qel::DbJob job) {
  Qel::refSessionData(ref).stateDbJob(ref, std::move(job));
}

// A job writes what memory holds when the job runs, not what it was queued with: two
// threads change one variable in one order and may queue their jobs in the other, and
// only reading memory at run time leaves the row equal to memory after the last job.
// Runs `read` on the held maps, under the cell's lock, when the held state is still
// the one of `key`; otherwise (replaced by another key's state, which no longer speaks
// for this table) gives false and the job writes what it was queued with.
template <class Read>
bool readHeldMaps(StateCell& cell, const Qel::StateKey& key, Read read) {
  try {
    return cell.modify([&](std::optional<Qel::SessionState>& state) {
      if (!state || !Qel::sameStateKey(state->key, key)) return false;
      read(std::as_const(state->maps));
      return true;
    });
  } catch (const Qel::InternalError&) {  // a key field that carries its own failure
    return false;
  }
}

// The stamp job, then the job that writes the row of `name` (removes it when absent).
void queueRowJob(const Qel::RefType& ref, const std::string& kind, const std::string& name,
                 std::optional<std::string> queued, Qel::StateKey key) {
  std::string table = stateTableName(ref, kind);
  markStateChanged(ref);
  queueStateJob(ref, [cell = stateCell(ref), key = std::move(key), kind, table, name,
                      queued = std::move(queued)](Qel::DbHandle db) {
    std::optional<std::string> value = queued;
    readHeldMaps(*cell, key, [&](const Qel::StateMaps& maps) {
      const Qel::StateMap& map = stateMapOf(maps, kind);
      auto it = map.find(name);
      value = it == map.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    Qel::dbExec(db, createStateTableSql(table));
    if (value)
      Qel::dbExec(db, insertStateSql(table), {name, *value});
    else
      Qel::dbExec(db, deleteStateSql(table), {name});
  });
}

}  // namespace

Qel::StateMap& stateMapOf(Qel::StateMaps& maps, const std::string& kind) {
  if (kind == "request") return maps.request;
  if (kind == "session") return maps.session;
  if (kind == "character") return maps.character;
  if (kind == "ascension") return maps.ascension;
  if (kind == "day") return maps.day;
  invalidKind(kind);
}

const Qel::StateMap& stateMapOf(const Qel::StateMaps& maps, const std::string& kind) {
  return stateMapOf(const_cast<Qel::StateMaps&>(maps), kind);
}

Qel::SessionState heldState(const Qel::RefType& ref) {
  std::optional<Qel::SessionState> state = stateCell(ref)->read();
  if (!state) throw noStateHeld();
  return std::move(*state);
}

std::string createStateTableSql(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + table + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}

std::string insertStateSql(const std::string& table) {
  return "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);";
}

std::string deleteStateSql(const std::string& table) { return "DELETE FROM " + table + " WHERE name = ?;"; }

std::string stateTableName(const Qel::RefType& ref, const std::string& kind) {
  Qel::ApiInfo info = Qel::getApiInfo(ref);
  if (kind == "ascension") return "ascension_" + std::to_string(*info.apiAscension);
  if (kind == "character") return "character";
  if (kind == "day") {
    return "day_" + std::to_string(*info.apiAscension) + "_" + std::to_string(*info.apiDaysThisRun);
  }
  if (kind == "session") {
    std::optional<std::string> id = Qel::getPHPSESSID(Qel::refConnection(ref).connCookie);
    if (!id) throw Qel::InternalError("No session identifier in the cookie for the session table");
    return "session_" + std::to_string(*info.apiAscension) + "_" + std::to_string(*info.apiDaysThisRun) + "_" +
           *id;
  }
  invalidKind(kind);
}

std::optional<std::string> getState(const Qel::RefType& ref, const std::string& kind, const std::string& name) {
  // Looked up in place: only the value found is copied out of the held state.
  bool held = true;
  std::optional<std::string> value =
      stateCell(ref)->modify([&](const std::optional<Qel::SessionState>& state) -> std::optional<std::string> {
        if (!state) {
          held = false;
          return std::nullopt;
        }
        const Qel::StateMap& map = stateMapOf(state->maps, kind);
        auto it = map.find(name);
        if (it == map.end()) return std::nullopt;
        return it->second;
      });
  if (!held) throw noStateHeld();
  return value;
}

void setState(const Qel::RefType& ref, const std::string& kind, const std::string& name,
              const std::string& value) {
  Qel::StateKey key = changeMap(ref, kind, [&](Qel::StateMap& map) { map.insert_or_assign(name, value); });
  queueRowJob(ref, kind, name, value, std::move(key));
}

void unsetState(const Qel::RefType& ref, const std::string& kind, const std::string& name) {
  Qel::StateKey key = changeMap(ref, kind, [&](Qel::StateMap& map) { map.erase(name); });
  queueRowJob(ref, kind, name, std::nullopt, std::move(key));
}

void markStateChanged(const Qel::RefType& ref) {
  Qel::ApiInfo info = Qel::getApiInfo(ref);
  std::string table = stateTableName(ref, "character");
  std::string turns = std::to_string(*info.apiTurnsPlayed);
  queueStateJob(ref, [table, turns](Qel::DbHandle db) {
    Qel::dbExec(db, createStateTableSql(table));
    Qel::dbExec(db, insertStateSql(table), {std::string(kChangeStampName), turns});
  });
}

void uglyhack_resetFightState(const Qel::RefType& ref) {
  Qel::SessionState state = heldState(ref);
  std::vector<std::string> names;
  for (const auto& [name, value] : state.maps.day) {
    if (name.compare(0, 6, "fight.") == 0) names.push_back(name);
  }
  for (const auto& name : names) unsetState(ref, "day", name);
}

void mirrorStateIntoDatabase(const Qel::RefType& ref) {
  Qel::SessionState state = heldState(ref);
  struct Mirror {
    std::string kind;
    Qel::StateMap map;
  };
  auto mirrors = std::make_shared<std::vector<Mirror>>(std::vector<Mirror>{
      {"character", state.maps.character}, {"ascension", state.maps.ascension}, {"day", state.maps.day}});
  auto done = std::make_shared<Qel::ReplyCell<bool>>();

  auto cell = stateCell(ref);
  queueStateJob(ref, [ref, cell, key = state.key, mirrors, done](Qel::DbHandle db) {
    try {
      // As for a single variable: a change made after the call whose job was queued
      // before this one is not undone.
      readHeldMaps(*cell, key, [&](const Qel::StateMaps& maps) {
        for (Mirror& m : *mirrors) m.map = stateMapOf(maps, m.kind);
      });
      // A savepoint, not BEGIN: the worker runs the job inside its batch's transaction
      // (on a database of its own it is a transaction by itself).
      Qel::dbExec(db, "SAVEPOINT mirror");
      for (const Mirror& m : *mirrors) {
        std::string table = stateTableName(ref, m.kind);
        Qel::dbExec(db, createStateTableSql(table));
        Qel::dbExec(db, "DELETE FROM " + table + ";");
        std::string insert = insertStateSql(table);
        for (const auto& [name, value] : m.map) Qel::dbExec(db, insert, {name, value});
      }
      Qel::dbExec(db, "RELEASE mirror");
    } catch (const std::exception&) {
      // Undone, so that none of it is committed later and no transaction of its own
      // stays open for the next job. Without the savepoint the worker takes the job back.
      (void)Qel::rollBackSavepoint(db, "mirror");
      Qel::failWaiterAndRaise(*done);  // the worker reports it too
    }
    // The caller returns once the tables are committed, not merely written.
    Qel::afterCommit([done](const std::optional<std::string>& failure) {
      if (failure) {
        done->fail(std::make_exception_ptr(Qel::SystemError(*failure)));
        return;
      }
      Qel::consoleLine("storing loaded settings.");
      done->put(true);
    });
  });
  done->wait();
}

}  // namespace State
