#include "HardcodedGameStuff/ScriptLists.h"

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

bool contains(std::string_view line, std::string_view text) {
  return line.size() >= text.size() && ::memmem(line.data(), line.size(), text.data(), text.size()) != nullptr;
}

// The start of the digit run that ends right before `at`, not reaching below `from`;
// npos when the byte before `at` is no digit (or `at` is `from`).
size_t digitRunStart(std::string_view s, size_t at, size_t from) {
  size_t i = at;
  while (i > from && isDigit(s[i - 1])) --i;
  return i == at ? npos : i;
}

// Every match of a pattern that starts with "([0-9]+)" or "([0-9]+" and then a ":".
// A match's start is the digit run before one of its colons, cut at the search
// position; candidates come in colon order, which is also the order of their starts,
// so the first colon whose tail fits gives the leftmost match. `tail` gets the colon's
// position and gives the end of the match (npos: no match at this colon) and the
// groups.
template <class Tail>
Matches colonMatches(std::string_view s, Tail tail) {
  Matches out;
  size_t pos = 0;
  while (pos < s.size()) {
    const void* hit = std::memchr(s.data() + pos, ':', s.size() - pos);
    if (!hit) break;
    size_t colon = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    size_t start = digitRunStart(s, colon, pos);
    std::vector<std::string> groups;
    size_t end = start == npos ? npos : tail(colon, start, groups);
    if (end == npos) {
      pos = colon + 1;  // a later colon's digit run cannot reach back over this one
      continue;
    }
    out.push_back(std::move(groups));
    pos = end;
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

std::vector<std::string_view> blockLines(const std::vector<std::string_view>& lines, std::string_view marker,
                                         std::string_view endMark) {
  size_t first = 0;
  while (first < lines.size() && !contains(lines[first], marker)) ++first;
  size_t last = first;
  while (last < lines.size() && !contains(lines[last], endMark)) ++last;
  return {lines.begin() + first, lines.begin() + last};
}

std::string joined(const std::vector<std::string_view>& lines) {
  size_t size = 0;
  for (auto l : lines) size += l.size();
  std::string out;
  out.reserve(size);
  for (auto l : lines) out.append(l);
  return out;
}

int64_t pulverizeNumber(const std::string& digits) {
  auto n = Qel::readMaybeAs<int64_t>(digits);
  if (!n) throw Qel::InternalError("Error parsing pulverize data");
  return *n;
}

}  // namespace

// ---------------------------------------------------------------------------------
// The pattern scans.

Matches match_choice_entries(std::string_view s) {
  return colonMatches(s, [s](size_t colon, size_t start, std::vector<std::string>& groups) -> size_t {
    const size_t open = colon + 1;
    if (open >= s.size() || s[open] != '[') return npos;
    // ".*" runs up to the first NUL; the match ends at the last "]," before it.
    size_t limit = s.size();
    if (const void* nul = std::memchr(s.data() + open + 1, '\0', s.size() - open - 1))
      limit = static_cast<size_t>(static_cast<const char*>(nul) - s.data());
    for (size_t k = limit; k-- > open + 1;) {
      if (s[k] == ']' && k + 1 < s.size() && s[k + 1] == ',') {
        groups = {std::string(s.substr(start, colon - start)), std::string(s.substr(open, k + 1 - open))};
        return k + 2;
      }
    }
    return npos;
  });
}

Matches match_worthless_ids(std::string_view s) {
  return colonMatches(s, [s](size_t colon, size_t start, std::vector<std::string>& groups) -> size_t {
    if (colon + 1 >= s.size() || s[colon + 1] != '1') return npos;
    groups = {std::string(s.substr(start, colon - start))};
    return colon + 2;
  });
}

Matches match_group_entries(std::string_view s) {
  return colonMatches(s, [s](size_t colon, size_t start, std::vector<std::string>& groups) -> size_t {
    if (colon + 1 >= s.size() || s[colon + 1] != '[') return npos;
    size_t list = runLength(s, colon + 2, [](char c) { return isDigit(c) || c == ','; });
    size_t close = colon + 2 + list;
    if (list == 0 || close >= s.size() || s[close] != ']') return npos;
    groups = {std::string(s.substr(start, close + 1 - start))};
    return close + 1;
  });
}

Matches match_entry_numbers(std::string_view s) {
  return colonMatches(s, [s](size_t colon, size_t start, std::vector<std::string>& groups) -> size_t {
    if (colon + 1 >= s.size() || s[colon + 1] != '[') return npos;
    size_t digits = runLength(s, colon + 2, isDigit);
    if (digits == 0) return npos;
    groups = {std::string(s.substr(start, colon - start)), std::string(s.substr(colon + 2, digits))};
    return colon + 2 + digits;
  });
}

Matches match_quoted_names(std::string_view s) {
  Matches out;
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
    out.push_back({std::string(s.substr(open + 1, close - open - 1))});
    pos = close + 1;
  }
  return out;
}

Matches match_element(std::string_view s, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  Matches out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(open, pos);
    if (at == npos) break;
    size_t body = at + open.size();
    size_t lt = s.find('<', body);
    if (lt != npos && s.compare(lt, close.size(), close) == 0) {
      out.push_back({std::string(s.substr(body, lt - body))});
      pos = lt + close.size();
    } else {
      pos = at + 1;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Choice spoilers.

std::optional<TextRecord> choice_spoiler_record(std::string_view line) {
  Matches matches = match_choice_entries(line);
  if (matches.empty()) return std::nullopt;
  if (matches.size() != 1) throw Qel::InternalError("Error parsing choice spoiler data");
  auto spoilers = Qel::readMaybeAs<std::vector<std::string>>(matches[0][1]);
  if (!spoilers || spoilers->empty()) return std::nullopt;
  spoilers->erase(spoilers->begin());
  return TextRecord{{"choice number", std::move(matches[0][0])}, {"spoilers", Qel::show(*spoilers)}};
}

std::vector<TextRecord> parse_choice_spoilers(std::string_view text) {
  std::vector<TextRecord> records;
  for (std::string_view line : blockLines(split_lines(text), "var advOptions", "};")) {
    if (auto r = choice_spoiler_record(line)) records.push_back(std::move(*r));
  }
  return records;
}

// ---------------------------------------------------------------------------------
// Pulverize groups.

std::pair<int64_t, int64_t> parse_pulverize_entry(std::string_view entry) {
  Matches m = match_entry_numbers(entry);
  if (m.size() != 1) throw Qel::InternalError("Error parsing pulverize data");
  return {pulverizeNumber(m[0][0]), pulverizeNumber(m[0][1])};
}

std::vector<PulverizeGroup> parse_pulverize_groups(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);

  std::vector<std::string_view> nameLines;
  for (std::string_view line : lines) {
    if (contains(line, "var groupNames")) nameLines.push_back(line);
  }
  if (nameLines.size() != 1) {
    throw Qel::InternalError("Error parsing pulverize data: " + std::to_string(nameLines.size()) +
                             " lines hold \"var groupNames\", expected one");
  }
  Matches names = match_quoted_names(nameLines[0]);
  if (names.empty()) return {};

  std::vector<int64_t> worthless;
  for (auto& m : match_worthless_ids(joined(blockLines(lines, "var worthless", "});"))))
    worthless.push_back(pulverizeNumber(m[0]));
  std::vector<std::pair<int64_t, int64_t>> entries;
  for (auto& m : match_group_entries(joined(blockLines(lines, "var groupList", "});"))))
    entries.push_back(parse_pulverize_entry(m[0]));

  std::vector<PulverizeGroup> groups;
  groups.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    PulverizeGroup g{std::move(names[i][0]), {}};
    if (g.first == "Worthless") g.second = worthless;
    for (const auto& [item, group] : entries) {
      if (group == static_cast<int64_t>(i)) g.second.push_back(item);
    }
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
  static constexpr std::pair<const char*, const char*> kFields[] = {
      {"name", "actual_name"}, {"command", "command"}, {"category", "category"}, {"description", "name"}};
  TextRecord record;
  for (const auto& [key, tag] : kFields) {
    Matches m = match_element(chunk, tag);
    if (m.size() != 1) {
      throw Qel::InternalError("Error parsing faxbot data: monster " + std::to_string(index) + " has " +
                               std::to_string(m.size()) + " <" + tag + "> elements, expected one");
    }
    record.emplace_back(key, std::move(m[0][0]));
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
