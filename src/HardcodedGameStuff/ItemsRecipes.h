// HardcodedGameStuff/ItemsRecipes: the refresh steps that turn the game-data
// repository's files into "cache/data/items", "cache/data/recipes" and
// "cache/data/semirares" (their content: CacheFiles.h).
//
// Each `update_*` step downloads its sources (Download.h), builds the complete text of
// its cache file and only then replaces the file, so an error on the way leaves the
// old file. The item and semi-rare steps first test their result for a name that
// must be there; when it is missing they print their banner, keep the old file and
// return normally. Download and parse errors go to the caller (the refresh).
//
// Thread contract: the parsers are pure functions for any thread; the steps run in the
// refresh's thread (Refresh.h holds the one-refresh-at-a-time lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "HardcodedGameStuff/Download.h"

namespace HardcodedGameStuff {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// (item id, item name) of one "itemdescs.txt" row.
using ItemDesc = std::pair<int64_t, std::string>;
// (lower-cased item name, number) of one fullness, inebriety or spleen row.
using ConsumptionRow = std::pair<std::string, int64_t>;
// ("name", _), ("id", _), then "fullness", "drunkenness", "spleen" where known.
using ItemRecord = TextPairs;
// (product name, [("type", _), ("ingredients" or "ingredient", printed value)]).
using Recipe = std::pair<std::string, TextPairs>;

// A field that reads back (readMaybeAs) as a whole number: "007" is 7, " 12" is 12;
// "12 ", "1a" and numbers outside int64_t do not read.
std::optional<int64_t> read_whole_number(std::string_view field);
// A-Z and the bytes 192-214 and 216-222 lowered by 32; every other byte kept.
std::string lower_name(std::string_view name);

// Row rules. A row with too few fields, or a number field that does not read, gives
// nothing.
std::optional<ItemDesc> parse_itemdesc_row(const Row& row);           // fields 1 and 4
std::optional<ConsumptionRow> parse_consumption_row(const Row& row);  // fields 1 and 2
std::optional<Recipe> parse_recipe_row(const Row& row);

// The three consumption files as one lookup by lower-cased name; in each file the first
// row of a repeated name wins.
class ConsumptionTables {
 public:
  struct Numbers {
    std::optional<int64_t> fullness, drunkenness, spleen;
  };
  ConsumptionTables(const std::vector<ConsumptionRow>& fullness, const std::vector<ConsumptionRow>& drunkenness,
                    const std::vector<ConsumptionRow>& spleen);
  const Numbers* find(std::string_view lowerName) const;  // null when in no file

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, Numbers, Hash, std::equal_to<>> numbers_;
};

// The record of one item: ("name", _), ("id", _), then the numbers the tables hold for
// its lower-cased name. The second form refills `record`, reusing its storage.
ItemRecord item_record(const ConsumptionTables& tables, const ItemDesc& item);
void item_record(const ConsumptionTables& tables, const ItemDesc& item, ItemRecord& record);

// The name one item must have for "cache/data/items" to be written.
inline constexpr std::string_view kItemCheckName = "Orcish Frat House blueprints";

// Downloads "fullness.txt", "inebriety.txt" and "spleenhit.txt", builds the records of
// `items` and writes "cache/data/items", or prints the eight-line item banner.
void update_items_cache(const std::vector<ItemDesc>& items);
// Downloads "concoctions.txt" and writes "cache/data/recipes".
void update_recipes_cache();

// The name inside "{ *\"(.*)\", *SEMIRARE *}" when the line holds exactly one match;
// nothing without a match; more matches raise InternalError
// "Error parsing semirare data".
std::optional<std::string> parse_semirare_line(std::string_view line);
std::vector<std::string> parse_semirares(std::string_view text);
// True when one name is exactly "All The Rave".
bool semirares_pass_check(const std::vector<std::string>& names);
// Fetches the main source file (mirror first) and writes "cache/data/semirares", or
// prints "Error parsing semirares!".
void update_semirares_cache();

}  // namespace HardcodedGameStuff
