// LogParser/LogSummary: page-load summaries. The ascension report does not work on the
// raw rows of a log's `pageloads` table: each row is first condensed into a
// `LogPageload`, its sequence number, the requested and the retrieved URL, and a few
// facts read from the two game status replies recorded with it (turn numbers, the day
// of the run, the zone of the last adventure, the three base stats, one tracked
// effect). The four status readers here take those values out of a recorded reply;
// `collect_log_pageloads` steps the report's main query and builds one record per
// usable row with `go_build_thing`.
//
// What ends a report and what only drops a row: a row that is not an integer and four
// texts, a status text that is not a JSON object with an object "status", or a
// "freedralph" that does not read ends the collection with its error. A row whose
// fields cannot all be computed is reported on the console ("Error parsing row: ",
// "  contents: ") and left out; a row whose before status says "freedralph" 1 is left
// out silently.
//
// Thread contract: plain functions over their arguments; any thread, no locks. The
// statement given to `collect_log_pageloads` is used by the calling thread alone for
// the call. The only console output is the two lines of a dropped row.
//
// Lifetimes: records are plain values. Each status text is decoded once, and only its
// "status" object is built; nothing of it is kept beyond the record's own fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Qel/Json.h"
#include "Qel/Uri.h"

struct sqlite3_stmt;

namespace LogParser {

// The report's main query; the rows come in the table's stored order (ascending idx).
inline constexpr std::string_view kPageloadsQuery =
    "SELECT idx, requestedurl, retrievedurl, statusbefore, statusafter FROM pageloads;";

// The effect whose presence `trail_before` and `trail_after` record (an identifier
// fixed by the game server).
inline constexpr std::string_view kTrackedEffect = "91635be2834f8a07c8ff9e3b47d2e43a";

using Stats = std::array<int64_t, 3>;  // muscle, mysticality, moxie

// One page load of a log, condensed. Built only with all twelve fields; never changed.
struct LogPageload {
  int64_t logidx;             // the row's idx: its sequence number in the log
  Qel::Uri uri;               // the URL requested
  Qel::Uri effuri;            // the URL of the page actually retrieved
  int64_t turn_before;        // before status "turnsthisrun" + 1
  int64_t turn_after;         // after status "turnsthisrun" + 1
  int64_t ascensionday;       // before status "daysthisrun", else its "rollover"
  std::string zonename;       // after status "lastadv" "name"
  std::string zonecontainer;  // after status "lastadv" "container"
  Stats stats_before;         // "rawmuscle", "rawmysticality", "rawmoxie" before
  Stats stats_after;          // the same after
  bool trail_before;          // the before status lists the tracked effect
  bool trail_after;           // the after status lists it
};

// The "status" object of a recorded status reply. Raises InternalError when the text
// is not JSON, its top level is not an object, or "status" is missing or not an
// object (the first "status" member counts).
Qel::JsonValue parse_status_json(std::string_view text);

// The text of the string member `name` of `object` (its first occurrence). Raises
// InternalError when it is missing or not a string.
std::string status_string_field(std::string_view name, const Qel::JsonValue& object);

// The member `name` of `object` as a whole number: absent member, true, false, an
// array or an object give no number; null gives 0; a number is rounded to the nearest
// whole number, a half to the even one, exactly; a string is read as a whole number in
// printed form. Raises InternalError for a string that does not read, and for a number
// outside the range of int64_t.
std::optional<int64_t> status_number_field(std::string_view name, const Qel::JsonValue& object);

// True when the status object's "effects" is an object with a member named
// kTrackedEffect, whatever its value. Never fails.
bool has_tracked_effect(const Qel::JsonValue& status);

// One result row as texts: the idx in decimal, then requestedurl, retrievedurl,
// statusbefore and statusafter unchanged.
using RowTexts = std::vector<std::string>;

// The record of one row, or none for a row left out: silently when the before status's
// "freedralph" is 1, with the two console lines when a field cannot be computed.
// Raises (ending the report) when a status text does not decode or "freedralph" does
// not read.
std::optional<LogPageload> go_build_thing(const RowTexts& row);

// Steps `stmt` (the prepared kPageloadsQuery, not yet stepped) to its end and returns
// `accumulator` with the record of each usable row put in front of it, in row order,
// so the last row's record comes first. Neither resets nor finalizes the statement.
// Raises SystemError for an SQLite failure and InternalError for a row that is not an
// integer and four texts; nothing collected is returned then.
std::vector<LogPageload> collect_log_pageloads(sqlite3_stmt* stmt, std::vector<LogPageload> accumulator);

}  // namespace LogParser
