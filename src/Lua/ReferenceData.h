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
// `itemDataCache`; a failed build keeps nothing, so the next lookup builds again, as it
// does after the session table has dropped the index of a session pushed out of the
// sessions in use (Connections.h).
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
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Lua/Registration.h"
#include "Qel/UtilTypes.h"

namespace Qel {

// One item record, its pairs in file order packed into one block (for each key and
// value a 4-byte length and the bytes), so a lookup and the push that follows read one
// allocation instead of one per text.
class ItemRecord {
 public:
  explicit ItemRecord(const FormParams& pairs);  // InternalError for a text over 4 GB
  FormParams pairs() const;
  // The value of the first pair with that key; absent when there is none.
  std::optional<std::string_view> value(std::string_view key) const;
  size_t size() const { return count_; }
  // f(key, value) for each pair in order.
  template <class F>
  void forEach(F&& f) const {
    const char* p = block_.data();
    for (size_t i = 0; i < count_; ++i) {
      std::string_view key = take(p);
      f(key, take(p));
    }
  }

 private:
  static std::string_view take(const char*& p);
  std::string block_;
  size_t count_ = 0;
};

// One session's item index over the records of "cache/data/items": by the exact text
// of each record's first "name" pair and by the integer of its first "id" pair, a
// later record with the same key winning. Each record is kept once: in the node of its
// name (whose key views that record's name), or, when a later record took the name
// over, in `shadowed`, where its id still finds it. Immutable once built.
struct ItemDataType {
  std::unordered_map<std::string_view, ItemRecord> byName;
  std::deque<ItemRecord> shadowed;
  std::unordered_map<int64_t, const ItemRecord*> byId;
  size_t records = 0;  // how many the file held

  ItemDataType() = default;
  ItemDataType(const ItemDataType&) = delete;  // the keys view the records
  ItemDataType& operator=(const ItemDataType&) = delete;

  const ItemRecord* findById(int64_t id) const;
  const ItemRecord* findByName(std::string_view name) const;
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

// Pushes the record as a new table, key = value for each pair (a later key wins).
void push_item_record(LuaState L, const Qel::ItemRecord& record);

// Pushers for the registration table.
void push_get_faxbot_monsterlist(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_pulverize_groups(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_fallback_choicespoilers(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_semirare_encounters(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_item_data_by_id(LuaState L, const BoundRef& ref, const std::string& name);
void push_get_item_data_by_name(LuaState L, const BoundRef& ref, const std::string& name);

}  // namespace Lua
