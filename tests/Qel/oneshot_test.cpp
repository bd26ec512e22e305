// One-shot requests with redirects and cookies, against the fake game server: what
// goes on the wire, which cookie each hop carries, what the result holds.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Qel/Redirects.h"
#include "Qel/Util.h"
#include "support/CaptureStdout.h"
#include "support/FakeServer.h"

namespace {

using Qel::HeaderPairs;
using Qel::OneShotContext;
using QelTest::FakeReply;
using QelTest::FakeServer;
using QelTest::ScopedEnv;
using Names = std::vector<std::string>;

// Each test gets a new fixture object, and with it its own server, pages and request log. A test
// sets its pages, runs a request, then reads the log back to check what was sent on each hop.
class OneShot : public ::testing::Test {
 protected:
  // The base URI is the server's root, so a relative "/page.php" resolves to
  // `fs.url("/page.php")`. Without a cookie argument the first request carries no Cookie header at
  // all.
  OneShotContext context(std::optional<std::string> cookie = std::nullopt) {
    return OneShotContext{std::move(cookie), "test-agent", Qel::mkuri(fs.url("/"))};
  }
  // Runs `f` with standard output captured; gives what it printed.
  template <class F>
  std::string printed(F&& f) {
    return QelTest::capturedStdout(std::forward<F>(f));
  }

  // A proxy setting inherited from the environment would change where requests go, so the tests
  // must not depend on it.
  ScopedEnv noProxy{"QUILLMAR_USE_PROXY_SERVER", std::nullopt};
  FakeServer fs;
};

TEST_F(OneShot, DirectToThePortInTheUri) {
  // Pages are set by path alone: this one also answers "/page.php?a=1".
  fs.setPage("/page.php", FakeReply::page("hello").header("X-Test", "1"));
  Qel::PageResult r =
      Qel::requestFollowingRedirects(Qel::mkuri("/page.php?a=1"), std::nullopt, context("PHPSESSID=abc"));
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.finalUri.toString(), fs.url("/page.php?a=1"));
  // The comparison covers order and completeness. Content-Length is not set by the test; 5 is the
  // length of "hello".
  EXPECT_EQ(r.headers, (HeaderPairs{{"X-Test", "1"}, {"Content-Length", "5"}}));
  auto reqs = fs.requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The request line holds the full URL even when no proxy is used, not just the path.
  EXPECT_EQ(reqs[0].target, fs.url("/page.php?a=1"));
  EXPECT_EQ(reqs[0].headerNames(), (Names{"User-Agent", "Cookie", "Host", "Connection"}));
  EXPECT_EQ(reqs[0].header("User-Agent"), "test-agent");
  EXPECT_EQ(reqs[0].header("Cookie"), "PHPSESSID=abc");
  EXPECT_EQ(reqs[0].header("Host"), fs.authority());
  EXPECT_EQ(reqs[0].header("Connection"), "close");
}

TEST_F(OneShot, ThroughTheUpstreamProxy) {
  // Overrides the fixture's setting until the end of this test. The value is a bare host and port,
  // without a scheme.
  ScopedEnv proxy("QUILLMAR_USE_PROXY_SERVER", fs.authority());
  fs.setPage("/page.php", FakeReply::page("via proxy"));
  // Names under .invalid never resolve, so the page can only arrive through the proxy.
  OneShotContext ctx{std::nullopt, "test-agent", Qel::mkuri("http://game.invalid/")};
  EXPECT_EQ(Qel::requestFollowingRedirects(Qel::mkuri("/page.php"), std::nullopt, ctx).body, "via proxy");
  // An https: URL still goes to the proxy as a plain request.
  EXPECT_EQ(Qel::fetchUrlBody("agent", Qel::mkuri("https://data.invalid:8443/page.php")), "via proxy");
  auto reqs = fs.requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "http://game.invalid/page.php");
  EXPECT_EQ(reqs[0].headerNames(), (Names{"User-Agent", "Host", "Connection"}));
  EXPECT_EQ(reqs[0].header("Host"), "game.invalid");
  EXPECT_EQ(reqs[0].header("Connection"), "close");
  EXPECT_EQ(reqs[1].target, "https://data.invalid:8443/page.php");
  // The port belongs in Host because the URL names one; "game.invalid" above has none and is sent
  // bare.
  EXPECT_EQ(reqs[1].header("Host"), "data.invalid:8443");
  EXPECT_NE(reqs[0].conn, reqs[1].conn);  // one connection per request
}

TEST_F(OneShot, PostRedirectCarriesTheNewCookieOnly) {
  // The first reply sets two cookies, but only the first goes on to "/main.php", cut at its first
  // semicolon: "PHPSESSID=s3cr3t". It replaces "old=1" rather than joining it.
  fs.setPage("/login.php", FakeReply::redirect("/main.php")
                               .setCookie("PHPSESSID=s3cr3t; path=/; httponly")
                               .setCookie("appserver=www2")
                               .header("X-Hop", "1"));
  fs.setPage("/main.php", FakeReply::page("main page").header("X-Final", "2").setCookie("late=1"));
  Qel::PageResult r;
  std::string out = printed([&] {
    r = Qel::requestFollowingRedirects(Qel::mkuri("/login.php"), Qel::FormParams{{"a", "1"}, {"b", "x y"}},
                                       context("old=1"));
  });
  // One line per reply that sets cookies, naming its first cookie: "appserver" is missing, while
  // "late" is printed although no request follows it.
  EXPECT_EQ(out, "set-cookie_single: PHPSESSID\nset-cookie_single: late\n");
  EXPECT_EQ(r.body, "main page");
  EXPECT_EQ(r.finalUri.toString(), fs.url("/main.php"));
  // Set-Cookie headers are gathered from every hop in order, while other headers come from the
  // last reply only, so X-Hop is absent.
  EXPECT_EQ(r.headers, (HeaderPairs{{"Set-Cookie", "PHPSESSID=s3cr3t; path=/; httponly"},
                                    {"Set-Cookie", "appserver=www2"},
                                    {"X-Final", "2"},
                                    {"Set-Cookie", "late=1"},
                                    {"Content-Length", "9"}}));
  auto reqs = fs.requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "a=1&b=x+y");
  EXPECT_EQ(reqs[0].header("Cookie"), "old=1");
  // After the redirect the POST turns into a GET and its form body is dropped.
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].target, fs.url("/main.php"));
  EXPECT_EQ(reqs[1].header("Cookie"), "PHPSESSID=s3cr3t");
}

TEST_F(OneShot, RedirectWithoutSetCookieKeepsTheCookieOrNone) {
  // Covers statuses 303 and 301 in one chain. Each run makes three requests, so the log holds the
  // run with a cookie at 0 to 2 and the run without at 3 to 5.
  fs.setPage("/a.php", FakeReply::redirect("/b.php", 303));
  fs.setPage("/b.php", FakeReply::redirect("/c.php", 301));
  fs.setPage("/c.php", FakeReply::page("c"));
  EXPECT_EQ(Qel::requestFollowingRedirects(Qel::mkuri("/a.php"), std::nullopt, context("k=v")).body, "c");
  EXPECT_EQ(Qel::requestFollowingRedirects(Qel::mkuri("/a.php"), std::nullopt, context()).body, "c");
  auto reqs = fs.requests(6);
  ASSERT_EQ(reqs.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].header("Cookie"), "k=v") << i;
  for (int i = 3; i < 6; ++i) EXPECT_EQ(reqs[i].header("Cookie"), std::nullopt) << i;
}

TEST_F(OneShot, CookieGoesOnlyToItsHost) {
  // 127.0.0.1 and localhost reach the same server but are different hosts.
  std::string other = "http://localhost:" + std::to_string(fs.port());
  fs.setPage("/start.php", FakeReply::redirect(other + "/away.php"));
  // The cookie is set by the first host, must stay unsent during two hops on localhost, and must
  // return once the chain is back at "/back.php".
  fs.setPage("/set.php", FakeReply::redirect(other + "/dir/a.php").setCookie("mine=1"));
  // On the other host a relative Location resolves against the redirected URL.
  fs.setPage("/dir/a.php", FakeReply::redirect("b.php"));
  fs.setPage("/dir/b.php", FakeReply::redirect(fs.url("/back.php")));
  fs.setPage("/away.php", FakeReply::page("away"));
  fs.setPage("/back.php", FakeReply::page("back"));

  EXPECT_EQ(Qel::requestFollowingRedirects(Qel::mkuri("/start.php"), std::nullopt, context("game=1")).body,
            "away");
  Qel::PageResult r;
  // Captured only to keep the cookie line out of the test output; the text is not checked.
  printed([&] { r = Qel::requestFollowingRedirects(Qel::mkuri("/set.php"), std::nullopt, context()); });
  EXPECT_EQ(r.body, "back");
  auto reqs = fs.requests(6);
  ASSERT_EQ(reqs.size(), 6u);
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  for (const auto& q : reqs) seen.emplace_back(q.target, q.header("Cookie"));
  EXPECT_EQ(seen, (decltype(seen){{fs.url("/start.php"), "game=1"},
                                  {other + "/away.php", std::nullopt},
                                  {fs.url("/set.php"), std::nullopt},
                                  {other + "/dir/a.php", std::nullopt},
                                  {other + "/dir/b.php", std::nullopt},
                                  {fs.url("/back.php"), "mine=1"}}));
}

TEST_F(OneShot, ThreeHundredWithoutLocationFails) {
  // A page sent with status 302 has a redirect status but no Location.
  fs.setPage("/nowhere.php", FakeReply::page("moved", 302));
  fs.setPage("/fine.php", FakeReply::page("fine", 200));
  try {
    Qel::requestFollowingRedirects(Qel::mkuri("/nowhere.php"), std::nullopt, context());
    FAIL() << "no error";
  } catch (const Qel::InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing redirect: No location header");
  }
  // The same lack of a Location is no error with status 200.
  EXPECT_EQ(Qel::requestFollowingRedirects(Qel::mkuri("/fine.php"), std::nullopt, context()).body, "fine");
}

TEST_F(OneShot, LocationWithBlanks) {
  // This Location does not parse as it stands. The failure is printed, then each blank becomes
  // "+", in path and query alike, giving "/b+c.php?x=1+2".
  fs.setPage("/a.php", FakeReply::redirect("/b c.php?x=1 2"));
  fs.setPage("/b+c.php", FakeReply::page("plussed"));
  // "%zz" is not a valid escape, so replacing the blank does not help and the request throws.
  fs.setPage("/bad.php", FakeReply::redirect("/x y%zz"));
  Qel::PageResult r;
  std::string out =
      printed([&] { r = Qel::requestFollowingRedirects(Qel::mkuri("/a.php"), std::nullopt, context()); });
  EXPECT_EQ(out, "parseuriref fail: \"/b c.php?x=1 2\"\n");
  EXPECT_EQ(r.body, "plussed");
  EXPECT_EQ(r.finalUri.toString(), fs.url("/b+c.php?x=1+2"));
  EXPECT_EQ(fs.requests(2).at(1).target, fs.url("/b+c.php?x=1+2"));

  // The exception is caught inside the lambda, so `printed` returns normally and the output can
  // still be checked.
  out = printed([&] {
    EXPECT_THROW(Qel::requestFollowingRedirects(Qel::mkuri("/bad.php"), std::nullopt, context()),
                 Qel::InternalError);
  });
  EXPECT_EQ(out, "parseuriref fail: \"/x y%zz\"\n");
}

TEST_F(OneShot, TwentyRedirectsAreFollowedTwentyOneFail) {
  // Builds the chain /r0 to /r21. Starting at /r1 takes 20 redirects and 21 requests; starting at
  // /r0 would need 21 redirects.
  for (int i = 0; i <= 20; ++i) {
    fs.setPage("/r" + std::to_string(i), FakeReply::redirect("/r" + std::to_string(i + 1)));
  }
  fs.setPage("/r21", FakeReply::page("end"));
  EXPECT_EQ(Qel::requestFollowingRedirects(Qel::mkuri("/r1"), std::nullopt, context()).body, "end");
  EXPECT_EQ(fs.requests(21).size(), 21u);
  // Without this the second count would include the first run's 21 requests.
  fs.clearRequests();
  try {
    Qel::requestFollowingRedirects(Qel::mkuri("/r0"), std::nullopt, context());
    FAIL() << "no error";
  } catch (const Qel::InternalError& e) {
    // The message names the URL the chain started from, not the hop where it stopped.
    EXPECT_EQ(e.message(), "Too many redirects (limit 20) while loading " + fs.url("/r0"));
  }
  EXPECT_EQ(fs.requests(21).size(), 21u);  // the 21st redirect is not followed
}

TEST_F(OneShot, FetchUrlBodyTakesAnyReplyAsIs) {
  // The explicit length keeps the bytes after the embedded NUL, which would otherwise end the
  // string.
  const std::string bytes("not \0 found \xe9\xff", 15);
  fs.setPage("/data.txt", FakeReply::page(bytes, 404).setCookie("c=1"));
  fs.setPage("/moved.txt", FakeReply::redirect("/data.txt"));
  // A 404 is not an error here: its body comes back byte for byte.
  EXPECT_EQ(Qel::fetchUrlBody("agent", Qel::mkuri(fs.url("/data.txt"))), bytes);
  EXPECT_EQ(Qel::fetchUrlBody("agent", Qel::mkuri(fs.url("/moved.txt"))), "");  // not followed
  auto reqs = fs.requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headerNames(), (Names{"User-Agent", "Host", "Connection"}));
}

}  // namespace
