// The HTTPS login post against the fake game server in TLS mode on 127.0.0.1:443,
// with a throwaway CA trusted through SSL_CERT_FILE.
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
using QelTest::TestCertificates;

// Posts the login twice on separate connections, first answered by a redirect with cookies and
// then by a plain page, and checks the console text, the returned results and the requests the
// server saw.
TEST(LoginTls, HttpsLoginShowsCookieNamesAndFollowsNoRedirect) {
  // Issued for "localhost", the host in the base URI, because the client checks the certificate
  // against that name.
  TestCertificates certs("localhost");
  FakeServer::Options options;
  // The base URI names no port and has the scheme http, yet the login goes out over TLS to 443.
  options.port = 443;
  options.tlsCert = certs.serverCertFile();
  options.tlsKey = certs.serverKeyFile();
  FakeServer fs(options);
  // Must stay in scope until both posts are done, as it makes the client trust the test CA.
  ScopedEnv trust("SSL_CERT_FILE", certs.caCertFile());
  ScopedEnv proxy("QUILLMAR_USE_PROXY_SERVER", "127.0.0.1:1");  // never used for this login

  // The two cookies stand on either side of an unrelated header, which shows that the filter keeps
  // their order and drops X-A.
  fs.setPageSequence("/login.php", {FakeReply::redirect("/main.php")
                                        .setCookie("PHPSESSID=s3cr3tvalue; path=/")
                                        .header("X-A", "b")
                                        .setCookie("appserver=www9"),
                                    FakeReply::page("Bad password")});
  const Qel::Uri base = Qel::mkuri("http://localhost/");
  ::testing::internal::CaptureStdout();
  Qel::LoginResult r =
      Qel::postHttpsLogin(Qel::mkuri("/login.php"), {{"loginname", "me"}, {"password", "pw"}}, "agent/1", base);
  Qel::LoginResult none = Qel::postHttpsLogin(Qel::mkuri("/login.php"), {{"loginname", "me"}}, "agent/1", base);
  std::string out = ::testing::internal::GetCapturedStdout();

  // The console shows cookie names without their values, while r.headers below has them in full.
  // The redirect has no body, so its second "response: " line ends after the space.
  EXPECT_EQ(
      out,
      "posting https login!\n"
      "response: http://localhost/login.php | [(\"Set-Cookie\",\"PHPSESSID\"),(\"Set-Cookie\",\"appserver\")]\n"
      "response: \n"
      "posting https login!\n"
      "response: http://localhost/login.php | []\n"
      "response: Bad password\n");
  // The login path resolved against the base, so the scheme stays http even though the post used
  // TLS.
  EXPECT_EQ(r.uri.toString(), "http://localhost/login.php");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers,
            (HeaderPairs{{"Set-Cookie", "PHPSESSID=s3cr3tvalue; path=/"}, {"Set-Cookie", "appserver=www9"}}));
  EXPECT_EQ(none.body, "Bad password");
  EXPECT_TRUE(none.headers.empty());

  // Two posts give two requests; following the redirect would have added one for /main.php.
  auto reqs = fs.requests(2);
  ASSERT_EQ(reqs.size(), 2u);  // the 302 was not followed
  EXPECT_EQ(reqs[0].method, "POST");
  // The request line carries the whole URI, not just the path.
  EXPECT_EQ(reqs[0].target, "http://localhost/login.php");
  EXPECT_EQ(reqs[0].header("Host"), "localhost");
  EXPECT_EQ(reqs[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(reqs[0].body, "loginname=me&password=pw");
}

}  // namespace
