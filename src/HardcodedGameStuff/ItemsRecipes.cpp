#include "HardcodedGameStuff/ItemsRecipes.h"

#include <cstring>

#include "HardcodedGameStuff/CacheFiles.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace HardcodedGameStuff {

std::optional<int64_t> read_whole_number(std::string_view field) { return Qel::readMaybeAs<int64_t>(field); }

std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    unsigned char b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 192 && b <= 214) || (b >= 216 && b <= 222)) c = static_cast<char>(b + 32);
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Items.

std::optional<ItemDesc> parse_itemdesc_row(const Row& row) {
  if (row.size() < 4) return std::nullopt;
  auto id = read_whole_number(row[0]);
  if (!id) return std::nullopt;
  return ItemDesc{*id, std::string(row[3])};
}

std::optional<ConsumptionRow> parse_consumption_row(const Row& row) {
  if (row.size() < 2) return std::nullopt;
  auto n = read_whole_number(row[1]);
  if (!n) return std::nullopt;
  return ConsumptionRow{lower_name(row[0]), *n};
}

ConsumptionTable::ConsumptionTable(const std::vector<ConsumptionRow>& rows) {
  numbers_.reserve(rows.size());
  for (const auto& [name, n] : rows) numbers_.emplace(name, n);  // emplace keeps the first
}

std::optional<int64_t> ConsumptionTable::find(const std::string& lowerName) const {
  auto it = numbers_.find(lowerName);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

ItemRecord item_record(const ConsumptionTable& fullness, const ConsumptionTable& drunkenness,
                       const ConsumptionTable& spleen, const ItemDesc& item) {
  ItemRecord record{{"name", item.second}, {"id", Qel::show(item.first)}};
  const std::string key = lower_name(item.second);
  if (auto n = fullness.find(key)) record.emplace_back("fullness", Qel::show(*n));
  if (auto n = drunkenness.find(key)) record.emplace_back("drunkenness", Qel::show(*n));
  if (auto n = spleen.find(key)) record.emplace_back("spleen", Qel::show(*n));
  return record;
}

bool items_pass_check(const std::vector<ItemRecord>& records) {
  for (const auto& r : records) {
    for (const auto& [key, value] : r) {
      if (key == "name" && value == "Orcish Frat House blueprints") return true;
    }
  }
  return false;
}

void update_items_cache(const std::vector<ItemDesc>& items) {
  const RowParser<ConsumptionRow> consumption = parse_consumption_row;
  const ConsumptionTable fullness(download_data_file("fullness.txt", consumption));
  const ConsumptionTable drunkenness(download_data_file("inebriety.txt", consumption));
  const ConsumptionTable spleen(download_data_file("spleenhit.txt", consumption));

  std::vector<ItemRecord> records;
  records.reserve(items.size());
  for (const auto& item : items) records.push_back(item_record(fullness, drunkenness, spleen, item));

  if (items_pass_check(records)) {
    write_cache_file(kItemsFile, Qel::show(records));
    return;
  }
  for (const char* line : {"  ---   ", "Error parsing item names!", "  ---   "}) Qel::consoleLine(line);
  Qel::consoleLine("  " + std::to_string(records.size()) + " items, data:");
  Qel::consoleLine("      " + Qel::show(records));
  for (const char* line : {"  ---   ", "Error parsing item names!", "  ---   "}) Qel::consoleLine(line);
}

// ---------------------------------------------------------------------------------
// Recipes.

std::optional<Recipe> parse_recipe_row(const Row& row) {
  if (row.size() < 2) return std::nullopt;
  const std::string_view method = row[1];
  const size_t ingredients = row.size() - 2;
  const bool mix = method == "ACOCK" || method == "MIX" || method == "SCOCK";
  const bool still = method == "BSTILL" || method == "MSTILL";
  if (mix) {
    std::vector<std::pair<int64_t, std::string_view>> positions;
    positions.reserve(ingredients);
    for (size_t i = 2; i < row.size(); ++i) positions.emplace_back(static_cast<int64_t>(i - 1), row[i]);
    return Recipe{std::string(row[0]), {{"type", "cocktailcrafting"}, {"ingredients", Qel::show(positions)}}};
  }
  if (still && ingredients == 1) {
    return Recipe{std::string(row[0]), {{"type", "still"}, {"ingredient", Qel::show(row[2])}}};
  }
  return std::nullopt;
}

void update_recipes_cache() {
  const RowParser<Recipe> parse = parse_recipe_row;
  write_cache_file(kRecipesFile, Qel::show(download_data_file("concoctions.txt", parse)));
}

// ---------------------------------------------------------------------------------
// Semi-rares.

std::optional<std::string> parse_semirare_line(std::string_view line) {
  // Only a line holding the word can match; the others skip the regex engine.
  static constexpr std::string_view kWord = "SEMIRARE";
  if (line.size() < kWord.size() || !::memmem(line.data(), line.size(), kWord.data(), kWord.size()))
    return std::nullopt;
  // "{ *\"(.*)\", *SEMIRARE *}" with its braces escaped: libc's extended syntax
  // refuses a "{" that opens the pattern.
  auto matches = Qel::matchGroups("\\{ *\"(.*)\", *SEMIRARE *\\}", line);
  if (matches.empty()) return std::nullopt;
  if (matches.size() != 1 || matches[0].size() != 1) throw Qel::InternalError("Error parsing semirare data");
  return std::move(matches[0][0]);
}

std::vector<std::string> parse_semirares(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : split_lines(text)) {
    if (auto name = parse_semirare_line(line)) names.push_back(std::move(*name));
  }
  return names;
}

bool semirares_pass_check(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (n == "All The Rave") return true;
  }
  return false;
}

void update_semirares_cache() {
  std::string text = load_data_file(main_source_url(), mirror_folder_url() + main_source_file_name());
  std::vector<std::string> names = parse_semirares(text);
  if (!semirares_pass_check(names)) {
    Qel::consoleLine("Error parsing semirares!");
    return;
  }
  write_cache_file(kSemirareFile, Qel::show(names));
}

}  // namespace HardcodedGameStuff
