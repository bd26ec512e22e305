// HardcodedGameStuff/ScriptLists: the refresh steps for the three lists that come from
// outside the game-data repository: the fallback choice spoilers and the pulverize
// groups (data held in two browser user scripts) and the fax-bot monster list (an XML
// list), written to "cache/data/choice-spoilers", "cache/data/pulverize-groups" and
// "cache/data/faxbot-monsterlist" (their content: CacheFiles.h).
//
// The parsers work line by line with fixed markers and small patterns. Each pattern
// is matched by a scan of our own that gives what libc's leftmost-longest regex
// engine gives for it (`matchGroups`, "." never matching a NUL), without the engine's
// cost on large scripts; the patterns are named at each parser.
//
// Each `update_*` step fetches its source (mirror first), builds the whole value and
// only then replaces its file; a fetch or parse error goes to the caller (the refresh)
// and leaves the file as it was.
//
// Thread contract: the parsers are pure functions for any thread; the steps run in the
// refresh's thread (Refresh.h holds the one-refresh-at-a-time lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace HardcodedGameStuff {

using TextRecord = std::vector<std::pair<std::string, std::string>>;
using PulverizeGroup = std::pair<std::string, std::vector<int64_t>>;

// Choice spoilers. The lines from the first holding "var advOptions" up to the first
// holding "};" (not included); each gives a record through choice_spoiler_record.
std::vector<TextRecord> parse_choice_spoilers(std::string_view text);
// "([0-9]+):(\[.*\])," in the line: no match, or a bracketed part that does not read
// as a non-empty printed list of texts, gives nothing; one match gives
// [("choice number", digits), ("spoilers", printed list without its first text)];
// more raise InternalError "Error parsing choice spoiler data".
std::optional<TextRecord> choice_spoiler_record(std::string_view line);

// Pulverize groups: the worthless ids ("([0-9]+):1" in the "var worthless" block), the
// entries ("([0-9]+:\[[0-9,]+\])" in the "var groupList" block; a block runs to the
// first line holding "});", not included, its lines joined) and the quoted names
// ("\"([^\"]+)\"") of the one "var groupNames" line. Raises InternalError when the
// names line is missing or repeated, and "Error parsing pulverize data" for an entry
// whose list starts with a comma or a number that does not fit int64_t.
std::vector<PulverizeGroup> parse_pulverize_groups(std::string_view text);
// (item id, group index) of one entry: the single match of "([0-9]+):\[([0-9]+)".
std::pair<int64_t, int64_t> parse_pulverize_entry(std::string_view entry);

// Fax-bot monster list: the chunks from a line "<monsterdata>" to a line
// "</monsterdata>" (exact lines), each one record.
std::vector<TextRecord> parse_faxbot_monsterlist(std::string_view text);
// The chunks of the lines, each the gathered lines joined without separator.
std::vector<std::string> split_monsterdata(const std::vector<std::string_view>& lines);
// [("name", _), ("command", _), ("category", _), ("description", _)] from the single
// <actual_name>, <command>, <category> and <name> element of the chunk; a missing or
// repeated element raises InternalError naming the monster (`index`, from 1) and the
// element.
TextRecord monsterdata_record(std::string_view chunk, size_t index = 1);

// The scans behind the parsers. Each gives what matchGroups gives for its pattern:
// every match left to right, as its groups.
using Matches = std::vector<std::vector<std::string>>;
Matches match_choice_entries(std::string_view line);  // ([0-9]+):(\[.*\]),
Matches match_worthless_ids(std::string_view text);   // ([0-9]+):1
Matches match_group_entries(std::string_view text);   // ([0-9]+:\[[0-9,]+\])
Matches match_entry_numbers(std::string_view entry);  // ([0-9]+):\[([0-9]+)
Matches match_quoted_names(std::string_view line);    // "([^"]+)"
// <tag>([^<]*)</tag> for the element name `tag`.
Matches match_element(std::string_view chunk, std::string_view tag);

void update_choice_spoilers_cache();
void update_pulverize_groups_cache();
void update_faxbot_monsterlist_cache();

}  // namespace HardcodedGameStuff
