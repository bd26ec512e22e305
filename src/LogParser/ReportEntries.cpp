/*
 * Turns a run of page loads into HTML fragments for a report: a turn range, a stat change and a
 * one-line entry. The range and the stats come from the records alone, using the first page's
 * state before and the last page's state after. The description also needs the stored page texts,
 * which it queries one page at a time and searches with fixed patterns for a name. Each function
 * reads the group's first or last record or walks it backwards, and none keeps state between
 * calls.
 */
#include "LogParser/ReportEntries.h"

#include <algorithm>

#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace LogParser {

namespace {

// A page-result pattern with the literal text every one of its matches begins with,
// so the expression only runs where that text stands.
struct ResultPattern {
  std::string_view pattern;
  // Must stay in step with `pattern`: if only one of the two is edited, matches that do not begin
  // with this text are missed.
  std::string_view prefix;
};

constexpr ResultPattern kMonster{">You're fighting <span id='monname'>([^<]*)</span><",
                                 ">You're fighting <span id='monname'>"};
constexpr ResultPattern kResultBox{
    "<td style=\"color: white;\" align=center bgcolor=blue><b>[a-zA-Z]* Results:</b></td></tr>"
    "<tr><td style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center>"
    "<b>([^<]*)</b>",
    "<td style=\"color: white;\" align=center bgcolor=blue><b>"};
constexpr ResultPattern kTitleBar{
    "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>([^<]+)</b></td></tr>",
    "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>"};

// The capture of the pattern's only match; none when it matches never or more than once.
std::optional<std::string> onlyMatch(const ResultPattern& p, std::string_view text) {
  auto matches = Qel::matchGroups(p.pattern, text, 2, p.prefix);  // a second one is enough to know
  if (matches.size() != 1) return std::nullopt;
  return std::move(matches[0][0]);
}

// "%+d" of a difference that may need more than 64 bits.
std::string signedText(__int128 n) {
  std::string digits;
  // Negated after the conversion to unsigned, because negating the lowest signed value would
  // overflow.
  unsigned __int128 magnitude = n < 0 ? -static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
  // Digits come out lowest first and the sign last, so -12 is built as "21-" and then reversed.
  // The body runs once even for zero, which gives "+0".
  do {
    digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  digits += n < 0 ? '-' : '+';
  std::reverse(digits.begin(), digits.end());
  return digits;
}

bool isAdventurePath(std::string_view path) {
  return std::find(std::begin(kAdventurePaths), std::end(kAdventurePaths), path) != std::end(kAdventurePaths);
}

std::string pageText(Qel::DbHandle db, int64_t logidx) {
  std::vector<Qel::DbRow> rows = Qel::dbQueryInteger(db, kPageTextQuery, logidx);
  if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0].ok() || !*rows[0][0])
    throw Qel::InternalError("No single page text for page load " + std::to_string(logidx));
  return **rows[0][0];
}

}  // namespace

std::string format_number_range(int64_t start, int64_t end) {
  if (start == end) return "#";
  // Testing `start < end` first also guarantees that `start + 1` cannot overflow.
  if (start < end && start + 1 == end) return std::to_string(start);
  if (start < end) return std::to_string(start) + "-" + std::to_string(end - 1);
  throw Qel::InternalError("Turn range runs backwards: from turn " + std::to_string(start) + " to turn " +
                           std::to_string(end));
}

std::string turn_range_text(std::string_view format, PageGroup group) {
  std::string range = format_number_range(group.front().turn_before, group.back().turn_after);
  std::string out = "<span class=\"turnrange inside";
  if (format == "(%s)") out += " pageload";
  out += "\">";
  // Only the first "%s" is replaced; a format without one is copied as it is and the range is
  // dropped.
  size_t at = format.find("%s");
  if (at == std::string_view::npos) {
    out += format;
  } else {
    out += format.substr(0, at);
    out += range;
    out += format.substr(at + 2);
  }
  out += "</span>";
  return out;
}

std::string stat_change_text(PageGroup group) {
  const Stats& before = group.front().stats_before;
  const Stats& after = group.back().stats_after;
  auto change = [&](size_t i) { return signedText(static_cast<__int128>(after[i]) - before[i]); };
  return "(" + change(0) + " mus, " + change(1) + " mys, " + change(2) + " mox)";
}

std::vector<std::string> turn_group_entry(Qel::DbHandle db, PageGroup group) {
  std::string range = turn_range_text("(%s)", group);
  return {range + " " + describe_turn_group(db, group) + "<br>\n"};
}

std::string describe_turn_group(Qel::DbHandle db, PageGroup group) {
  std::optional<std::string> previous;
  for (auto p = group.rbegin(); p != group.rend(); ++p) {
    std::string text = pageText(db, p->logidx);
    const std::string& path = p->effuri.path();
    const bool adventure = isAdventurePath(path);
    std::optional<std::string> name = page_result_name(text);
    // A name counts only if the page used a turn or has an adventure path; otherwise it is ignored
    // and the walk ends below.
    if (name && (p->turn_before != p->turn_after || adventure)) return std::move(*name);
    if (adventure && (!previous || *previous == path)) {
      previous = path;
      continue;
    }
    return "??? " + previous.value_or("?") + " <- " + path + " ???";
  }
  // Every page was an adventure page of one path and none gave a name.
  return "??? " + previous.value_or("?") + " ???";
}

std::optional<std::string> page_result_name(std::string_view text) {
  // A pattern that matches twice yields nothing, so the next one is tried. An empty capture here
  // still counts as a name.
  if (auto name = onlyMatch(kMonster, text)) return name;
  if (auto name = onlyMatch(kResultBox, text)) return name;
  if (auto name = onlyMatch(kTitleBar, text); name && *name != "Results:" && *name != "Adventure Results:")
    return name;
  return std::nullopt;
}

}  // namespace LogParser
