/*
 * Parses cache files of printed values and hands their contents to Lua scripts as new tables. The
 * list functions share one path: readCacheValue reads and parses a whole file, then the function
 * builds its result on the Lua stack and returns 1, its number of results. The item lookups go
 * through lookup_item_data, which takes the index from the session's cell or has parse_item_data
 * build it, and push_item_record copies the record found into a table. The index holds views and
 * pointers into its own records, so parse_item_data must settle each key before the parsed input
 * goes away.
 */
#include "Lua/ReferenceData.h"

#include <cstring>
#include <optional>
#include <utility>

#include "HardcodedGameStuff/CacheFiles.h"
#include "Lua/LuaValues.h"
#include "Lua/WrappedFunction.h"
#include "Qel/Printed.h"
#include "Scripting/LuaApi.h"

namespace Qel {

ItemRecord::ItemRecord(const FormParams& pairs) : count_(pairs.size()) {
  size_t bytes = 0;
  // Each pair costs two 4-byte lengths plus its texts: the pair "id", "7" takes 8 + 2 + 1 = 11
  // bytes. Reserving the sum first lets the appends below fill one allocation.
  for (const auto& [k, v] : pairs) bytes += 8 + k.size() + v.size();
  block_.reserve(bytes);
  auto put = [this](const std::string& text) {
    // The length is stored in 32 bits. A longer text would wrap its length and put every later
    // read at the wrong place.
    if (text.size() > UINT32_MAX) throw InternalError("Item text too long");
    uint32_t n = static_cast<uint32_t>(text.size());
    block_.append(reinterpret_cast<const char*>(&n), sizeof n);
    block_ += text;
  };
  for (const auto& [k, v] : pairs) {
    put(k);
    put(v);
  }
}

// Reads the text at p and moves p to the next one. Nothing marks the end of the block, so a caller
// must stop after two texts per counted pair, as forEach does. The view points into the block and
// is good only while the record keeps it.
std::string_view ItemRecord::take(const char*& p) {
  uint32_t n;
  // Lengths follow texts of any size and so may be unaligned: after the key "id" the next one
  // starts at byte 6. Copying the bytes works at any address.
  std::memcpy(&n, p, sizeof n);
  std::string_view text(p + sizeof n, n);
  p += sizeof n + n;
  return text;
}

FormParams ItemRecord::pairs() const {
  FormParams out;
  out.reserve(count_);
  forEach([&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
  return out;
}

std::optional<std::string_view> ItemRecord::value(std::string_view key) const {
  std::optional<std::string_view> found;
  forEach([&](std::string_view k, std::string_view v) {
    // forEach cannot stop early, so the test on found is what makes the first of several equal
    // keys win.
    if (!found && k == key) found = v;
  });
  return found;
}

const ItemRecord* ItemDataType::findById(int64_t id) const {
  auto it = byId.find(id);
  return it == byId.end() ? nullptr : it->second;
}

const ItemRecord* ItemDataType::findByName(std::string_view name) const {
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : &it->second;
}

}  // namespace Qel

namespace Lua {

namespace gd = HardcodedGameStuff;
using Scripting::pushValue;
using Scripting::setTable;

namespace {

using Record = Qel::FormParams;

// The file's one printed value of kind T.
template <class T>
T readCacheValue(const char* path) {
  std::string text = gd::read_cache_file(path);
  std::optional<T> value = Qel::readMaybeAs<T>(text);
  if (!value) throw Qel::InternalError(std::string("Error parsing cache file: ") + path);
  // The explicit move is needed: *value is not a plain local variable, so returning it alone would
  // copy the whole parsed file.
  return std::move(*value);
}

// The value of the record's first pair with that key.
const std::string* firstValue(const Record& record, const char* key) {
  for (const auto& [k, v] : record)
    if (k == key) return &v;
  return nullptr;
}

int faxbotMonsterlist(LuaState L, const Qel::RefType&) {
  auto records = readCacheValue<std::vector<Record>>(gd::kFaxbotMonsterlistFile);
  // Three slots are the result table, the index and the record's table. setTable takes the last
  // two off again, so each round starts at the same height.
  Scripting::ensureStack(L, 3);
  Scripting::createTable(L, static_cast<int>(records.size()), 0);
  int64_t i = 0;
  for (const Record& record : records) {
    pushValue<int64_t>(L, ++i);
    push_string_table(L, record);
    setTable(L, -3);
  }
  return 1;
}

int pulverizeGroups(LuaState L, const Qel::RefType&) {
  auto groups =
      readCacheValue<std::vector<std::pair<std::string, std::vector<int64_t>>>>(gd::kPulverizeGroupsFile);
  Scripting::ensureStack(L, 7);  // T, i, G, "items", I, id, true
  Scripting::createTable(L, static_cast<int>(groups.size()), 0);
  int64_t i = 0;
  for (const auto& [label, ids] : groups) {
    pushValue<int64_t>(L, ++i);
    Scripting::createTable(L, 0, 2);
    Scripting::pushStringValue(L, "label");
    Scripting::pushStringValue(L, label);
    setTable(L, -3);
    Scripting::pushStringValue(L, "items");
    Scripting::createTable(L, 0, static_cast<int>(ids.size()));
    // Ids become keys, so a script tests membership with one lookup: the ids 3 and 8 give {[3] =
    // true, [8] = true}. An id listed twice sets the same key again.
    for (int64_t id : ids) {
      pushValue<int64_t>(L, id);
      Scripting::pushBoolean(L, true);
      setTable(L, -3);
    }
    setTable(L, -3);  // G.items = I
    setTable(L, -3);  // T[i] = G
  }
  return 1;
}

int fallbackChoiceSpoilers(LuaState L, const Qel::RefType&) {
  auto records = readCacheValue<std::vector<Record>>(gd::kChoiceSpoilersFile);
  Scripting::ensureStack(L, 3);
  Scripting::createTable(L, 0, static_cast<int>(records.size()));
  for (const Record& record : records) {
    const std::string* number = firstValue(record, "choice number");
    const std::string* spoilers = firstValue(record, "spoilers");
    // Each step below runs only if the one before it gave a value. An absent options therefore
    // covers a missing or unreadable number as well as missing or unreadable spoilers, and once it
    // is present, n is too.
    std::optional<int64_t> n;
    std::optional<std::vector<std::string>> options;
    if (number) n = Qel::readMaybeAs<int64_t>(*number);
    if (n && spoilers) options = Qel::readMaybeAs<std::vector<std::string>>(*spoilers);
    // The half-built table is dropped with the error: the script never sees it.
    if (!options) throw Qel::InternalError("Invalid choice spoiler, id: " + Qel::show(record));
    pushValue<int64_t>(L, *n);
    push_string_array(L, *options);
    setTable(L, -3);
  }
  return 1;
}

int semirareEncounters(LuaState L, const Qel::RefType&) {
  push_string_array(L, readCacheValue<std::vector<std::string>>(gd::kSemirareFile));
  return 1;
}

int itemDataById(LuaState L, const Qel::RefType& ref) {
  std::optional<int64_t> id = Scripting::peekValue<int64_t>(L, 1);
  if (!id) return 0;
  const ItemData index = lookup_item_data(ref);  // holds the record while it is pushed
  const Qel::ItemRecord* record = index->findById(*id);
  if (!record) return 0;
  push_item_record(L, *record);
  return 1;
}

int itemDataByName(LuaState L, const Qel::RefType& ref) {
  std::optional<std::string_view> name = Scripting::peekByteView(L, 1);
  if (!name) return 0;
  const ItemData index = lookup_item_data(ref);  // holds the record while it is pushed
  const Qel::ItemRecord* record = index->findByName(*name);
  if (!record) return 0;
  push_item_record(L, *record);
  return 1;
}

}  // namespace

ItemData parse_item_data(const std::string& text) {
  std::optional<std::vector<Record>> records = Qel::readMaybeAs<std::vector<Record>>(text);
  if (!records) throw Qel::InternalError(std::string("Error parsing cache file: ") + gd::kItemsFile);
  auto data = std::make_shared<Qel::ItemDataType>();
  data->records = records->size();
  data->byId.reserve(records->size());
  data->byName.reserve(records->size());
  // Traced with (id 1, "x") and then (id 2, "x"): the first record ends in shadowed, the node of
  // "x" holds the second, byId[1] points into shadowed and byId[2] at the node.
  for (const Record& record : *records) {
    const std::string* id = firstValue(record, "id");
    std::optional<int64_t> n;
    if (id) n = Qel::readMaybeAs<int64_t>(*id);
    if (!n)
      throw Qel::InternalError(std::string("Item without a readable id in ") + gd::kItemsFile + ": " +
                               Qel::show(record));
    const std::string* name = firstValue(record, "name");
    if (!name)
      throw Qel::InternalError(std::string("Item without a name in ") + gd::kItemsFile + ": " + Qel::show(record));
    // For a name already present this builds nothing and leaves the earlier record untouched, so
    // it can still be moved out below.
    auto [it, fresh] = data->byName.try_emplace(std::string_view(*name), record);
    if (!fresh) {
      // A later record takes the name over; the earlier one moves aside, and its id,
      // unless a later record took that too, follows it there.
      const Qel::ItemRecord& earlier = data->shadowed.emplace_back(std::move(it->second));
      // Both dereferences rely on the earlier record having passed the id check in its own round.
      auto byId = data->byId.find(*Qel::readMaybeAs<int64_t>(*earlier.value("id")));
      // The pointer comparison matters for (5, "a"), (5, "b"), (9, "a"): when the third record
      // displaces the first, byId[5] already points at "b" and must stay there.
      if (byId != data->byId.end() && byId->second == &it->second) byId->second = &earlier;
      it->second = Qel::ItemRecord(record);
    }
    // The key views the parsed record for now: make it view the kept one. A node
    // handle keeps the record where it is.
    auto node = data->byName.extract(it);
    // Map keys are const in place, hence the extraction. The parsed records end with this
    // function, and a key still viewing them would dangle.
    node.key() = *node.mapped().value("name");
    // The insertion cannot meet an equal key, because this name was just taken out. Growing the
    // map relinks nodes without moving them, so the pointer stays good for byId.
    const Qel::ItemRecord* kept = &data->byName.insert(std::move(node)).position->second;
    // This comes last so that the current record wins its id even over the one just moved aside.
    data->byId.insert_or_assign(*n, kept);
  }
  return data;
}

ItemData lookup_item_data(const Qel::RefType& ref) {
  auto& cell = *Qel::refSessionData(ref).itemDataCache;
  if (ItemData data = cell.read()) return data;
  ItemData data = parse_item_data(gd::read_cache_file(gd::kItemsFile));
  cell.write(data);
  return data;
}

void push_item_record(LuaState L, const Qel::ItemRecord& record) {
  Scripting::ensureStack(L, 3);
  // The size is only a hint for the table: repeated keys count here but end up as one field.
  Scripting::createTable(L, 0, static_cast<int>(record.size()));
  record.forEach([&](std::string_view key, std::string_view value) {
    Scripting::pushByteString(L, key);
    Scripting::pushByteString(L, value);
    setTable(L, -3);
  });
}

void push_get_faxbot_monsterlist(LuaState L, const BoundRef& ref, const std::string& name) {
  push_logged_function(L, ref, name, faxbotMonsterlist);
}
void push_get_pulverize_groups(LuaState L, const BoundRef& ref, const std::string& name) {
  push_logged_function(L, ref, name, pulverizeGroups);
}
void push_get_fallback_choicespoilers(LuaState L, const BoundRef& ref, const std::string& name) {
  push_logged_function(L, ref, name, fallbackChoiceSpoilers);
}
void push_get_semirare_encounters(LuaState L, const BoundRef& ref, const std::string& name) {
  push_logged_function(L, ref, name, semirareEncounters);
}
void push_get_item_data_by_id(LuaState L, const BoundRef& ref, const std::string& name) {
  push_logged_function(L, ref, name, itemDataById);
}
void push_get_item_data_by_name(LuaState L, const BoundRef& ref, const std::string& name) {
  push_logged_function(L, ref, name, itemDataByName);
}

}  // namespace Lua
