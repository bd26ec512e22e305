// Session page requests against the fake game server: the request that reaches the
// server, the http-log line, redirects (relative, absolute, to another host, endless),
// connection failures, the status refresh, and the path check of the page operations.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Qel/Http.h"
#include "Qel/HttpLowlevel.h"
#include "Qel/Util.h"
#include "support/FakeServer.h"
#include "support/SessionFixture.h"

using namespace Qel;
using QelTest::FakeReply;
using QelTest::FakeServer;
using QelTest::RecordedRequest;
using QelTest::SessionFixture;

namespace {

// Works on a recorded target because requests carry the full URL there, as the first test checks.
// The query falls away: a target ending in /main.php?x=1 gives /main.php, so tests can compare
// steps without the server's port.
std::string pathOf(const RecordedRequest& r) { return Uri::parseAbsolute(r.target)->path(); }

// Log lines without their "[   12.3ms] " prefix, which must be there.
std::vector<std::string> logTexts(const std::vector<std::string>& lines) {
  // Static, so the pattern is compiled once. It allows blanks as padding after the bracket and
  // exactly one digit after the point, but no minus sign: a line with a negative interval does not
  // match, which is why the test of the log interval reads its lines raw.
  static const std::regex prefix(R"(^\[ *[0-9]+\.[0-9]ms\] )");
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(l, m, prefix)) << l;
    out.push_back(m.suffix());
  }
  // A missing prefix is reported with EXPECT above rather than ASSERT, since gtest's ASSERT macros
  // return without a value and do not compile in a function that returns one.
  return out;
}

// gtest builds a new fixture for each test, so pages, recorded requests, log lines and the
// session's cookies do not carry over from one test to the next. Within a test they do, hence the
// clearRequests calls in the loops.
class HttpreqTest : public ::testing::Test {
 protected:
  // Must be declared before fx: members are initialized in this order and fx takes its base
  // address from the running server. Destruction goes the other way, so the session ends while the
  // server still exists.
  FakeServer server;
  SessionFixture fx{server.url("/"), std::string("PHPSESSID=sess1; other=2")};
};

TEST_F(HttpreqTest, RelativeGetGoesToTheBaseHostAndIsLoggedAsGiven) {
  server.setPage("/main.php", FakeReply::page("main page").header("X-Test", "1"));
  // httpreq hands back a waiter, and the trailing () runs it to get the page. With std::nullopt in
  // place of form fields the request is a GET; the last argument asks for a status refresh behind
  // the page.
  PageResult r = httpreq(fx.ref, mkuri("/main.php?x=1"), std::nullopt, false)();
  EXPECT_EQ(r.body, "main page");
  EXPECT_EQ(r.finalUri.toString(), server.url("/main.php?x=1"));
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"X-Test", "1"}));

  auto requests = server.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, server.url("/main.php?x=1"));  // the full URL, as to a proxy
  EXPECT_EQ(requests[0].header("Cookie"), "PHPSESSID=sess1; other=2");
  EXPECT_EQ(requests[0].header("User-Agent"), "quillmar-test-agent");

  // Log lines sit in the fixture's queue until this call runs them, so the log file has to be read
  // after it.
  fx.runLogActions();
  EXPECT_EQ(logTexts(fx.logLines("http-log.txt")), std::vector<std::string>{"/main.php?x=1"});
}

TEST_F(HttpreqTest, WaiterGivesTheSameResultEachTimeWithOneRequest) {
  server.setPage("/once.php", FakeReply::page("once"));
  auto waiter = httpreq(fx.ref, mkuri("/once.php"), std::nullopt, false);
  EXPECT_EQ(waiter().body, "once");
  EXPECT_EQ(waiter().body, "once");
  // The count is exact: a waiter that sent its request again on the second call would make it two,
  // although both bodies would still be right.
  EXPECT_EQ(server.requests(1, 200).size(), 1u);
}

TEST_F(HttpreqTest, ReplyIsTakenOverAndFollowedWhenNobodyRunsTheWaiter) {
  server.setPage("/r.php", FakeReply::redirect("/s.php"));
  server.setPage("/s.php", FakeReply::page("s"));
  // Read before the request starts, so the comparison at the end shows that the reply moved the
  // time forward even with no waiter to take it.
  UtcTime before = fx.session->lastRequestTime->read();
  httpreq(fx.ref, mkuri("/r.php"), std::nullopt, false);  // the waiter is dropped at once
  auto requests = server.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(pathOf(requests[1]), "/s.php");
  // With no waiter to block on, the test polls the queue until both steps have put in their log
  // line. It gives up after 5000 rounds of at least 1 ms, about five seconds, and the comparison
  // below then fails instead of the test hanging.
  for (int i = 0; i < 5000 && fx.logQueue->size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fx.runLogActions();
  EXPECT_EQ(logTexts(fx.logLines("http-log.txt")), (std::vector<std::string>{"/r.php", "/s.php"}));
  EXPECT_GT(fx.session->lastRequestTime->read(), before);
}

TEST_F(HttpreqTest, PostRedirectedRelativelyIsFollowedByAGetOnTheWorker) {
  // The extra header stands between the two cookies to show the selection: Location and both
  // Set-Cookie headers of the redirect are kept, in their order, and X-Ignored is not.
  server.setPage("/post.php", FakeReply::redirect("/choice.php")
                                  .setCookie("newsess=abc; path=/")
                                  .header("X-Ignored", "1")
                                  .setCookie("second=2"));
  server.setPage("/choice.php", FakeReply::page("choice page").header("X-Final", "yes"));
  // The cookie line is printed while the request is carried out, so the capture has to start
  // before httpreq and end after the waiter has returned.
  testing::internal::CaptureStdout();
  PageResult r =
      httpreq(fx.ref, mkuri("/post.php"), FormParams{{"name", "bob"}, {"password", "hunter2"}}, false)();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(r.body, "choice page");
  EXPECT_EQ(r.finalUri.toString(), server.url("/choice.php"));
  ASSERT_GE(r.headers.size(), 4u);
  // The length check above has to be an ASSERT: with fewer than four headers, begin() + 4 would
  // run past the end. Headers after the fourth are left open.
  HeaderPairs front(r.headers.begin(), r.headers.begin() + 4);
  EXPECT_EQ(front, (HeaderPairs{{"Location", "/choice.php"},
                                {"Set-Cookie", "newsess=abc; path=/"},
                                {"Set-Cookie", "second=2"},
                                {"X-Final", "yes"}}));
  // The console gets the cookie's name without its value: newsess=abc is printed as newsess, and
  // the next check looks for abc in the whole output.
  EXPECT_NE(out.find("set-cookie_pipe: newsess\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("abc"), std::string::npos) << "a cookie value reached the console";

  auto requests = server.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "name=bob&password=hunter2");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(pathOf(requests[1]), "/choice.php");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[0].conn, requests[1].conn);  // through the session's worker

  fx.runLogActions();
  // The password reaches the server as hunter2, but the log line shows it as an empty string,
  // while the name field is logged in full. The redirect step adds a line of its own.
  EXPECT_EQ(logTexts(fx.logLines("http-log.txt")),
            (std::vector<std::string>{R"(/post.php [("name","bob"),("password","")])", "/choice.php"}));
}

TEST_F(HttpreqTest, RedirectToAFragmentSendsNoFragment) {
  server.setPage("/r1.php", FakeReply::redirect("/r2.php#top"));
  server.setPage("/r2.php", FakeReply::page("r2 page"));
  EXPECT_EQ(httpreq(fx.ref, mkuri("/r1.php"), std::nullopt, false)().body, "r2 page");
  auto requests = server.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, server.url("/r2.php"));
}

TEST_F(HttpreqTest, AbsoluteRedirectIsAOneShotGetWithOnlyTheNewCookie) {
  // The attributes after the first semicolon must not come back to the server: from "sid=xyz;
  // path=/; HttpOnly" the next request carries sid=xyz, and the session's own PHPSESSID and other
  // cookies are not added to it.
  server.setPage("/a.php", FakeReply::redirect(server.url("/b.php")).setCookie("sid=xyz; path=/; HttpOnly"));
  server.setPage("/b.php", FakeReply::page("page b").header("X-B", "1"));
  PageResult r = httpreq(fx.ref, mkuri("/a.php"), std::nullopt, false)();
  EXPECT_EQ(r.body, "page b");
  EXPECT_EQ(r.finalUri.toString(), server.url("/b.php"));
  for (const auto& h : r.headers) EXPECT_NE(h.first, "Location");  // the 302's headers are not added

  auto requests = server.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(pathOf(requests[1]), "/b.php");
  EXPECT_EQ(requests[1].header("Cookie"), "sid=xyz");
  EXPECT_NE(requests[0].conn, requests[1].conn);  // not on the worker's connection
  fx.runLogActions();
  // Unlike a relative redirect, which logs both steps, the absolute one leaves just the line of
  // the first request.
  EXPECT_EQ(logTexts(fx.logLines("http-log.txt")), std::vector<std::string>{"/a.php"});
}

TEST_F(HttpreqTest, AbsoluteRedirectWithoutSetCookieCarriesTheSessionCookie) {
  server.setPage("/a.php", FakeReply::redirect(server.url("/b.php")));
  server.setPage("/b.php", FakeReply::page("page b"));
  httpreq(fx.ref, mkuri("/a.php"), std::nullopt, false)();
  auto requests = server.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Cookie"), "PHPSESSID=sess1; other=2");
}

TEST_F(HttpreqTest, AbsoluteRedirectToAnotherHostCarriesNoCookie) {
  // The same fake server under another host name: the request still arrives and is recorded, yet
  // the redirect counts as leaving the session's host.
  std::string other = "http://localhost:" + std::to_string(server.port()) + "/c.php";
  // The cookie is set on purpose. Without it the check below would show just that the session's
  // cookies stay behind; with it, that a newly set one does too.
  server.setPage("/a.php", FakeReply::redirect(other).setCookie("sid=xyz"));
  server.setPage("/c.php", FakeReply::page("page c"));
  PageResult r = httpreq(fx.ref, mkuri("/a.php"), std::nullopt, false)();
  EXPECT_EQ(r.body, "page c");
  auto requests = server.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, other);
  // std::nullopt means that the header is absent, which is different from a Cookie header with an
  // empty value.
  EXPECT_EQ(requests[1].header("Cookie"), std::nullopt);
}

TEST_F(HttpreqTest, EndlessRedirectsStopAtTheLimit) {
  struct Case {
    const char* name;
    std::string location;
  };
  // The two forms take different routes, the session's worker for the relative one and one-shot
  // requests for the absolute one, so the limit has to hold on both.
  const Case cases[] = {{"relative", "/loop.php"}, {"absolute", server.url("/loop.php")}};
  for (const auto& c : cases) {
    // Both cases use one server, so without this the second would also count the 21 requests of
    // the first.
    server.clearRequests();
    server.setPage("/loop.php", FakeReply::redirect(c.location));
    auto waiter = httpreq(fx.ref, mkuri("/loop.php"), std::nullopt, false);
    try {
      waiter();
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const InternalError& e) {
      EXPECT_NE(e.message().find("limit 20"), std::string::npos) << c.name << ": " << e.message();
    }
    // The first request and 20 redirects.
    EXPECT_EQ(server.requests(21, 200).size(), 21u) << c.name;
  }
}

TEST_F(HttpreqTest, BrokenRedirectsFailThePageAfterTheLogLine) {
  // A 302 with no Location header, and below it a 304: both have a redirect-class status but give
  // no place to go, so the waiter throws InternalError. Their log lines are written all the same.
  server.setPage("/noloc.php", FakeReply::page("", 302));
  server.setPage("/notmod.php", FakeReply::page("", 304));
  for (const char* path : {"/noloc.php", "/notmod.php"}) {
    EXPECT_THROW(httpreq(fx.ref, mkuri(path), std::nullopt, false)(), InternalError) << path;
  }
  fx.runLogActions();
  EXPECT_EQ(logTexts(fx.logLines("http-log.txt")), (std::vector<std::string>{"/noloc.php", "/notmod.php"}));
}

TEST_F(HttpreqTest, LocationWithABlankIsRequestedWithAPlus) {
  // A blank is not allowed in a URI reference, so parsing fails and the text is printed in quotes.
  // The blank then becomes a plus, and the relative name is resolved against /start.php, giving
  // /go+here.php.
  server.setPage("/start.php", FakeReply::redirect("go here.php"));
  server.setPage("/go+here.php", FakeReply::page("arrived"));
  testing::internal::CaptureStdout();
  PageResult r = httpreq(fx.ref, mkuri("/start.php"), std::nullopt, false)();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.body, "arrived");
  EXPECT_NE(out.find("parseuriref fail: \"go here.php\"\n"), std::string::npos) << out;
}

TEST_F(HttpreqTest, DroppedConnectionFailsOnlyTheUnansweredPage) {
  server.setPage("/p1", FakeReply::page("one"));
  server.setPage("/p2", FakeReply::page("two"));
  FakeReply drop;
  drop.action = FakeReply::Action::Drop;
  server.setPage("/p3", drop);
  server.setPage("/p4", FakeReply::page("four"));
  // The three requests are started before any waiter runs, so the dropped connection meets a
  // session with two pages answered and one open. The failure must reach w3 alone.
  auto w1 = httpreq(fx.ref, mkuri("/p1"), std::nullopt, false);
  auto w2 = httpreq(fx.ref, mkuri("/p2"), std::nullopt, false);
  auto w3 = httpreq(fx.ref, mkuri("/p3?x=1"), std::nullopt, false);
  EXPECT_EQ(w1().body, "one");
  EXPECT_EQ(w2().body, "two");
  try {
    w3();
    ADD_FAILURE() << "no failure";
  } catch (const HttpRequestException& e) {
    // rfind with position 0 tests for a prefix, because the exception text after it varies. The
    // message names /p3 without the query ?x=1 that was requested.
    EXPECT_EQ(e.printed().rfind("Network connection error while loading /p3 (exception: ", 0), 0u) << e.printed();
  }
  EXPECT_EQ(httpreq(fx.ref, mkuri("/p4"), std::nullopt, false)().body, "four");
  auto requests = server.requests(4);
  ASSERT_EQ(requests.size(), 4u);
  // The session recovers by itself: the request after the drop goes out on a new connection, with
  // no call in between to reset anything.
  EXPECT_NE(requests[3].conn, requests[0].conn);
}

TEST_F(HttpreqTest, RefreshFetchesTheStatusBehindThePage) {
  QelTest::FakeStatus status;
  status.name = "before";
  server.setStatus("sess1", status);
  std::string old = getCachedApiStatus(fx.ref);
  EXPECT_NE(old.find("before"), std::string::npos) << old;
  auto oldWaiter = refApiStatusFn(fx.ref);  // bound to the cell holding the old status

  status.name = "after";
  server.setStatus("sess1", status);
  server.clearRequests();
  server.setPage("/main.php", FakeReply::page("main"));
  auto page = httpreq(fx.ref, mkuri("/main.php"), std::nullopt, true);
  // Asked before the page's waiter has run, so the refresh must already be under way from the
  // httpreq call. A cached "before" here would mean that the old status was still being given out.
  std::string fresh = getCachedApiStatus(fx.ref);
  EXPECT_NE(fresh.find("after"), std::string::npos) << fresh;
  EXPECT_EQ(page().body, "main");
  // The earlier waiter keeps giving the old text even though the refresh has finished: a refresh
  // does not change what a waiter already handed out returns.
  EXPECT_EQ(oldWaiter(), old);

  auto requests = server.requests(2);
  ASSERT_EQ(requests.size(), 2u);  // the reader waited for the prefetch, no request of its own
  EXPECT_EQ(pathOf(requests[0]), "/main.php");
  EXPECT_EQ(pathOf(requests[1]), "/api.php");
}

// The status request behind a page is written once the page's reply has been read, not
// pipelined behind it, and still before a request that follows from the page: with a
// slow page (and with one that redirects to it: each step has its status), it reaches the
// server after every earlier reply on its connection was sent, and before the next page.
TEST_F(HttpreqTest, TheStatusBehindAPageIsWrittenOnceThePageIsAnswered) {
  struct Case {
    const char* path;
    std::vector<std::string> paths;  // in the order the server got them
  };
  // Every page step asked for with a refresh is followed by its own /api.php, so the redirected
  // case has two. /next.php is requested without one and comes last.
  const Case kCases[] = {
      {"/slow.php", {"/slow.php", "/api.php", "/next.php"}},
      {"/moved.php", {"/moved.php", "/api.php", "/slow.php", "/api.php", "/next.php"}},
  };
  FakeReply slow = FakeReply::page("slow");
  slow.delayMs = 100;  // a status request written at once would arrive meanwhile
  server.setPage("/slow.php", slow);
  server.setPage("/moved.php", FakeReply::redirect("/slow.php"));
  server.setPage("/next.php", FakeReply::page("next"));
  server.setStatus("sess1", QelTest::FakeStatus{});
  for (const Case& c : kCases) {
    (void)getCachedApiStatus(fx.ref);
    // The status call before this settles any fetch still open and the clear then drops its
    // record, so the list below starts with the page of this case.
    server.clearRequests();
    EXPECT_EQ(httpreq(fx.ref, mkuri(c.path), std::nullopt, true).take().body, "slow") << c.path;
    EXPECT_EQ(httpreq(fx.ref, mkuri("/next.php"), std::nullopt, false).take().body, "next");
    (void)getCachedApiStatus(fx.ref);  // the status fetched behind the page: nothing more is asked

    auto requests = server.requests(c.paths.size());
    std::vector<std::string> paths;
    for (const auto& r : requests) paths.push_back(pathOf(r));
    EXPECT_EQ(paths, c.paths) << c.path;
    for (const auto& r : requests) {
      if (pathOf(r) == "/api.php") {
        // The two numbers are equal when each earlier request on that connection had its reply by
        // then. A status written during the 100 ms delay of /slow.php would show one reply fewer.
        EXPECT_EQ(r.repliesBefore, r.index) << c.path << ": pipelined behind a page";
      }
    }
  }
}

TEST_F(HttpreqTest, LastRequestTimeStartsTheLogIntervalOfAWaitingRequest) {
  server.setPage("/a", FakeReply::page("a"));
  UtcTime before = fx.session->lastRequestTime->read();
  httpreq(fx.ref, mkuri("/a"), std::nullopt, false)();
  UtcTime after = fx.session->lastRequestTime->read();
  EXPECT_GT(after, before);
  // A request started before the session's last reply is logged from that reply on.
  fx.session->lastRequestTime->write(UtcTime{after.micros + 3'600'000'000LL});
  // The time written above lies 3'600'000'000 microseconds, or one hour, ahead. The interval is
  // therefore a few milliseconds minus 3,600,000 ms, which begins with -3599 as long as less than
  // about a second has passed since the time was read.
  httpreq(fx.ref, mkuri("/a"), std::nullopt, false)();
  fx.runLogActions();
  // Taken raw, not through logTexts, because the minus sign does not fit the prefix pattern there.
  auto lines = fx.logLines("http-log.txt");
  ASSERT_EQ(lines.size(), 2u);
  // From the (future) last reply time to the end: about minus one hour.
  EXPECT_EQ(lines[1].rfind("[-3599", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("ms] /a"), std::string::npos) << lines[1];
}

// ---------------------------------------------------------------------------------
// Page operations and the path check.

TEST_F(HttpreqTest, PathCheckOfTheRawFetches) {
  server.setPage("/api.php", FakeReply::page("api body"));
  server.setPage("/gone.php", FakeReply::redirect("/login.php"));
  server.setPage("/maint.php", FakeReply::page("maintenance"));
  // Ending on the maintenance page is treated like ending on the login page: the raw fetches throw
  // NotLoggedInException for both, and UrlMismatchException for other paths such as /main.php.
  server.setPage("/down.php", FakeReply::redirect("/maint.php"));
  server.setPage("/login.php", FakeReply::page("log in"));
  server.setPage("/moved.php", FakeReply::redirect("/main.php"));
  server.setPage("/main.php", FakeReply::page("main"));

  // The check compares paths, so the query ?what=x does not make the received page a mismatch.
  EXPECT_EQ(rawGetApiPage("/api.php?what=x", fx.ref), "api body");
  EXPECT_EQ(rawGetPage("/api.php", fx.ref), "api body");
  for (const char* url : {"/gone.php", "/down.php"}) {
    EXPECT_THROW(rawGetApiPage(url, fx.ref), NotLoggedInException) << url;
    EXPECT_THROW(rawGetPage(url, fx.ref), NotLoggedInException) << url;
  }
  testing::internal::CaptureStdout();
  try {
    rawGetApiPage("/moved.php", fx.ref);
    ADD_FAILURE() << "no failure";
  } catch (const UrlMismatchException& e) {
    // The message gives the requested URL as the caller wrote it and the received one in full,
    // with host and port.
    EXPECT_EQ(e.printed(), "Error loading URL: /moved.php, received: " + server.url("/main.php"));
  }
  EXPECT_THROW(rawGetApiPage("api.php", fx.ref), UrlMismatchException);  // no leading slash
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("got uri: " + server.url("/main.php") + " when raw-getting /moved.php\n"), std::string::npos)
      << out;
}

TEST_F(HttpreqTest, PostPageCheckedTreatsTheLoginPageAsAMismatch) {
  server.setPage("/act.php", FakeReply::page("done"));
  server.setPage("/gone.php", FakeReply::redirect("/login.php"));
  server.setPage("/login.php", FakeReply::page("log in"));
  EXPECT_EQ(postPageChecked("/act.php", {{"a", "1"}}, fx.ref), "done");
  testing::internal::CaptureStdout();
  // The same redirect makes the raw fetches throw NotLoggedInException; a checked post reports it
  // as a plain mismatch, so callers cannot tell a lost login by the exception type.
  EXPECT_THROW(postPageChecked("/gone.php", {{"a", "1"}}, fx.ref), UrlMismatchException);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" when posting /gone.php\n"), std::string::npos) << out;

  // postPage makes no path check: it returns the login page's text with the final URI, and judging
  // where the post ended is left to the caller.
  ProcessedPage p = postPage("/gone.php", {{"a", "1"}}, fx.ref);
  EXPECT_EQ(p.text, "log in");
  EXPECT_EQ(p.uri.path(), "/login.php");
}

TEST_F(HttpreqTest, AsyncApiPageQueuesAtOnceAndChecksWhenRun) {
  server.setPage("/moved.php", FakeReply::redirect("/main.php"));
  server.setPage("/main.php", FakeReply::page("main"));
  auto waiter = rawGetApiPageAsync("/moved.php", fx.ref);
  // Two recorded requests show that the redirect was followed too, while no exception has come up
  // yet: the path check waits for the call below.
  EXPECT_EQ(server.requests(2).size(), 2u);  // sent (and redirected) before the waiter runs
  testing::internal::CaptureStdout();
  EXPECT_THROW(waiter(), UrlMismatchException);
  // The text is not needed, but the capture has to be ended: gtest allows one stdout capture at a
  // time, and a later test that starts its own would abort.
  testing::internal::GetCapturedStdout();
}

}  // namespace
