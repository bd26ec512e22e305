// The plain login post against the fake game server: console lines, cookie values kept
// off the console, headers narrowed to "Location" and "Set-Cookie".
#include <string>

#include <gtest/gtest.h>

#include "Qel/Network.h"
#include "Qel/Util.h"
#include "support/FakeServer.h"

namespace {

using Qel::HeaderPairs;
using QelTest::FakeReply;
using QelTest::FakeServer;
using QelTest::ScopedEnv;

TEST(LoginHeaders, NarrowedCaseSensitively) {
  // Header names are compared byte for byte, so the other spellings of Set-Cookie and Location are
  // dropped; what remains keeps its order, repeated names included.
  HeaderPairs in = {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"},   {"Location", "/x"},   {"location", "/y"},
                    {"SET-COOKIE", "c=3"}, {"Content-Length", "0"}, {"Set-Cookie", "d=4"}};
  EXPECT_EQ(Qel::narrowLoginHeaders(in),
            (HeaderPairs{{"Set-Cookie", "a=1"}, {"Location", "/x"}, {"Set-Cookie", "d=4"}}));
}

TEST(LoginHeaders, ConsoleShowsCookieNamesOnly) {
  // A cookie is cut at its first equals sign, so "=v" shows an empty name, and one without the
  // sign is shown whole. Location is no cookie and keeps its value, equals sign and all.
  EXPECT_EQ(Qel::printedMaskedCookies({{"Set-Cookie", "PHPSESSID=s3cr3t; path=/"},
                                       {"Set-Cookie", "noequals"},
                                       {"Set-Cookie", "=v"},
                                       {"Location", "/a=b"}}),
            "[(\"Set-Cookie\",\"PHPSESSID\"),(\"Set-Cookie\",\"noequals\"),(\"Set-Cookie\",\"\"),"
            "(\"Location\",\"/a=b\")]");
}

class Login : public ::testing::Test {
 protected:
  // Declared before the server, so the proxy setting is in place before the server starts and is
  // restored after it has gone.
  ScopedEnv noProxy{"QUILLMAR_USE_PROXY_SERVER", std::nullopt};
  FakeServer fs;
};

TEST_F(Login, RedirectedLoginKeepsCookiesOfEveryHop) {
  fs.setPage("/login.php", FakeReply::redirect("/main.php")
                               .setCookie("PHPSESSID=s3cr3tvalue; path=/")
                               .setCookie("appserver=www9")
                               .header("X-Other", "x"));
  fs.setPage("/main.php", FakeReply::page("<html>main</html>")
                              .setCookie("final=f1n4l")
                              .header("Location", "/ignored.php")
                              .header("Content-Type", "text/html"));
  Qel::FormParams params{{"loginname", "someone"}, {"password", ""}, {"secure", "0"}};
  ::testing::internal::CaptureStdout();
  Qel::LoginResult r = Qel::postLogin(Qel::mkuri("/login.php?x=1"), params, "agent/1", Qel::mkuri(fs.url("/")));
  std::string out = ::testing::internal::GetCapturedStdout();

  // One line appears per reply that sets a cookie, naming the first one: appserver, the second
  // cookie of the redirect, is not printed.
  EXPECT_EQ(out, "posting login!\nset-cookie_single: PHPSESSID\nset-cookie_single: final\n");
  for (const char* secret : {"s3cr3tvalue", "www9", "f1n4l"}) EXPECT_EQ(out.find(secret), std::string::npos);
  EXPECT_EQ(r.body, "<html>main</html>");
  EXPECT_EQ(r.uri.toString(), fs.url("/main.php"));
  // Cookies of the redirect come before those of the last reply. Location is taken from the last
  // reply alone, where it is not followed because the status is no redirect; /main.php does not
  // appear.
  EXPECT_EQ(r.headers, (HeaderPairs{{"Set-Cookie", "PHPSESSID=s3cr3tvalue; path=/"},
                                    {"Set-Cookie", "appserver=www9"},
                                    {"Set-Cookie", "final=f1n4l"},
                                    {"Location", "/ignored.php"}}));
  auto reqs = fs.requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, fs.url("/login.php?x=1"));
  EXPECT_EQ(reqs[0].header("Cookie"), std::nullopt);
  // An empty parameter is still sent, as a name with nothing after the equals sign.
  EXPECT_EQ(reqs[0].body, "loginname=someone&password=&secure=0");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The second hop sends back the first cookie of the redirect, cut before its attributes;
  // appserver is returned to the caller but not sent.
  EXPECT_EQ(reqs[1].header("Cookie"), "PHPSESSID=s3cr3tvalue");
}

TEST_F(Login, ReplyWithoutCookieIsNoFailure) {
  fs.setPage("/login.php", FakeReply::page("Bad password").header("X-A", "1"));
  ::testing::internal::CaptureStdout();
  Qel::LoginResult r = Qel::postLogin(Qel::mkuri("/login.php"), {{"password", ""}}, "a", Qel::mkuri(fs.url("/")));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "posting login!\n");
  EXPECT_EQ(r.body, "Bad password");
  EXPECT_TRUE(r.headers.empty());
}

TEST_F(Login, FailureComesAfterThePostingLine) {
  // A redirect status without a target cannot be followed, so the login throws. The posting line
  // is already out by then.
  fs.setPage("/login.php", FakeReply::page("", 302));
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(Qel::postLogin(Qel::mkuri("/login.php"), {}, "a", Qel::mkuri(fs.url("/"))), Qel::InternalError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "posting login!\n");
}

}  // namespace
