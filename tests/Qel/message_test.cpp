// The HTTP message layer over a scripted connection: requests on the wire, response
// heads and bodies, browser requests, responses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Qel/HttpLowlevel.h"
#include "Qel/Util.h"
#include "support/ScriptedConn.h"

using namespace Qel;
using QelTest::ScriptedConn;

namespace {

// The body gets no Content-Length here: these requests are handed to switchResponse, which writes
// them as they stand when it has to send something.
HttpRequest getRequest(const std::string& method = "GET", const std::string& body = "") {
  HttpRequest r;
  r.method = method;
  r.uri = *Uri::parseAbsolute("http://h/p");
  r.headers = {{"Host", "h"}};
  r.body = body;
  return r;
}

// A reply that unexpectedly succeeded gives a marker text instead of throwing, so a failed
// comparison stays readable.
std::string failureOf(const ReadResult<HttpResponse>& r) {
  auto* e = std::get_if<ConnError>(&r);
  return e ? e->message : "(no failure)";
}

}  // namespace

// ---------------------------------------------------------------------------------
// Requests on the wire

TEST(RequestWire, PostHeaderOrderAndBody) {
  // The last argument chooses the target form: true writes the whole URI into the request line,
  // false the path and query. The Host header keeps the port, and the length 9 is that of the
  // encoded body a=1&b=x+y.
  auto [uri, req] = makeFormRequest("ua/1", std::string("c=1"), *Uri::parseAbsolute("http://h:8080/login.php"),
                                    FormParams{{"a", "1"}, {"b", "x y"}}, true);
  EXPECT_EQ(uri, *Uri::parseAbsolute("http://h:8080/login.php"));
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "a=1&b=x+y");
  HeaderList expected = {{"User-Agent", "ua/1"},
                         {"Cookie", "c=1"},
                         {"Content-Type", "application/x-www-form-urlencoded"},
                         {"Content-Length", "9"},
                         {"Host", "h:8080"}};
  EXPECT_EQ(req.headers, expected);
  EXPECT_EQ(printRequest(req),
            "POST http://h:8080/login.php HTTP/1.1\r\nUser-Agent: ua/1\r\nCookie: c=1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\nHost: h:8080\r\n\r\n"
            "a=1&b=x+y");
}

// The host is kept as spelled, capital H included, both in the target and in the Host header.
TEST(RequestWire, GetWithoutCookieCarriesWholeUri) {
  auto [uri, req] =
      makeFormRequest("ua", std::nullopt, *Uri::parseAbsolute("http://H:8080/p?q=1"), std::nullopt, true);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(printRequest(req), "GET http://H:8080/p?q=1 HTTP/1.1\r\nUser-Agent: ua\r\nHost: H:8080\r\n\r\n");
}

TEST(RequestWire, EmptyPathGetsSlashAndPasswordIsNotPrinted) {
  auto [u1, r1] = makeFormRequest("ua", std::nullopt, *Uri::parseAbsolute("http://h?x=1"), std::nullopt, true);
  // The first 27 characters are the request line up to its carriage return, which shows the slash
  // put in between host and query.
  EXPECT_EQ(printRequestHead(r1).substr(0, 27), "GET http://h/?x=1 HTTP/1.1\r");
  auto [u2, r2] = makeFormRequest("ua", std::nullopt, *Uri::parseAbsolute("http://u:pw@h/"), std::nullopt, true);
  EXPECT_EQ(printRequestHead(r2).find("pw"), std::string::npos);
}

TEST(RequestWire, TheTargetNeverCarriesAFragment) {
  // Resolving a redirect keeps the fragment in the Uri, so it has to be dropped when the request
  // is built or printed.
  Uri redirected = mkuri("/r2#top").resolvedAgainst(*Uri::parseAbsolute("http://h/r1"));
  auto [u1, r1] = makeFormRequest("ua", std::nullopt, redirected, std::nullopt, true);
  EXPECT_EQ(printRequestHead(r1), "GET http://h/r2 HTTP/1.1\r\nUser-Agent: ua\r\nHost: h\r\n\r\n");
  auto [u2, r2] =
      makeFormRequest("ua", std::nullopt, *Uri::parseReference("http://h/p?q=1#x"), std::nullopt, false);
  // With the last argument false the target is /p?q=1, without scheme and host; the 22 characters
  // reach the first letter of User-Agent.
  EXPECT_EQ(printRequestHead(r2).substr(0, 22), "GET /p?q=1 HTTP/1.1\r\nU");
}

TEST(RequestWire, AHeaderWithALineBreakIsNeverWritten) {
  // A lone carriage return or line feed is refused as well as the pair, since either could be
  // taken for the end of the header and let the rest of the value pass as another one.
  for (std::string cookie : {"a=1\r\nX-Injected: 1", "a=1\nb", "a=1\rb"}) {
    auto [uri, req] = makeFormRequest("ua", cookie, *Uri::parseAbsolute("http://h/"), std::nullopt, true);
    try {
      printRequest(req);
      ADD_FAILURE() << "written: " << cookie;
    } catch (const InternalError& e) {
      // The message names the header but leaves its value out, so a cookie does not end up in an
      // error text.
      EXPECT_EQ(e.message(), "Line break in header \"Cookie\"; request not sent");
    }
  }
  // Header names are held to the same rule as values.
  HttpRequest named{"GET", *Uri::parseAbsolute("http://h/"), {{"X-A\r\nB", "v"}}, ""};
  EXPECT_THROW(printRequestHead(named), InternalError);
}

// liburiparser writes an IPv6 literal out as eight groups; a resolved URL keeps it as
// written, and so does the Host header built from it.
TEST(RequestWire, AResolvedUrlKeepsItsIpv6LiteralAsWritten) {
  Uri base = *Uri::parseAbsolute("http://[::1]:8080/game/");
  struct Case {
    const char* reference;
    const char* resolved;
  };
  // A reference with its own authority replaces host and port together: //[fe80::1]/y takes the
  // scheme from the base but not port 8080. A relative path such as x?a=1 is resolved against
  // /game/.
  const Case kCases[] = {{"/x", "http://[::1]:8080/x"},
                         {"x?a=1", "http://[::1]:8080/game/x?a=1"},
                         {"//[fe80::1]/y", "http://[fe80::1]/y"},
                         {"http://[2001:db8::7]:81/z", "http://[2001:db8::7]:81/z"},
                         {"http://h/", "http://h/"}};
  for (const auto& c : kCases)
    EXPECT_EQ(mkuri(c.reference).resolvedAgainst(base).toString(), c.resolved) << c.reference;
  auto [uri, req] = makeFormRequest("ua", std::nullopt, mkuri("/x").resolvedAgainst(base), std::nullopt, true);
  EXPECT_EQ(printRequestHead(req),
            "GET http://[::1]:8080/x HTTP/1.1\r\nUser-Agent: ua\r\nHost: [::1]:8080\r\n\r\n");
}

// ---------------------------------------------------------------------------------
// Response heads

TEST(ResponseHead, OnlyCrlfEndsTheHeadUpstream) {
  ScriptedConn conn("HTTP/1.1 200 OK\r\nA: 1\n\nB:  2 \r\n\r\nrest");
  auto read = readTillEmpty(conn);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(read));
  const auto& lines = std::get<std::vector<std::string>>(read);
  // The five lines are the status line, "A: 1\n", a lone "\n", the B line and the closing "\r\n".
  // The lone line feed is read as an ordinary line and gives no header, whereas the browser reader
  // ends the head there.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), "\r\n");
  EXPECT_EQ(conn.remaining(), "rest");
  auto head = parseResponseHead(lines);
  ASSERT_TRUE(std::holds_alternative<ResponseHead>(head));
  const auto& h = std::get<ResponseHead>(head);
  EXPECT_EQ(h.code, "200");
  EXPECT_EQ(h.reason, "OK");
  EXPECT_EQ(h.headers, (HeaderList{{"A", "1"}, {"B", "2"}}));
}

// Upstream, empty lines before the status line are not skipped. The first one ends the head, and
// the status parser then gets "\r\n" as its status line.
TEST(ResponseHead, LeadingCrlfIsTheWholeHeadAndFailsToParse) {
  ScriptedConn conn("\r\nHTTP/1.1 200 OK\r\n\r\n");
  auto head = readResponseHead(conn);
  ASSERT_TRUE(std::holds_alternative<ConnError>(head));
  EXPECT_EQ(std::get<ConnError>(head),
            (ConnError{ConnError::Parse, "parseResponseHead Response status line parse failure: \r\n"}));
  // A status line needs a code after the version; a single word is a parse failure that quotes the
  // line with its line end.
  ScriptedConn one("HTTP/1.1\r\n\r\n");
  EXPECT_EQ(std::get<ConnError>(readResponseHead(one)).message,
            "parseResponseHead Response status line parse failure: HTTP/1.1\r\n");
}

// Known names get their standard spelling whatever the case on the wire, and X-Odd-Case stays as
// sent. A line starting with a blank continues the one before it, joined with one blank, and a
// line without a colon is dropped without failing the head.
TEST(ResponseHead, StandardNamesAreCanonicalCustomNamesKept) {
  ScriptedConn conn(
      "HTTP/1.1 302 Found\r\ncontent-LENGTH: 0\r\nSET-COOKIE: a=b\r\nX-Odd-Case: "
      "v\r\nwww-authenticate: x\r\n"
      "Folded: one\r\n  two\r\nno colon here\r\n\r\n");
  auto head = std::get<ResponseHead>(readResponseHead(conn));
  HeaderPairs expected = {{"Content-Length", "0"},
                          {"Set-Cookie", "a=b"},
                          {"X-Odd-Case", "v"},
                          {"WWW-Authenticate", "x"},
                          {"Folded", "one two"}};
  EXPECT_EQ(headerPairs(head.headers), expected);
}

// A stream that ends inside the head throws, unlike a malformed head, which comes back as a
// ConnError value.
TEST(ResponseHead, EndOfDataInTheHeadIsRaised) {
  ScriptedConn conn("HTTP/1.1 200 OK\r\nA: 1\r\n");
  EXPECT_THROW(readResponseHead(conn), EndOfData);
}

// ---------------------------------------------------------------------------------
// Bodies

struct BodyCase {
  const char* name;
  const char* method;
  std::string input;  // head and what follows it
  std::string expectBody;
  std::string expectFailure;  // "" when a response is expected
  // What is left in the connection shows that the reader stopped exactly at the end of the
  // message, which a connection used for a further reply depends on.
  std::string expectRemaining;
};

class SwitchResponseTable : public ::testing::TestWithParam<BodyCase> {};

TEST_P(SwitchResponseTable, ReadsTheBodyTheHeadAsksFor) {
  const BodyCase& c = GetParam();
  ScriptedConn conn(c.input);
  HttpRequest req = getRequest(c.method);
  auto head = readResponseHead(conn);
  // The two flags say that a retry is allowed and that the request body has already been sent, so
  // none of the rows may cause a write.
  auto result = switchResponse(conn, true, true, head, req);
  if (c.expectFailure.empty()) {
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << failureOf(result);
    EXPECT_EQ(std::get<HttpResponse>(result).body, c.expectBody);
  } else {
    EXPECT_EQ(failureOf(result), c.expectFailure);
  }
  EXPECT_EQ(conn.remaining(), c.expectRemaining);
  EXPECT_EQ(conn.written(), "");
}

// The length is 26 because the chunk sizes 1a and 1A are hexadecimal for 26.
const std::string k26(26, 'z');

// Replies to HEAD and those with 101, 204 or 304 have no body, whatever Content-Length says, so
// abc stays unread. A size line is read up to its first character that is no hex digit: "1a;ext=1"
// is 26, while " 1a" starts with a blank, counts as 0 and ends the body. After the two bytes ab
// the rest of that line, XY, is thrown away. The 22 f digits must be caught as too long without
// overflowing the size.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchResponseTable,
    ::testing::Values(
        BodyCase{"NoContent", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc", "", "", "abc"},
        BodyCase{"NotModified", "GET", "HTTP/1.1 304 Not Modified\r\n\r\nabc", "", "", "abc"},
        BodyCase{"HeadOf200", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "", "", "abc"},
        BodyCase{"HeadOf500", "HEAD", "HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nabc", "", "", "abc"},
        BodyCase{"Length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", "abc", "", "def"},
        BodyCase{"LengthWithBlanks", "GET", "HTTP/1.1 200 OK\r\nContent-Length:  3 \r\n\r\nabc", "abc", "", ""},
        BodyCase{"HugeLengthFailsBeforeReading", "GET",
                 "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabc", "",
                 "switchResponse Body longer than 67108864 bytes", "abc"},
        BodyCase{"HugeChunkSizeFailsBeforeReading", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffffff\r\nabc", "",
                 "switchResponse Body longer than 67108864 bytes", "abc"},
        BodyCase{"LengthNotANumber", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nabc", "",
                 "unrecognized content-length value 12abc", "abc"},
        BodyCase{"LengthOutOfRange", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", "",
                 "unrecognized content-length value 9223372036854775808", ""},
        BodyCase{"ChunkedWithBlank", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked "
                 "\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nT: x\r\n\r\nnext",
                 "abcde", "", "next"},
        BodyCase{"ChunkedPlain", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nq\r\n0\r\n\r\n",
                 "q", "", ""},
        BodyCase{"ChunkSizeWithExtension", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;ext=1\r\n" + k26 + "\r\n0\r\n\r\n", k26,
                 "", ""},
        BodyCase{"ChunkSizeUpperCase", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A\r\n" + k26 + "\r\n0\r\n\r\n", k26, "",
                 ""},
        BodyCase{"ChunkSizeAfterBlankEndsBody", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 1a\r\n\r\nafter", "", "", "after"},
        BodyCase{"ChunkLineAfterDataNotChecked", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY\r\n0\r\n\r\n", "ab", "", ""},
        BodyCase{"ChunkedTakesPrecedenceOverLength", "GET",
                 "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
                 "ab", "", ""},
        BodyCase{"GzipChunked", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nq\r\n0\r\n\r\n", "",
                 "switchResponse Unknown Transfer-Encoding", "1\r\nq\r\n0\r\n\r\n"},
        BodyCase{"CodeOutOfRange", "GET", "HTTP/1.1 600 Odd\r\n\r\nx", "",
                 "Invalid response: Response code 600 not recognised", "x"},
        BodyCase{"CodeNotDigits", "GET", "HTTP/1.1 2x0 Odd\r\n\r\nx", "",
                 "Invalid response: Response code 2x0 not recognised", "x"},
        BodyCase{"ContinueThenReply", "GET",
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", "", ""},
        BodyCase{"OtherInformational", "GET",
                 "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", "", ""},
        BodyCase{"Switching", "GET", "HTTP/1.1 101 Switching\r\n\r\nraw", "", "", "raw"}),
    [](const auto& info) { return std::string(info.param.name); });

// The body arrives in two feeds and ends with the stream, so reading has to go on past the first
// piece. Without a length or chunking, the end of the stream is the one sign that the body is
// complete, hence the warning.
TEST(SwitchResponse, BodyWithoutLengthReadsToTheEndWithWarning) {
  ScriptedConn conn("HTTP/1.1 200 OK\r\n\r\n");
  conn.feed("part one ");
  conn.feed("part two");
  ::testing::internal::CaptureStdout();
  auto result = switchResponse(conn, true, true, readResponseHead(conn), getRequest());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "WARNING! No content-length header!\n");
  EXPECT_EQ(std::get<HttpResponse>(result).body, "part one part two");
}

// The body is decoded but the headers still say chunked, and the trailer header is read and not
// added. The browser reader differs: it adds Content-Length and the trailer. The reason is split
// into words and joined again, so its double blank becomes one.
TEST(SwitchResponse, ResponseKeepsHeadAndHeadersUnchanged) {
  ScriptedConn conn(
      "HTTP/1.1 404 Not  Found\r\nTransfer-Encoding: chunked\r\nX-A: "
      "1\r\n\r\n1\r\nq\r\n0\r\nTrailer-H: t\r\n\r\n");
  auto rsp = std::get<HttpResponse>(switchResponse(conn, true, true, readResponseHead(conn), getRequest()));
  EXPECT_EQ(rsp.code, "404");
  EXPECT_EQ(rsp.reason, "Not Found");
  EXPECT_EQ(rsp.headers, (HeaderList{{"Transfer-Encoding", "chunked"}, {"X-A", "1"}}));
}

// -5 does read as a number, so it gets past the check that turns 12abc into a failure value, and
// it raises instead.
TEST(SwitchResponse, NegativeLengthRaises) {
  ScriptedConn conn("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc");
  EXPECT_THROW(switchResponse(conn, true, true, readResponseHead(conn), getRequest()), SystemError);
}

// The end of the stream before a body is complete is raised, saying so: the body is
// not handed over cut short.
TEST(SwitchResponse, ACloseInsideTheBodyIsRaisedAsSuch) {
  struct Case {
    const char* name;
    std::string afterHead;
    std::string framing;  // the head's framing header
    std::string error;
  };
  const std::string chunked = "Transfer-Encoding: chunked";
  const Case kCases[] = {
      {"length", "abc", "Content-Length: 10", "switchResponse: connection closed inside the body (3 of 10 bytes)"},
      {"length, nothing", "", "Content-Length: 10",
       "switchResponse: connection closed inside the body (0 of 10 bytes)"},
      {"chunk data", "5\r\nab", chunked, "switchResponse: connection closed inside the chunked body"},
      {"before the last chunk", "2\r\nab\r\n", chunked,
       "switchResponse: connection closed inside the chunked body"},
      {"trailer", "2\r\nab\r\n0\r\nX-T: 1\r\n", chunked, "switchResponse: connection closed inside the trailer"},
  };
  for (const auto& c : kCases) {
    ScriptedConn conn("HTTP/1.1 200 OK\r\n" + c.framing + "\r\n\r\n" + c.afterHead);
    // Another exception type would leave the try block and fail the test, so the handler also
    // checks that the close is raised as EndOfData.
    try {
      switchResponse(conn, true, true, readResponseHead(conn), getRequest());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const EndOfData& e) {
      EXPECT_STREQ(e.what(), c.error.c_str()) << c.name;
    }
  }
}

// Every framing, upstream and from the browser, at the body limit and one byte past it
// (a shortened limit; the default is kMaxBody).
TEST(BodyLimit, EachFramingReadsUpToTheLimitAndFailsPastIt) {
  EXPECT_EQ(kMaxBody, size_t(64) * 1024 * 1024);
  EXPECT_EQ(bodyLimit(), kMaxBody);
  // The limit is shared by upstream and browser readers and outlasts the call, so it has to be put
  // back before the test ends.
  setBodyLimitForTesting(10);
  struct Case {
    const char* name;
    std::string framing;  // header line, "" for none
    std::string body;     // on the wire
    bool fits;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // The limit covers the sum of the chunks: 4 and 7 are each within 10 but together make 11, so
  // the check has to include what was already read. A body read to the close has no announced size
  // and can fail only once the bytes come in.
  const Case kCases[] = {
      {"length 10", "Content-Length: 10\r\n", std::string(10, 'a'), true},
      {"length 11", "Content-Length: 11\r\n", std::string(11, 'a'), false},
      {"chunks of 4 and 6", chunked, "4\r\naaaa\r\n6\r\naaaaaa\r\n0\r\n\r\n", true},
      {"chunks of 4 and 7", chunked, "4\r\naaaa\r\n7\r\naaaaaaa\r\n0\r\n\r\n", false},
      {"to the close, 10", "", std::string(10, 'a'), true},
      {"to the close, 11", "", std::string(11, 'a'), false},
  };
  for (const auto& c : kCases) {
    ScriptedConn upstream("HTTP/1.1 200 OK\r\n" + c.framing + "\r\n" + c.body);
    ::testing::internal::CaptureStdout();  // the warning of a body without length
    auto reply = switchResponse(upstream, true, true, readResponseHead(upstream), getRequest());
    ::testing::internal::GetCapturedStdout();
    if (c.fits)
      EXPECT_EQ(std::get<HttpResponse>(reply).body, std::string(10, 'a')) << c.name;
    else
      EXPECT_EQ(failureOf(reply), "switchResponse Body longer than 10 bytes") << c.name;
    if (c.framing.empty()) continue;  // a browser request without length has no body

    // The same framing and bytes go through the browser reader, whose failure differs in the step
    // name at its start.
    ScriptedConn browser("POST /p HTTP/1.1\r\n" + c.framing + "\r\n" + c.body);
    auto request = receiveHTTP(browser);
    if (c.fits)
      EXPECT_EQ(std::get<HttpRequest>(request).body, std::string(10, 'a')) << c.name;
    else
      EXPECT_EQ(std::get<ConnError>(request),
                (ConnError{ConnError::Parse, "receiveHTTP Body longer than 10 bytes"}))
          << c.name;
  }
  // Zero brings back the default, as the next line confirms.
  setBodyLimitForTesting(0);
  EXPECT_EQ(bodyLimit(), kMaxBody);
}

// Chunk-size lines, the lines after chunk data and trailer lines are bounded like the
// lines of a head, upstream and from the browser alike.
TEST(SwitchResponse, ChunkLinesAndTrailerLinesHaveTheLineLimit) {
  struct Case {
    std::string chunked;  // what follows the head
    std::string body;
    std::string failure;  // after the step name; "" when the body reads
  };
  const std::string lineTooLong = "Header line longer than 65536 bytes";
  const std::string chunkLineTooLong = "Chunk line longer than 65536 bytes";
  // The 65536 bytes include the line end: "1;" with 65532 letters and "\r\n" is exactly 65536 and
  // passes, one letter more fails. In the third row q is the chunk data, so the rest of its line
  // is 65535 + 2 = 65537 bytes. "X-T: " is five bytes, so 65529 letters fill a trailer line.
  const Case kCases[] = {
      {"1;" + std::string(65532, 'e') + "\r\nq\r\n0\r\n\r\n", "q", ""},
      {"1;" + std::string(65533, 'e') + "\r\nq\r\n0\r\n\r\n", "", chunkLineTooLong},
      {"1\r\nq" + std::string(65535, 'x') + "\r\n0\r\n\r\n", "", chunkLineTooLong},
      {"1\r\nq\r\n0\r\nX-T: " + std::string(65529, 't') + "\r\n\r\n", "q", ""},
      {"1\r\nq\r\n0\r\nX-T: " + std::string(65530, 't') + "\r\n\r\n", "", lineTooLong},
  };
  for (const auto& c : kCases) {
    ScriptedConn upstream("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunked);
    auto reply = switchResponse(upstream, true, true, readResponseHead(upstream), getRequest());
    ScriptedConn browser("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunked);
    auto request = receiveHTTP(browser);
    if (c.failure.empty()) {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(reply)) << failureOf(reply);
      EXPECT_EQ(std::get<HttpResponse>(reply).body, c.body);
      ASSERT_TRUE(std::holds_alternative<HttpRequest>(request));
      EXPECT_EQ(std::get<HttpRequest>(request).body, c.body);
    } else {
      EXPECT_EQ(failureOf(reply), "switchResponse " + c.failure);
      ASSERT_TRUE(std::holds_alternative<ConnError>(request));
      EXPECT_EQ(std::get<ConnError>(request).message, "receiveHTTP " + c.failure);
    }
  }
}

// A failed head can be passed straight in, so callers need no check between the two calls. The
// failure comes back as it was, and the connection is not read.
TEST(SwitchResponse, FailureValueIsPassedOn) {
  ScriptedConn conn("rest");
  ConnError e{ConnError::Parse, "x y"};
  EXPECT_EQ(std::get<ConnError>(switchResponse(conn, true, true, e, getRequest())), e);
  EXPECT_EQ(conn.reads(), 0);
}

// With the third argument false the body is still owed. The first 100 makes it go out, without the
// head, which was sent before; the second 100 must not send it again, so a=1 is written once.
TEST(SwitchResponse, ContinueWithBodyNotSentWritesTheBodyOnce) {
  ScriptedConn conn(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 "
      "OK\r\nContent-Length: 2\r\n\r\nok");
  HttpRequest req = getRequest("POST", "a=1");
  auto result = switchResponse(conn, true, false, readResponseHead(conn), req);
  EXPECT_EQ(std::get<HttpResponse>(result).body, "ok");
  EXPECT_EQ(conn.written(), "a=1");
}

TEST(SwitchResponse, ExpectationFailedRetriesOnceThenIsTheReply) {
  const std::string reply417 = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope";
  HttpRequest req = getRequest("POST", "a=1");
  {
    // The first 417 has no body here: after its head the whole request is written again, head and
    // body, and the next bytes are read as the head of the new reply.
    ScriptedConn conn("HTTP/1.1 417 Expectation Failed\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto rsp = std::get<HttpResponse>(switchResponse(conn, true, true, readResponseHead(conn), req));
    EXPECT_EQ(rsp.code, "200");
    EXPECT_EQ(rsp.body, "ok");
    EXPECT_EQ(conn.written(), printRequest(req));
  }
  {
    // A second 417 is not retried, since the retry is used up. It is treated as an ordinary reply
    // and its four-byte body is read, which keeps the exchange from going round without end.
    ScriptedConn conn("HTTP/1.1 417 Expectation Failed\r\n\r\n" + reply417);
    auto result = switchResponse(conn, true, true, readResponseHead(conn), req);
    auto rsp = std::get<HttpResponse>(result);
    EXPECT_EQ(rsp.code, "417");
    EXPECT_EQ(rsp.body, "nope");
    EXPECT_EQ(conn.written(), printRequest(req));  // written once only
  }
  {
    ScriptedConn conn(reply417);
    auto rsp = std::get<HttpResponse>(switchResponse(conn, false, true, readResponseHead(conn), req));
    EXPECT_EQ(rsp.body, "nope");
    EXPECT_EQ(conn.written(), "");  // a caller that must not write passes allowRetry = false
  }
}

// A closed connection prints without message or brackets, and the kind Other prints under the name
// ErrorMisc. The login and one-shot console lines depend on these exact texts.
TEST(SwitchResponse, PrintedFailures) {
  EXPECT_EQ(printedLeft({ConnError::Parse, "switchResponse Unknown Transfer-Encoding"}),
            "Left (ErrorParse \"switchResponse Unknown Transfer-Encoding\")");
  EXPECT_EQ(printedLeft({ConnError::Closed, ""}), "Left ErrorClosed");
  EXPECT_EQ(printedLeft({ConnError::Other, "x"}), "Left (ErrorMisc \"x\")");
}

// ---------------------------------------------------------------------------------
// Browser requests

struct RequestCase {
  const char* name;
  std::string input;
  std::string method;
  std::string uri;
  HeaderList headers;
  std::string body;
  // When this is set, the fields between input and failure are not compared and stay empty.
  std::string failure;  // "" when a request is expected
};

class ReceiveHttpTable : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ReceiveHttpTable, ParsesTheRequest) {
  const RequestCase& c = GetParam();
  ScriptedConn conn(c.input);
  auto result = receiveHTTP(conn);
  if (!c.failure.empty()) {
    ASSERT_TRUE(std::holds_alternative<ConnError>(result));
    EXPECT_EQ(std::get<ConnError>(result).message, c.failure);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<HttpRequest>(result)) << std::get<ConnError>(result).message;
  const auto& r = std::get<HttpRequest>(result);
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.uri.toString(), c.uri);
  EXPECT_EQ(r.headers, c.headers);
  EXPECT_EQ(r.body, c.body);
}

// This reader is more lenient than the upstream one: empty lines before the request are skipped, a
// bare line feed ends the head, and so does the end of the stream. A length of 5abc counts as 5,
// and without a length or chunking there is no body, so "stray" is ignored. A chunked body gets a
// Content-Length of the decoded size, here 3 + 26 = 29, followed by the trailer headers. A stream
// that ends inside a chunk or trailer is a failure value, not an exception.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveHttpTable,
    ::testing::Values(
        RequestCase{"Brackets",
                    "GET /p?n=2&a[]=x HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET",
                    "/p?n=2&a%5B%5D=x",
                    {{"Host", "h"}},
                    "",
                    ""},
        RequestCase{"LowerCaseMethod", "get / HTTP/1.1\r\n\r\n", "get", "/", {}, "", ""},
        RequestCase{"NoVersionWord", "GET /\r\nHost: h\r\n\r\n", "GET", "/", {{"Host", "h"}}, "", ""},
        RequestCase{"OldVersion",
                    "GET / HTTP/1.0\r\nHost: h\r\n\r\n",
                    "GET",
                    "/",
                    {{"X-HTTP-Version", "HTTP/1.0"}, {"Host", "h"}},
                    "",
                    ""},
        RequestCase{"EmptyLinesSkipped", "\r\n\nGET /x HTTP/1.1\r\n\r\n", "GET", "/x", {}, "", ""},
        RequestCase{"BareLfEndsHead",
                    "GET / HTTP/1.1\nHost: h\n\nContent-Length: 3\r\n\r\n",
                    "GET",
                    "/",
                    {{"Host", "h"}},
                    "",
                    ""},
        RequestCase{"HeadEndsWithStream", "GET / HTTP/1.1\r\nHost: h", "GET", "/", {{"Host", "h"}}, "", ""},
        RequestCase{"AbsoluteTarget", "GET http://h:1/a?b HTTP/1.1\r\n\r\n", "GET", "http://h:1/a?b", {}, "", ""},
        RequestCase{"LengthWithTrailingText",
                    "POST /l HTTP/1.1\r\nContent-Length: 5abc\r\n\r\nhelloworld",
                    "POST",
                    "/l",
                    {{"Content-Length", "5abc"}},
                    "hello",
                    ""},
        RequestCase{
            "NoLengthNoBody", "POST /l HTTP/1.1\r\nHost: h\r\n\r\nstray", "POST", "/l", {{"Host", "h"}}, "", ""},
        RequestCase{"Chunked",
                    "POST /c HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n3;x\r\nabc\r\n1A\r\n" + k26 +
                        "\r\n0\r\nX-T: 1\r\n\r\n",
                    "POST",
                    "/c",
                    {{"Transfer-Encoding", "Chunked"}, {"Content-Length", "29"}, {"X-T", "1"}},
                    "abc" + k26,
                    ""},
        RequestCase{"CustomMethod", "PURGE /x HTTP/1.1\r\n\r\n", "PURGE", "/x", {}, "", ""},
        RequestCase{"OneWord",
                    "GET\r\n\r\n",
                    "",
                    "",
                    {},
                    "",
                    "parseRequestHead Request command line parse failure: GET\r\n"},
        RequestCase{"BadTarget",
                    "GET /a<b> HTTP/1.1\r\n\r\n",
                    "",
                    "",
                    {},
                    "",
                    "parseRequestHead Request command line parse failure: GET /a<b> HTTP/1.1\r\n"},
        RequestCase{"UnknownCoding",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                    "",
                    "",
                    {},
                    "",
                    "receiveHTTP Unknown Transfer-Encoding"},
        RequestCase{"LengthNotNumber",
                    "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
                    "",
                    "",
                    {},
                    "",
                    "unrecognized Content-Length value abc"},
        RequestCase{"NegativeLength",
                    "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nabc",
                    "",
                    "",
                    {},
                    "",
                    "unrecognized Content-Length value -5"},
        RequestCase{"EndsInsideAChunk",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
                    "",
                    "",
                    {},
                    "",
                    "receiveHTTP Stream ended inside the chunked body"},
        RequestCase{"EndsBeforeTheLastChunk",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
                    "",
                    "",
                    {},
                    "",
                    "receiveHTTP Stream ended inside the chunked body"},
        RequestCase{"EndsInsideTheTrailer",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: 1\r\n",
                    "",
                    "",
                    {},
                    "",
                    "receiveHTTP Stream ended inside the trailer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveHttp, NothingBeforeTheEndIsConnectionClosed) {
  // Empty lines are skipped, so an input made of nothing else also ends before a request line. The
  // kind Closed sets this apart from a malformed request, as a browser may simply close an idle
  // connection.
  for (std::string input : {"", "\r\n\r\n"}) {
    ScriptedConn conn(input);
    auto result = receiveHTTP(conn);
    ASSERT_TRUE(std::holds_alternative<ConnError>(result));
    EXPECT_EQ(std::get<ConnError>(result).kind, ConnError::Closed);
  }
}

// The first word after the target decides: a missing version or HTTP/1.1 leaves the headers alone,
// and a later HTTP/1.1 does not make up for HTTP/2 in front of it. The added header goes first.
TEST(ReceiveHttp, VersionHeader) {
  HeaderList h = {{"Host", "h"}};
  EXPECT_EQ(withVersionHeader({}, h), h);
  EXPECT_EQ(withVersionHeader({"HTTP/1.1", "x"}, h), h);
  EXPECT_EQ(withVersionHeader({"HTTP/2", "HTTP/1.1"}, h),
            (HeaderList{{"X-HTTP-Version", "HTTP/2"}, {"Host", "h"}}));
}

// An empty reason still leaves the blank after the code. No Content-Length is added, so a caller
// that wants one must put it in the headers, and the NUL and ff bytes of the body go out
// unchanged.
TEST(RespondHttp, WritesHeadAndBodyAddingNothing) {
  ScriptedConn conn;
  respondHTTP(conn, HttpResponse{"200", "", {{"Content-Type", "text/plain"}}, std::string("b\0\xff", 3)});
  EXPECT_EQ(conn.written(), "HTTP/1.1 200 \r\nContent-Type: text/plain\r\n\r\n" + std::string("b\0\xff", 3));
  EXPECT_EQ(conn.flushes(), 1);  // head and body leave together
}

// Connection readers may still parse replies while the process exits and its static
// objects are destroyed: the header-name table is constant data, never destroyed (the
// sanitizer builds report a read of a destroyed table).
TEST(HeaderNamesAtExit, AReaderStillParsingWhileTheProcessExits) {
  // This style starts the test program afresh for the child process instead of continuing in a
  // plain fork, which matters because the statement starts a thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The counter is shared by pointer, so the detached thread keeps it alive after the block has
  // ended. Waiting for 100 parsed heads ensures that the reader is in its loop when exit begins to
  // destroy static objects, and the child must still end with code 0.
  EXPECT_EXIT(
      {
        auto parsed = std::make_shared<std::atomic<int>>(0);
        std::thread([parsed] {
          // The lower-case and upper-case names need the table lookup on every pass, while
          // x-custom is a name to be kept as sent.
          const std::string reply =
              "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nSET-COOKIE: a=b\r\nx-custom: 1\r\ndate: now\r\n\r\n";
          // The loop has no end: the thread is detached and runs until the process is gone, so
          // parsing overlaps with the destruction of static objects.
          for (;;) {
            ScriptedConn conn(reply);
            auto head = readResponseHead(conn);
            // Index 1 is the SET-COOKIE line. A pass counts when its name came back in the
            // standard spelling, so reaching 100 also shows that lookups worked before the exit.
            if (std::get<ResponseHead>(head).headers.at(1).name == "Set-Cookie") parsed->fetch_add(1);
          }
        }).detach();
        while (parsed->load() < 100) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
