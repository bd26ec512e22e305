/*
 * Decides which host functions become Lua globals for a script's run level. One constant table
 * drives it: register_host_functions installs the rows marked for all levels, then
 * register_level_functions turns the level's name into a bit and installs the remaining rows that
 * carry it. Both go through registerSlot, which pushes a function bound to the shared context and
 * stores it under its row's name.
 */
#include "Lua/Registration.h"

#include "Lua/ChatFunctions.h"
#include "Lua/GameFunctions.h"
#include "Lua/Links.h"
#include "Lua/PageFetch.h"
#include "Lua/ReferenceData.h"
#include "Lua/StateFunctions.h"
#include "Scripting/LuaApi.h"

namespace Lua {

// In registration order; never move a row.
const std::array<HostFunctionSlot, 26> kHostFunctions = {{
    // The common set, every level.
    {"make_href", kAllLevels, push_make_href},
    {"get_semirare_encounters", kAllLevels, push_get_semirare_encounters},
    {"get_inventory_counts", kAllLevels, push_get_inventory_counts},
    {"get_status_info", kAllLevels, push_get_status_info},
    {"get_item_data_by_id", kAllLevels, push_get_item_data_by_id},
    {"get_item_data_by_name", kAllLevels, push_get_item_data_by_name},
    {"get_fallback_choicespoilers", kAllLevels, push_get_fallback_choicespoilers},
    {"get_pulverize_groups", kAllLevels, push_get_pulverize_groups},
    {"get_faxbot_monsterlist", kAllLevels, push_get_faxbot_monsterlist},
    {"get_current_quillmar_version", kAllLevels, push_get_current_quillmar_version},
    {"get_latest_quillmar_version", kAllLevels, push_get_latest_quillmar_version},
    {"quillmar_log_time_interval", kAllLevels, push_quillmar_log_time_interval},
    {"can_read_state", kAllLevels, push_can_read_state},
    {"parse_table_string", kAllLevels, push_parse_table_string},
    {"get_recipes", kAllLevels, push_get_recipes},
    {"get_raw_charpane_text", kAllLevels, push_get_raw_charpane_text},
    // The level groups.
    {"set_state", kAutomateBit | kInterceptBit | kProcessBit, push_set_state},
    {"get_state", kAutomateBit | kInterceptBit | kPrinterBit | kProcessBit, push_get_state},
    {"submit_page", kAutomateBit | kInterceptBit, push_submit_page},
    {"async_submit_page", kAutomateBit | kInterceptBit, push_async_submit_page},
    {"reset_fight_state", kPrinterBit | kProcessBit, push_reset_fight_state},
    {"get_api_itemid_info", kAutomateBit | kInterceptBit | kPrinterBit | kProcessBit, push_get_api_itemid_info},
    {"get_character_name", kWheneverBit, push_get_character_name},
    {"get_player_id", kWheneverBit, push_get_player_id},
    {"set_chat_state", kWheneverBit, push_set_chat_state},
    {"get_chat_state", kWheneverBit, push_get_chat_state},
}};

// Raising for an unknown name matters: a zero bit would match no row, and the script would
// silently run without its level's functions.
unsigned levelBit(const std::string& level) {
  if (level == "automate") return kAutomateBit;
  if (level == "intercept") return kInterceptBit;
  if (level == "printer") return kPrinterBit;
  if (level == "process") return kProcessBit;
  if (level == "whenever") return kWheneverBit;
  throw Qel::InternalError("Invalid Lua run level: " + level);
}

namespace {

// The names as the pushers take them, made once: a registration builds no text.
const std::string& nameOf(size_t i) {
  // The static is initialized once even when several threads arrive together; later calls only
  // read it. As the array is never destroyed, the returned references stay valid until the process
  // ends.
  static const auto* const names = [] {
    auto* made = new std::array<std::string, kHostFunctions.size()>;  // kept for the process
    for (size_t k = 0; k < kHostFunctions.size(); ++k) (*made)[k] = kHostFunctions[k].name;
    return made;
  }();
  return (*names)[i];
}

// The same text goes to the pusher and to the global, so a function's bound name and its Lua name
// cannot differ.
void registerSlot(LuaState L, const BoundRef& ref, size_t i) {
  const std::string& name = nameOf(i);
  kHostFunctions[i].push(L, ref, name);
  Scripting::setGlobal(L, name);
}

}  // namespace

void register_level_functions(const BoundRef& ref, const std::string& level, LuaState L) {
  unsigned bit = levelBit(level);
  for (size_t i = 0; i < kHostFunctions.size(); ++i) {
    unsigned levels = kHostFunctions[i].levels;
    // Common rows carry every bit, so without the first test they would be registered a second
    // time. For "process" (bit 8), set_state has 1 + 2 + 8 = 11 and matches, while submit_page has
    // 3 and does not. A row that spells out all five bits counts as common.
    if (levels != kAllLevels && (levels & bit)) registerSlot(L, ref, i);
  }
}

void register_host_functions(const BoundRef& ref, const std::string& level, LuaState L) {
  for (size_t i = 0; i < kHostFunctions.size(); ++i)
    if (kHostFunctions[i].levels == kAllLevels) registerSlot(L, ref, i);
  // The level is first checked in here, after the common rows are already set.
  register_level_functions(ref, level, L);
}

void register_host_functions(const Qel::RefType& ref, const std::string& level, LuaState L) {
  // The one copy is shared by the functions registered here, so they do not depend on how long the
  // caller's ref lives. Passing a shared pointer selects the overload above.
  register_host_functions(std::make_shared<const Qel::RefType>(ref), level, L);
}

}  // namespace Lua
