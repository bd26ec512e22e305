// The response builders, byte for byte as respondHTTP puts them on the wire.
#include "QuillmarServer/Responses.h"

#include <gtest/gtest.h>

#include "Qel/HttpLowlevel.h"
#include "Qel/Util.h"
#include "support/ScriptedConn.h"

namespace {

using namespace QuillmarServer;

// Sends each builder's response through respondHTTP into a scripted connection and compares the
// bytes written. Given pairs come first, spelled as passed; the html and redirect builders then
// add their two fixed headers, and make_response adds none.
std::string onTheWire(const Qel::HttpResponse& response) {
  QelTest::ScriptedConn conn;
  Qel::respondHTTP(conn, response);
  return conn.written();
}

TEST(ResponseBuilders, StatusHeadersAndBodyExactly) {
  const Qel::Uri uri = Qel::mkuri("/main.php?x=1");
  // The fixed headers in their wire order, shared by the html and redirect rows.
  const std::string html = "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n";
  struct Case {
    const char* name;
    Qel::HttpResponse response;
    std::string wire;
  };
  // Every status line keeps the blank after its code, with no reason text. The two-byte body is
  // built with its length, since a plain literal would end at the NUL and give an empty string.
  const Case cases[] = {
      {"html, no pairs", make_html_response("x", uri, {}), "HTTP/1.1 200 \r\n" + html + "\r\nx"},
      {"html keeps the given pairs first", make_html_response("p", uri, {{"Location", "game.php"}}),
       "HTTP/1.1 200 \r\nLocation: game.php\r\n" + html + "\r\np"},
      {"redirect carries no Location of its own", make_redirect_response("", uri, {}),
       "HTTP/1.1 302 \r\n" + html + "\r\n"},
      {"redirect with its target",
       make_redirect_response("r", uri, {{"Location", "game.php"}, {"set-cookie", "a=b"}}),
       "HTTP/1.1 302 \r\nLocation: game.php\r\nset-cookie: a=b\r\n" + html + "\r\nr"},
      {"plain, no pairs: an empty header block", make_response("chat", uri, {}), "HTTP/1.1 200 \r\n\r\nchat"},
      {"plain keeps names as written", make_response(std::string("\0\xff", 2), uri, {{"content-TYPE", "x/y"}}),
       "HTTP/1.1 200 \r\ncontent-TYPE: x/y\r\n\r\n" + std::string("\0\xff", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(onTheWire(c.response), c.wire) << c.name;
}

}  // namespace
