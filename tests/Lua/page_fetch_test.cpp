// submit_page, async_submit_page and get_api_itemid_info from automate scripts, against
// the fake game server, with a page processing that runs process-page.lua and writes
// the page-load row as the pipeline does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "HookFixture.h"
#include "PageProcessingStandIn.h"
#include "Qel/Api.h"

using namespace luatest;
using QelTest::FakeReply;

namespace {

class PageFetch : public HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    fx->session->logDbJob = PageLoadSink::submitter(sink);
    fx->session->sessionStateRef->modify([](std::optional<Qel::SessionState>& s) {
      s->maps.session = {{"character", "Hookchar"}, {"ascension number", "5"}};
    });
    fx->ref.processingstuff->processPageFn = [outcomes = outcomes](const Qel::RefType& r, const Qel::Uri& u,
                                                                   const std::optional<Qel::FormParams>& p) {
      return standInProcessPage(r, u, p, outcomes);
    };
    writeScript("process-page.lua", "return function(t) return 'processed:' .. t.text end");
  }

  std::string automate(const std::string& script) {
    writeScript("automate.lua", script);
    fx->session->luaInstances->write({});
    auto a = uri("/main.php");
    return pageOf(Lua::run_automate_hook(fx->ref, a, a, pageArg(""), {}));
  }

  // The Lua-log lines holding `part`, without their time.
  std::vector<std::string> luaLog(const std::string& part) {
    fx->runLogActions();
    std::vector<std::string> out;
    for (const auto& line : fx->logLines("lua-log.txt"))
      if (line.find(part) != std::string::npos) out.push_back(line.substr(line.find("] ") + 2));
    return out;
  }

  // Requests the server got whose target holds `path`, once there are `atLeast` of them
  // (or what there is after five seconds).
  std::vector<QelTest::RecordedRequest> requestsFor(const std::string& path, size_t atLeast = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::vector<QelTest::RecordedRequest> out;
      for (const auto& r : server.requests())
        if (r.target.find(path) != std::string::npos) out.push_back(r);
      if (out.size() >= atLeast || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::shared_ptr<PageLoadSink> sink = std::make_shared<PageLoadSink>();
  HookOutcomes outcomes = std::make_shared<Qel::Cell<std::vector<std::string>>>();
};

TEST_F(PageFetch, GetWithParametersIsProcessedAndLogged) {
  server.setPage("/inv.php", FakeReply::page("inventory page"));
  std::string result = automate(R"(
return function(t)
  local text, url = submit_page("GET", "/inv.php", {{key = "which[]", value = "a b&c"}})
  return text .. "|" .. url
end)");
  const std::string finalUrl = server.url("/inv.php?which%5B%5D=a+b%26c");
  EXPECT_EQ(result, "processed:inventory page|" + finalUrl);

  auto requests = requestsFor("/inv.php");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_TRUE(requests[0].target.ends_with("/inv.php?which%5B%5D=a+b%26c")) << requests[0].target;

  auto rows = sink->rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].requestedurl, "/inv.php?which%5B%5D=a+b%26c");
  EXPECT_EQ(rows[0].retrievedurl, finalUrl);
  EXPECT_EQ(rows[0].pagetext, "inventory page");  // as received, before process-page.lua
  EXPECT_EQ(rows[0].parameters, "NULL");
  EXPECT_NE(rows[0].statusafter.find("Hookchar"), std::string::npos);
  EXPECT_EQ(outcomes->read(), std::vector<std::string>{"processed:inventory page"});

  EXPECT_EQ(luaLog("submit_page"),
            (std::vector<std::string>{"> submit_page_func", "submit_page GET", "submit_page results",
                                      "submit_page", "< submit_page_func " + finalUrl}));
}

TEST_F(PageFetch, PostNeedsATableAndPostsItsPairs) {
  server.setPage("/post.php", FakeReply::page("posted"));
  std::string console;
  std::string result;
  console = capturedStdout([&] {
    result = automate(probeScript({"submit_page('POST', '/post.php')", "submit_page('POST', '/post.php', {})",
                                   "submit_page('POST', '/post.php#f', {{key = 'a', value = 'x y'}})"}));
  });
  const std::string finalUrl = server.url("/post.php");
  EXPECT_EQ(result, probeLines({"error:user error (submit_page error: parameters Nothing not recognized.)",
                                "ok:\"processed:posted\",\"" + finalUrl + "\"",
                                "ok:\"processed:posted\",\"" + finalUrl + "\""}));
  EXPECT_EQ(
      console,
      "quillmar-lua error in submit_page: user error (submit_page error: parameters Nothing not recognized.)\n");
  auto requests = requestsFor("/post.php");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "a=x+y");
  auto rows = sink->rows(2);
  ASSERT_EQ(rows.size(), 2u);
  // Each row is written by a thread of its own, so in either order.
  std::vector<std::string> params{rows[0].parameters, rows[1].parameters};
  std::sort(params.begin(), params.end());
  EXPECT_EQ(params, (std::vector<std::string>{"[(\"a\",\"x y\")]", "[]"}));
  EXPECT_EQ(rows[1].requestedurl, "/post.php");
  // A failed call writes only its entry line.
  EXPECT_EQ(luaLog("submit_page").front(), "> submit_page_func");
  EXPECT_EQ(luaLog("submit_page POST").size(), 2u);
}

TEST_F(PageFetch, ArgumentAndUrlChecksComeFirstAndFetchNothing) {
  struct Case {
    const char* args;
    const char* message;  // without the function's name; "%" stands for it
  };
  const Case kCases[] = {
      {"'GET'", "Not enough parameters to %"},
      {"", "Not enough parameters to %"},
      {"{}, '/a.php'", "Wrong parameters to %"},
      {"'GET', {}", "Wrong parameters to %"},
      {"'GET', '/a.php', 5", "% parameter 3 is not a table"},
      {"'GET', '/a.php', 'x'", "% parameter 3 is not a table"},
      {"'GET', '/a.php', {{key = 'k', value = 1}}", "Table keys/values are not strings: (TSTRING,TNUMBER)"},
      {"'GET', 5", "% error: unknown url 5"},
      {"'GET', 'a.php'", "% error: unknown url a.php"},
      {"'GET', ''", "% error: unknown url "},
      {"'GET', '/a.php?'", "% error: unknown url /a.php?"},
      {"'GET', '/a.php?x=1'", "% error: unknown url /a.php?x=1"},
      {"'GET', '/a b'", "% error: unknown url \"/a b\""},
      {"'get', '/a.php'", "% error: unknown method \"get\", should be GET or POST"},
      {"'PUT', 'bad'", "% error: unknown url bad"},
  };
  for (const char* fn : {"submit_page", "async_submit_page"}) {
    std::vector<std::string> calls, expected;
    std::string lines;
    for (const auto& c : kCases) {
      calls.push_back(std::string(fn) + "(" + c.args + ")");
      std::string m = c.message;
      if (auto at = m.find('%'); at != std::string::npos) m.replace(at, 1, fn);
      expected.push_back("error:user error (" + m + ")");
      lines += std::string("quillmar-lua error in ") + fn + ": user error (" + m + ")\n";
    }
    std::string result;
    std::string console = capturedStdout([&] { result = automate(probeScript(calls)); });
    EXPECT_EQ(result, probeLines(expected)) << fn;
    EXPECT_EQ(console, lines) << fn;
    // Every call wrote its entry line and nothing else.
    std::string entry = std::string("> ") + fn + "_func";
    EXPECT_EQ(luaLog(fn), std::vector<std::string>(std::size(kCases), entry)) << fn;
  }
  EXPECT_TRUE(requestsFor("/a").empty());
  EXPECT_TRUE(requestsFor("bad").empty());
}

TEST_F(PageFetch, OnlyThePathOfTheUrlIsFetchedAndANilTableIsNoParameters) {
  server.setPage("/page.php", FakeReply::page("the page"));
  server.setPage("/h.php", FakeReply::page("hash"));
  std::string result = automate(probeScript({
      "submit_page('GET', 'http://elsewhere.example:99/page.php#frag', nil)",
      "submit_page('GET', '/page.php', {})",
      // The shared form encoder writes "#" as %23, so it never starts a fragment.
      "submit_page('GET', '/h.php', {{key = 'a', value = 'x#y'}})",
  }));
  EXPECT_EQ(result, probeLines({"ok:\"processed:the page\",\"" + server.url("/page.php") + "\"",
                                "ok:\"processed:the page\",\"" + server.url("/page.php?") + "\"",
                                "ok:\"processed:hash\",\"" + server.url("/h.php?a=x%23y") + "\""}));
  auto requests = requestsFor("/page.php");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].target.ends_with("/page.php")) << requests[0].target;
  EXPECT_TRUE(requests[1].target.ends_with("/page.php?")) << requests[1].target;
}

TEST_F(PageFetch, APathThatNamesAHostIsFetchedAsThatPathFromTheGameServer) {
  QelTest::FakeServer other;  // stands for the host the path names
  const std::string path = "//" + other.authority() + "/p";
  server.setPage(path, FakeReply::page("game page"));
  const std::string url = "'http://x" + path + "'";
  std::string result = automate(probeScript({
      "submit_page('GET', " + url + ")",
      "submit_page('GET', " + url + ", {{key = 'a', value = '1'}})",
      "submit_page('POST', " + url + ", {{key = 'b', value = '2'}})",
      "async_submit_page('GET', " + url + ")()",
      "async_submit_page('POST', " + url + ", {{key = 'c', value = '3'}})()",
  }));
  auto page = [&](const std::string& target) {
    return "ok:\"processed:game page\",\"" + server.url(target) + "\"";
  };
  EXPECT_EQ(result, probeLines({page(path), page(path + "?a=1"), page(path), page(path), page(path)}));

  struct Expected {
    const char* method;
    std::string target, body;
  };
  const Expected kExpected[] = {{"GET", path, ""},
                                {"GET", path + "?a=1", ""},
                                {"POST", path, "b=2"},
                                {"GET", path, ""},
                                {"POST", path, "c=3"}};
  std::vector<QelTest::RecordedRequest> pages;
  for (const auto& r : server.requests())
    if (r.target.find("api.php") == std::string::npos) pages.push_back(r);
  ASSERT_EQ(pages.size(), std::size(kExpected));
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].method, kExpected[i].method) << i;
    EXPECT_EQ(pages[i].target, server.url(kExpected[i].target)) << i;
    EXPECT_EQ(pages[i].header("Host"), server.authority()) << i;
    EXPECT_EQ(pages[i].body, kExpected[i].body) << i;
  }
  EXPECT_TRUE(other.connections().empty());
}

TEST_F(PageFetch, AFailedProcessingIsAPageForTheScriptNotAnError) {
  server.setPage("/bad.php", FakeReply::page("raw"));
  writeScript("process-page.lua", "return function(t) error('boom', 0) end");
  std::string console;
  std::string result;
  console = capturedStdout([&] {
    result = automate(
        "return function(t) local text, url = submit_page('GET', '/bad.php') return text .. '|' .. url end");
  });
  EXPECT_EQ(result, "process-page.lua error: error running code (scripts/process-page.lua):\nboom|" +
                        server.url("/bad.php"));
  EXPECT_EQ(console.find("quillmar-lua error"), std::string::npos) << console;
  // The row is still written, with the page as received.
  auto rows = sink->rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pagetext, "raw");
}

TEST_F(PageFetch, AsyncCallbackGivesTheSameValuesFromOneRequest) {
  server.setPage("/async.php", FakeReply::page("later"));
  std::string result = automate(R"(
return function(t)
  local cb = async_submit_page("GET", "/async.php")
  local a1, b1 = cb()
  local a2, b2, extra = cb("ignored")
  return table.concat({ a1, b1, tostring(a1 == a2 and b1 == b2), tostring(extra), type(cb) }, "|")
end)");
  const std::string finalUrl = server.url("/async.php");
  EXPECT_EQ(result, "processed:later|" + finalUrl + "|true|nil|userdata");
  EXPECT_EQ(requestsFor("/async.php").size(), 1u);
  EXPECT_EQ(sink->rows(1).size(), 1u);
  EXPECT_EQ(luaLog("async_submit_page"),
            (std::vector<std::string>{
                "> async_submit_page_func", "async_submit_page GET", "async_submit_page results",
                "async_submit_page", "< async_submit_page_func requested",
                "< async_submit_page_func result " + finalUrl, "< async_submit_page_func result " + finalUrl}));
}

TEST_F(PageFetch, AsyncFetchesRunTogetherAndAnUncalledOneIsStillProcessedAndLogged) {
  server.setPage("/slow.php", [] {
    FakeReply r = FakeReply::page("slow");
    r.waitFor = "slow";
    return r;
  }());
  server.setPage("/never.php", FakeReply::page("never"));
  // The slow page is held until the test releases it; the second fetch was started
  // meanwhile and the script returns without calling its callback.
  std::string result = automate(R"(
return function(t)
  local slow = async_submit_page("GET", "/slow.php")
  local never = async_submit_page("POST", "/never.php", {{key = "k", value = "v"}})
  return "started"
end)");
  EXPECT_EQ(result, "started");
  server.release("slow");
  auto rows = sink->rows(2);
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> urls{rows[0].requestedurl, rows[1].requestedurl};
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"/never.php", "/slow.php"}));
  auto processed = outcomes->read();
  std::sort(processed.begin(), processed.end());
  EXPECT_EQ(processed, (std::vector<std::string>{"processed:never", "processed:slow"}));
  auto never = requestsFor("/never.php");
  ASSERT_EQ(never.size(), 1u);
  EXPECT_EQ(never[0].method, "POST");
  EXPECT_EQ(never[0].body, "k=v");
}

TEST_F(PageFetch, PageFunctionsExistOnlyForAutomateAndIntercept) {
  EXPECT_EQ(runProbe("process", {"type(submit_page)", "type(async_submit_page)", "type(get_api_itemid_info)"}),
            probeLines({"ok:\"nil\"", "ok:\"nil\"", "ok:\"userdata\""}));
}

// ---------------------------------------------------------------------------------
// get_api_itemid_info.

TEST_F(PageFetch, ItemInfoGivesTheReplyAsATable) {
  server.setItem("12", R"({"name":"thing","power":5,"gone":null,"tags":["a",null,"c"],"nested":{"x":true}})");
  server.setItem("13", R"({"name":"other"})");
  server.setItem("-3", R"("negative")");
  server.setItem("14", R"(14.5)");
  EXPECT_EQ(runProbe("automate",
                     {"get_api_itemid_info(12)()", "get_api_itemid_info('13')()", "get_api_itemid_info(-3)()",
                      "get_api_itemid_info(14.7)()", "type(get_api_itemid_info(12))"}),
            probeLines({"ok:{name=\"thing\",nested={x=true},power=5,tags={[1]=\"a\",[3]=\"c\"}}",
                        "ok:{name=\"other\"}", "ok:\"negative\"", "ok:14.5", "ok:\"userdata\""}));
  auto requests = requestsFor("what=item", 5);  // the last one was never waited for
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_TRUE(requests[2].target.ends_with("&id=-3")) << requests[2].target;
  EXPECT_TRUE(requests[3].target.ends_with("&id=14")) << requests[3].target;
}

TEST_F(PageFetch, ItemInfoWithoutANumberGivesNothingAndAsksNothing) {
  std::string console;
  std::string result;
  console = capturedStdout([&] {
    result =
        runProbe("automate", {"get_api_itemid_info()", "get_api_itemid_info({})", "get_api_itemid_info('abc')",
                              "get_api_itemid_info(2^63)", "get_api_itemid_info(0/0)"});
  });
  EXPECT_EQ(result, probeLines({"ok:", "ok:", "ok:", "ok:", "ok:"}));
  EXPECT_EQ(console, "");
  EXPECT_TRUE(requestsFor("what=item").empty());
  EXPECT_EQ(luaLog("get_api_itemid_info"), std::vector<std::string>(5, "get_api_itemid_info"));
}

TEST_F(PageFetch, ItemInfoThatIsNotJsonFailsAtEachCallFromOneRequest) {
  server.setItem("20", "not json");
  std::string console;
  std::string result;
  console = capturedStdout([&] {
    result = runProbe("automate", {"cb()", "cb()"}, "cb = get_api_itemid_info(20)");
  });
  const std::string failure = "Error loading API, page returned: not json";
  EXPECT_EQ(result, probeLines({"error:" + failure, "error:" + failure}));
  const std::string printed = "API item returned:\n  ===\n\nnot json\n\n  ===\n\n\n";
  const std::string line = "quillmar-lua error in get_api_itemid_info_callback: " + failure + "\n";
  EXPECT_EQ(console, printed + line + printed + line);
  EXPECT_EQ(requestsFor("what=item").size(), 1u);
}

TEST_F(PageFetch, ItemInfoWhenLoggedOut) {
  server.setPage(Qel::itemApiUrl(30), FakeReply::redirect("/login.php"));
  server.setPage("/login.php", FakeReply::page("please log in"));
  std::string result;
  std::string console = capturedStdout([&] { result = runProbe("automate", {"get_api_itemid_info(30)()"}); });
  EXPECT_EQ(result, "error:Not logged in");
  EXPECT_EQ(console, "quillmar-lua error in get_api_itemid_info_callback: Not logged in\n");
}

}  // namespace
