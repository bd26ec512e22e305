/*
 * Builds the items, recipes and semi-rares cache files from downloaded data. Each update passes
 * its text through a parser that drops the lines it has no use for, then prints the result as one
 * value and hands it to write_cache_file. For items, three consumption tables are merged by
 * lower-cased name and joined to the caller's item list. Items and semi-rares are written only
 * when a known name is among them, so a badly parsed source leaves the old file in place.
 */
#include "HardcodedGameStuff/ItemsRecipes.h"

#include <charconv>
#include <cstring>

#include "HardcodedGameStuff/CacheFiles.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace HardcodedGameStuff {

std::optional<int64_t> read_whole_number(std::string_view field) {
  // Most fields are a few plain digits: read those directly (the same value the
  // printed-form reader gives); everything else goes to that reader.
  if (!field.empty() && field.size() <= 18 && field.find_first_not_of("0123456789") == std::string_view::npos) {
    // Eighteen digits stay below the int64_t maximum of about 9.2e18, so from_chars can't overflow
    // here and its result needs no check.
    int64_t n = 0;
    std::from_chars(field.data(), field.data() + field.size(), n);
    return n;
  }
  return Qel::readMaybeAs<int64_t>(field);
}

namespace {

void lowerInPlace(std::string& text) {
  for (char& c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    // Treats each byte as one Latin-1 character: 'A' (65) becomes 97 and 192 becomes 224. The gap
    // at 215 is the multiplication sign, and 223 is the sharp s; neither has a lower-case form 32
    // higher.
    if ((b >= 'A' && b <= 'Z') || (b >= 192 && b <= 214) || (b >= 216 && b <= 222)) c = static_cast<char>(b + 32);
  }
}

}  // namespace

std::string lower_name(std::string_view name) {
  std::string out(name);
  lowerInPlace(out);
  return out;
}

// ---------------------------------------------------------------------------------
// Items.

std::optional<ItemDesc> parse_itemdesc_row(const Row& row) {
  // Only fields 0 (the id) and 3 (the name) are used, but a shorter row is refused so that row[3]
  // exists.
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

ConsumptionTables::ConsumptionTables(const std::vector<ConsumptionRow>& fullness,
                                     const std::vector<ConsumptionRow>& drunkenness,
                                     const std::vector<ConsumptionRow>& spleen) {
  // The sum is an upper bound, since a name found in several tables shares one entry; no rehash
  // happens while filling.
  numbers_.reserve(fullness.size() + drunkenness.size() + spleen.size());
  // The member pointer picks which of the three numbers a table fills, so one loop serves them
  // all.
  auto fill = [this](const std::vector<ConsumptionRow>& rows, std::optional<int64_t> Numbers::*field) {
    for (const auto& [name, n] : rows) {
      std::optional<int64_t>& slot = numbers_[name].*field;
      if (!slot) slot = n;  // the first row of a name wins
    }
  };
  fill(fullness, &Numbers::fullness);
  fill(drunkenness, &Numbers::drunkenness);
  fill(spleen, &Numbers::spleen);
}

const ConsumptionTables::Numbers* ConsumptionTables::find(std::string_view lowerName) const {
  auto it = numbers_.find(lowerName);
  // Null means the name is in none of the tables. An entry that is found may still lack some of
  // its numbers.
  return it == numbers_.end() ? nullptr : &it->second;
}

// Writes name and id, then those consumption numbers the tables hold, in a fixed order. The item's
// name is stored as given; only the lookup key is lower-cased, to match the keys made by
// parse_consumption_row.
void item_record(const ConsumptionTables& tables, const ItemDesc& item, ItemRecord& record) {
  // Refilled in place: the texts keep their storage from the previous item.
  size_t used = 0;
  auto put = [&](const char* key, std::string_view value) {
    if (used == record.size()) record.emplace_back();
    record[used].first.assign(key);
    record[used].second.assign(value);
    ++used;
  };
  auto putNumber = [&](const char* key, int64_t n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;  // a number's printed form
    put(key, std::string_view(digits, static_cast<size_t>(end - digits)));
  };
  put("name", item.second);
  putNumber("id", item.first);
  // Kept per thread so that its storage is reused from item to item.
  thread_local std::string key;
  key.assign(item.second);
  lowerInPlace(key);
  if (const ConsumptionTables::Numbers* n = tables.find(key)) {
    if (n->fullness) putNumber("fullness", *n->fullness);
    if (n->drunkenness) putNumber("drunkenness", *n->drunkenness);
    if (n->spleen) putNumber("spleen", *n->spleen);
  }
  // Drops pairs left from the previous item: after a record of four pairs, an item with only name
  // and id sets used to 2, and the two old pairs go.
  record.resize(used);
}

ItemRecord item_record(const ConsumptionTables& tables, const ItemDesc& item) {
  ItemRecord record;
  item_record(tables, item, record);
  return record;
}

void update_items_cache(const std::vector<ItemDesc>& items) {
  const RowParser<ConsumptionRow> consumption = parse_consumption_row;
  // All three downloads finish before anything is written, so an error in one leaves the items
  // file untouched.
  const std::vector<ConsumptionRow> fullness = download_data_file("fullness.txt", consumption);
  const std::vector<ConsumptionRow> drunkenness = download_data_file("inebriety.txt", consumption);
  const std::vector<ConsumptionRow> spleen = download_data_file("spleenhit.txt", consumption);
  const ConsumptionTables tables(fullness, drunkenness, spleen);

  // The printed list of the records, built one record at a time.
  std::string text = "[";
  text.reserve(items.size() * 64);
  bool passed = false;
  ItemRecord record;
  for (size_t i = 0; i < items.size(); ++i) {
    item_record(tables, items[i], record);
    // Stays true once the check name has been seen; the comparison is exact, including case.
    passed = passed || items[i].second == kItemCheckName;
    if (i) text += ',';
    Qel::showsPrec(text, 0, record);
  }
  text += ']';

  if (passed) {
    write_cache_file(kItemsFile, text);
    return;
  }
  for (const char* line : {"  ---   ", "Error parsing item names!", "  ---   "}) Qel::consoleLine(line);
  Qel::consoleLine("  " + std::to_string(items.size()) + " items, data:");
  Qel::consoleLine("      " + text);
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
    // Ingredients start at field 2 and positions at 1: a row "X", "MIX", "a", "b" gives (1,a) and
    // (2,b).
    for (size_t i = 2; i < row.size(); ++i) positions.emplace_back(static_cast<int64_t>(i - 1), row[i]);
    return Recipe{std::string(row[0]), {{"type", "cocktailcrafting"}, {"ingredients", Qel::show(positions)}}};
  }
  // A still recipe has exactly one ingredient; any other count falls through and the row is
  // skipped.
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
  // The word alone isn't enough: a line that mentions it outside the quoted-name form is skipped
  // without an error.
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
  // Checked before writing, so a source whose layout no longer parses can't replace a good list
  // with an empty one.
  if (!semirares_pass_check(names)) {
    Qel::consoleLine("Error parsing semirares!");
    return;
  }
  write_cache_file(kSemirareFile, Qel::show(names));
}

}  // namespace HardcodedGameStuff
