// Logging/PageLog: page-load records. Every page that the pipeline fetches and
// processes with valid state becomes one row of the table `pageloads` in the log
// database of the character's current run. `writelog` checks the state, builds a
// `LogItem`, and `insert_pageload` queues the row's INSERT on that database's worker,
// so neither the request nor the logging thread waits for the disk.
//
// Thread contract: `writelog` and `insert_pageload` may run in any thread (the
// pipeline calls `writelog` from a thread of its own per page). They read the
// session's state cell, take no lock of their own, and return once the job is queued;
// the row is written later on the worker thread, which alone uses the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Qel/Time.h"
#include "Qel/Uri.h"
#include "Qel/Util.h"
#include "Qel/UtilTypes.h"

namespace Logging {

// The one statement that creates the table, run on every first open of a log
// database in a process run (the reports read the same columns).
inline constexpr std::string_view kCreatePageloadsTable =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "time TEXT NOT NULL, statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, "
    "stateafter TEXT, sessionid TEXT NOT NULL, requestedurl TEXT NOT NULL, parameters TEXT, "
    "retrievedurl TEXT, pagetext TEXT);";

inline constexpr std::string_view kInsertPageload =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
    "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// The five state maps as they were at one moment; absent when the state was not readable.
using StateSnapshot = std::optional<Qel::StateMaps>;

// One page-load row before it is stored; fields in column order after `idx`.
struct LogItem {
  Qel::ZonedTime time;       // when the page load started, local time
  std::string statusbefore;  // API status reply text, as received
  std::string statusafter;
  StateSnapshot statebefore;
  StateSnapshot stateafter;
  std::optional<std::string> sessionid;  // absent: the cookie holds no single PHPSESSID
  Qel::Uri requestedurl;
  std::optional<Qel::FormParams> parameters;  // absent: the request carried none
  Qel::Uri retrievedurl;
  std::string pagetext;  // bytes, before any script worked on it
};

// The printed snapshot column: [("character",fromList [...]),("ascension",...),("day",...)].
std::string printedSnapshot(const Qel::StateMaps& maps);

// The ten column values of the row, in column order; `parameters` NULL when absent,
// the value of every "password" parameter written as "". An absent snapshot raises
// InternalError "Invalid state while logging", a missing session id an InternalError.
// Moves the page text out of the item.
Qel::DbParams pageloadColumns(LogItem&& item);

// Records one page load. With invalid state it prints "State invalid while logging and
// trying to get session state" and raises; with no state held, or no "character" or
// "ascension number" in the session map, it raises; a failure to name or open the log
// database comes out too. In all these cases no row is written.
void writelog(const Qel::RefType& ref, std::string statusbefore, Qel::ZonedTime time, StateSnapshot statebefore,
              Qel::Uri requestedurl, std::optional<Qel::FormParams> parameters, Qel::Uri retrievedurl,
              std::string pagetext, std::string statusafter, StateSnapshot stateafter);

// Queues the row's INSERT with the session's `logDbJob`, on the log named from the
// item's `statusbefore` (the run the page was loaded in), not from the session's status
// now. The column values are made on the worker; their failures are reported there and
// the row is not written.
void insert_pageload(const Qel::RefType& ref, LogItem item);

}  // namespace Logging
