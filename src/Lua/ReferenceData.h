// Lua/ReferenceData: the host functions over the game's reference data, at every run
// level, and the session's item index they look items up in.
//
//   get_faxbot_monsterlist()       {record, ...}: each record's pairs as key = value
//   get_pulverize_groups()         {{label = group, items = {[id] = true, ...}}, ...}
//   get_fallback_choicespoilers()  {[choice number] = {spoiler, ...}, ...}, integer keys
//   get_semirare_encounters()      {name, ...}
//   get_item_data_by_id(id)        the item's record (every key and value a string), or
//   get_item_data_by_name(name)    no value for an unknown item or an unreadable argument
//
// The four list functions read their cache file of "cache/data/" at every call (the
// refresh replaces a file by rename, so a call sees the old file or the new one whole)
// and build new tables each time. The item lookups use the index `lookup_item_data`
// builds once per session from "cache/data/items" and keeps in the session's
// `itemDataCache`; a failed build keeps nothing, so the next lookup builds again.
//
// Each call runs inside the Lua-log line of its name. Failures raise out of the
// function (the raw-function guard prints and hands them to the script); the file
// errors are the cache reader's ("cannot open <path>: <reason>"), a file that is not
// one complete value of its kind gives InternalError "Error parsing cache file:
// <path>", a bad choice-spoiler record "Invalid choice spoiler, id: <printed record>".
//
// Thread contract: the thread running the script. No lock of our own: the item-data
// cell is read and, after a build, replaced whole (two first lookups racing each build
// an index and the later write stays).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Lua/Registration.h"
#include "Qel/UtilTypes.h"

namespace Qel {

// One session's item index: the records of "cache/data/items" in file order, by the
// integer of each record's first "id" pair and by its first "name" pair exactly (a
// later record with the same key wins). Immutable once built.
struct ItemDataType {
  std::vector<FormParams> records;
  std::unordered_map<int64_t, size_t> byId;
  std::unordered_map<std::string, size_t> byName;

  const FormParams* findById(int64_t id) const;
  const FormParams* findByName(const std::string& name) const;
};

}  // namespace Qel

namespace Lua {

using ItemData = std::shared_ptr<const Qel::ItemDataType>;

// The index built from the text of an items file. Raises InternalError "Error parsing
// cache file: cache/data/items" for a text that is not a list of records, and "Item
// without a readable id in cache/data/items: <record>" / "Item without a name in
// cache/data/items: <record>".
ItemData parse_item_data(const std::string& text);

// The session's index, built at the first call that can build it.
ItemData lookup_item_data(const Qel::RefType& ref);

// Pushers for the registration table.
void push_get_faxbot_monsterlist(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_pulverize_groups(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_fallback_choicespoilers(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_semirare_encounters(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_item_data_by_id(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_item_data_by_name(LuaState L, const BoundRef& ref, const std::string& name);

}  // namespace Lua
