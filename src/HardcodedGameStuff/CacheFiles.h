// HardcodedGameStuff/CacheFiles: the reference-data cache in "cache/data/" of the
// working directory (the resource folder): six cache files and two stamps, each
// holding exactly one value in printed form with no line end after it.
//
//   items               [[("name",N),("id",ID),("fullness",F)?,("drunkenness",D)?,
//                        ("spleen",S)?], ...]   all texts, ID and numbers in decimal
//   recipes             [(name,[("type","cocktailcrafting"),("ingredients",P)]) or
//                        (name,[("type","still"),("ingredient",Q)]), ...]   P is the
//                        printed list of (position,ingredient) pairs, Q the printed
//                        ingredient text (printed values held as texts)
//   semirares           [name, ...]
//   choice-spoilers     [[("choice number",DIGITS),("spoilers",L)], ...]   L is the
//                        printed list of the option texts (a printed value as text)
//   pulverize-groups    [(group name,[item id, ...]), ...]   ids as whole numbers
//   faxbot-monsterlist  [[("name",_),("command",_),("category",_),("description",_)], ...]
//   last_update         ("quillmar/<version>",<UTC time>) or the text failed
//   last_attempt        ("quillmar/<version>",<UTC time>)
//
// A file is replaced whole (temporary file beside it, flushed, renamed), so a reader
// finds the complete old or the complete new value; readers parse it themselves with
// readMaybeAs.
//
// Thread contract: any thread; no lock is taken. Writes of one file are kept apart by
// the refresh's own lock (Refresh.h).
#pragma once

#include <string>
#include <string_view>

namespace HardcodedGameStuff {

inline constexpr const char* kCacheFolder = "cache/data/";
inline constexpr const char* kItemsFile = "cache/data/items";
inline constexpr const char* kRecipesFile = "cache/data/recipes";
inline constexpr const char* kSemirareFile = "cache/data/semirares";
inline constexpr const char* kChoiceSpoilersFile = "cache/data/choice-spoilers";
inline constexpr const char* kPulverizeGroupsFile = "cache/data/pulverize-groups";
inline constexpr const char* kFaxbotMonsterlistFile = "cache/data/faxbot-monsterlist";
inline constexpr const char* kUpdateStampFile = "cache/data/last_update";
inline constexpr const char* kAttemptStampFile = "cache/data/last_attempt";

// The whole file as bytes. Raises Qel::SystemError "cannot open <path>: <reason>"
// (a missing file too) or "cannot read <path>: <reason>".
std::string read_cache_file(const std::string& path);

// Replaces the file (a path above) with exactly `text`, creating "cache/data/" when it
// is missing. Raises Qel::SystemError; the old content then stays.
void write_cache_file(const std::string& path, std::string_view text);

// Creates "cache/data/" (and "cache/") when missing; raises Qel::SystemError when it
// cannot.
void ensure_cache_folder();

}  // namespace HardcodedGameStuff
