// The state host functions from scripts, the run levels' function sets, and
// parse_table_string.
#include <gtest/gtest.h>

#include <algorithm>

#include "HookFixture.h"
#include "Lua/Registration.h"
#include "Lua/StateFunctions.h"
#include "State/State.h"
#include "support/LuaTestUtil.h"

using namespace luatest;

namespace {

// Adds one reader to HookFixture. The tests run a script through a hook and then compare the
// session's own maps, so a write is checked both through the script's answer and through what was
// really stored.
class StateFunctions : public HookFixture {
 protected:
  // Returns a copy, so the result is a snapshot: call it after the hook has run. The state is
  // dereferenced without a check, so the session must hold one.
  Qel::StateMaps maps() const { return fx->session->sessionStateRef->read()->maps; }
};

// A process script that runs each line of `body` under pcall and reports
// "<ok>:<value>" per line.
std::string probe(const std::vector<std::string>& calls) {
  // Builds Lua source as text. The calls share one `out` table and run in the order given, so a
  // later call can read what an earlier one wrote.
  std::string s = "return function(t)\n  local out = {}\n";
  // The pcall around each call keeps one failure from ending the script. Going through the local
  // `v` turns "no result" into nil, which is why a plain set_state reports "true:nil"; tostring
  // called with no argument would raise an error instead.
  for (const auto& c : calls)
    s += "  do local ok, v = pcall(function() return " + c +
         " end) out[#out + 1] = tostring(ok) .. ':' .. tostring(v) end\n";
  // The doubled backslash leaves \n for Lua to decode. table.concat puts it between the lines, so
  // the expected text has no line break at its end.
  return s + "  return table.concat(out, '\\n')\nend\n";
}

// Passes the host functions straight to pcall. Lua then has no call site to take a name from,
// which is why the argument errors say '?' and not get_state or set_state.
TEST_F(StateFunctions, ArgumentErrorsAndStateFailuresFromOneProcessScriptWithASilentConsole) {
  writeScript("process-page.lua", R"(
return function(t)
  local out = {}
  local function add(...) out[#out + 1] = table.concat({ tostring(select(1, ...)), tostring(select(2, ...)) }, ":") end
  add(pcall(get_state, "day"))
  add(pcall(set_state, "day", {}, "x"))
  add(pcall(set_state, "character", "x", "1"))
  add(true, type(get_state))
  return table.concat(out, "\n")
end)");
  std::string result;
  // The hook runs inside the capture, and its page goes to a variable outside so that both can be
  // compared afterwards.
  std::string console = capturedStdout([&] { result = pageOf(process()); });
  // The last line pins that a host function is a callable userdata, so a script testing for type
  // "function" would not recognise it.
  EXPECT_EQ(result,
            "false:bad argument #2 to '?' (string expected, got no value)\n"
            "false:bad argument #2 to '?' (string expected, got table)\n"
            "false:user error (cannot write to stateset \"character\")\n"
            "true:userdata");
  // Failures of these functions reach the script as Lua errors and print nothing, unlike those of
  // functions made with register_wrapped_function, which print a line to the console.
  EXPECT_EQ(console, "");
}

TEST_F(StateFunctions, ReadingAndWritingEachSet) {
  // Seeds the two sets from C++ because scripts are refused writes to both "character" and
  // "request".
  fx->session->sessionStateRef->modify([](std::optional<Qel::SessionState>& s) {
    s->maps.character["x"] = "from character";
    s->maps.request["x"] = "from request";
  });
  // The order of the calls matters. 'fight' with key 'turn' is written first and then read back as
  // day key 'fight.turn', which shows that the fight set lives inside the day set under a prefix.
  writeScript("process-page.lua",
              probe({
                  "set_state('fight', 'turn', '3')",
                  "get_state('day', 'fight.turn')",
                  "get_state('fight', 'turn')",
                  "get_state('character', 'x')",
                  "set_state('ascension', 'a', 'A')",
                  "set_state('session', 's', 'S')",
                  "set_state('day', 'd', 'D')",
                  "get_state('ascension', 'a') .. get_state('session', 's') .. get_state('day', 'd')",
                  "set_state('day', 'd', '')",
                  "'[' .. get_state('day', 'd') .. ']'",
                  "get_state('request', 'x')",
                  "set_state('request', 'x', 'y')",
                  "get_state('Day', 'x')",
                  "get_state('a\"b', 'x')",
                  "get_state('day', 5)",
                  "set_state('day', 5, 6)",
                  "get_state('day', '5')",
              }));
  // An absent key reads as the empty string, so get_state('day', 5) gives "true:" with nothing
  // after it. The next call stores 6 under 5; both numbers become strings, and reading '5' gives
  // 6. Set names are case-sensitive, so 'Day' is refused, and a quote in a name is escaped in the
  // message.
  EXPECT_EQ(pageOf(process()),
            "true:nil\n"
            "true:3\n"
            "true:3\n"
            "true:from character\n"
            "true:nil\n"
            "true:nil\n"
            "true:nil\n"
            "true:ASD\n"
            "true:nil\n"
            "true:[]\n"
            "false:user error (cannot read stateset \"request\")\n"
            "false:user error (cannot write to stateset \"request\")\n"
            "false:user error (cannot read stateset \"Day\")\n"
            "false:user error (cannot read stateset \"a\\\"b\")\n"
            "true:\n"
            "true:nil\n"
            "true:6");
  Qel::StateMaps m = maps();
  // Key "d" is gone: writing an empty value removes the entry. Whole maps are compared, so a stray
  // entry would show up here as well.
  EXPECT_EQ(m.day, (Qel::StateMap{{"5", "6"}, {"fight.turn", "3"}}));
  EXPECT_EQ(m.ascension, (Qel::StateMap{{"a", "A"}}));
  EXPECT_EQ(m.session, (Qel::StateMap{{"s", "S"}}));
  // The refused write of 'y' left the seeded value alone.
  EXPECT_EQ(m.request, (Qel::StateMap{{"x", "from request"}}));
}

TEST_F(StateFunctions, AnyBytesRoundTripThroughTheState) {
  // In the raw string C++ leaves the backslashes as they are, and Lua decodes them: the key is the
  // three bytes k, 0 and 233.
  writeScript("process-page.lua", R"(
return function(t)
  set_state("day", "k\0\233", t.text)
  return get_state("day", "k\0\233")
end)");
  std::string bytes;
  // The text holds each byte value once and begins with a NUL, so code that treats it as a C
  // string would see it as empty.
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  EXPECT_EQ(pageOf(process(bytes)), bytes);
  // The explicit length 3 is needed because the constructor would otherwise stop at the NUL and
  // look up just "k".
  EXPECT_EQ(maps().day.at(std::string("k\0\xe9", 3)), bytes);
}

TEST_F(StateFunctions, ResetFightState) {
  // Two keys carry the "fight." prefix and one does not, so the test can tell removing the fight
  // entries from clearing the whole day set. A printer script has no set_state, hence the seeding
  // from C++.
  fx->session->sessionStateRef->modify([](std::optional<Qel::SessionState>& s) {
    s->maps.day = {{"fight.a", "1"}, {"fight.b", "2"}, {"other", "3"}};
  });
  writeScript("printer.lua", "return function(t) reset_fight_state() return get_state('day', 'other') end");
  // The script reads 'other' after the reset in the same run, so the surviving value is visible to
  // it at once.
  EXPECT_EQ(pageOf(Lua::run_printer_hook(fx->ref, uri("/a"), uri("/a"), pageArg(""), {})), "3");
  EXPECT_EQ(maps().day, (Qel::StateMap{{"other", "3"}}));
}

TEST_F(StateFunctions, WithoutValidStateTheFunctionsRefuseFirst) {
  // Works on a copy, which leaves the fixture's own ref valid.
  Qel::RefType invalid = fx->ref;
  invalid.stateValid = false;
  // The first two calls are wrong in a second way too: 'nonsense' is no set and 'character' cannot
  // be written. Getting the "before state is available" texts shows that validity is checked
  // before the set name. The reset fails with an InternalError, whose text lacks the "user error
  // (...)" wrapping.
  writeScript("process-page.lua",
              probe({"get_state('nonsense', 'x')", "set_state('character', 'y', 'v')", "reset_fight_state()"}));
  EXPECT_EQ(pageOf(Lua::run_process_hook(invalid, uri("/a"), uri("/a"), "", {})),
            "false:user error (Error: Trying to get state \"x\" before state is available.)\n"
            "false:user error (Error: Trying to set state \"y\" before state is available.)\n"
            "false:InternalError \"Invalid state while trying to read\"");
}

// ---------------------------------------------------------------------------------
// Run levels.

TEST(RunLevels, TheRegistrationTableIsInItsOrderWithItsLevels) {
  using namespace Lua;
  // kPage is the pair of levels that may submit pages; kRead adds printer and process, the four
  // that may read state.
  const unsigned kPage = kAutomateBit | kInterceptBit, kRead = kPage | kPrinterBit | kProcessBit;
  const std::vector<std::pair<std::string, unsigned>> expected = {
      {"make_href", kAllLevels},
      {"get_semirare_encounters", kAllLevels},
      {"get_inventory_counts", kAllLevels},
      {"get_status_info", kAllLevels},
      {"get_item_data_by_id", kAllLevels},
      {"get_item_data_by_name", kAllLevels},
      {"get_fallback_choicespoilers", kAllLevels},
      {"get_pulverize_groups", kAllLevels},
      {"get_faxbot_monsterlist", kAllLevels},
      {"get_current_quillmar_version", kAllLevels},
      {"get_latest_quillmar_version", kAllLevels},
      {"quillmar_log_time_interval", kAllLevels},
      {"can_read_state", kAllLevels},
      {"parse_table_string", kAllLevels},
      {"get_recipes", kAllLevels},
      {"get_raw_charpane_text", kAllLevels},
      {"set_state", kPage | kProcessBit},
      {"get_state", kRead},
      {"submit_page", kPage},
      {"async_submit_page", kPage},
      {"reset_fight_state", kPrinterBit | kProcessBit},
      {"get_api_itemid_info", kRead},
      {"get_character_name", kWheneverBit},
      {"get_player_id", kWheneverBit},
      {"set_chat_state", kWheneverBit},
      {"get_chat_state", kWheneverBit},
  };
  // Has to stop the test on a mismatch, because the loop below indexes both tables with the same
  // i.
  ASSERT_EQ(kHostFunctions.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Compares position by position, so a reordered table fails even when its contents are the
    // same.
    EXPECT_EQ(kHostFunctions[i].name, expected[i].first) << i;
    EXPECT_EQ(kHostFunctions[i].levels, expected[i].second) << kHostFunctions[i].name;
  }
  EXPECT_EQ(levelBit("process"), kProcessBit);
  // Level names are case-sensitive, and an unknown one throws rather than giving an empty mask.
  EXPECT_THROW(levelBit("Process"), Qel::InternalError);
}

// The names a script of each level may see, in registration order.
const std::vector<std::string> kCommonSet = {"make_href",
                                             "get_semirare_encounters",
                                             "get_inventory_counts",
                                             "get_status_info",
                                             "get_item_data_by_id",
                                             "get_item_data_by_name",
                                             "get_fallback_choicespoilers",
                                             "get_pulverize_groups",
                                             "get_faxbot_monsterlist",
                                             "get_current_quillmar_version",
                                             "get_latest_quillmar_version",
                                             "quillmar_log_time_interval",
                                             "can_read_state",
                                             "parse_table_string",
                                             "get_recipes",
                                             "get_raw_charpane_text"};

// Gives what a level adds to kCommonSet, in registration order. It is written out by hand and not
// computed from kHostFunctions, so that it can serve as an independent expectation.
std::vector<std::string> levelGroup(const std::string& level) {
  if (level == "automate" || level == "intercept")
    return {"set_state", "get_state", "submit_page", "async_submit_page", "get_api_itemid_info"};
  if (level == "printer") return {"get_state", "reset_fight_state", "get_api_itemid_info"};
  if (level == "process") return {"set_state", "get_state", "reset_fight_state", "get_api_itemid_info"};
  // Reached for "whenever", the level with the chat functions. Any other unlisted name would land
  // here too, so a new level needs its own branch above.
  return {"get_character_name", "get_player_id", "set_chat_state", "get_chat_state"};
}

TEST_F(StateFunctions, EachLevelSeesItsFunctions) {
  // Every name of any level, and the two callbacks, which are never globals.
  std::vector<std::string> names = kCommonSet;
  // quillmar_debug_print has no row in the registration table, yet the hooks' scripts see it at
  // all levels, so it is listed apart from kCommonSet.
  for (const char* n :
       {"quillmar_debug_print", "set_state", "get_state", "submit_page", "async_submit_page", "reset_fight_state",
        "get_api_itemid_info", "get_character_name", "get_player_id", "set_chat_state", "get_chat_state",
        "async_submit_page_callback", "get_api_itemid_info_callback"})
    names.push_back(n);
  std::string list;
  // The trailing comma this leaves is allowed in a Lua table constructor.
  for (const auto& n : names) list += "\"" + n + "\", ";
  const std::string script = "local names = { " + list + R"(}
return function(t)
  local out = {}
  for _, n in ipairs(names) do out[#out + 1] = n .. "=" .. type(_G[n]) end
  return table.concat(out, " ")
end)";
  // One script text serves four hooks, so differences in their answers come from the level alone.
  for (const char* f : {"process-page.lua", "printer.lua", "automate.lua", "chat.lua"}) writeScript(f, script);
  // An intercept script has to return a second value, here '/x'. It reuses the automate script
  // through dofile, so automate.lua must exist before this hook runs.
  writeScript("intercept.lua",
              "local f = dofile('scripts/automate.lua') return function(t) return f(t), '/x' end");
  // Walks `names` in the same order as the script does, because the two texts are compared whole.
  // A name outside the level's set is expected as nil, so an extra global fails as surely as a
  // lacking one.
  auto expected = [&](const std::string& level) {
    std::vector<std::string> seen = kCommonSet;
    seen.push_back("quillmar_debug_print");
    for (const auto& n : levelGroup(level)) seen.push_back(n);
    std::string out;
    for (const auto& n : names) {
      bool visible = std::find(seen.begin(), seen.end(), n) != seen.end();
      out += (out.empty() ? "" : " ") + n + "=" + (visible ? "userdata" : "nil");
    }
    return out;
  };
  auto a = uri("/a");
  EXPECT_EQ(pageOf(process()), expected("process"));
  EXPECT_EQ(pageOf(Lua::run_printer_hook(fx->ref, a, a, pageArg(""), {})), expected("printer"));
  EXPECT_EQ(pageOf(Lua::run_automate_hook(fx->ref, a, a, pageArg(""), {})), expected("automate"));
  auto intercepted = Lua::run_intercept_hook(fx->ref, a, {}, "GET");
  // The result is a variant; without this stop, std::get would throw for another alternative.
  ASSERT_TRUE(std::holds_alternative<Lua::InterceptPage>(intercepted));
  EXPECT_EQ(std::get<Lua::InterceptPage>(intercepted).text, expected("intercept"));
  // The chat hook's script runs at the level called "whenever".
  EXPECT_EQ(pageOf(Lua::run_chat_hook(fx->ref, a, a, "", {})), expected("whenever"));
}

TEST_F(StateFunctions, RegistrationSetsTheGlobalsInItsOrder) {
  for (const char* level : {"automate", "intercept", "printer", "process", "whenever"}) {
    // A fresh interpreter for each level, since the recorder notes a name just once, when it is
    // not yet in _G.
    scriptingtest::BareState L;
    // Record every global set from here on, in order.
    scriptingtest::runLua(L, R"(
local seen = {}
function order() return table.concat(seen, " ") end
setmetatable(_G, { __newindex = function(t, k, v) seen[#seen + 1] = k rawset(t, k, v) end })
)");
    Lua::register_host_functions(fx->ref, level, L);
    std::vector<std::string> expected = kCommonSet;
    // quillmar_debug_print is not expected here: register_host_functions does not set it.
    for (const auto& n : levelGroup(level)) expected.push_back(n);
    std::string order;
    for (const auto& n : expected) order += (order.empty() ? "" : " ") + n;
    EXPECT_EQ(scriptingtest::runLua(L, "return order()"), scriptingtest::Strings{order}) << level;
    // Registration must leave the Lua stack as it found it.
    EXPECT_EQ(lua_gettop(L), 0) << level;
  }
  scriptingtest::BareState L;
  EXPECT_THROW(Lua::register_host_functions(fx->ref, "Process", L), Qel::InternalError);
}

// ---------------------------------------------------------------------------------
// parse_table_string.

TEST(ParseTableString, BuildsLuaSourceOfTheParamsArray) {
  // The two spaces are the padding inside the braces with nothing between them.
  EXPECT_EQ(Lua::parse_table_string("[]"), "return {  }");
  EXPECT_EQ(Lua::parse_table_string("[(\"a\",\"1\"),(\"b\",\"2\")]"),
            "return { [1] = { key = \"a\", value = \"1\" }, [2] = { key = \"b\", value = \"2\" } }");
  // Once C++ has read the literal, the input is [("\233","x\"y\\")]. The escapes are decoded and
  // written again, so byte 233, the quote and the backslash come out in escaped form.
  EXPECT_EQ(Lua::parse_table_string("[(\"\\233\",\"x\\\"y\\\\\")]"),
            "return { [1] = { key = \"\\233\", value = \"x\\\"y\\\\\" } }");
  // Text that does not parse gives an empty string and one console line, not an exception.
  std::string console = capturedStdout([] { EXPECT_EQ(Lua::parse_table_string("garbage"), ""); });
  EXPECT_EQ(console, "parse_table_string error: \"garbage\"\n");
  // A single trailing space is enough for refusal, so the whole input has to match. The message
  // quotes and escapes the input, which makes that space visible.
  console = capturedStdout([] { EXPECT_EQ(Lua::parse_table_string("[(\"a\",\"1\")] "), ""); });
  EXPECT_EQ(console, "parse_table_string error: \"[(\\\"a\\\",\\\"1\\\")] \"\n");
}

TEST(ParseTableString, EveryByteReadsBackThroughLoadstring) {
  // Each byte alone, and followed by a digit (where a short decimal escape would swallow it).
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int c = 0; c < 256; ++c) {
    std::string b(1, static_cast<char>(c));
    // For byte 1 the value is byte 1 then the digit 1. Written as \11 it would read back as the
    // single byte 11; the padded \0011 reads back as two bytes.
    pairs.emplace_back(b, b + "1");
  }
  // Qel::show writes the pairs in the textual form that parse_table_string parses, so the test
  // covers both directions.
  std::string source = Lua::parse_table_string(Qel::show(pairs));
  // An empty result is the sign of a failed parse, and it would load as a valid empty chunk.
  ASSERT_FALSE(source.empty());
  scriptingtest::BareState L;
  ASSERT_EQ(luaL_loadbuffer(L, source.data(), source.size(), "pts"), 0) << source.substr(0, 200);
  // Leaves the table built by the chunk on top of the stack, where the loop expects it.
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  for (int c = 0; c < 256; ++c) {
    // Lua positions start at 1, so byte c is entry c + 1.
    lua_rawgeti(L, -1, c + 1);
    lua_getfield(L, -1, "key");
    // The pair has moved down to -2 because its key was pushed above it.
    lua_getfield(L, -2, "value");
    EXPECT_EQ(Scripting::toByteString(L, -2), pairs[c].first) << c;
    EXPECT_EQ(Scripting::toByteString(L, -1), pairs[c].second) << c;
    // Drops value, key and pair, which puts the outer table back on top for the next round.
    lua_pop(L, 3);
  }
  // The literal is split because a hex escape takes all hex digits that follow it, the 2 included.
  // The four bytes are 1, '2', newline and 233; the first needs its three digits because a digit
  // comes next.
  EXPECT_EQ(Lua::luaStringLiteral(std::string("\x01"
                                              "2\n\xe9",
                                              4)),
            "\"\\0012\\n\\233\"");
}

TEST_F(StateFunctions, ParseTableStringFromAScriptGivesWhatTheParamsReaderTakes) {
  // loadstring compiles the generated source, and calling the result gives the array. ipairs then
  // visits the pairs in their original order, duplicates included.
  writeScript("process-page.lua", R"(
return function(t)
  local params = loadstring(parse_table_string(t.raw_input_params))()
  local out = {}
  for i, p in ipairs(params) do out[#out + 1] = p.key .. "=" .. p.value end
  return table.concat(out, "&")
end)");
  // The control byte in the second value shows that escapes survive the path from params to text
  // to Lua source and back.
  EXPECT_EQ(pageOf(process("", {{"a", "1"}, {"b", "x\x01y"}})), "a=1&b=x\x01y");
}

}  // namespace
