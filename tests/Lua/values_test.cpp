// Values pushed into Lua, the params table reader and the raw host-function guard, on
// bare interpreters.
#include <gtest/gtest.h>

#include "Lua/LuaValues.h"
#include "Lua/WrappedFunction.h"
#include "Qel/Json.h"
#include "Scripting/LuaErrors.h"
#include "support/LuaTestUtil.h"

using scriptingtest::BareState;
using scriptingtest::capturedStdout;
using scriptingtest::runLua;
using scriptingtest::Strings;

namespace {

// Runs `push` as the raw host function `give`, then `code`.
template <class F>
Strings withGiven(BareState& L, F push, const std::string& code) {
  // `push` is copied into the function and must leave its value on top of the stack, because the 1
  // hands exactly the topmost value to the script.
  Lua::register_wrapped_function(L, "give", [push](Scripting::LuaState S) {
    push(S);
    return 1;
  });
  // Calling this again on the same interpreter replaces the global `give`, so one test can try
  // several values.
  return runLua(L, code);
}

TEST(PushedValues, ArraysAndTables) {
  BareState L;
  // The length 3 shows that the NUL did not cut the second string, and the count of 2 that the
  // table holds nothing beyond its elements.
  EXPECT_EQ(withGiven(
                L,
                [](auto S) {
                  Lua::push_string_array(S, {"a", std::string("b\0c", 3)});
                },
                "local t = give() local n = 0 for _ in pairs(t) do n = n + 1 end "
                "return t[1], #t[2], n"),
            (Strings{"a", "3", "2"}));
  // An empty array is still a table: next would raise an error if `give` returned nil.
  EXPECT_EQ(withGiven(
                L, [](auto S) { Lua::push_string_array(S, {}); }, "return next(give())"),
            Strings{"nil"});
  // For a repeated key the later value wins, so three pairs leave two entries and t.x is "2". The
  // byte 0xE9 is not re-encoded.
  EXPECT_EQ(withGiven(
                L,
                [](auto S) {
                  Lua::push_string_table(S, {{"x", "1"}, {"y", "\xe9"}, {"x", "2"}});
                },
                "local t = give() local n = 0 for _ in pairs(t) do n = n + 1 end "
                "return t.x, string.byte(t.y), n"),
            (Strings{"2", "233", "2"}));
}

TEST(PushedValues, Json) {
  BareState L;
  // Throws on text that does not parse, so a mistyped literal is reported instead of an empty
  // optional being dereferenced.
  auto json = [](const char* text) {
    auto v = Qel::parseJson(text);
    if (!v) throw std::runtime_error(text);
    return *v;
  };
  Qel::JsonValue v = json(R"({"a": null, "b": [1, null, 3], "c": {"d": true}, "e": "\u00e9", "f": 1e2,
                              "g": 0.1, "h": -5, "b2": 1, "b2": 2})");
  EXPECT_EQ(withGiven(
                L, [v](auto S) { Lua::push_json_value(S, v); },
                "local t = give() return t.a, t.b[1], t.b[2], t.b[3], t.c.d, #t.e, t.f == 100, "
                "t.g == 0.1, t.h, t.b2"),
            (Strings{"nil", "1", "nil", "3", "true", "2", "true", "true", "-5", "2"}));
  // A default JsonValue is null, and at top level it still pushes one value.
  EXPECT_EQ(withGiven(
                L, [](auto S) { Lua::push_json_value(S, Qel::JsonValue()); }, "return give()"),
            Strings{"nil"});
}

// nested(2) is "[[7]]": the depth counts arrays, and the 7 sits inside the innermost.
std::string nested(int depth) { return std::string(depth, '[') + "7" + std::string(depth, ']'); }

TEST(PushedValues, DeepJsonGrowsTheStackAndFailsCleanlyPastTheLimit) {
  BareState L;
  // Lua promises a C function just 20 free stack slots, so 150 open tables work only if the
  // pushing code asks for more.
  Qel::JsonValue deep = *Qel::parseJson(nested(150));
  EXPECT_EQ(withGiven(
                L, [deep](auto S) { Lua::push_json_value(S, deep); },
                "local t = give() for i = 1, 150 do t = t[1] end return t"),
            Strings{"7"});
  // The JSON parser accepts 300 levels; the limit of 200 belongs to the push into Lua.
  Qel::JsonValue tooDeep = *Qel::parseJson(nested(300));
  std::string console = capturedStdout([&] {
    EXPECT_EQ(withGiven(
                  L, [tooDeep](auto S) { Lua::push_json_value(S, tooDeep); }, "return pcall(give)"),
              (Strings{"false", "InternalError \"JSON value nested deeper than 200 levels for Lua\""}));
  });
  EXPECT_EQ(console,
            "quillmar-lua error in give: InternalError \"JSON value nested deeper than 200 levels for Lua\"\n");
  // The failure came with many tables half built, so this checks that the interpreter still runs
  // code afterwards.
  EXPECT_EQ(runLua(L, "return 'still usable'"), Strings{"still usable"});
}

// `read` reads its argument 1 as a params table and gives "k=v&k=v".
void registerReader(BareState& L) {
  // Joins the pairs into one string, which lets the cases compare contents and order at once. A
  // failure inside read_params_table reaches the script through the wrapper.
  Lua::register_wrapped_function(L, "read", [](Scripting::LuaState S) {
    Qel::FormParams pairs = Lua::read_params_table(S, 1);
    std::string out;
    for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + k + "=" + v;
    Scripting::pushStringValue(S, out);
    return 1;
  });
}

TEST(ParamsTable, ReadingAndItsFailureTexts) {
  BareState L;
  registerReader(L);
  struct Case {
    const char* table;
    std::string result;
  };
  // Reading goes from index 1 to the first nil, so the entry after a hole is dropped and a table
  // without index 1 gives no pairs. An extra string field is ignored, but a field with a
  // non-string name or value fails whatever it is called. The message gives the type of the name
  // first, then that of the value.
  const Case kCases[] = {
      {"{}", ""},
      {"{ {key='a', value='1'}, {key='b', value='2'} }", "a=1&b=2"},
      {"{ {key='a', value='1'}, nil, {key='c', value='3'} }", "a=1"},
      {"{key='a', value='1'}", ""},
      {"{ {key='a', value='1', note='x'} }", "a=1"},
      {"{ 'a=1' }", "user error (Wrong types for params table)"},
      {"{ {key='a', value=1} }", "user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
      {"{ {'a', '1'} }", "user error (Table keys/values are not strings: (TNUMBER,TSTRING))"},
      {"{ {key='a'} }", "user error (key or value missing from param table)"},
      {"{ {value='1', [true]='x'} }", "user error (Table keys/values are not strings: (TBOOLEAN,TSTRING))"},
      {"{ {key='a', value='\\0\\233'} }", std::string("a=\0\xe9", 4)},
      // A name is compared whole: "key" or "value" with a NUL byte and more after it is
      // some other field, wherever the table's order puts it.
      {"{ {['key\\0x']='bad', key='a', ['key\\0']='bad', value='1', ['value\\0y']='bad', ['key\\0z']='bad'} }",
       "a=1"},
      {"{ {key='a', ['value\\0']='1'} }", "user error (key or value missing from param table)"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> r;
    // The capture swallows the console line that a failing wrapped function prints; its text is
    // not the subject here.
    capturedStdout([&] { r = runLua(L, std::string("local ok, v = pcall(read, ") + c.table + ") return v"); });
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], c.result) << c.table;
  }
}

TEST(ParamsTable, AnErroringIndexMetamethodIsALuaErrorAndNotAHostFailure) {
  BareState L;
  registerReader(L);
  std::string console = capturedStdout([&] {
    // Level 0 keeps the position out of the message. The script's own error arrives unchanged, and
    // the console stays empty because no host function failed.
    EXPECT_EQ(runLua(L,
                     "local t = setmetatable({}, { __index = function() error('no index', 0) end }) "
                     "return pcall(read, t)"),
              (Strings{"false", "no index"}));
  });
  EXPECT_EQ(console, "");
  EXPECT_EQ(runLua(L, "return read({ {key='k', value='v'} })"), Strings{"k=v"});
}

TEST(WrappedFunctions, AFailingRawFunctionPrintsOneLineAndTheScriptSeesItsPrintedError) {
  BareState L;
  // One function with two failure kinds, chosen by the number of arguments, so that both can be
  // tried under the same name.
  Lua::register_wrapped_function(L, "submit_thing", [](Scripting::LuaState S) -> int {
    if (lua_gettop(S) < 2) throw Scripting::UserError("Not enough parameters to submit_thing");
    throw Qel::InternalError("second kind");
  });
  std::string console = capturedStdout([&] {
    EXPECT_EQ(runLua(L, "return pcall(submit_thing)"),
              (Strings{"false", "user error (Not enough parameters to submit_thing)"}));
  });
  EXPECT_EQ(console, "quillmar-lua error in submit_thing: user error (Not enough parameters to submit_thing)\n");
  // Without a pcall in the script the error reaches runLua, which reports it as a string starting
  // with "ERROR: ". The console line has the same form either way.
  console = capturedStdout(
      [&] { EXPECT_EQ(runLua(L, "submit_thing(1, 2)"), Strings{"ERROR: InternalError \"second kind\""}); });
  EXPECT_EQ(console, "quillmar-lua error in submit_thing: InternalError \"second kind\"\n");
}

TEST(WrappedFunctions, ResultsAndDistinctObjects) {
  BareState L;
  // The returned count decides what the script gets, so the string left on the stack is not a
  // result.
  Scripting::RawHostFunction none = [](Scripting::LuaState S) {
    lua_pushstring(S, "left on the stack");
    return 0;
  };
  Lua::register_wrapped_function(L, "none", none);
  Lua::register_wrapped_function(L, "none2", none);
  // In the middle of a list a call without results is adjusted to nil, hence the second value.
  // Registering the same function twice makes two objects, so they compare unequal.
  EXPECT_EQ(runLua(L, "return select('#', none()), none(), none == none2"), (Strings{"0", "nil", "false"}));
  // push_wrapped_function leaves the object on the stack without setting a global; the name given
  // is the one in its console line.
  Lua::register_wrapped_function(L, "maker", [](Scripting::LuaState S) {
    Lua::push_wrapped_function(
        S, [](Scripting::LuaState) -> int { throw Scripting::UserError("late"); }, "maker_callback");
    return 1;
  });
  std::string console = capturedStdout([&] {
    EXPECT_EQ(runLua(L, "return pcall(maker())"), (Strings{"false", "user error (late)"}));
  });
  EXPECT_EQ(console, "quillmar-lua error in maker_callback: user error (late)\n");
}

}  // namespace
