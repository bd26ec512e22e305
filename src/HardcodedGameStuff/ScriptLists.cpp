#include "HardcodedGameStuff/ScriptLists.h"

#include <charconv>
#include <cstring>

#include "HardcodedGameStuff/Addresses.h"
#include "HardcodedGameStuff/CacheFiles.h"
#include "HardcodedGameStuff/Download.h"
#include "Qel/Printed.h"
#include "Qel/UtilTypes.h"

namespace HardcodedGameStuff {

namespace {

constexpr size_t npos = std::string_view::npos;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The start of the digit run that ends right before `at`, not reaching below `from`;
// npos when the byte before `at` is no digit (or `at` is `from`).
size_t digitRunStart(std::string_view s, size_t at, size_t from) {
  size_t i = at;
  while (i > from && isDigit(s[i - 1])) --i;
  return i == at ? npos : i;
}

// The groups of one match, as views into the scanned text.
struct Groups {
  std::string_view first, second;
};

// Every match, left to right, of a pattern that starts with "([0-9]+)" or "([0-9]+"
// and then a ":". A match's start is the digit run before one of its colons, cut at
// the search position; candidates come in colon order, which is also the order of
// their starts, so the first colon whose tail fits gives the leftmost match. `tail`
// gets the colon's position and the start and gives the end of the match (npos: no
// match at this colon), filling the groups; `onMatch` gets each match's groups.
template <class Tail, class OnMatch>
void scanColonMatches(std::string_view s, Tail tail, OnMatch onMatch) {
  size_t pos = 0;
  while (pos < s.size()) {
    const void* hit = std::memchr(s.data() + pos, ':', s.size() - pos);
    if (!hit) break;
    size_t colon = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    size_t start = digitRunStart(s, colon, pos);
    Groups groups;
    size_t end = start == npos ? npos : tail(colon, start, groups);
    if (end == npos) {
      pos = colon + 1;  // a later colon's digit run cannot reach back over this one
      continue;
    }
    onMatch(groups);
    pos = end;
  }
}

Matches toMatches(const std::vector<Groups>& found, int groupCount) {
  Matches out;
  out.reserve(found.size());
  for (const auto& g : found) {
    if (groupCount == 1) {
      out.push_back({std::string(g.first)});
    } else {
      out.push_back({std::string(g.first), std::string(g.second)});
    }
  }
  return out;
}

// Length of the run of bytes from `at` that `keep` accepts.
template <class Keep>
size_t runLength(std::string_view s, size_t at, Keep keep) {
  size_t i = at;
  while (i < s.size() && keep(s[i])) ++i;
  return i - at;
}

// The start of the line that holds position `at`.
size_t lineStartOf(std::string_view text, size_t at) {
  if (at == 0) return 0;
  size_t nl = text.rfind('\n', at - 1);
  return nl == npos ? 0 : nl + 1;
}

// The line that starts at `start`, without its line feed.
std::string_view lineAt(std::string_view text, size_t start) {
  size_t nl = text.find('\n', start);
  return text.substr(start, (nl == npos ? text.size() : nl) - start);
}

// The lines from the first that contains `marker` up to the first of them (itself
// included) that contains `endMark`, which is left out; to the end without one. As the
// stretch of the text they stand in, line feeds included. Found with two searches
// over the text instead of one per line.
std::string_view blockText(std::string_view text, std::string_view marker, std::string_view endMark) {
  size_t at = text.find(marker);
  if (at == npos) return {};
  size_t begin = lineStartOf(text, at);
  size_t endAt = text.find(endMark, begin);
  size_t end = endAt == npos ? text.size() : lineStartOf(text, endAt);
  return text.substr(begin, end - begin);
}

// The lines of a stretch joined with nothing between them.
std::string joinedLines(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  size_t pos = 0;
  while (pos < block.size()) {
    size_t nl = block.find('\n', pos);
    if (nl == npos) nl = block.size();
    out.append(block.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& lines) {
  size_t size = 0;
  for (auto l : lines) size += l.size();
  std::string out;
  out.reserve(size);
  for (auto l : lines) out.append(l);
  return out;
}

// A run of digits as a whole number (what readMaybeAs gives for digits alone).
int64_t pulverizeNumber(std::string_view digits) {
  int64_t n = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (err != std::errc() || end != digits.data() + digits.size())
    throw Qel::InternalError("Error parsing pulverize data");
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------
// The pattern scans.

namespace {

// ([0-9]+):(\[.*\]),
template <class OnMatch>
void scanChoiceEntries(std::string_view s, OnMatch onMatch) {
  // Both searches are remembered: later entries lie further on, so each NUL and the
  // stretch before it are looked at once, however many entries the line holds.
  bool nulKnown = false;
  size_t nul = 0;            // the first NUL after the last entry that looked, or s.size()
  size_t closeLimit = npos;  // the `nul` the last "]," search ended at
  size_t close = npos;       // the last "]," before it (npos: none after that search's entry)
  scanColonMatches(
      s,
      [&](size_t colon, size_t start, Groups& groups) -> size_t {
        const size_t open = colon + 1;
        if (open >= s.size() || s[open] != '[') return npos;
        // ".*" runs up to the first NUL; the match ends at the last "]," before it.
        if (!nulKnown || nul <= open) {
          const void* hit = std::memchr(s.data() + open + 1, '\0', s.size() - open - 1);
          nul = hit ? static_cast<size_t>(static_cast<const char*>(hit) - s.data()) : s.size();
          nulKnown = true;
        }
        if (closeLimit != nul) {
          closeLimit = nul;
          close = npos;
          for (size_t k = nul; k-- > open + 1;) {
            if (s[k] == ']' && k + 1 < s.size() && s[k + 1] == ',') {
              close = k;
              break;
            }
          }
        }
        if (close == npos || close < open + 1) return npos;
        groups = {s.substr(start, colon - start), s.substr(open, close + 1 - open)};
        return close + 2;
      },
      onMatch);
}

// ([0-9]+):1
template <class OnMatch>
void scanWorthlessIds(std::string_view s, OnMatch onMatch) {
  scanColonMatches(
      s,
      [s](size_t colon, size_t start, Groups& groups) -> size_t {
        if (colon + 1 >= s.size() || s[colon + 1] != '1') return npos;
        groups.first = s.substr(start, colon - start);
        return colon + 2;
      },
      onMatch);
}

// ([0-9]+:\[[0-9,]+\])
template <class OnMatch>
void scanGroupEntries(std::string_view s, OnMatch onMatch) {
  scanColonMatches(
      s,
      [s](size_t colon, size_t start, Groups& groups) -> size_t {
        if (colon + 1 >= s.size() || s[colon + 1] != '[') return npos;
        size_t list = runLength(s, colon + 2, [](char c) { return isDigit(c) || c == ','; });
        size_t close = colon + 2 + list;
        if (list == 0 || close >= s.size() || s[close] != ']') return npos;
        groups.first = s.substr(start, close + 1 - start);
        return close + 1;
      },
      onMatch);
}

// ([0-9]+):\[([0-9]+)
template <class OnMatch>
void scanEntryNumbers(std::string_view s, OnMatch onMatch) {
  scanColonMatches(
      s,
      [s](size_t colon, size_t start, Groups& groups) -> size_t {
        if (colon + 1 >= s.size() || s[colon + 1] != '[') return npos;
        size_t digits = runLength(s, colon + 2, isDigit);
        if (digits == 0) return npos;
        groups = {s.substr(start, colon - start), s.substr(colon + 2, digits)};
        return colon + 2 + digits;
      },
      onMatch);
}

// "([^"]+)"
template <class OnMatch>
void scanQuotedNames(std::string_view s, OnMatch onMatch) {
  size_t pos = 0;
  for (;;) {
    size_t open = s.find('"', pos);
    if (open == npos || open + 1 >= s.size()) break;
    if (s[open + 1] == '"') {  // nothing between: the second quote may open a match
      pos = open + 1;
      continue;
    }
    size_t close = s.find('"', open + 1);
    if (close == npos) break;
    onMatch(Groups{s.substr(open + 1, close - open - 1), {}});
    pos = close + 1;
  }
}

// <tag>([^<]*)</tag>, given the opening and the closing tag.
template <class OnMatch>
void scanElement(std::string_view s, std::string_view open, std::string_view close, OnMatch onMatch) {
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(open, pos);
    if (at == npos) break;
    size_t body = at + open.size();
    size_t lt = s.find('<', body);
    if (lt != npos && s.substr(lt, close.size()) == close) {
      onMatch(Groups{s.substr(body, lt - body), {}});
      pos = lt + close.size();
    } else {
      pos = at + 1;
    }
  }
}

template <class Scan>
Matches collect(Scan scan, int groupCount) {
  std::vector<Groups> found;
  scan([&](const Groups& g) { found.push_back(g); });
  return toMatches(found, groupCount);
}

}  // namespace

Matches match_choice_entries(std::string_view s) {
  return collect([s](auto on) { scanChoiceEntries(s, on); }, 2);
}
Matches match_worthless_ids(std::string_view s) {
  return collect([s](auto on) { scanWorthlessIds(s, on); }, 1);
}
Matches match_group_entries(std::string_view s) {
  return collect([s](auto on) { scanGroupEntries(s, on); }, 1);
}
Matches match_entry_numbers(std::string_view s) {
  return collect([s](auto on) { scanEntryNumbers(s, on); }, 2);
}
Matches match_quoted_names(std::string_view s) {
  return collect([s](auto on) { scanQuotedNames(s, on); }, 1);
}
Matches match_element(std::string_view s, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  return collect([&](auto on) { scanElement(s, open, close, on); }, 1);
}

// ---------------------------------------------------------------------------------
// Choice spoilers.

std::optional<TextRecord> choice_spoiler_record(std::string_view line) {
  size_t count = 0;
  Groups match;
  scanChoiceEntries(line, [&](const Groups& g) {
    if (count++ == 0) match = g;
  });
  if (count == 0) return std::nullopt;
  if (count != 1) throw Qel::InternalError("Error parsing choice spoiler data");
  auto spoilers = Qel::readMaybeAs<std::vector<std::string>>(match.second);
  if (!spoilers || spoilers->empty()) return std::nullopt;
  spoilers->erase(spoilers->begin());
  return TextRecord{{"choice number", std::string(match.first)}, {"spoilers", Qel::show(*spoilers)}};
}

std::vector<TextRecord> parse_choice_spoilers(std::string_view text) {
  std::vector<TextRecord> records;
  for (std::string_view line : split_lines(blockText(text, "var advOptions", "};"))) {
    if (auto r = choice_spoiler_record(line)) records.push_back(std::move(*r));
  }
  return records;
}

// ---------------------------------------------------------------------------------
// Pulverize groups.

std::pair<int64_t, int64_t> parse_pulverize_entry(std::string_view entry) {
  size_t count = 0;
  Groups match;
  scanEntryNumbers(entry, [&](const Groups& g) {
    if (count++ == 0) match = g;
  });
  if (count != 1) throw Qel::InternalError("Error parsing pulverize data");
  return {pulverizeNumber(match.first), pulverizeNumber(match.second)};
}

std::vector<PulverizeGroup> parse_pulverize_groups(std::string_view text) {
  // The lines that hold "var groupNames": exactly one.
  static constexpr std::string_view kNamesMarker = "var groupNames";
  size_t nameLines = 0;
  size_t nameLineStart = npos;
  for (size_t at = text.find(kNamesMarker); at != npos; at = text.find(kNamesMarker, at + 1)) {
    size_t start = lineStartOf(text, at);
    if (start != nameLineStart) ++nameLines;
    nameLineStart = start;
  }
  if (nameLines != 1) {
    throw Qel::InternalError("Error parsing pulverize data: " + std::to_string(nameLines) +
                             " lines hold \"var groupNames\", expected one");
  }
  const std::string_view namesLine = lineAt(text, nameLineStart);

  std::vector<std::string_view> names;
  scanQuotedNames(namesLine, [&](const Groups& g) { names.push_back(g.first); });
  if (names.empty()) return {};

  std::vector<int64_t> worthless;
  scanWorthlessIds(joinedLines(blockText(text, "var worthless", "});")),
                   [&](const Groups& g) { worthless.push_back(pulverizeNumber(g.first)); });
  // The ids of each group index that names a group, in entry order.
  std::vector<std::vector<int64_t>> members(names.size());
  scanGroupEntries(joinedLines(blockText(text, "var groupList", "});")), [&](const Groups& g) {
    auto [item, group] = parse_pulverize_entry(g.first);
    if (group >= 0 && static_cast<uint64_t>(group) < members.size()) members[group].push_back(item);
  });

  std::vector<PulverizeGroup> groups;
  groups.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    PulverizeGroup g{std::string(names[i]), {}};
    if (g.first == "Worthless") g.second = worthless;
    g.second.insert(g.second.end(), members[i].begin(), members[i].end());
    groups.push_back(std::move(g));
  }
  return groups;
}

// ---------------------------------------------------------------------------------
// Fax-bot monster list.

std::vector<std::string> split_monsterdata(const std::vector<std::string_view>& lines) {
  std::vector<std::string> chunks;
  std::vector<std::string_view> gathered;
  for (std::string_view line : lines) {
    if (line == "</monsterdata>") {
      gathered.push_back(line);
      chunks.push_back(joined(gathered));
      gathered.clear();
    } else if (line == "<monsterdata>") {
      gathered.assign(1, line);
    } else {
      gathered.push_back(line);
    }
  }
  return chunks;
}

TextRecord monsterdata_record(std::string_view chunk, size_t index) {
  struct Field {
    const char *key, *tag, *open, *close;
  };
  static constexpr Field kFields[] = {{"name", "actual_name", "<actual_name>", "</actual_name>"},
                                      {"command", "command", "<command>", "</command>"},
                                      {"category", "category", "<category>", "</category>"},
                                      {"description", "name", "<name>", "</name>"}};
  TextRecord record;
  record.reserve(std::size(kFields));
  for (const Field& f : kFields) {
    size_t count = 0;
    std::string_view value;
    scanElement(chunk, f.open, f.close, [&](const Groups& g) {
      if (count++ == 0) value = g.first;
    });
    if (count != 1) {
      throw Qel::InternalError("Error parsing faxbot data: monster " + std::to_string(index) + " has " +
                               std::to_string(count) + " <" + f.tag + "> elements, expected one");
    }
    record.emplace_back(f.key, std::string(value));
  }
  return record;
}

std::vector<TextRecord> parse_faxbot_monsterlist(std::string_view text) {
  std::vector<TextRecord> records;
  std::vector<std::string> chunks = split_monsterdata(split_lines(text));
  records.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) records.push_back(monsterdata_record(chunks[i], i + 1));
  return records;
}

// ---------------------------------------------------------------------------------
// The steps.

void update_choice_spoilers_cache() {
  std::string text = load_data_file(userscript_host_url() + "/scripts/source/68727.user.js",
                                    mirror_folder_url() + "68727.user.js");
  write_cache_file(kChoiceSpoilersFile, Qel::show(parse_choice_spoilers(text)));
}

void update_pulverize_groups_cache() {
  std::string text = load_data_file(userscript_host_url() + "/scripts/source/67792.user.js",
                                    mirror_folder_url() + "67792.user.js");
  write_cache_file(kPulverizeGroupsFile, Qel::show(parse_pulverize_groups(text)));
}

void update_faxbot_monsterlist_cache() {
  std::string text = load_data_file(faxbot_list_url(), mirror_folder_url() + "faxbot.xml");
  write_cache_file(kFaxbotMonsterlistFile, Qel::show(parse_faxbot_monsterlist(text)));
}

}  // namespace HardcodedGameStuff
