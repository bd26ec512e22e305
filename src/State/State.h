// State: the per-character state that hook scripts and the pipeline read and write.
// Five maps from text to text, one per kind ("request", "session", "character",
// "ascension", "day"), are held in the session's `sessionStateRef`; every read is
// served from them, and every change to a stored kind is written through to the
// character's state database as jobs on its worker (`stateDbJob` of the session).
//
// Tables: "session_<asc>_<day>_<sessionid>", "character", "ascension_<asc>",
// "day_<asc>_<day>", each (name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name)).
// The "request" kind lives in memory only. Names and values are always bound as
// statement parameters (with their length, so any bytes round-trip); only the table
// name, made of fixed words and digits, is part of the statement text.
//
// Thread contract: any thread. A change of the maps is one atomic read-modify-write
// of the state cell (Cell::modify), so two threads setting variables of one session
// both take effect. The variable operations return once their jobs are queued;
// only `mirrorStateIntoDatabase` waits, on a reply cell its job fills. A job writes
// what memory holds when it runs (read under the cell's lock), as long as the held
// state is still that of the key it was queued under: jobs of two threads changing one
// variable may be queued in the other order than the changes, and the row still ends
// equal to memory once the worker has drained.
#pragma once

#include <optional>
#include <string>

#include "Qel/UtilTypes.h"

namespace State {

// The table of a stored kind for the context's current key; any other kind ("request"
// included) raises InternalError "Invalid state table type: <kind>". Reads the API status.
std::string stateTableName(const Qel::RefType& ref, const std::string& kind);

// The map of a kind; any other kind raises InternalError "Invalid state table type: <kind>".
Qel::StateMap& stateMapOf(Qel::StateMaps& maps, const std::string& kind);
const Qel::StateMap& stateMapOf(const Qel::StateMaps& maps, const std::string& kind);

// The held state of a context whose state is valid; raises when it is not valid or
// when no state is held.
Qel::SessionState heldState(const Qel::RefType& ref);

// SQL of the state tables, shared with the state loader.
std::string createStateTableSql(const std::string& table);
std::string insertStateSql(const std::string& table);
std::string deleteStateSql(const std::string& table);

inline constexpr const char* kChangeStampName = "turnsplayed last state change";

// A map lookup; no database, no API status.
std::optional<std::string> getState(const Qel::RefType& ref, const std::string& kind, const std::string& name);

// Stores the variable in memory, then stamps the change and queues the row's write.
// For "request" the memory change stands and the call then raises (no table).
void setState(const Qel::RefType& ref, const std::string& kind, const std::string& name, const std::string& value);
// The same for removing a variable (its DELETE is queued even when it did not exist).
void unsetState(const Qel::RefType& ref, const std::string& kind, const std::string& name);

// Queues the row "turnsplayed last state change" = the game's turn count into the
// character table. The maps in memory are not changed.
void markStateChanged(const Qel::RefType& ref);

// Removes every day variable whose name begins with "fight.", one `unsetState` each.
void uglyhack_resetFightState(const Qel::RefType& ref);

// Rewrites the character, ascension and day tables from the maps under one savepoint
// (one transaction of its own, or a part of the worker's batch) and returns once it is
// committed. A failing statement rolls the savepoint back (so nothing of it is
// committed and later jobs do not run inside it) and raises to the caller, as does a
// commit that fails.
void mirrorStateIntoDatabase(const Qel::RefType& ref);

}  // namespace State
