// LogParser/LogReport: the HTML report of one page-load log. `make_log_report` reads
// every row of the log's `pageloads` table once (LogSummary), splits the records into
// days, zone containers, zones and turn groups (runs of consecutive records with an
// equal key), renders the three upper levels as nested collapsible blocks around the
// one-line turn entries (ReportEntries), and puts them into a fixed page with its own
// style sheet and toggle script. Block numbers (D1, C1, Z1, ...) run through the whole
// document, one counter per level; a level whose group holds a single inner result
// adds no block of its own, and a turn group that spent no turn leaves no trace.
// Zone and container names go into the page unchanged.
//
// Thread contract: runs wholly on the calling thread; starts no threads, takes no
// locks, keeps no state between calls. Prints one console line, "<path> length
// rsgood: <records>", plus the lines of rows it leaves out (LogSummary).
//
// Lifetimes: the database is opened at the start and closed before returning, on every
// path; the main statement is finalized before rendering, and the page texts are read
// one at a time while the turn entries are made. All records are held in memory for
// the call; the document is returned whole.
#pragma once

#include <string>
#include <vector>

#include "LogParser/LogSummary.h"

namespace LogParser {

// The report of the page-load database at `path` (opened read-write, created when
// missing), as lines: the caller joins them with one line feed between neighbours and
// none after the last. A text of the body is a whole block and holds line feeds of its
// own. SQLite failures (no `pageloads` table, a damaged file) raise SystemError; a row
// that cannot be taken apart, a status that does not decode, a decreasing turn range
// and an unreadable page text raise InternalError. No report is returned then.
std::vector<std::string> make_log_report(const std::string& path);

// The grouping tests: equal day, equal container text, equal zone text, equal
// `turn_before`.
bool same_day(const LogPageload& a, const LogPageload& b);
bool same_container(const LogPageload& a, const LogPageload& b);
bool same_zone(const LogPageload& a, const LogPageload& b);
bool same_turn(const LogPageload& a, const LogPageload& b);

}  // namespace LogParser
