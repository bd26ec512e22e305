// Host functions as userdata: typed argument import, errors, the glue's checks and
// releasing, on bare interpreters.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Scripting/HostFunction.h"
#include "support/LuaTestUtil.h"

using namespace Scripting;
using scriptingtest::BareState;
using scriptingtest::runLua;
using scriptingtest::Strings;

namespace {

// Registers small C++ lambdas as Lua globals and calls them from script text, comparing the
// results and error messages a script would see. The fixture's functions take typed parameters, so
// the glue converts arguments and results; the lifetime tests mostly push raw functions that work
// on the Lua stack themselves. Those tests count shared_ptr owners to find out when a function
// object is freed: by closing the state, by garbage collection, or by a release in the middle of
// its own call.
class HostFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    registerHostFunction(L, "echo", [](std::string s) { return "<" + s + ">"; });
    registerHostFunction(L, "join", [](std::string a, std::string b) { return a + "|" + b; });
    // Returns nothing and captures nothing, so it leaves its evidence in the static `last`.
    registerHostFunction(L, "three", [](std::string a, std::string b, std::string c) { last = a + b + c; });
    registerHostFunction(L, "nothing", []() {});
    registerHostFunction(L, "count", [](int32_t n) { return std::to_string(n * 2); });
    registerHostFunction(L, "fails", []() -> std::string { throw Qel::InternalError("broken \"x\""); });
    registerHostFunction(L, "refuses", [](std::string) -> std::string { throw UserError("no such set"); });
  }
  BareState L;
  // Static, so it is shared by all tests of the fixture and not reset between them.
  static inline std::string last;
};

TEST_F(HostFunctions, ArgumentsAreImportedLeftToRightWithTheLibrarysErrorTexts) {
  struct Case {
    const char* call;
    const char* result;
  };
  // Surplus arguments are ignored. The first bad argument is the one reported, and a missing one
  // reads "no value" where an explicit nil reads "nil". Numbers pass as strings and numeric
  // strings as numbers, so count('21') doubles 21 to 42. 1e300 is a number but does not fit
  // int32_t, hence "number expected, got number".
  const Case kCases[] = {
      {"echo('a')", "<a>"},
      {"echo(12)", "<12>"},
      {"echo(0.5)", "<0.5>"},
      {"echo('a', {}, 'extra')", "<a>"},
      {"echo()", "ERROR: bad argument #1 to '?' (string expected, got no value)"},
      {"echo({})", "ERROR: bad argument #1 to '?' (string expected, got table)"},
      {"join(nil, 'b')", "ERROR: bad argument #1 to '?' (string expected, got nil)"},
      {"join('a', {})", "ERROR: bad argument #2 to '?' (string expected, got table)"},
      {"join('a')", "ERROR: bad argument #2 to '?' (string expected, got no value)"},
      {"join('a', 'b')", "a|b"},
      {"three('x', 'y', true)", "ERROR: bad argument #3 to '?' (string expected, got boolean)"},
      {"count('21')", "42"},
      {"count('x')", "ERROR: bad argument #1 to '?' (number expected, got string)"},
      {"count(1e300)", "ERROR: bad argument #1 to '?' (number expected, got number)"},
  };
  // runLua gives back the results as strings, or a single "ERROR: ..." string when the script
  // fails.
  for (const auto& c : kCases) EXPECT_EQ(runLua(L, std::string("return ") + c.call), Strings{c.result}) << c.call;
}

TEST_F(HostFunctions, ResultsAndFailuresAsScriptsSeeThem) {
  // A void function still returns one value, nil, so select('#') counts 1 and not 0.
  EXPECT_EQ(runLua(L, "return select('#', nothing())"), Strings{"1"});
  EXPECT_EQ(runLua(L, "return nothing()"), Strings{"nil"});
  EXPECT_EQ(runLua(L, "three('a', 'b', 'c') return 1"), Strings{"1"});
  EXPECT_EQ(last, "abc");
  EXPECT_EQ(runLua(L, "return pcall(join, 'a')"),
            (Strings{"false", "bad argument #2 to '?' (string expected, got no value)"}));
  // The message is shown as a quoted string, so its own quotes come back escaped.
  EXPECT_EQ(runLua(L, "return pcall(fails)"), (Strings{"false", "InternalError \"broken \\\"x\\\"\""}));
  EXPECT_EQ(runLua(L, "return pcall(refuses, 'x')"), (Strings{"false", "user error (no such set)"}));
  // Scripts see a userdata and not a "function", and all host functions share one metatable.
  EXPECT_EQ(runLua(L, "return type(echo), getmetatable(echo) == getmetatable(join)"),
            (Strings{"userdata", "true"}));
  // An error raised from a host function carries no position.
  EXPECT_EQ(runLua(L, "refuses('x')"), Strings{"ERROR: user error (no such set)"});
  // Neither the successful nor the failing calls leave anything on the stack.
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(HostFunctions, TheGlueRefusesWhatIsNotOursOrReleased) {
  // Scripts can reach the shared metatable and call its entries with anything. The last two rows
  // show that carrying the metatable is not enough to be accepted. A newproxy block has size zero,
  // so nothing may be read from it before it is recognised.
  const char* kCases[] = {
      "getmetatable(echo).__call(io.stdout)",
      "getmetatable(echo).__call()",
      "getmetatable(echo).__call({})",
      "getmetatable(echo).__gc(io.stdout)",
      "getmetatable(echo).__gc(newproxy(true))",
      "getmetatable(echo).__gc()",
      // A foreign block dressed in our metatable.
      "debug.setmetatable(io.stdout, getmetatable(echo)); return io.stdout('x')",
      "local p = newproxy(true); debug.setmetatable(p, getmetatable(echo)); return p('x')",
  };
  for (const char* c : kCases) {
    std::vector<std::string> r = runLua(L, c);
    ASSERT_EQ(r.size(), 1u) << c;
    EXPECT_EQ(r[0].rfind("ERROR: attempt to ", 0), 0u) << c << ": " << r[0];
  }
  // Released by hand: calling it afterwards is an error, releasing again is harmless.
  EXPECT_EQ(runLua(L, "getmetatable(echo).__gc(echo) return pcall(echo, 'x')"),
            (Strings{"false", "attempt to call a released host function"}));
  EXPECT_EQ(runLua(L, "return getmetatable(echo).__gc(echo)"), Strings{});
  // Releasing echo leaves the other functions and the shared metatable working.
  EXPECT_EQ(runLua(L, "return join('still', 'works')"), Strings{"still|works"});
}

TEST(HostFunctionLifetime, ClosingTheStateReleasesEveryFunction) {
  auto token = std::make_shared<int>(0);
  {
    BareState L;
    for (int i = 0; i < 3; ++i) pushHostFunctionUserdata(L, "f", [token](LuaState) { return 0; });
    registerHostFunction(L, "g", [token]() {});
    // One owner here, three in the userdata left on the stack and one in the global g: 1 + 3 + 1 =
    // 5.
    EXPECT_EQ(token.use_count(), 5);
    // Closed by hand inside the scope, so the count shows the effect of closing and not of the
    // destructor.
    L.close();
    EXPECT_EQ(token.use_count(), 1);
  }
}

TEST(HostFunctionLifetime, ACollectionDuringItsOwnRunDoesNotFreeIt) {
  BareState L;
  // `make` hands out a fresh function object that nothing keeps but the call itself.
  pushHostFunctionUserdata(L, "make", [](LuaState S) {
    // Once `make` returns, the inner function holds the only owner of this text. If the collection
    // freed the function during its run, the text read after it would be gone.
    auto text = std::make_shared<std::string>("still here");
    pushHostFunctionUserdata(S, "inner", [text](LuaState T) {
      lua_gc(T, LUA_GCCOLLECT, 0);  // collects (and finalizes) this very object
      lua_gc(T, LUA_GCCOLLECT, 0);
      lua_pushlstring(T, text->data(), text->size());
      return 1;
    });
    return 1;
  });
  lua_setglobal(L, "make");
  EXPECT_EQ(runLua(L, "return make()()"), Strings{"still here"});
  EXPECT_EQ(runLua(L, "collectgarbage() return make()()"), Strings{"still here"});
}

TEST(HostFunctionLifetime, AReleaseInsideNestedRunsFreesItWhenTheOutermostEnds) {
  BareState L;
  auto text = std::make_shared<std::string>("still here");
  // Watches without owning: the text is moved into f, so it expires exactly when f's function
  // object is freed.
  std::weak_ptr<std::string> watch = text;
  // f(depth) calls the script's `back(depth)` and puts its own text in front of the answer.
  pushHostFunctionUserdata(L, "f", [text = std::move(text)](LuaState S) {
    lua_getglobal(S, "back");
    // Slot 1 is the script's first argument; the userdata being called is not on the function's
    // stack.
    lua_pushvalue(S, 1);
    lua_call(S, 1, 1);
    // Reads the captured text after the nested call in which f was released, so the object has to
    // outlive every run still under way.
    std::string answer = *text + "|" + lua_tostring(S, -1);
    lua_pushlstring(S, answer.data(), answer.size());
    return 1;
  });
  lua_setglobal(L, "f");
  // Three runs of f deep, the innermost releases f by hand and tries it once more.
  EXPECT_EQ(runLua(L,
                   "function back(depth)\n"
                   "  if depth < 2 then return f(depth + 1) end\n"
                   "  getmetatable(f).__gc(f)\n"
                   "  collectgarbage()\n"
                   "  return select(2, pcall(f, 0))\n"
                   "end\n"
                   "return f(0)"),
            Strings{"still here|still here|still here|attempt to call a released host function"});
  // The state is still open, so it was the end of the outermost run that freed the object.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(runLua(L, "return pcall(f, 0)"), (Strings{"false", "attempt to call a released host function"}));
}

TEST(HostFunctionLifetime, ARawFunctionClaimingMoreResultsThanItPushedIsAnError) {
  BareState L;
  // Claims five results with nothing pushed. The glue has to notice before Lua takes values from
  // slots that were never filled.
  pushHostFunctionUserdata(L, "liar", [](LuaState) { return 5; });
  lua_setglobal(L, "liar");
  EXPECT_EQ(runLua(L, "return pcall(liar)"),
            (Strings{"false", "host function returned more results than it pushed"}));
}

}  // namespace
