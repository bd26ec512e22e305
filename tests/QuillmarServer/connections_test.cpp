// The values a browser request is worked into, the session table, and a new session's
// record (whose upstream worker connects at once).
#include "QuillmarServer/Connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "Lua/Instances.h"
#include "Lua/ReferenceData.h"
#include "Qel/HttpLowlevel.h"
#include "Qel/Util.h"
#include "support/FakeServer.h"
#include "support/ScriptedConn.h"

namespace {

using namespace QuillmarServer;
using Qel::FormParams;
using QelTest::ScopedEnv;

// Drives the server's request and session code with fixed inputs and compares exact results. The
// request tests parse text with this helper, which throws on a bad literal so that a broken table
// row cannot pass for a result, and hand the Uri to the function under test. The table tests use
// hand-made records with no upstream worker and tell records apart by their data pointer. What a
// lookup returns marks the session as in use for as long as it lives, which decides whose caches
// may go. The last test builds a real session against a fake server.
Qel::Uri target(const std::string& text) {
  auto uri = Qel::Uri::parseReference(text);
  if (!uri) throw std::runtime_error("test target does not parse: " + text);
  return *uri;
}

// A reference starting with two slashes names a host: "//x" parses as host "x" with an empty path.
// Reducing the slashes must therefore turn that host back into a path, giving "/x". Double slashes
// further in stay.
TEST(RequestValues, LeadingSlashesReduceToOne) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"//x", "/x"},
      {"///a/b", "/a/b"},
      {"//newchatmessages.php?x=1", "/newchatmessages.php?x=1"},
      {"/", "/"},
      {"", ""},
      {"/a//b", "/a//b"},
      {"main.php", "main.php"},
      {"http://h/p", "http://h/p"},
      {"//[::1]/x", std::nullopt},  // "/[::1]/x" is no URI reference
  };
  for (const auto& [in, out] : cases) {
    auto uri = request_uri(target(in));
    EXPECT_EQ(uri ? std::optional<std::string>(uri->toString()) : std::nullopt, out) << in;
  }
}

// An empty body is no form at all, not an empty one. A final "&" closes a pair without opening
// another, so "a=1&" gives one pair and "&" gives one empty pair. Each pair splits at its first
// "=", and an incomplete escape such as "%2" stays as written.
TEST(RequestValues, BodyIsAFormWhateverTheMethod) {
  const std::pair<const char*, std::optional<FormParams>> cases[] = {
      {"", std::nullopt},
      {"a=1&b", FormParams{{"a", "1"}, {"b", ""}}},
      {"a=1&&b=2", FormParams{{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"a=1&", FormParams{{"a", "1"}}},
      {"x=%41+b%2&y=a=b", FormParams{{"x", "A b%2"}, {"y", "a=b"}}},
      {"&", FormParams{{"", ""}}},
  };
  for (const auto& [body, params] : cases) EXPECT_EQ(request_form_params(body), params) << body;
}

// The suffix is added when the browser's text contains "Safari" but not "Chrome", matched by case
// and anywhere in a word. A missing header gives the bare version, while an empty one still adds
// the separating space.
TEST(RequestValues, UpstreamUserAgent) {
  const std::string v = "quillmar/3.0-prerelease-8-alpha (linux)";
  const std::string fake = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, v},
      {"", v + " "},
      {"Mozilla/5.0", v + " Mozilla/5.0"},
      {"Mozilla/5.0 Safari/605", v + " Mozilla/5.0 Safari/605" + fake},
      {"Chrome/124 Safari/537", v + " Chrome/124 Safari/537"},
      {"Mozilla/5.0 safari/605", v + " Mozilla/5.0 safari/605"},
      {"Safari Chromium", v + " Safari Chromium" + fake},  // "Chromium" holds no "Chrome"
      {"xSafarix", v + " xSafarix" + fake},
  };
  for (const auto& [browser, agent] : cases)
    EXPECT_EQ(upstream_user_agent(browser), agent) << browser.value_or("none");
}

TEST(RequestValues, BaseAndConnectionUrls) {
  {
    // The inner block confines the unset variables, so the default address is checked before a
    // server is set below.
    ScopedEnv server("QUILLMAR_SERVER", std::nullopt);
    ScopedEnv proxy("QUILLMAR_USE_PROXY_SERVER", std::nullopt);
    EXPECT_EQ(base_url_text(), "http://game.invalid/");
    EXPECT_EQ(connection_url_text(base_url_text()), "http://game.invalid/");
  }
  ScopedEnv server("QUILLMAR_SERVER", "http://127.0.0.1:8080/");
  EXPECT_EQ(base_url_text(), "http://127.0.0.1:8080/");
  for (const auto& [setting, url] :
       {std::pair<std::string, std::string>{"proxy.example:3128", "proxy://proxy.example:3128/"},
        {"", "proxy:///"}}) {
    ScopedEnv proxy("QUILLMAR_USE_PROXY_SERVER", setting);
    EXPECT_EQ(connection_url_text(base_url_text()), url) << setting;
  }
}

// The path must match exactly, including case and the lack of a trailing slash; host and query
// play no part.
TEST(RequestValues, ChatPaths) {
  const std::pair<const char*, bool> cases[] = {
      {"/favicon.ico", true},           {"/newchatmessages.php", true},  {"/submitnewchat.php?a=1", true},
      {"/newchatmessages.php/", false}, {"/NewChatMessages.php", false}, {"/main.php", false},
      {"newchatmessages.php", false},   {"http://h/favicon.ico", true},
  };
  for (const auto& [path, chat] : cases) EXPECT_EQ(is_chat_path(target(path)), chat) << path;
  // Unreduced, this target would be a host with an empty path, so the slashes have to be reduced
  // before the chat check.
  EXPECT_TRUE(is_chat_path(*request_uri(target("//newchatmessages.php"))));
}

TEST(RequestValues, FailureAnswerIsThe500WithThePrintedError) {
  QelTest::ScriptedConn conn;
  Qel::respondHTTP(conn, failure_response(std::make_exception_ptr(Qel::InternalError("no \"page\""))));
  // The comparison covers every byte, so header order, the space after 500 and the escaped quotes
  // inside the printed error all count.
  EXPECT_EQ(conn.written(),
            "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Error:\n\nInternalError \"no \\\"page\\\"\"");
}

// ---------------------------------------------------------------------------------

Qel::ServerSessionType marker(int n) {
  auto data = std::make_shared<Qel::SessionDataType>();
  data->lastRequestTime = std::make_shared<Qel::Cell<Qel::UtcTime>>(Qel::UtcTime{n});
  return Qel::ServerSessionType{nullptr, nullptr, data};
}

TEST(SessionTable, OneRecordPerKeyMadeOnce) {
  SessionTable table;
  int made = 0;
  auto create = [&] { return marker(++made); };
  const std::string url = "http://game.invalid/";
  // The lookup result is a temporary that ends with this statement, so the session is kept as a
  // value of its own and is no longer in use afterwards.
  auto a = table.findOrCreate({"aaa", url}, create).session();
  auto a2 = table.findOrCreate({"aaa", url}, create).session();
  auto none = table.findOrCreate({std::nullopt, url}, create).session();
  auto none2 = table.findOrCreate({std::nullopt, url}, create).session();
  auto viaProxy = table.findOrCreate({"aaa", "proxy://p:3128/"}, create).session();
  // Five lookups make three records: "aaa" direct, no id direct, and "aaa" through the proxy. A
  // missing id is a key like any other, and the URL is part of the key.
  EXPECT_EQ(made, 3);
  EXPECT_EQ(a.serverSessionData, a2.serverSessionData);
  EXPECT_EQ(none.serverSessionData, none2.serverSessionData);
  EXPECT_NE(a.serverSessionData, none.serverSessionData);
  EXPECT_NE(a.serverSessionData, viaProxy.serverSessionData);
  EXPECT_EQ(table.size(), 3u);
}

TEST(SessionTable, ConcurrentFirstRequestsShareOneRecord) {
  SessionTable table;
  std::atomic<int> made{0};
  // Sized up front so that each thread writes its own slot without a lock; the slots are read
  // after the joins.
  std::vector<std::shared_ptr<Qel::SessionDataType>> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = table
                    .findOrCreate({"same", "u"},
                                  [&] {
                                    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow creation
                                    return marker(++made);
                                  })
                    .session()
                    .serverSessionData;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

// A record with a cached interpreter and an item index, as a session has after a page.
Qel::ServerSessionType withCaches() {
  auto data = std::make_shared<Qel::SessionDataType>();
  // One entry here and a non-null index below are enough, since the test looks at whether the
  // caches are there and not at what they hold.
  data->luaInstances = std::make_shared<Qel::Cell<Qel::LuaInstanceMap>>(
      Qel::LuaInstanceMap{{{"scripts/printer.lua", "printer"}, std::make_shared<Qel::LuaInstanceCell>()}});
  data->itemDataCache = std::make_shared<Qel::Cell<std::shared_ptr<const Qel::ItemDataType>>>(
      std::make_shared<const Qel::ItemDataType>());
  return Qel::ServerSessionType{nullptr, nullptr, data};
}

// Past its bound the table drops the caches of the least recently used session with no
// request under way; one in use keeps them until a later lookup finds it idle. A
// record whose caches went keeps its place for good.
TEST(SessionTable, CachesBeyondTheBoundGoOnlyFromSessionsNotInUse) {
  SessionTable table(2);
  std::map<std::string, std::shared_ptr<Qel::SessionDataType>> data;
  // Returns the use to the caller: a call that ignores it makes the session idle again at once,
  // while storing it keeps the session busy. The saved pointer lets the test look at a record
  // without another lookup, which would change the order of use.
  auto visit = [&](const std::string& name) {
    auto use = table.findOrCreate({name, "u"}, withCaches);
    data[name] = use.session().serverSessionData;
    return use;
  };
  auto cached = [&](const std::string& name) {
    // The name must have been visited before, or the map would supply a null pointer. Both caches
    // have to go together.
    bool lua = !data[name]->luaInstances->read().empty(), items = data[name]->itemDataCache->read() != nullptr;
    EXPECT_EQ(lua, items) << name;
    return lua;
  };
  // Optional, so that the use can be ended midway through the test.
  std::optional<SessionTable::Use> a = visit("a");  // a request of "a" under way
  visit("b");
  visit("c");  // "a" is the oldest but in use: "b" goes
  EXPECT_TRUE(cached("a"));
  EXPECT_FALSE(cached("b"));
  EXPECT_TRUE(cached("c"));
  a.reset();
  visit("d");  // "a" is idle now
  EXPECT_FALSE(cached("a"));
  EXPECT_TRUE(cached("c"));
  EXPECT_TRUE(cached("d"));
  // The record exists, so nothing is created and its caches stay empty, yet it takes one of the
  // two places: "d" and "b" are now the latest.
  visit("b");  // back among the recent ones (its hooks would make its caches again): "c" goes
  EXPECT_FALSE(cached("c"));
  EXPECT_TRUE(cached("d"));
  EXPECT_EQ(table.size(), 4u);
  // Losing its caches did not cost "a" its record: the same data pointer comes back.
  EXPECT_EQ(table.findOrCreate({"a", "u"}, withCaches).session().serverSessionData, data["a"]);
}

TEST(NewSession, StartsItsUpstreamConnectionAtOnceWithFreshCells) {
  QelTest::FakeServer fake;
  ServerHandles handles;
  handles.logDbMap = makeLogDbTable();
  handles.stateDbMap = makeStateDbTable();
  // Taken before the call, so that the new session's time can be bounded from both sides.
  Qel::UtcTime before = Qel::nowUtc();
  Qel::ServerSessionType session = new_session(fake.url("/"), handles);
  EXPECT_EQ(session.chatConnChannel, session.pageConnChannel);
  ASSERT_TRUE(session.pageConnChannel);
  const Qel::SessionDataType& data = *session.serverSessionData;
  // Two layers: the cell must already exist, and the value inside it must still be empty.
  auto status = data.apiStatusCache->read();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->with([](auto& v) { return v; }), std::nullopt);
  EXPECT_GE(data.lastRequestTime->read(), before);
  EXPECT_LE(data.lastRequestTime->read(), Qel::nowUtc());
  EXPECT_FALSE(data.itemDataCache->read());
  EXPECT_FALSE(data.sessionStateRef->read());
  EXPECT_TRUE(data.luaInstances->read().empty());
  EXPECT_TRUE(data.logDbJob);
  EXPECT_TRUE(data.stateDbJob);
  // The worker connects without waiting for a request.
  for (int i = 0; i < 1000 && fake.connections().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above gives up after 1000 rounds of 10 ms, about ten seconds, so a worker that never
  // connects fails here and does not hang the test.
  EXPECT_EQ(fake.connections().size(), 1u);
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
