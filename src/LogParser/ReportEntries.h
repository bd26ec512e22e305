// LogParser/ReportEntries: the pieces of text the ascension report is made of. The
// turn range of a group of page loads as a styled span, the change of the three base
// stats over it, and the one-line entry of a turn group (a run of page loads sharing
// `turn_before`), which names what happened in that turn: the monster fought, the
// heading of the results box, or the title of the page, found by reading the stored
// page texts back from the log database one at a time, from the group's last page
// towards its first, stopping at the first page that decides.
//
// Everything here is an HTML fragment inserted as it is: nothing is escaped or
// unescaped. A decreasing turn range and an unreadable page text raise InternalError;
// the patterns never fail.
//
// Thread contract: runs on the thread that builds the report, no locks. The database
// handle is the report's own connection, used by that thread alone; the page-text
// queries are issued one after another on it. Nothing is printed except by `dbQuery`'s
// own failure lines, and nothing is written to the database.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "LogParser/LogSummary.h"
#include "Qel/UtilTypes.h"

namespace LogParser {

// A non-empty run of consecutive records in log order, viewed in the report's list.
using PageGroup = std::span<const LogPageload>;

// Reads one stored page; the index is bound as an INTEGER.
inline constexpr std::string_view kPageTextQuery = "SELECT pagetext FROM pageloads WHERE idx = ?;";

// The paths, compared whole and case-sensitively with the path of `effuri`, of the
// pages that belong to an adventure.
inline constexpr std::string_view kAdventurePaths[] = {"/adventure.php", "/choice.php", "/fight.php"};

// "#" when start = end, "41" for 41 to 42, "41-43" for 41 to 44. Raises InternalError
// when end < start.
std::string format_number_range(int64_t start, int64_t end);

// A span of class "turnrange inside" (and "pageload" when the format is exactly
// "(%s)") holding `format` with its "%s" replaced by the group's range, from the first
// page's `turn_before` to the last page's `turn_after`.
std::string turn_range_text(std::string_view format, PageGroup group);

// "(%+d mus, %+d mys, %+d mox)": the last page's stats after minus the first page's
// stats before.
std::string stat_change_text(PageGroup group);

// The entry line of a turn group: its "(%s)" span, a blank, its description and
// "<br>\n"; always a list of one line. Reads page texts from `db`.
std::vector<std::string> turn_group_entry(Qel::DbHandle db, PageGroup group);

// What happened in the turn group: a page result name, or a "??? " ... " ???" text
// naming the paths at which the walk over the pages gave up. Reads the page texts it
// examines from `db`, one query each; raises InternalError when a page has not exactly
// one stored text.
std::string describe_turn_group(Qel::DbHandle db, PageGroup group);

// The monster's name, else the results box heading, else the one blue title bar's
// text (unless it reads "Results:" or "Adventure Results:"); each pattern counts only
// when it matches exactly once. Bytes pass unchanged; NUL bytes and newlines are
// ordinary characters.
std::optional<std::string> page_result_name(std::string_view text);

}  // namespace LogParser
