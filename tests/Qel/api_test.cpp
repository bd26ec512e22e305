// The game API reader over canned status texts and canned page replies.
#include "Qel/Api.h"

#include <gtest/gtest.h>

#include <mutex>

#include "Qel/Util.h"
#include "support/FakeServer.h"
#include "support/SessionFixture.h"
#include "support/TestContext.h"

namespace {

using Qel::Fallible;
using Qel::InternalError;
using Qel::PageResult;
using Qel::RefType;

// A context whose page requests are answered from a table (URL text -> body, final
// path) and whose status getter hands out a fixed text.
struct ApiStandIn {
  // One recorded page request, with the URI text as the caller gave it, before it is resolved
  // against the base.
  struct Call {
    std::string uri;
    bool refresh;
  };
  // Held while a request is recorded and its reply is put together.
  std::mutex mutex;
  std::vector<Call> calls;
  // The default is an empty JSON object, which getStatus accepts.
  std::string body = "{}";
  std::string finalPath;  // empty: the requested path

  RefType ref(std::optional<std::string> status = std::nullopt) {
    return QelTest::TestContext()
        .pageRequestFn([this](const RefType&, const Qel::Uri& uri, const std::optional<Qel::FormParams>&,
                              bool refresh) -> Qel::Waiter<PageResult> {
          std::lock_guard<std::mutex> lock(mutex);
          // Recorded when the request is made and not when its waiter runs, which lets tests tell
          // queueing from waiting.
          calls.push_back({uri.toString(), refresh});
          Qel::Uri base = Qel::mkuri("http://game.test/");
          Qel::Uri final = uri.resolvedAgainst(base);
          // Plays a redirect: the reply claims to come from another path than the one asked for.
          if (!finalPath.empty()) final = final.withPath(finalPath);
          PageResult page{body, final, {}};
          // The waiter owns a copy of the page, so changing `body` later does not alter a reply
          // already given, and it can be run repeatedly.
          return [page] { return page; };
        })
        .apiStatusFn([status](const RefType&) -> Qel::Waiter<std::string> {
          // The failure comes when the waiter is run, not when it is handed out.
          return [status]() -> std::string {
            if (!status) throw Qel::NotLoggedInException();
            return *status;
          };
        })
        .build();
  }
};

// Takes the members without the braces around them, and adds an empty inventory.
std::string statusJson(const std::string& members) { return "{\"status\":{" + members + "},\"inventory\":{}}"; }

// Gives the message of a failed value. An exception of another type is not caught, so it fails the
// test instead of passing as a text.
template <class T>
std::string failureText(const Fallible<T>& v) {
  try {
    v.get();
  } catch (const InternalError& e) {
    return e.message();
  }
  return "(no failure)";
}

TEST(GetApiInfo, NumbersFromNumbersStringsAndNull) {
  struct Case {
    const char* json;         // the value of every number member
    Fallible<int64_t> value;  // turnsplayed / daysthisrun
  };
  // 1.25e1 is 12.5 and so gives 12, 135e-1 is 13.5 and gives 14. As a double, 0.50000000000000001
  // would be exactly 0.5 and round to 0. 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so it would come back changed. A null counts as 0.
  const Case kCases[] = {
      {"3", 3},
      {"\"3\"", 3},
      {"\" 3\"", 3},
      {"\"-7\"", -7},
      {"null", 0},
      {"12.5", 12},  // halves go to the even neighbour
      {"13.5", 14},
      {"-2.5", -2},
      {"-3.5", -4},
      {"0.5", 0},
      {"1.5", 2},
      {"12.4999", 12},
      {"12.5000001", 13},
      {"0.50000000000000001", 1},  // decided on the digits, not through a double
      {"1.25e1", 12},
      {"135e-1", 14},
      {"5e-1", 0},
      {"5e-2", 0},
      {"9223372036854775807", INT64_C(9223372036854775807)},
      {"-9223372036854775808", INT64_MIN},
      {"9007199254740993", INT64_C(9007199254740993)},
  };
  for (const auto& c : kCases) {
    ApiStandIn s;
    std::string j = c.json;
    // The same text goes into all three number members, so they are shown to share one reading
    // rule.
    RefType ref = s.ref(statusJson("\"name\":\"Me\",\"turnsplayed\":" + j + ",\"ascensions\":" + j +
                                   ",\"daysthisrun\":" + j + ",\"pwd\":\"abc\""));
    Qel::ApiInfo info = Qel::getApiInfo(ref);
    EXPECT_EQ(*info.apiTurnsPlayed, *c.value) << c.json;
    EXPECT_EQ(*info.apiDaysThisRun, *c.value) << c.json;
    // apiAscension is the reply's number plus one. For INT64_MAX that sum does not fit, so the
    // field holds a failure while the other two still give the value.
    if (*c.value < INT64_MAX) {
      EXPECT_EQ(*info.apiAscension, *c.value + 1) << c.json;
    } else {
      EXPECT_FALSE(info.apiAscension.ok()) << c.json;
    }
    EXPECT_EQ(*info.apiCharName, "Me");
    // The info is built from the status getter alone, without a page request.
    EXPECT_TRUE(s.calls.empty());
  }
}

TEST(GetApiInfo, BadNumbersFailOnlyWhereUsed) {
  struct Case {
    const char* json;
    const char* failure;  // empty: any internal error
  };
  // Strings are read more strictly than numbers: a leading space passes, but "3 " and "3.5" do
  // not, although the bare number 12.5 is rounded. 9223372036854775808 is one more than int64_t
  // can hold.
  const Case kCases[] = {
      {"true", "Error parsing API number turnsplayed"},
      {"false", "Error parsing API number turnsplayed"},
      {"[1]", "Error parsing API number turnsplayed"},
      {"{}", "Error parsing API number turnsplayed"},
      {"\"3 \"", ""},
      {"\"x\"", ""},
      {"\"3.5\"", ""},
      {"\"\"", ""},
      {"9223372036854775808", ""},  // outside int64_t: does not read
      {"1e30", ""},
      {"-12345678901234567890.5", ""},
  };
  for (const auto& c : kCases) {
    ApiStandIn s;
    RefType ref = s.ref(statusJson("\"name\":\"Me\",\"turnsplayed\":" + std::string(c.json) +
                                   ",\"ascensions\":2,\"daysthisrun\":4,\"pwd\":\"abc\""));
    Qel::ApiInfo info = Qel::getApiInfo(ref);
    // getApiInfo itself succeeded; the failure is stored in the field and thrown when it is read.
    EXPECT_THROW(info.apiTurnsPlayed.get(), InternalError) << c.json;
    // Looks at the first character, so an empty text skips the comparison of messages.
    if (*c.failure) {
      EXPECT_EQ(failureText(info.apiTurnsPlayed), c.failure);
    }
    // The bad member must not affect its neighbours: 2 in the reply still gives 3.
    EXPECT_EQ(*info.apiAscension, 3) << c.json;
    EXPECT_EQ(*info.apiDaysThisRun, 4);
    EXPECT_EQ(*info.apiPwd, "abc");
  }
}

TEST(GetApiInfo, MissingMembersFailOnlyWhenUsed) {
  ApiStandIn s;
  // A null is not the same as an absent member: ascensions reads as 0 and gives 1, while the
  // absent pwd fails when used.
  RefType ref = s.ref(statusJson("\"name\":\"Me\",\"turnsplayed\":10,\"ascensions\":null,\"daysthisrun\":2"));
  Qel::ApiInfo info = Qel::getApiInfo(ref);
  EXPECT_EQ(*info.apiCharName, "Me");
  EXPECT_EQ(*info.apiTurnsPlayed, 10);
  EXPECT_EQ(*info.apiAscension, 1);
  EXPECT_EQ(*info.apiDaysThisRun, 2);
  EXPECT_EQ(failureText(info.apiPwd), "Error parsing API text pwd");

  // A number is not turned into text, so name fails. The three absent number members each name
  // themselves in their message.
  RefType ref2 = s.ref(statusJson("\"name\":5,\"pwd\":\"p\""));
  Qel::ApiInfo info2 = Qel::getApiInfo(ref2);
  EXPECT_EQ(failureText(info2.apiCharName), "Error parsing API text name");
  EXPECT_EQ(failureText(info2.apiTurnsPlayed), "Error parsing API number turnsplayed");
  EXPECT_EQ(failureText(info2.apiAscension), "Error parsing API number ascensions");
  EXPECT_EQ(failureText(info2.apiDaysThisRun), "Error parsing API number daysthisrun");
  EXPECT_EQ(*info2.apiPwd, "p");
}

TEST(GetApiInfo, StatusMemberThatIsNoObjectFailsEveryFieldWhenUsed) {
  // The member absent, an array and a string: the outer object is fine in all three, so the
  // trouble shows up later, in the fields.
  for (const char* text : {"{\"inventory\":{}}", "{\"status\":[1,2]}", "{\"status\":\"x\"}"}) {
    ApiStandIn s;
    RefType ref = s.ref(std::string(text));
    Qel::ApiInfo info = Qel::getApiInfo(ref);  // does not fail yet
    EXPECT_THROW(info.apiCharName.get(), InternalError) << text;
    EXPECT_THROW(info.apiAscension.get(), InternalError) << text;
    EXPECT_THROW(info.apiPwd.get(), InternalError) << text;
  }
}

TEST(GetApiInfo, CachedTextThatIsNoObjectFailsAtOnce) {
  // Here the text as a whole is not a JSON object; the last one breaks off in the middle. These
  // fail inside the call, with no field read.
  for (const char* text : {"", "<html>", "[1]", "3", "{\"status\":"}) {
    ApiStandIn s;
    RefType ref = s.ref(std::string(text));
    EXPECT_THROW(Qel::getApiInfo(ref), InternalError) << text;
    EXPECT_THROW(Qel::getCharStatusObj(ref), InternalError) << text;
    EXPECT_THROW(Qel::getInventoryCounts(ref), InternalError) << text;
  }
}

TEST(GetApiInfo, FailureOfTheStatusFetchPassesThroughUnchanged) {
  ApiStandIn s;
  // Without a status text the getter's waiter throws, and that exception keeps its type instead of
  // becoming an InternalError.
  RefType ref = s.ref(std::nullopt);
  EXPECT_THROW(Qel::getApiInfo(ref), Qel::NotLoggedInException);
  EXPECT_THROW(Qel::getInventoryCounts(ref), Qel::NotLoggedInException);
}

TEST(GetCharStatusObj, GivesTheMemberAsItIs) {
  ApiStandIn s;
  // The member is handed over without a check of its kind, so an array comes through as it stands.
  auto v = Qel::getCharStatusObj(s.ref(std::string("{\"status\":[1,\"a\"]}")));
  ASSERT_TRUE(v->isArray());
  EXPECT_EQ(Qel::writeJson(*v), "[1,\"a\"]");
  // The missing member is a stored failure, hence the get().
  EXPECT_THROW(Qel::getCharStatusObj(s.ref(std::string("{\"x\":1}"))).get(), InternalError);
}

TEST(GetInventoryCounts, PairsInReplyOrderEachFailingOnItsOwn) {
  ApiStandIn s;
  // The ids are deliberately unsorted, so the indexes below show that the reply's order is kept.
  RefType ref =
      s.ref(std::string("{\"status\":{},\"inventory\":{\"25\":5,\"3\":\"5\",\"x\":1,\"7\":true,"
                        "\"8\":\"5x\",\"9\":2.5}}"));
  auto counts = Qel::getInventoryCounts(ref);
  // Has to stop the test, since the checks below index up to 5.
  ASSERT_EQ(counts->size(), 6u);
  const auto& c = *counts;
  EXPECT_EQ(*c[0].first, 25);
  EXPECT_EQ(*c[0].second, 5);
  EXPECT_EQ(*c[1].first, 3);
  EXPECT_EQ(*c[1].second, 5);
  // Id and count fail separately: "x" is no number, yet its count 1 can be read.
  EXPECT_THROW(c[2].first.get(), InternalError);
  EXPECT_EQ(*c[2].second, 1);
  EXPECT_EQ(*c[3].first, 7);
  EXPECT_THROW(c[3].second.get(), InternalError);
  EXPECT_THROW(c[4].second.get(), InternalError);
  // Counts follow the same rounding as the status numbers: 2.5 goes to the even 2.
  EXPECT_EQ(*c[5].second, 2);

  // An inventory that is absent or is an array fails as a whole, when the result is read.
  for (const char* bad : {"{\"status\":{}}", "{\"status\":{},\"inventory\":[]}"}) {
    auto none = Qel::getInventoryCounts(s.ref(std::string(bad)));
    EXPECT_THROW(none.get(), InternalError) << bad;
  }
}

TEST(GetStatus, GivesAJsonObjectReplyUnchanged) {
  ApiStandIn s;
  // The spaces outside and inside the object must survive, which shows that the reply text is
  // returned and not written anew from the parsed value.
  s.body = " {\"status\" : {\"name\":\"Me\"}} ";
  EXPECT_EQ(Qel::getStatus(s.ref()), s.body);
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].uri,
            "/api.php?what=status,inventory&for=quillmar+" + Qel::versionNumber() + "+by+Dastil&format=json");
  // The request function was called with refresh off.
  EXPECT_FALSE(s.calls[0].refresh);
}

TEST(GetStatus, PrintsAndRejectsAReplyThatIsNoJsonObject) {
  // The last two are valid JSON but not objects, and are refused like the HTML page.
  for (std::string body : {"<html>maint</html>", "[1,2]", "\"x\""}) {
    ApiStandIn s;
    s.body = body;
    testing::internal::CaptureStdout();
    try {
      Qel::getStatus(s.ref());
      // Reached when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << "no failure for " << body;
    } catch (const Qel::ApiPageException& e) {
      // The exception carries the page text, so a caller can show what came instead of the status.
      EXPECT_EQ(e.page, body);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "API status,inventory returned:\n  ===\n\n" + body + "\n\n  ===\n\n\n");
  }
}

TEST(GetStatus, LoggedOutAndMismatchedPagesPassThrough) {
  ApiStandIn s;
  // Ending at /login.php means logged out; ending at another unexpected path, as below, is a URL
  // mismatch.
  s.finalPath = "/login.php";
  EXPECT_THROW(Qel::getStatus(s.ref()), Qel::NotLoggedInException);
  s.finalPath = "/main.php";
  testing::internal::CaptureStdout();
  EXPECT_THROW(Qel::getStatus(s.ref()), Qel::UrlMismatchException);
  // Ends the capture, which must happen before another one may start; the text is not checked.
  testing::internal::GetCapturedStdout();
}

TEST(GetItemInfoObjAsync, QueuesAtOnceAndAcceptsAnyJsonValue) {
  ApiStandIn s;
  // A bare number is accepted here, whereas getStatus insists on an object.
  s.body = "42";
  Qel::Waiter<Qel::JsonValue> w = Qel::getItemInfoObjAsync(1234, s.ref());
  ASSERT_EQ(s.calls.size(), 1u);  // the request is on its way before the waiter runs
  EXPECT_EQ(s.calls[0].uri,
            "/api.php?what=item&for=quillmar+" + Qel::versionNumber() + "+by+Dastil&format=json&id=1234");
  // The waiter may be run twice with the same result, and the count after it shows that the second
  // run sends nothing.
  EXPECT_EQ(Qel::writeJson(w()), "42");
  EXPECT_EQ(Qel::writeJson(w()), "42");
  EXPECT_EQ(s.calls.size(), 1u);

  s.body = "\"text\"";
  EXPECT_TRUE(Qel::getItemInfoObjAsync(1, s.ref())().isString());
}

TEST(GetItemInfoObjAsync, PrintsAndRejectsAReplyThatIsNoJson) {
  ApiStandIn s;
  s.body = "not json";
  // The request has been answered by now, but the reply is judged when the waiter runs, so
  // starting the capture afterwards loses nothing.
  Qel::Waiter<Qel::JsonValue> w = Qel::getItemInfoObjAsync(7, s.ref());
  testing::internal::CaptureStdout();
  EXPECT_THROW(w(), Qel::ApiPageException);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "API item returned:\n  ===\n\nnot json\n\n  ===\n\n\n");
}

// Through the real worker, httpreq and the session's status cache, against the fake
// game server's status of the cookie's session.
TEST(ApiOverFakeServer, StatusInfoFromTheSessionsStatus) {
  QelTest::FakeServer server;
  QelTest::FakeStatus st;
  st.name = "Some One";
  st.ascensions = 3;
  st.daysthisrun = 2;
  st.turnsplayed = 345;
  st.pwd = "f0rmh4sh";
  st.inventory = {{"25", "5"}, {"3", "12"}};
  // Runs once with JSON numbers and once with numbers in strings; the results must be the same.
  for (bool asStrings : {false, true}) {
    st.numbersAsStrings = asStrings;
    server.setStatus("abc", st);
    // The cookie's value must match the "abc" given to setStatus. A new session for each round
    // starts without a cached status, so the second round really fetches the other form.
    QelTest::SessionFixture f(server.url("/"), "PHPSESSID=abc");
    Qel::ApiInfo info = Qel::getApiInfo(f.ref);
    EXPECT_EQ(*info.apiCharName, "Some One");
    // One more than the 3 set above.
    EXPECT_EQ(*info.apiAscension, 4) << asStrings;
    EXPECT_EQ(*info.apiDaysThisRun, 2);
    EXPECT_EQ(*info.apiTurnsPlayed, 345);
    EXPECT_EQ(*info.apiPwd, "f0rmh4sh");
    auto counts = Qel::getInventoryCounts(f.ref);
    ASSERT_EQ(counts->size(), 2u);
    EXPECT_EQ(*(*counts)[0].first, 25);
    EXPECT_EQ(*(*counts)[0].second, 5);
    EXPECT_EQ(*(*counts)[1].second, 12);
  }
  // One status request per session: the later reads used the cached text.
  size_t apiRequests = 0;
  // rfind with position 0 is a prefix test. The recorded targets are full URLs, so the prefix is
  // built with server.url.
  for (const auto& r : server.requests())
    apiRequests += r.target.rfind(server.url("/api.php?what=status"), 0) == 0 ? 1 : 0;
  // Two sessions, two requests, although each session read both the info and the inventory.
  EXPECT_EQ(apiRequests, 2u);
}

TEST(ApiOverFakeServer, HalfWayValuesNullAndMissingMembers) {
  QelTest::FakeServer server;
  server.setStatusBody("abc",
                       "{\"status\":{\"name\":\"Me\",\"turnsplayed\":12.5,\"ascensions\":null,"
                       "\"daysthisrun\":13.5},\"inventory\":{}}");
  QelTest::SessionFixture f(server.url("/"), "PHPSESSID=abc");
  Qel::ApiInfo info = Qel::getApiInfo(f.ref);
  // The two halves go to their even neighbours, 12.5 down to 12 and 13.5 up to 14, and the null
  // ascensions becomes 0 + 1. The same rules hold over a real request as with canned text.
  EXPECT_EQ(*info.apiTurnsPlayed, 12);
  EXPECT_EQ(*info.apiDaysThisRun, 14);
  EXPECT_EQ(*info.apiAscension, 1);
  EXPECT_EQ(failureText(info.apiPwd), "Error parsing API text pwd");
}

TEST(ApiOverFakeServer, LoggedOutSessionAndHtmlStatusKeepNoStatus) {
  QelTest::FakeServer server;
  // The same session is used to the end while the server's answer changes, so the test shows
  // whether a failure is remembered.
  QelTest::SessionFixture f(server.url("/"), "PHPSESSID=nobody");
  EXPECT_THROW(Qel::getApiInfo(f.ref),
               Qel::NotLoggedInException);  // the API redirects to /login.php

  // An HTML page now answers, and the failure changes with it: the logged-out result was not kept.
  server.setStatusBody("nobody", "<html>The game is down</html>");
  testing::internal::CaptureStdout();
  EXPECT_THROW(Qel::getApiInfo(f.ref), Qel::ApiPageException);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("API status,inventory returned:\n  ===\n\n<html>"),
            std::string::npos);

  // After two failures the next call fetches again and succeeds. The values come from the defaults
  // of FakeStatus, whose ascensions of 0 reads as 1.
  server.setStatus("nobody", QelTest::FakeStatus{});
  EXPECT_EQ(*Qel::getApiInfo(f.ref).apiCharName, "testchar");
  EXPECT_EQ(*Qel::getApiInfo(f.ref).apiAscension, 1);
}

TEST(ApiOverFakeServer, ItemInfo) {
  QelTest::FakeServer server;
  server.setItem("1234", "{\"name\":\"seal tooth\",\"id\":\"1234\"}");
  QelTest::SessionFixture f(server.url("/"), "PHPSESSID=abc");
  // The final parentheses run the waiter, which blocks until the reply is in.
  Qel::JsonValue v = Qel::getItemInfoObjAsync(1234, f.ref)();
  // Has to stop the test on another kind of value, because the result of find is dereferenced
  // next.
  ASSERT_TRUE(v.isObject());
  EXPECT_EQ(v.find("name")->asString(), "seal tooth");
}

}  // namespace
