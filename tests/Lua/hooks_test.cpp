// The five hooks against a test context: input tables, result checks, loading and
// calling failures with their console lines.
#include <gtest/gtest.h>

#include "HookFixture.h"

using namespace luatest;
using Lua::InterceptPage;

namespace {

// Runs the process, printer, chat, automate and intercept hooks on small Lua scripts and compares
// the outcome with exact text. A test writes a script file, calls the hook through the fixture's
// session, and turns the result into a string in which a failure shows as "FAILURE: " plus its
// message. Interpreters that loaded a script without error can stay cached in the session, so a
// test that rewrites a script already loaded empties that cache before the next call. Failure
// tests also capture stdout, because the console lines are part of what is checked.
class Hooks : public HookFixture {};

// The keys are walked with ipairs over a list, since the order of pairs over the input table is
// not defined and the expected text is exact. tostring turns an absent key into "nil" instead of
// raising an error in the concatenation.
const char* kEchoTable = R"(
local keys = { "path", "query", "raw_input_params", "requestpath", "requestquery", "request_type", "text" }
return function(t)
  local out = {}
  for _, k in ipairs(keys) do out[#out + 1] = k .. "=" .. tostring(t[k]) end
  return table.concat(out, ";")
end
)";

// One script serves the four page hooks, which shows that they build the same table. A key added
// for just one of them would have to be tested apart from this comparison.
TEST_F(Hooks, InputTablesOfThePageHooks) {
  for (const char* file : {"process-page.lua", "printer.lua", "chat.lua", "automate.lua"})
    writeScript(file, kEchoTable);
  // The quote inside the second value checks the escaping in raw_input_params: x"y must arrive as
  // x\"y within its own pair of quotes.
  Qel::FormParams params{{"a", "1"}, {"pwd", "x\"y"}};
  // path and query come from the page's address, requestpath and requestquery from the request's.
  // A query keeps its leading "?", while an address without one gives an empty string and not nil.
  // request_type is nil here because the page hooks do not set it.
  const std::string expected =
      "path=/fight.php;query=?ireallymeanit=1;raw_input_params=[(\"a\",\"1\"),(\"pwd\",\"x\\\"y\")];"
      "requestpath=/main.php;requestquery=;request_type=nil;text=the page";
  // The two addresses differ in both path and query, so mixing up the arguments would change the
  // output.
  auto req = uri("/main.php"), page = uri("/fight.php?ireallymeanit=1");
  EXPECT_EQ(pageOf(Lua::run_process_hook(fx->ref, req, page, "the page", params)), expected);
  // The printer and automate hooks can take the text out of the caller's string, so they get
  // theirs through pageArg; the process and chat hooks accept a plain literal.
  EXPECT_EQ(pageOf(Lua::run_printer_hook(fx->ref, req, page, pageArg("the page"), params)), expected);
  EXPECT_EQ(pageOf(Lua::run_chat_hook(fx->ref, req, page, "the page", params)), expected);
  EXPECT_EQ(pageOf(Lua::run_automate_hook(fx->ref, req, page, pageArg("the page"), params)), expected);
  // With no parameters the script still gets the string "[]", and an empty page is an empty
  // string, so scripts can concatenate both without a nil check.
  EXPECT_EQ(pageOf(Lua::run_process_hook(fx->ref, req, page, "", {})),
            "path=/fight.php;query=?ireallymeanit=1;raw_input_params=[];requestpath=/main.php;"
            "requestquery=;request_type=nil;text=");
}

// The script joins requestpath, requestquery, request_type, raw_input_params and text without
// tostring, so a nil in one of them would end in a Lua error. path alone goes through tostring,
// because an intercepted request has no page address yet.
TEST_F(Hooks, InterceptSeesTheRequestAndGivesAPageWithItsUrl) {
  writeScript("intercept.lua", R"(
return function(t)
  return t.requestpath .. t.requestquery .. " " .. t.request_type .. " " .. t.raw_input_params ..
         " text=[" .. t.text .. "] path=" .. tostring(t.path), "/inventory.php?which=2"
end)");
  // The script returns two values: the first becomes the page text, the second is parsed into the
  // address the page is shown under, which need not be the requested one.
  auto outcome = Lua::run_intercept_hook(fx->ref, uri("/inv.php?a=1"), {{"b", "2"}}, "POST");
  ASSERT_TRUE(std::holds_alternative<InterceptPage>(outcome));
  const auto& page = std::get<InterceptPage>(outcome);
  EXPECT_EQ(page.text, "/inv.php?a=1 POST [(\"b\",\"2\")] text=[] path=nil");
  EXPECT_EQ(page.uri.toString(), "/inventory.php?which=2");
}

// A page hook must return exactly one value that Lua can turn into a string. Anything else gives a
// failure that lists each returned value as Just "..." or as Nothing when it has no string form.
TEST_F(Hooks, ResultChecks) {
  struct Case {
    const char* returns;  // the hook function's return expression list
    const char* printer;  // what the printer hook gives
  };
  // Numbers count as text, so 5 gives "5". Returning nothing gives an empty list, while returning
  // nil gives one Nothing, and a nil in the middle keeps its place. In the last case Lua reads
  // \233\0x as byte 233, a zero byte and x, and the message shows them as \233\NULx, so a zero
  // byte does not cut the list short.
  const Case kCases[] = {
      {"t.text", "the page"},
      {"5", "5"},
      {"0.1", "0.1"},
      {"", "FAILURE: Lua printer call error, return values = []"},
      {"{}", "FAILURE: Lua printer call error, return values = [Nothing]"},
      {"'a', 'b'", "FAILURE: Lua printer call error, return values = [Just \"a\",Just \"b\"]"},
      {"'a', nil, 5", "FAILURE: Lua printer call error, return values = [Just \"a\",Nothing,Just \"5\"]"},
      {"nil", "FAILURE: Lua printer call error, return values = [Nothing]"},
      {"'\\233\\0x', 1", "FAILURE: Lua printer call error, return values = [Just \"\\233\\NULx\",Just \"1\"]"},
  };
  for (const auto& c : kCases) {
    writeScript("printer.lua", std::string("return function(t) return ") + c.returns + " end");
    // The instance cached for the previous case would otherwise answer with the function it had
    // already loaded.
    fx->session->luaInstances->write({});  // load the new text
    auto outcome = Lua::run_printer_hook(fx->ref, uri("/main.php"), uri("/main.php"), pageArg("the page"), {});
    EXPECT_EQ(pageOf(outcome), c.printer) << c.returns;
    // get_if gives null for a page. For a failure the traceback must be empty, since the script
    // itself ended normally and just its result was refused.
    if (auto* f = std::get_if<LuaFailure>(&outcome)) {
      EXPECT_EQ(f->traceback, "");
    }
  }
  // The other hooks name themselves.
  writeScript("chat.lua", "return function(t) end");
  // A function without a return statement gives an empty list, the same as a bare return.
  EXPECT_EQ(pageOf(Lua::run_chat_hook(fx->ref, uri("/a"), uri("/a"), "", {})),
            "FAILURE: Lua chat call error, return values = []");
  writeScript("automate.lua", "return function(t) return 1, 2 end");
  EXPECT_EQ(pageOf(Lua::run_automate_hook(fx->ref, uri("/a"), uri("/a"), pageArg(""), {})),
            "FAILURE: Lua automate call error, return values = [Just \"1\",Just \"2\"]");
  // A boolean has no string form in Lua's own conversion, unlike a number, so true is listed as
  // Nothing.
  writeScript("process-page.lua", "return function(t) return true end");
  EXPECT_EQ(pageOf(process()), "FAILURE: Lua process call error, return values = [Nothing]");
}

// A printer or automate script that passes its page on gives back the caller's own text
// (moved, not copied out of the interpreter); any other outcome leaves that text alone.
TEST_F(Hooks, APageGivenBackUnchangedIsTakenFromTheCaller) {
  struct Case {
    const char* returns;  // the hook function's return expression list
    const char* result;   // what the hook gives
    const char* left;     // the caller's page text afterwards
  };
  // Lua keeps one object for equal short or long strings here, so a text rebuilt with the same
  // bytes still counts as the page. The "the pagf" case drops the page, collects it and makes a
  // new string of the same 8 bytes in length, which could land at the old address; an address
  // comparison alone would wrongly give back "the page". Two values or an error must leave the
  // caller's text in place even though the script had used it.
  const Case kCases[] = {
      {"t.text", "the page", ""},
      {"t.text .. ''", "the page", ""},           // the same string object
      {"string.sub(t.text, 1)", "the page", ""},  // equal bytes are one object
      {"t.text .. '!'", "the page!", "the page"},
      {"(function() t.text = nil; collectgarbage(); return 'the pagf' end)()", "the pagf", "the page"},
      {"t.text, t.text", "FAILURE: Lua printer call error, return values = [Just \"the page\",Just \"the page\"]",
       "the page"},
      {"t.text .. nil",
       "FAILURE: error running code (scripts/printer.lua):\n[string \"return function(t) return t.text .. "
       "nil end\"]:1: attempt to concatenate a nil value",
       "the page"},
  };
  for (const auto& c : kCases) {
    writeScript("printer.lua", std::string("return function(t) return ") + c.returns + " end");
    fx->session->luaInstances->write({});  // load the new text
    // A new string for each case, because a successful pass-through leaves it empty.
    std::string page = "the page";
    EXPECT_EQ(pageOf(Lua::run_printer_hook(fx->ref, uri("/main.php"), uri("/main.php"), page, {})), c.result)
        << c.returns;
    // Checks the caller's side: empty when the text was moved into the result, untouched
    // otherwise. A caller may therefore rely on its page after a failure.
    EXPECT_EQ(page, c.left) << c.returns;
  }
  writeScript("automate.lua", "return function(t) return t.text end");
  std::string page = "the page";
  EXPECT_EQ(pageOf(Lua::run_automate_hook(fx->ref, uri("/a"), uri("/a"), page, {})), "the page");
  EXPECT_EQ(page, "");
}

// Intercept needs exactly two values, a text and an address that can be parsed. The failure names
// the intercept call and lists the values in the same form as the page hooks.
TEST_F(Hooks, InterceptResultChecks) {
  struct Case {
    const char* returns;
    const char* failure;  // nullptr: a page
  };
  // Both a bare path and a full address are accepted. A missing second value and a nil one are
  // both refused but stay distinguishable: the list has one entry in the first case and two in the
  // second.
  const Case kCases[] = {
      {"'page', '/main.php'", nullptr},
      {"'page', 'http://example.test/x?y=1'", nullptr},
      {"'page'", "Lua intercept call error, return values = [Just \"page\"]"},
      {"'page', nil", "Lua intercept call error, return values = [Just \"page\",Nothing]"},
      {"'page', '/a', 'more'",
       "Lua intercept call error, return values = [Just \"page\",Just \"/a\",Just \"more\"]"},
      {"'page', 'not a url'", "Lua intercept call error, return values = [Just \"page\",Just \"not a url\"]"},
  };
  for (const auto& c : kCases) {
    writeScript("intercept.lua", std::string("return function(t) return ") + c.returns + " end");
    fx->session->luaInstances->write({});
    auto outcome = Lua::run_intercept_hook(fx->ref, uri("/main.php"), {}, "GET");
    if (c.failure) {
      ASSERT_TRUE(std::holds_alternative<LuaFailure>(outcome)) << c.returns;
      // Compares the whole failure, so the traceback must be empty too: no Lua error was raised.
      EXPECT_EQ(std::get<LuaFailure>(outcome), (LuaFailure{c.failure, ""})) << c.returns;
    } else {
      ASSERT_TRUE(std::holds_alternative<InterceptPage>(outcome)) << c.returns;
      EXPECT_EQ(std::get<InterceptPage>(outcome).text, "page");
    }
  }
}

// Pages are bytes, not text in some encoding: zero bytes and bytes that are not valid UTF-8 must
// pass in both directions unchanged.
TEST_F(Hooks, PageBytesRoundTrip) {
  writeScript("process-page.lua", "return function(t) return t.text .. string.char(0, 233) end");
  // The length is given because the constructor would otherwise stop at the zero byte. The five
  // bytes are a, 0, b, 0xE9 and 0xFF.
  std::string page("a\0b\xe9\xff", 5);
  EXPECT_EQ(pageOf(process(page)), page + std::string("\0\xe9", 2));
  // With the state not valid the same holds, on a fresh interpreter.
  fx->ref.stateValid = false;
  EXPECT_EQ(pageOf(process(page)), page + std::string("\0\xe9", 2));
}

// A runtime error comes out three ways: a message with the script's file name, a separate
// traceback, and console lines holding both. The traceback has to be taken by the handler at the
// moment of the error, before the stack is unwound.
TEST_F(Hooks, ARuntimeErrorGivesItsMessageTracebackAndConsoleLines) {
  writeScript("process-page.lua", R"(local function inner()
  error("boom")
end
local function outer()
  inner()
end
return function(t)
  outer()
  return t.text
end
)");
  LuaOutcome<std::string> outcome;
  std::string console = capturedStdout([&] { outcome = process(); });
  ASSERT_TRUE(std::holds_alternative<LuaFailure>(outcome));
  const LuaFailure& f = std::get<LuaFailure>(outcome);
  // Lua names a chunk loaded from a string by its first line, followed by "..." when more lines
  // come after it.
  const std::string where = "[string \"local function inner()...\"]";
  EXPECT_EQ(f.message, "error running code (scripts/process-page.lua):\n" + where + ":2: boom");
  // The innermost frame comes first. error is a C function and so has no line, and the hook
  // function was called by the host under no name, so Lua describes it by the place of its
  // definition.
  const std::string traceback = "\nstack traceback:\n\t[C]: in function 'error'\n\t" + where +
                                ":2: in function 'inner'\n\t" + where + ":5: in function 'outer'\n\t" + where +
                                ":8: in function <" + where + ":7>";
  EXPECT_EQ(f.traceback, traceback);
  // The top of 2 is the traceback handler, which stays at the bottom of the stack, plus the error
  // message.
  EXPECT_EQ(console, "lua-call error!\nlua-call error, top = 2\nlua-call error: " + where +
                         ":2: boom\ncall-traceback: " + traceback + "\n");
  // The instance stays cached and its stack is back to the handler: no warning next time.
  EXPECT_EQ(cached(), 1u);
  console = capturedStdout([&] { outcome = process(); });
  EXPECT_EQ(console.find("Warning"), std::string::npos);
  // rfind from position 0 can match just at the start, so this tests that the output begins with
  // the error line and nothing was printed before it.
  EXPECT_EQ(console.rfind("lua-call error!\n", 0), 0u);
}

// The script lacks its last end, so it fails to compile and no code of it runs. That is why the
// traceback is empty.
TEST_F(Hooks, ASyntaxErrorIsNotCachedAndTheFixedFileLoadsNextTime) {
  writeScript("process-page.lua", "return function(t)\n  return t.text\n");
  LuaOutcome<std::string> outcome;
  std::string console = capturedStdout([&] { outcome = process("x"); });
  const std::string message =
      "[string \"return function(t)...\"]:3: 'end' expected (to close 'function' at line 1) near '<eof>'";
  EXPECT_EQ(std::get<LuaFailure>(outcome),
            (LuaFailure{"error 3 loading code (scripts/process-page.lua):\n" + message, ""}));
  EXPECT_EQ(console, "luaload error!\nluaload error, top = 2\nluaload error: " + message + "\n");
  EXPECT_EQ(cached(), 0u);
  // Every call tries again until the file is fixed.
  capturedStdout([&] { EXPECT_TRUE(std::holds_alternative<LuaFailure>(process("x"))); });
  // The cache is not emptied here: nothing was stored for the failed load, so the next call reads
  // the file again.
  writeScript("process-page.lua", "return function(t)\n  return t.text\nend\n");
  EXPECT_EQ(pageOf(process("x")), "x");
  EXPECT_EQ(cached(), 1u);
}

// The chunk compiles but raises an error when run, before it can return the hook function. This
// has its own prefix, "error running loading code", distinct from "error 3 loading code" for
// syntax errors and "error running code" for errors in the hook function.
TEST_F(Hooks, AChunkThatFailsWhileLoading) {
  writeScript("printer.lua", "local x = nosuch.field\nreturn function(t) return t.text end");
  LuaOutcome<std::string> outcome;
  std::string console =
      capturedStdout([&] { outcome = Lua::run_printer_hook(fx->ref, uri("/a"), uri("/a"), pageArg("p"), {}); });
  const std::string where = "[string \"local x = nosuch.field...\"]";
  const std::string message = where + ":1: attempt to index global 'nosuch' (a nil value)";
  // Unlike a syntax error this one has a traceback, with the main chunk as its single frame.
  const std::string traceback = "\nstack traceback:\n\t" + where + ":1: in main chunk";
  EXPECT_EQ(std::get<LuaFailure>(outcome),
            (LuaFailure{"error running loading code (scripts/printer.lua):\n" + message, traceback}));
  EXPECT_EQ(console, "lua error!\nlua error, top = 2\nlua error: " + message + "\ntraceback: " + traceback + "\n");
  EXPECT_EQ(cached(), 0u);
}

// The last value the chunk returns is taken as the hook function. The handler, 1 and 2 then
// remain, which makes the reported top of 3. They are cleared down to the handler, and since the
// instance is cached, the second call finds a tidy stack and prints nothing.
TEST_F(Hooks, ExtraValuesLeftByTheChunkAreRemovedOnceWithAWarning) {
  writeScript("process-page.lua", "return 1, 2, function(t) return t.text end");
  std::string console = capturedStdout([&] { EXPECT_EQ(pageOf(process("p")), "p"); });
  EXPECT_EQ(console, "Warning: Lua top is 3\n");
  console = capturedStdout([&] { EXPECT_EQ(pageOf(process("q")), "q"); });
  EXPECT_EQ(console, "");
}

TEST_F(Hooks, OddChunkResultsAndErrorValues) {
  // Returning nothing stores the handler itself as the hook function.
  writeScript("process-page.lua", "local x = 1");
  // Called with the input table, the handler returns no values, so this ends in the result check
  // and not in a Lua error.
  capturedStdout([&] { EXPECT_EQ(pageOf(process()), "FAILURE: Lua process call error, return values = []"); });
  fx->session->luaInstances->write({});
  // The chunk loads without complaint, and the mistake shows when the host calls 42. The message
  // has no script position because no Lua code made that call.
  writeScript("process-page.lua", "return 42");
  std::string console = capturedStdout([&] {
    EXPECT_EQ(pageOf(process()),
              "FAILURE: error running code (scripts/process-page.lua):\nattempt to call a number value");
  });
  fx->session->luaInstances->write({});
  // A table has no string form, so the message uses a fixed text with the type name in place of
  // the error value.
  writeScript("process-page.lua", "return function(t) error({}) end");
  capturedStdout([&] {
    EXPECT_EQ(pageOf(process()),
              "FAILURE: error running code (scripts/process-page.lua):\n(error object is a table value)");
  });
}

// After this chunk, reading or writing a missing global raises an error, so host code that uses
// globals in the ordinary way would fail outside the script's control. The script also calls the
// release and call functions of a host function with a foreign userdata and with no argument;
// these must raise a Lua error that pcall can catch, not touch the wrong memory.
TEST_F(Hooks, AScriptCannotBreakTheHostThroughTheGlobalsMetatableOrTheHostFunctionGlue) {
  writeScript("process-page.lua", R"(
setmetatable(_G, { __index = function(_, k) error("no global " .. k) end,
                   __newindex = function(_, k) error("no new global " .. k) end })
return function(t)
  local out = {}
  local mt = getmetatable(get_state)
  for _, f in ipairs({ function() return mt.__gc(io.stdout) end, function() return mt.__call(io.stdout) end,
                       function() return mt.__call() end }) do
    local ok, e = pcall(f)
    out[#out + 1] = tostring(ok) .. ":" .. e
  end
  if t.text == "fail" then error("boom", 0) end
  out[#out + 1] = "[" .. get_state("day", "x") .. "]"
  return table.concat(out, "\n")
end)");
  // The three refused calls come first, in the order of the list, then the result of get_state for
  // a key that is not set, which is an empty string. get_state exists as a global, so the
  // metatable is not asked for it.
  EXPECT_EQ(pageOf(process()),
            "false:attempt to release a value that is not a host function\n"
            "false:attempt to call a value that is not a host function\n"
            "false:attempt to call a value that is not a host function\n"
            "[]");
  LuaOutcome<std::string> outcome;
  // error with level 0 adds no position, hence the bare "boom". The handler runs with the changed
  // globals table still in place and must give a traceback all the same.
  capturedStdout([&] { outcome = process("fail"); });
  ASSERT_TRUE(std::holds_alternative<LuaFailure>(outcome));
  EXPECT_EQ(std::get<LuaFailure>(outcome).message, "error running code (scripts/process-page.lua):\nboom");
  EXPECT_NE(std::get<LuaFailure>(outcome).traceback.find("stack traceback:"), std::string::npos);
  EXPECT_EQ(pageOf(process()).substr(0, 5), "false") << "lock released, instance still usable";
  EXPECT_EQ(cached(), 1u);
}

// No script has been written, so the read fails. This is raised as a C++ exception and not
// returned as a LuaFailure, so callers must be ready for both. Nothing is cached, and the next
// call succeeds once the file exists.
TEST_F(Hooks, AnUnreadableScriptRaises) {
  std::string console = capturedStdout([&] { EXPECT_THROW(process(), Qel::SystemError); });
  EXPECT_NE(console.find("log:setup lua: scripts/process-page.lua exception: cannot open"), std::string::npos)
      << console;
  EXPECT_EQ(cached(), 0u);
  writeScript("process-page.lua", "return function(t) return 'ok' end");
  EXPECT_EQ(pageOf(process()), "ok");
}

TEST_F(Hooks, TheLuaLogLineAndDebugPrint) {
  writeScript("process-page.lua", "return function(t) quillmar_debug_print(42) return t.text end");
  writeScript("intercept.lua", "return function(t) return '', '/x' end");
  fx->runLogActions();
  // An empty parameter list is logged with length 2, the length of its text "[]".
  process(std::string(5120, 'x'), {});
  // The parameters become [("a","1")], which is 11 characters long. The log line shows Nothing in
  // first place because intercept has no page path.
  Lua::run_intercept_hook(fx->ref, uri("/main.php"), {{"a", "1"}}, "GET");
  fx->runLogActions();
  std::vector<std::string> lines = fx->logLines("lua-log.txt");
  ASSERT_EQ(lines.size(), 3u);
  // The first 13 characters are a prefix that begins with "[ " and is left out of the comparison.
  EXPECT_EQ(lines[0].substr(13),
            "run_lua_code:scripts/process-page.lua [Just \"/main.php\", param length 2, text length 5120]");
  // The print comes from inside the hook function, so its line follows the one for the run that
  // made it.
  EXPECT_EQ(lines[1].substr(13), "quillmar_debug_print: 42");
  EXPECT_EQ(lines[2].substr(13), "run_lua_code:scripts/intercept.lua [Nothing, param length 11, text length 0]");
  EXPECT_EQ(lines[0].substr(0, 2), "[ ");
  std::vector<std::string> timing = fx->logLines("timing-log.txt");
  std::string all;
  for (const auto& l : timing) all += l + "\n";
  // Just the presence of each label is tested, not order or duration. Searching for "] " in front
  // ties a label to the end of the line's prefix, so "setup lua: " cannot be found in the middle
  // of another entry.
  for (const char* label :
       {"setup lua instance: scripts/process-page.lua|process", "setup lua: scripts/process-page.lua",
        "do lua loading code: scripts/process-page.lua", "prepare for lua code",
        "run lua code: scripts/process-page.lua", "retrieving results"})
    EXPECT_NE(all.find(std::string("] ") + label), std::string::npos) << label;
}

}  // namespace
