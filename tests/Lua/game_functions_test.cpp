// The common host functions over the game and the program: the timing interval, the
// state check, the recipe file, the version texts, the character pane, and the status
// and inventory from the cached API status.
#include <gtest/gtest.h>

#include "HardcodedGameStuff/Addresses.h"
#include "HardcodedGameStuff/CacheFiles.h"
#include "HookFixture.h"
#include "support/FakeServer.h"

using namespace luatest;
using QelTest::FakeReply;

namespace {

// Exercises the host functions that read the program's files, the game's pages and the cached API
// status, mostly through probe scripts that report each expression on its own line. Expected
// errors are part of those lines, while console output is captured and checked separately where it
// matters. The two helpers read the session's timing and Lua logs; both run the pending log
// actions first, because lines still waiting there would be missing from the files.
class GameFunctions : public HookFixture {
 protected:
  // The timing-log lines of the interval `label`: ">" and "<" for its start and end.
  std::string intervalMarks(const std::string& label) {
    fx->runLogActions();
    std::string marks;
    for (const auto& line : fx->logLines("timing-log.txt")) {
      // The mark is the character just before "] ", so a line holding ">] lua:work" adds ">". A
      // match at position 0 has no character before it and is skipped.
      size_t at = line.find("] " + label);
      if (at == std::string::npos || at == 0) continue;
      std::string rest = line.substr(at + 2 + label.size());
      // The label has to end here or be followed by a space; otherwise "lua:7" would also count
      // lines for "lua:70".
      if (rest.empty() || rest[0] == ' ') marks += line[at - 1];
    }
    return marks;
  }
  std::vector<std::string> luaLog(const std::string& text) {
    fx->runLogActions();
    std::vector<std::string> out;
    // One copy of the text is added for each matching line, so callers use the size of the result
    // as a count.
    for (const auto& line : fx->logLines("lua-log.txt"))
      if (line.ends_with("] " + text)) out.push_back(text);
    return out;
  }
};

TEST_F(GameFunctions, LogTimeIntervalGivesTheResultsOfItsLastArgument) {
  std::string result;
  std::string console = capturedStdout([&] {
    result = runProbe("process", {
                                     "quillmar_log_time_interval('work', function() return 1, nil, 'x' end)",
                                     "quillmar_log_time_interval('none', function() end)",
                                     "quillmar_log_time_interval(7, 'a', 'b', function() return 'c' end)",
                                     "quillmar_log_time_interval('bad', function() error('oops', 0) end)",
                                     "quillmar_log_time_interval('tbl', function() error({}) end)",
                                     "quillmar_log_time_interval('num', 5)",
                                     "quillmar_log_time_interval('one')",
                                     "quillmar_log_time_interval()",
                                 });
  });
  // The nil between two results is kept, and a function without results gives a bare "ok:".
  // Arguments between the label and the function come back ahead of its results, as in
  // "a","b","c". An error value that isn't a string leaves only "user error".
  EXPECT_EQ(result, probeLines({"ok:1,nil,\"x\"", "ok:", "ok:\"a\",\"b\",\"c\"", "error:user error (oops)",
                                "error:user error", "error:user error (attempt to call a number value)",
                                "error:user error (Not enough parameters to quillmar_log_time_interval)",
                                "error:user error (Not enough parameters to quillmar_log_time_interval)"}));
  const std::string prefix = "quillmar-lua error in quillmar_log_time_interval: ";
  // The five failing calls print one line each, in call order, and the three that succeed print
  // nothing.
  EXPECT_EQ(console, prefix + "user error (oops)\n" + prefix + "user error\n" + prefix +
                         "user error (attempt to call a number value)\n" + prefix +
                         "user error (Not enough parameters to quillmar_log_time_interval)\n" + prefix +
                         "user error (Not enough parameters to quillmar_log_time_interval)\n");
  // Every interval that started has its end line, the failing ones too.
  EXPECT_EQ(intervalMarks("lua:work"), "><");
  EXPECT_EQ(intervalMarks("lua:7"), "><");
  EXPECT_EQ(intervalMarks("lua:bad"), "><");
  // The interval starts before the last argument is called, so a value that can't be called still
  // has both marks.
  EXPECT_EQ(intervalMarks("lua:num"), "><");
  // The number of arguments is checked before the interval starts, so this label has no marks.
  EXPECT_EQ(intervalMarks("lua:one"), "");
}

TEST_F(GameFunctions, CanReadState) {
  // The flag is cleared on a copy; the fixture's own context stays valid for the other runs.
  Qel::RefType invalid = fx->ref;
  invalid.stateValid = false;
  // The answer is a string, not a boolean. Scripts must compare it with "yes", since "no" also
  // counts as true in Lua.
  EXPECT_EQ(runProbe("process", {"can_read_state()", "type(can_read_state())"}),
            probeLines({"ok:\"yes\"", "ok:\"string\""}));
  EXPECT_EQ(runProbe("process", {"can_read_state()"}, "", &invalid), "ok:\"no\"");
  EXPECT_EQ(runProbe("whenever", {"can_read_state()"}, "", &invalid), "ok:\"no\"");
}

TEST_F(GameFunctions, RecipesAreTheFileText) {
  // The file hasn't been written yet. The path in the message is relative, and it resolves inside
  // the temporary folder that the fixture made the working directory.
  EXPECT_EQ(runProbe("printer", {"get_recipes()"}),
            "error:cannot open cache/data/recipes: No such file or directory");
  EXPECT_TRUE(luaLog("get_recipes").empty());
  const std::string text = "[(\"Tonic\",[(\"type\",\"cocktailcrafting\"),(\"ingredients\",\"[]\")])]";
  HardcodedGameStuff::write_cache_file(HardcodedGameStuff::kRecipesFile, text);
  // The script returns the text directly, because the probe would quote and escape it.
  writeScript("printer.lua", "return function(t) return get_recipes() end");
  // The printer script from the probe above is still cached, and without this the new file
  // wouldn't be loaded. runProbe does the same for its own scripts.
  fx->session->luaInstances->write({});
  EXPECT_EQ(pageOf(Lua::run_printer_hook(fx->ref, uri("/a"), uri("/a"), pageArg(""), {})), text);
  EXPECT_EQ(luaLog("get_recipes").size(), 1u);
}

TEST_F(GameFunctions, VersionTexts) {
  // Sends the request for the latest version to the fake server, so the override has to be in
  // place before the script runs.
  QelTest::ScopedEnv proxy("QUILLMAR_USE_PROXY_SERVER", server.authority());
  // The first reply is stripped of its surrounding white space. The second doesn't look like a
  // version and gives "?", which also shows that the second call fetched again.
  server.setUrlSequence(HardcodedGameStuff::latest_version_url(),
                        {FakeReply::page(" v3.1-beta\n"), FakeReply::page("<html>moved</html>")});
  EXPECT_EQ(runProbe("process", {"get_current_quillmar_version()", "get_latest_quillmar_version()",
                                 "get_latest_quillmar_version('ignored')"}),
            probeLines({"ok:\"v3.0-prerelease-8-alpha\"", "ok:\"v3.1-beta\"", "ok:\"?\""}));
}

TEST_F(GameFunctions, CharpaneTextIsFetchedAtEveryCall) {
  // The 15 bytes are 6 for the opening tag, the byte 0xE9, a NUL and 7 for the closing tag. The
  // second request is redirected to the login page, which the function reports as an error.
  server.setPageSequence("/charpane.php", {FakeReply::page(std::string("<pane>\xe9\0</pane>", 15)),
                                           FakeReply::redirect("/login.php")});
  server.setPage("/login.php", FakeReply::page("log in"));
  writeScript("printer.lua", R"(
return function(t)
  local first = get_raw_charpane_text()
  local ok, second = pcall(get_raw_charpane_text)
  return first .. "|" .. tostring(ok) .. "|" .. second
end)");
  std::string result;
  std::string console = capturedStdout(
      [&] { result = pageOf(Lua::run_printer_hook(fx->ref, uri("/a"), uri("/a"), pageArg(""), {})); });
  // The page passes through byte for byte, with no conversion to UTF-8: 15 bytes, 7 for "|false|"
  // and 13 for the message make 35.
  EXPECT_EQ(result, std::string("<pane>\xe9\0</pane>|false|Not logged in", 35));
  EXPECT_EQ(console, "");  // a typed function prints nothing
}

TEST_F(GameFunctions, StatusInfoAsNestedTables) {
  server.setStatusBody("luatest",
                       R"({"status":{"n":3,"f":0.5,"s":"text","b":true,"z":null,"o":{"k":[1,2]},"12":"digits"},)"
                       R"("inventory":{"7":2,"8":"3","9007199254740993":1}})");
  // A null member is absent from the table, and array items are numbered from 1. Status keys stay
  // strings, so ['12'] finds the entry and [12] doesn't, while inventory keys become numbers and
  // the count "3" can be added to. The largest key is 2^53 + 1, which a double can't hold exactly
  // and Lua prints in rounded form.
  EXPECT_EQ(runProbe("process", {"get_status_info()", "get_status_info()['12']", "get_status_info()[12]",
                                 "get_status_info('extra') == nil", "get_inventory_counts()",
                                 "get_inventory_counts()[8] + 1"}),
            probeLines({"ok:{12=\"digits\",b=true,f=0.5,n=3,o={k={[1]=1,[2]=2}},s=\"text\"}", "ok:\"digits\"",
                        "ok:nil", "ok:false", "ok:{[7]=2,[8]=3,[9.007199254741e+15]=1}", "ok:4"}));
}

TEST_F(GameFunctions, InventoryFailuresLeaveTheStatusReadable) {
  struct Case {
    std::string body;
    std::string inventory;  // what get_inventory_counts gives
  };
  // Where the text after "error:" is left out, only the kind of result is checked, since the
  // comparison below looks at the start of the output.
  const Case kCases[] = {
      {R"({"status":{"a":1},"inventory":{}})", "ok:{}"},
      {R"({"status":{"a":1},"inventory":[]})", "error:"},
      {R"({"status":{"a":1},"inventory":{"x7":1}})",
       "error:InternalError \"read_e error: for type Maybe Integer: (\\\"x7\\\",Nothing)\""},
      {R"({"status":{"a":1},"inventory":{"7":"three"}})", "error:InternalError \"read_e error: for type "},
      {R"({"status":{"a":1}})", "error:"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    // Each case gets a session of its own, so a status cached for one body can't answer for the
    // next.
    std::string session = "inv" + std::to_string(++n);
    QelTest::SessionFixture* s = newSession(session);
    server.setStatusBody(session, c.body);
    std::string result;
    capturedStdout([&] {
      result = runProbe("process", {"get_status_info()", "get_inventory_counts()"}, "", &s->ref);
    });
    // The status line comes first in every case, so a bad inventory must not spoil the status
    // taken from the same body.
    EXPECT_TRUE(result.starts_with("ok:{a=1}\n" + c.inventory)) << c.body << "\n" << result;
  }
  // Without a "status" member only get_status_info fails.
  QelTest::SessionFixture* s = newSession("nostatus");
  server.setStatusBody("nostatus", R"({"inventory":{"1":1}})");
  std::string result;
  capturedStdout([&] {
    result = runProbe("process", {"get_status_info()", "get_inventory_counts()"}, "", &s->ref);
  });
  EXPECT_TRUE(result.starts_with("error:")) << result;
  EXPECT_TRUE(result.ends_with("\nok:{[1]=1}")) << result;
}

TEST_F(GameFunctions, StatusFunctionsWriteALuaLogLineOnlyWhenTheySucceed) {
  server.setStatusBody("luatest", R"({"status":{"a":1},"inventory":[]})");
  // Both calls run under pcall, so the failing inventory call can't stop the script. The result
  // isn't needed; only the log lines are checked.
  capturedStdout([&] { runProbe("process", {"get_status_info()", "get_inventory_counts()"}); });
  EXPECT_EQ(luaLog("get_status_info").size(), 1u);
  EXPECT_TRUE(luaLog("get_inventory_counts").empty());
}

}  // namespace
