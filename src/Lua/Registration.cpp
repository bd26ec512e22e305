#include "Lua/Registration.h"

#include "Lua/StateFunctions.h"
#include "Scripting/LuaApi.h"

namespace Lua {

// In registration order. A null pusher is a function still to be built; give it its
// pusher here when it is, without moving the row.
const std::array<HostFunctionSlot, 26> kHostFunctions = {{
    // The common set, every level.
    {"make_href", kAllLevels, nullptr},
    {"get_semirare_encounters", kAllLevels, nullptr},
    {"get_inventory_counts", kAllLevels, nullptr},
    {"get_status_info", kAllLevels, nullptr},
    {"get_item_data_by_id", kAllLevels, nullptr},
    {"get_item_data_by_name", kAllLevels, nullptr},
    {"get_fallback_choicespoilers", kAllLevels, nullptr},
    {"get_pulverize_groups", kAllLevels, nullptr},
    {"get_faxbot_monsterlist", kAllLevels, nullptr},
    {"get_current_quillmar_version", kAllLevels, nullptr},
    {"get_latest_quillmar_version", kAllLevels, nullptr},
    {"quillmar_log_time_interval", kAllLevels, nullptr},
    {"can_read_state", kAllLevels, nullptr},
    {"parse_table_string", kAllLevels, push_parse_table_string},
    {"get_recipes", kAllLevels, nullptr},
    {"get_raw_charpane_text", kAllLevels, nullptr},
    // The level groups.
    {"set_state", kAutomateBit | kInterceptBit | kProcessBit, push_set_state},
    {"get_state", kAutomateBit | kInterceptBit | kPrinterBit | kProcessBit, push_get_state},
    {"submit_page", kAutomateBit | kInterceptBit, nullptr},
    {"async_submit_page", kAutomateBit | kInterceptBit, nullptr},
    {"reset_fight_state", kPrinterBit | kProcessBit, push_reset_fight_state},
    {"get_api_itemid_info", kAutomateBit | kInterceptBit | kPrinterBit | kProcessBit, nullptr},
    {"get_character_name", kWheneverBit, nullptr},
    {"get_player_id", kWheneverBit, nullptr},
    {"set_chat_state", kWheneverBit, nullptr},
    {"get_chat_state", kWheneverBit, nullptr},
}};

unsigned levelBit(const std::string& level) {
  if (level == "automate") return kAutomateBit;
  if (level == "intercept") return kInterceptBit;
  if (level == "printer") return kPrinterBit;
  if (level == "process") return kProcessBit;
  if (level == "whenever") return kWheneverBit;
  throw Qel::InternalError("Invalid Lua run level: " + level);
}

namespace {

void registerSlot(LuaState L, const BoundRef& ref, const HostFunctionSlot& slot) {
  if (!slot.push) return;
  slot.push(L, ref, slot.name);
  Scripting::setGlobal(L, slot.name);
}

}  // namespace

void register_level_functions(const BoundRef& ref, const std::string& level, LuaState L) {
  unsigned bit = levelBit(level);
  for (const HostFunctionSlot& slot : kHostFunctions)
    if (slot.levels != kAllLevels && (slot.levels & bit)) registerSlot(L, ref, slot);
}

void register_host_functions(const Qel::RefType& ref, const std::string& level, LuaState L) {
  auto bound = std::make_shared<const Qel::RefType>(ref);
  for (const HostFunctionSlot& slot : kHostFunctions)
    if (slot.levels == kAllLevels) registerSlot(L, bound, slot);
  register_level_functions(bound, level, L);
}

}  // namespace Lua
