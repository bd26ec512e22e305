/*
 * Reuses the state maps held by the session while their key still matches, and otherwise reloads
 * them through the database worker. The key is built from the cached status and the cookie, and
 * its fields may carry failures that surface in the comparison. On a mismatch the calling thread
 * hands over a job and blocks on a reply cell, and only after a good reply does it replace the
 * session's cells.
 */
#include "Qel/Command.h"

#include <iostream>
#include <memory>

#include "Logging/Logging.h"
#include "Qel/Api.h"
#include "Qel/Util.h"
#include "State/State.h"

namespace Qel {

namespace {

StateMap readStateTable(DbHandle db, const RefType& ref, const std::string& kind) {
  std::string table = State::stateTableName(ref, kind);
  // Must run before the SELECT, which needs the table to exist.
  dbQuery(db, State::createStateTableSql(table));
  StateMap map;
  for (const DbRow& row : dbQuery(db, "SELECT name, value FROM " + table + ";")) {
    std::optional<std::string> name = row.at(0).get();
    std::optional<std::string> value = row.at(1).get();
    // A null column cannot be held in a map; the load fails instead of keeping it.
    if (!name || !value) throw InternalError("Error loading state from database");
    // If a name occurs in several rows, the last one read wins.
    map.insert_or_assign(std::move(*name), std::move(*value));
  }
  return map;
}

StateMaps loadJob(DbHandle db, const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  StateMaps maps;
  maps.session = readStateTable(db, ref, "session");
  // A session table without "character" counts as not filled in yet. The whole map is then
  // replaced by values from the API status, held in memory only as far as this job goes. Using a
  // field that failed to parse raises here and fails the load.
  if (!maps.session.count("character")) {
    Qel::consoleLine("DB:Retrieving session data...");
    Qel::consoleLine("DB:retrieved name=" + *info.apiCharName);
    maps.session = StateMap{
        {"character", *info.apiCharName},
        {"pwd", *info.apiPwd},
        {"ascension number", std::to_string(*info.apiAscension)},
        {"day", std::to_string(*info.apiDaysThisRun)},
    };
  }
  maps.character = readStateTable(db, ref, "character");
  maps.ascension = readStateTable(db, ref, "ascension");
  maps.day = readStateTable(db, ref, "day");
  return maps;
}

}  // namespace

StateKey getSessionKey(const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  std::optional<std::string> id = getPHPSESSID(refConnection(ref).connCookie);
  // A missing identifier is stored as a failure rather than raised, so building the key still
  // succeeds.
  Fallible<std::string> sessionId =
      id ? Fallible<std::string>(*id)
         : Fallible<std::string>::failure("No session identifier in the cookie: state cannot be loaded");
  return StateKey{info.apiCharName, info.apiAscension, info.apiDaysThisRun, std::move(sessionId)};
}

bool sameStateKey(const StateKey& a, const StateKey& b) {
  return a.charName == b.charName && a.ascension == b.ascension && a.day == b.day && a.sessionId == b.sessionId;
}

StateMaps loadStateFromDatabase(const RefType& ref) {
  StateKey key = getSessionKey(ref);
  SessionDataType& session = refSessionData(ref);
  std::optional<SessionState> held = session.sessionStateRef->read();
  // The held state is a local copy, so moving its maps out leaves the session's cell intact.
  if (held && sameStateKey(held->key, key)) return std::move(held->maps);

  return Logging::log_time_interval(ref, "read state from db", [&]() -> StateMaps {
    Qel::consoleLine("loading state from DB...");
    auto reply = std::make_shared<ReplyCell<StateMaps>>();
    // The job runs on another thread, so it captures its own copy of the context and shares
    // ownership of the reply cell.
    session.stateDbJob(ref, [ref, reply](DbHandle db) {
      try {
        reply->put(loadJob(db, ref));
      } catch (const std::exception&) {
        // Without this the cell would stay empty after a failed load and the wait below would
        // never end.
        failWaiterAndRaise(*reply);  // the worker reports it as well
      }
    });
    StateMaps maps = reply->wait();
    // A failed load has already thrown out of wait(), leaving both cells as they were. The Lua
    // instances go first, so the new key is not stored while instances from the old state are
    // still cached.
    session.luaInstances->write({});
    session.sessionStateRef->write(SessionState{key, maps});
    return maps;
  });
}

}  // namespace Qel
