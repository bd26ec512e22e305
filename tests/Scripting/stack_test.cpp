// Stack values, type tags, byte strings and the interface helpers, on bare interpreters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Qel/UtilTypes.h"
#include "Scripting/LuaApi.h"
#include "Scripting/LuaStack.h"
#include "support/LuaTestUtil.h"

using namespace Scripting;
using scriptingtest::BareState;
using scriptingtest::runLua;
using scriptingtest::Strings;

// Exercises the C++ wrappers over the Lua stack, each test on an interpreter of its own. The first
// tests push values and peek at them as C++ types, where a value that does not fit comes back as
// an empty optional and not as an error. The later ones cover the helpers built on top: dotted
// names, calls by name, chunks, raw globals and stack growth. The stack height is checked again
// and again, because a helper that leaves or takes one value too many shifts every later index.
TEST(LuaTypes, NumbersNamesAndDisplayForms) {
  BareState L;
  struct Case {
    LuaType type;
    int number;
    const char* libraryName;
    const char* shown;
  };
  // Light and full userdata share the library name "userdata", so only the number and the display
  // form tell them apart.
  const Case kCases[] = {
      {LuaType::TNONE, -1, "no value", "TNONE"},        {LuaType::TNIL, 0, "nil", "TNIL"},
      {LuaType::TBOOLEAN, 1, "boolean", "TBOOLEAN"},    {LuaType::TLIGHTUSERDATA, 2, "userdata", "TLIGHTUSERDATA"},
      {LuaType::TNUMBER, 3, "number", "TNUMBER"},       {LuaType::TSTRING, 4, "string", "TSTRING"},
      {LuaType::TTABLE, 5, "table", "TTABLE"},          {LuaType::TFUNCTION, 6, "function", "TFUNCTION"},
      {LuaType::TUSERDATA, 7, "userdata", "TUSERDATA"}, {LuaType::TTHREAD, 8, "thread", "TTHREAD"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(luaTypeNumber(c.type), c.number);
    EXPECT_EQ(luaTypeFromNumber(c.number), c.type);
    EXPECT_EQ(typeName(L, c.type), c.libraryName);
    EXPECT_STREQ(showLuaType(c.type), c.shown);
  }
  // 9 and -2 lie just outside the valid range of -1 to 8.
  EXPECT_THROW(luaTypeFromNumber(9), Qel::InternalError);
  EXPECT_THROW(luaTypeFromNumber(-2), Qel::InternalError);
  EXPECT_EQ(gcControlFromNumber(7), GcControl::GCSETSTEPMUL);
  EXPECT_THROW(gcControlFromNumber(8), Qel::InternalError);
  // The enumerators compare in the order of their numbers.
  EXPECT_LT(LuaType::TNONE, LuaType::TTHREAD);
}

TEST(StackValues, AboveTheTopEverythingIsAbsent) {
  BareState L;
  // Two values are pushed, so slot 3 is the first one above the top.
  pushNil(L);
  pushInteger(L, 1);
  EXPECT_EQ(typeAt(L, 3), LuaType::TNONE);
  EXPECT_EQ(typeName(L, typeAt(L, 3)), "no value");
  // Even unit, which nil satisfies, is refused here: an absent value is not a nil.
  EXPECT_FALSE(peekValue<Unit>(L, 3));
  EXPECT_FALSE(peekValue<std::string>(L, 3));
  EXPECT_FALSE(peekValue<int32_t>(L, 3));
  EXPECT_FALSE(peekValue<int64_t>(L, 3));
  EXPECT_FALSE(peekValue<double>(L, 3));
  EXPECT_FALSE(peekValue<bool>(L, 3));
  EXPECT_FALSE(peekValue<void*>(L, 3));
  EXPECT_FALSE(peekValue<lua_CFunction>(L, 3));
  EXPECT_FALSE(peekValue<LuaThread>(L, 3));
  EXPECT_TRUE(peekValue<Unit>(L, 1));   // nil itself reads as unit
  EXPECT_FALSE(peekValue<bool>(L, 1));  // only true and false are booleans
  // Peeking neither pushes nor pops.
  EXPECT_EQ(getTop(L), 2);
}

TEST(StackValues, PushThenPeekEachKind) {
  BareState L;
  pushValue(L, Unit{});
  // Built with its length, so that the embedded NUL is part of the value.
  pushValue(L, std::string("a\0b", 3));
  pushValue<int32_t>(L, -7);
  // 2^40 is too large for int32_t but exact as a Lua number, which is a double.
  pushValue<int64_t>(L, int64_t{1} << 40);
  pushValue(L, 0.5);
  pushValue(L, true);
  int anchor = 0;
  pushValue<void*>(L, &anchor);
  pushValue<lua_CFunction>(L, [](lua_State*) { return 0; });
  // An empty LuaThread is enough: what gets pushed is the thread of the state itself, and reading
  // it back yields that state.
  pushValue(L, LuaThread{});
  EXPECT_EQ(typeAt(L, 1), LuaType::TNIL);
  EXPECT_EQ(*peekValue<std::string>(L, 2), std::string("a\0b", 3));
  EXPECT_EQ(*peekValue<int32_t>(L, 3), -7);
  EXPECT_EQ(*peekValue<int64_t>(L, 4), int64_t{1} << 40);
  EXPECT_EQ(*peekValue<double>(L, 5), 0.5);
  EXPECT_EQ(*peekValue<bool>(L, 6), true);
  EXPECT_EQ(*peekValue<void*>(L, 7), &anchor);
  EXPECT_EQ(typeAt(L, 7), LuaType::TLIGHTUSERDATA);
  // The lambda has no name to compare with, so only its presence is checked.
  EXPECT_TRUE(peekValue<lua_CFunction>(L, 8));
  EXPECT_EQ(peekValue<LuaThread>(L, 9)->state, L.L);
  EXPECT_EQ(luaTypeOf<std::string>(), LuaType::TSTRING);
  EXPECT_EQ(luaTypeOf<int32_t>(), LuaType::TNUMBER);
  // The tag for void* is the full userdata one, although pushing a pointer makes a light userdata,
  // as slot 7 shows.
  EXPECT_EQ(luaTypeOf<void*>(), LuaType::TUSERDATA);
  EXPECT_EQ(luaTypeOf<Unit>(), LuaType::TNIL);
}

TEST(StackValues, IntegersTruncateTowardZeroAndAreRangeChecked) {
  BareState L;
  struct Case {
    const char* lua;  // an expression
    std::optional<int32_t> asInt;
    std::optional<int64_t> asInt64;
  };
  // Strings are converted by Lua's own rules, so ' 0x10 ' is 16. The range is checked after
  // truncation: -2147483648.5 becomes -2147483648, which still fits int32_t. 2^63 is one past the
  // largest int64_t and is refused, while -2^63 is exactly the smallest. Infinity and NaN give
  // nothing.
  const Case kCases[] = {
      {"2.9", 2, 2},
      {"-2.9", -2, -2},
      {"'12'", 12, 12},
      {"' 0x10 '", 16, 16},
      {"'abc'", {}, {}},
      {"{}", {}, {}},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", {}, int64_t{2147483648}},
      {"-2147483648.5", -2147483647 - 1, -2147483648},
      {"1e300", {}, {}},
      {"-1e300", {}, {}},
      {"2^63", {}, {}},
      {"-2^63", {}, std::numeric_limits<int64_t>::min()},
      {"1/0", {}, {}},
      {"0/0", {}, {}},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(luaL_loadstring(L, (std::string("return ") + c.lua).c_str()), 0);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(peekValue<int32_t>(L, -1), c.asInt) << c.lua;
    EXPECT_EQ(peekValue<int64_t>(L, -1), c.asInt64) << c.lua;
    // Each round leaves the stack empty again for the next expression.
    popValues(L, 1);
  }
}

TEST(StackValues, NumbersReadAsTextBecomeStrings) {
  BareState L;
  struct Case {
    const char* lua;
    const char* text;
  };
  const Case kCases[] = {{"3", "3"}, {"0.5", "0.5"}, {"1e100", "1e+100"}, {"-0.1", "-0.1"}};
  for (const auto& c : kCases) {
    ASSERT_EQ(luaL_dostring(L, (std::string("return ") + c.lua).c_str()), 0);
    // Has to be checked before the read below, which replaces the number in its slot by a string.
    // For the same reason a numeric key must not be read as text in the middle of a lua_next walk.
    EXPECT_EQ(typeAt(L, -1), LuaType::TNUMBER);
    EXPECT_EQ(*peekValue<std::string>(L, -1), c.text);
    EXPECT_EQ(typeAt(L, -1), LuaType::TSTRING) << "converted in place";
    popValues(L, 1);
  }
}

TEST(StackValues, ByteStringsKeepEveryByte) {
  BareState L;
  // The length 5 keeps the bytes after the NUL; a plain literal would stop at "a".
  std::string bytes("a\0b\xe9\xff", 5);
  pushByteString(L, bytes);
  EXPECT_EQ(toByteString(L, -1), bytes);
  // Reads as a C string and so ends at the first NUL, unlike toByteString.
  EXPECT_EQ(toStringValue(L, -1), "a");
  pushStringValue(L, "\xc3\xa9");
  EXPECT_EQ(toByteString(L, -1), "\xc3\xa9");  // no locale coding either way
  newTable(L);
  // A table, like the absent slot 10 below, gives empty text, so the result cannot be told from a
  // real empty string. peekValue keeps the two apart.
  EXPECT_EQ(toStringValue(L, -1), "");
  EXPECT_EQ(toByteString(L, -1), "");
  EXPECT_EQ(toStringValue(L, 10), "");
}

TEST(StackValues, PopAndSetTop) {
  BareState L;
  // The slots hold 0 to 4, so popping two leaves 2 on top.
  for (int i = 0; i < 5; ++i) pushInteger(L, i);
  popValues(L, 0);
  EXPECT_EQ(getTop(L), 5);
  popValues(L, 2);
  EXPECT_EQ(getTop(L), 3);
  EXPECT_EQ(*peekValue<int32_t>(L, -1), 2);
  // Raising the top from 3 to 5 fills the new slots with nil.
  setTop(L, 5);
  EXPECT_TRUE(isNil(L, 5));
  // A negative top counts from the end, so -2 drops one value and 5 becomes 4.
  setTop(L, -2);
  EXPECT_EQ(getTop(L), 4);
  setTop(L, 0);
  EXPECT_EQ(getTop(L), 0);
}

TEST(LuaApi, DottedGlobals) {
  BareState L;
  // A global `format` stands beside string.format, so a lookup that mixed up the two would show
  // the wrong type.
  ASSERT_EQ(luaL_dostring(L, "format = 'the global'; t = { u = { v = 42 } }; n = 5"), 0);
  struct Case {
    const char* name;
    LuaType type;
  };
  // Empty parts are skipped, so "..string..format." finds string.format. A step through something
  // that is no table, such as the number n or a missing global, ends in nil and not in an error.
  const Case kCases[] = {{"string.format", LuaType::TFUNCTION},
                         {"string.nosuch", LuaType::TNIL},
                         {"format", LuaType::TSTRING},
                         {"..string..format.", LuaType::TFUNCTION},
                         {"t.u.v", LuaType::TNUMBER},
                         {"n.x.y", LuaType::TNIL},
                         {"nosuch.x", LuaType::TNIL}};
  for (const auto& c : kCases) {
    getDottedGlobal(L, c.name);
    // One value is left however many parts the name has; the intermediate tables are gone.
    EXPECT_EQ(getTop(L), 1) << c.name;
    EXPECT_EQ(typeAt(L, -1), c.type) << c.name;
    setTop(L, 0);
  }
  // With every part empty there is no name left to look up.
  EXPECT_THROW(getDottedGlobal(L, ".."), Qel::InternalError);
}

TEST(LuaApi, CallingLuaFunctionsByName) {
  BareState L;
  ASSERT_EQ(luaL_dostring(L,
                          "function add(a, b) return a + b end; function tab() return {} end;"
                          "function boom() error('boom', 0) end; function odd() error({}) end;"
                          "called = 0; function note(x) called = x end"),
            0);
  pushInteger(L, 99);  // something below, which must stay
  // The result is converted and popped, so only the 99 stays below.
  EXPECT_EQ(callLuaFunction<int32_t>(L, "add", int32_t{2}, int32_t{3}), 5);
  EXPECT_EQ(callLuaFunction<std::string>(L, "string.rep", std::string("ab"), int32_t{3}), "ababab");
  callLuaProcedure(L, "note", std::string("x"));
  EXPECT_EQ(runLua(L, "return called"), Strings{"x"});
  EXPECT_EQ(getTop(L), 1);
  try {
    callLuaFunction<int32_t>(L, "tab");
    FAIL();
  } catch (const UserError& e) {
    // The call itself succeeded; it is the conversion of the returned table to int32_t that fails.
    EXPECT_STREQ(e.what(), "user error (Incorrect result type (number expected, got table))");
  }
  EXPECT_EQ(getTop(L), 1);
  try {
    callLuaProcedure(L, "boom");
    FAIL();
  } catch (const UserError& e) {
    // Level 0 in the script's error() adds no position. message() is the bare text, while what()
    // wraps it in "user error (...)".
    EXPECT_EQ(e.message(), "boom");
  }
  EXPECT_EQ(getTop(L), 1);
  EXPECT_THROW(callLuaProcedure(L, "odd"), UserError);
  EXPECT_EQ(getTop(L), 2) << "an error value that is no text stays";
  EXPECT_TRUE(isTable(L, -1));
}

TEST(LuaApi, LoadingChunksFromTextAndDumps) {
  BareState L;
  EXPECT_EQ(loadChunk(L, "", "empty"), 0);
  // An empty text is a valid chunk and compiles to a function that does nothing.
  EXPECT_TRUE(isFunction(L, -1));
  setTop(L, 0);
  EXPECT_EQ(loadChunk(L, "return (", "broken"), LUA_ERRSYNTAX);
  // A plain chunk name is shown as [string "..."]; a leading "=", as in "=again" below, makes Lua
  // use the name as it stands.
  EXPECT_EQ(toStringValue(L, -1), "[string \"broken\"]:1: unexpected symbol near '<eof>'");
  setTop(L, 0);
  // The exact bytes, NUL included, reach the compiler.
  ASSERT_EQ(loadChunk(L, std::string("return 'a\0b'", 12), "nul"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(toByteString(L, -1), std::string("a\0b", 3));
  setTop(L, 0);
  ASSERT_EQ(loadChunk(L, "return 6 * 7", "dumped"), 0);
  // Dumps the function on top of the stack. The stack is cleared before reloading, so the 42 can
  // come only from the dumped bytes.
  std::string dump = dumpWrapper(L);
  setTop(L, 0);
  ASSERT_EQ(loadChunk(L, dump, "=again"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(*peekValue<int32_t>(L, -1), 42);
  setTop(L, 0);
  // A file that cannot be read throws, whereas a syntax error comes back as a status code.
  EXPECT_THROW(loadFile(L, "/nonexistent/quillmar/script.lua"), Qel::SystemError);
}

TEST(LuaApi, RawGlobalsIgnoreTheGlobalsMetatable) {
  BareState L;
  ASSERT_EQ(runLua(L,
                   "setmetatable(_G, { __index = function() error('no read') end,"
                   " __newindex = function() error('no write') end })"),
            Strings{});
  pushStringValue(L, "mine");
  // Takes the value off the stack, so the two reads that follow account for the final height of 2.
  // A normal access would run the metamethods above, whose errors nothing here would catch.
  rawSetGlobal(L, "quillmar_x");
  rawGetGlobal(L, "quillmar_x");
  EXPECT_EQ(toStringValue(L, -1), "mine");
  rawGetGlobal(L, "nothing_here");
  EXPECT_TRUE(isNil(L, -1));
  EXPECT_EQ(getTop(L), 2);
}

TEST(LuaApi, AnUnprotectedErrorThrowsInsteadOfEndingTheProcess) {
  BareState L;
  ASSERT_EQ(luaL_dostring(L, "t = setmetatable({}, { __index = function() error('unprotected') end })"), 0);
  getGlobal(L, "t");
  try {
    // Lua calls its panic function for an error outside a protected call and ends the process if
    // that returns, so the handler has to leave by throwing.
    getField(L, -1, "x");  // no protected call around this
    FAIL() << "no panic";
  } catch (const LuaPanic& e) {
    EXPECT_NE(std::string(e.what()).find("unprotected"), std::string::npos) << e.what();
  }
  // The interpreter is given up; closing it is all that is left, and it works.
  L.close();
}

TEST(LuaApi, EnsureStackGrowsOrFails) {
  BareState L;
  // Lua's push functions do not check for room, so the space for all 5000 values is reserved
  // first.
  ensureStack(L, 5000);
  for (int i = 0; i < 5000; ++i) pushInteger(L, i);
  EXPECT_EQ(getTop(L), 5000);
  // Beyond the interpreter's stack limit the request fails with an exception, so a caller has no
  // status to check.
  EXPECT_THROW(ensureStack(L, 100000), Qel::InternalError);
}
