// The printed form: exact texts of the writer, strictness of the reader, round trips.
#include "Qel/Printed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/PrintedShapes.h"

namespace Qel {
namespace {

using std::nullopt;
using std::optional;
using std::pair;
using std::string;
using std::vector;
using Pairs = vector<pair<string, string>>;

// --- Writer: texts --------------------------------------------------------------------

TEST(PrintedWrite, TextEscapes) {
  struct Case {
    string text;
    const char* printed;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"abc 'x'", R"("abc 'x'")"},
      {"\x01", R"("\SOH")"},
      {"\x0eH", R"("\SO\&H")"},
      {"\x0e"
       "A",
       R"("\SOA")"},
      {"\x0e\x0e", R"("\SO\SO")"},
      {"\xe9"
       "1",
       R"("\233\&1")"},
      {"\xe9"
       "a",
       R"("\233a")"},
      {"\xe9\xff", R"("\233\255")"},
      {"\x80", R"("\128")"},
      {"\x7f", R"("\DEL")"},
      {"\x7f"
       "1",
       R"("\DEL1")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {string("\0", 1), R"("\NUL")"},
      {string("\0"
              "1",
              2),
       R"("\NUL1")"},
      {"\x1b[\x1f", R"("\ESC[\US")"},
      {"\xc3\xa9t\xc3\xa9", R"("\195\169t\195\169")"},
  };
  for (const auto& c : kCases) EXPECT_EQ(show(c.text), c.printed) << c.printed;
}

// Every byte pair round-trips; this is where a missing "\&" would show.
TEST(PrintedWrite, AllTwoByteTextsReadBack) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const string s{static_cast<char>(a), static_cast<char>(b)};
      const auto back = readMaybeAs<string>(show(s));
      ASSERT_TRUE(back.has_value()) << show(s);
      ASSERT_EQ(*back, s) << show(s);
    }
  }
}

// --- Writer: other values ---------------------------------------------------------------

TEST(PrintedWrite, Values) {
  using MS = std::map<string, string>;
  const pair<string, const char*> kCases[] = {
      {show(int64_t{42}), "42"},
      {show(int64_t{-5}), "-5"},
      {show(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {show(size_t{7}), "7"},
      {show(true), "True"},
      {show(false), "False"},
      {show(optional<int64_t>(-5)), "Just (-5)"},
      {show(optional<int64_t>(5)), "Just 5"},
      {show(optional<int64_t>()), "Nothing"},
      {show(optional<optional<int64_t>>(optional<int64_t>(1))), "Just (Just 1)"},
      {show(optional<optional<int64_t>>(optional<int64_t>())), "Just Nothing"},
      {show(optional<string>("x")), R"(Just "x")"},
      {show(optional<vector<int64_t>>(vector<int64_t>{-1, 2})), "Just [-1,2]"},
      {show(optional<MS>(MS{})), "Just (fromList [])"},
      {show(optional<pair<int64_t, int64_t>>(pair<int64_t, int64_t>(-1, 2))), "Just (-1,2)"},
      {show(vector<int64_t>{}), "[]"},
      {show(vector<int64_t>{1, -2, 3}), "[1,-2,3]"},
      {show(Pairs{{"a", "b"}, {"c", ""}}), R"([("a","b"),("c","")])"},
      {show(std::make_tuple(string("a"), int64_t{1}, optional<int64_t>())), R"(("a",1,Nothing))"},
      {show(MS{}), "fromList []"},
      {show(MS{{"b", "2"}, {"a", "1"}}), R"(fromList [("a","1"),("b","2")])"},
      {show(std::map<string, optional<int64_t>>{{"k", -3}}), R"(fromList [("k",Just (-3))])"},
      {show(vector<optional<string>>{nullopt, "\xe9"}), R"([Nothing,Just "\233"])"},
      {show(Fallible<int64_t>(int64_t{-4})), "-4"},
  };
  for (const auto& [got, want] : kCases) EXPECT_EQ(got, want);
}

TEST(PrintedWrite, UrlHidesPassword) {
  struct Case {
    const char* url;
    const char* printed;
  };
  const Case kCases[] = {
      {"http://user:secret@example.com:8080/a/b.php?x=1&y=2#f",
       "http://user:...@example.com:8080/a/b.php?x=1&y=2#f"},
      {"http://user@example.com/", "http://user@example.com/"},
      {"http://www.example.com/main.php?pwd=1", "http://www.example.com/main.php?pwd=1"},
      {"/error", "/error"},
  };
  for (const auto& c : kCases) {
    auto uri = Uri::parseReference(c.url);
    ASSERT_TRUE(uri.has_value()) << c.url;
    EXPECT_EQ(show(*uri), c.printed);
    EXPECT_EQ(show(optional<Uri>(*uri)), string("Just ") + c.printed);  // never in parentheses
  }
}

TEST(PrintedWrite, Times) {
  // 2026-12-21 10:05:22 UTC
  const int64_t t0 = 1797847522LL * 1000000;
  struct Case {
    string got;
    const char* want;
  };
  const Case kCases[] = {
      {show(UtcTime{0}), "1970-01-01 00:00:00 UTC"},
      {show(UtcTime{t0 + 500000}), "2026-12-21 10:05:22.5 UTC"},
      {show(UtcTime{t0 + 1}), "2026-12-21 10:05:22.000001 UTC"},
      {show(UtcTime{t0 + 123450}), "2026-12-21 10:05:22.12345 UTC"},
      {show(UtcTime{-1}), "1969-12-31 23:59:59.999999 UTC"},
      {show(UtcTime{951782400LL * 1000000}), "2000-02-29 00:00:00 UTC"},
      {show(UtcTime{253402300799LL * 1000000}), "9999-12-31 23:59:59 UTC"},
      {show(ZonedTime{UtcTime{t0 + 500000}, 3600, "CET"}), "2026-12-21 11:05:22.5 CET"},
      {show(ZonedTime{UtcTime{t0}, 3600, ""}), "2026-12-21 11:05:22 +0100"},
      {show(ZonedTime{UtcTime{t0}, -12600, ""}), "2026-12-21 06:35:22 -0330"},
      {show(ZonedTime{UtcTime{0}, 0, ""}), "1970-01-01 00:00:00 +0000"},
      {show(ZonedTime{UtcTime{0}, -3600, "XYZ"}), "1969-12-31 23:00:00 XYZ"},
      {show(Duration{1500000}), "1.5s"},
      {show(Duration{0}), "0s"},
      {show(Duration{-250000}), "-0.25s"},
      {show(Duration{2000000}), "2s"},
      {show(Duration{1}), "0.000001s"},
      {show(Duration{std::numeric_limits<int64_t>::min()}), "-9223372036854.775808s"},
      {show(optional<Duration>(Duration{-1000000})), "Just -1s"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want);
}

TEST(PrintedWrite, Errors) {
  struct Case {
    string got;
    const char* want;
  };
  const Case kCases[] = {
      {show(InternalError("Invalid state while trying to read")),
       R"(InternalError "Invalid state while trying to read")"},
      {show(InternalError("a\"b\\c\nd")), R"(InternalError "a\"b\\c\nd")"},
      {show(InternalError("")), R"(InternalError "")"},
      {show(optional<InternalError>(InternalError("x"))), R"(Just (InternalError "x"))"},
      {show(vector<InternalError>{InternalError("a"), InternalError("b")}),
       R"([InternalError "a",InternalError "b"])"},
      {show(NotLoggedInException()), "Not logged in"},
      {show(optional<ApiPageException>(ApiPageException("<html>\n\"x\""))),
       "Just Error loading API, page returned: <html>\n\"x\""},
      {show(vector<NotLoggedInException>{NotLoggedInException(), NotLoggedInException()}),
       "[Not logged in,Not logged in]"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want);
}

// --- Reader ---------------------------------------------------------------------------

TEST(PrintedRead, WholeNumbers) {
  struct Case {
    const char* text;
    optional<int64_t> want;
  };
  const Case kCases[] = {
      {"42", 42},
      {" 42", 42},
      {"\n\t42", 42},
      {"-3", -3},
      {" -3", -3},
      {"- 3", -3},
      {"007", 7},
      {"0x1F", 31},
      {"0o17", 15},
      {"(42)", 42},
      {"( ( 42 ) )", 42},
      {"(-5)", -5},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", nullopt},
      {"-9223372036854775809", nullopt},
      {"99999999999999999999999", nullopt},
      {"42 ", nullopt},
      {"42\n", nullopt},
      {"+3", nullopt},
      {"12.0", nullopt},
      {"1e3", nullopt},
      {"12abc", nullopt},
      {"", nullopt},
      {" ", nullopt},
      {"abc", nullopt},
      {"--5", nullopt},
      {"-(5)", nullopt},
      {"(42", nullopt},
      {"42)", nullopt},
      {"\"42\"", nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(readMaybeAs<int64_t>(c.text), c.want) << c.text;
}

TEST(PrintedRead, Texts) {
  struct Case {
    const char* text;
    optional<string> want;
  };
  const Case kCases[] = {
      {R"("abc")", "abc"},
      {R"(  "abc")", "abc"},
      {R"(("abc"))", "abc"},
      {R"("")", ""},
      {R"("\SOH")", "\x01"},
      {R"("\SO\&H")", "\x0eH"},
      {R"("\SOx")", "\x0ex"},
      {R"("\233\&1")",
       "\xe9"
       "1"},
      {R"("\DEL\SP\NUL")", string("\x7f \0", 3)},
      {R"("\BEL\BS\HT\LF\VT\FF\CR\ESC\US")", "\a\b\t\n\v\f\r\x1b\x1f"},
      {R"("\a\b\f\n\r\t\v\\\"\'")", "\a\b\f\n\r\t\v\\\"'"},
      {R"("a\&b\&")", "ab"},
      {R"("\^@\^A\^[\^_")", string("\0\x01\x1b\x1f", 4)},
      {R"("\65\x41\X41")", nullopt},
      {R"("\65\x41\o101\x4a\x4A")", "AAAJJ"},
      {R"("\1234")", "\xd3\x92"},
      {R"("\256")", "\xc4\x80"},
      {R"("\8364")", "\xe2\x82\xac"},
      {R"("\1114111")", "\xf4\x8f\xbf\xbf"},
      {R"("\x10FFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("\1114112")", nullopt},
      {R"("\99999999999999999999")", nullopt},
      {"\"a\\  \n\t \\b\"", "ab"},
      {"\"raw \xe9\n\x01 bytes\"", "raw \xe9\n\x01 bytes"},
      {R"("\q")", nullopt},
      {R"("\x")", nullopt},
      {R"("\xg")", nullopt},
      {R"("\o8")", nullopt},
      {R"("\^a")", nullopt},
      {R"("\SX")", nullopt},
      {R"("a\  b")", nullopt},
      {R"("abc)", nullopt},
      {R"("abc\")", nullopt},
      {"abc", nullopt},
      {R"("a" )", nullopt},
      {R"("a""b")", nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(readMaybeAs<string>(c.text), c.want) << c.text;
}

TEST(PrintedRead, Optionals) {
  using OI = optional<int64_t>;
  struct Case {
    const char* text;
    optional<OI> want;
  };
  const Case kCases[] = {
      {"Nothing", OI()},     {"Just 5", OI(5)},   {" Just  5", OI(5)},     {"Just(5)", OI(5)},
      {"Just (-5)", OI(-5)}, {"(Just 5)", OI(5)}, {"((Just (5)))", OI(5)}, {"( Nothing )", OI()},
      {"Just -5", nullopt},  {"Just5", nullopt},  {"Justice", nullopt},    {"Nothing5", nullopt},
      {"Just", nullopt},     {"just 5", nullopt}, {"Just 5 ", nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(readMaybeAs<OI>(c.text), c.want) << c.text;

  using OOI = optional<OI>;
  EXPECT_EQ(readMaybeAs<OOI>("Just (Just 1)"), optional<OOI>(OOI(OI(1))));
  EXPECT_EQ(readMaybeAs<OOI>("Just Nothing"), optional<OOI>(OOI(OI())));
  EXPECT_EQ(readMaybeAs<OOI>("Just Just 1"), nullopt);
  EXPECT_EQ(readMaybeAs<optional<string>>(R"(Just "x")"), optional<optional<string>>("x"));
}

TEST(PrintedRead, ListsAndTuples) {
  using P = pair<int64_t, int64_t>;
  struct Case {
    const char* text;
    optional<P> want;
  };
  const Case kCases[] = {
      {"(1,2)", P(1, 2)},          {"((1,2))", P(1, 2)},   {" ( ( 1 , 2 ) ) ", nullopt},  // the blank at the end
      {" ( ( 1 , 2 ) )", P(1, 2)}, {"((1),(2))", P(1, 2)}, {"(((1)),-2)", P(1, -2)},     {"(1,2", nullopt},
      {"(1,2,3)", nullopt},        {"(1)", nullopt},       {"((1,2)", nullopt},          {"(1,2))", nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(readMaybeAs<P>(c.text), c.want) << c.text;

  EXPECT_EQ(readMaybeAs<Pairs>(R"([ ("a" , "b") ])"), Pairs({{"a", "b"}}));
  EXPECT_EQ(readMaybeAs<Pairs>(R"([(("a","b")),("c","d")])"), Pairs({{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(readMaybeAs<Pairs>("[]"), Pairs());
  EXPECT_EQ(readMaybeAs<Pairs>(" [ ] "), nullopt);
  EXPECT_EQ(readMaybeAs<vector<int64_t>>("[1,2,]"), nullopt);
  EXPECT_EQ(readMaybeAs<vector<int64_t>>("[,1]"), nullopt);
  EXPECT_EQ(readMaybeAs<vector<int64_t>>("[1 2]"), nullopt);
  EXPECT_EQ(readMaybeAs<vector<int64_t>>("([-1, (2)])"), vector<int64_t>({-1, 2}));

  using Nested = pair<P, int64_t>;
  EXPECT_EQ(readMaybeAs<Nested>("((1,2),3)"), Nested(P(1, 2), 3));
  EXPECT_EQ(readMaybeAs<Nested>("(((1,2)),3)"), Nested(P(1, 2), 3));
  EXPECT_EQ(readMaybeAs<Nested>("((((1,2)),3))"), Nested(P(1, 2), 3));
  EXPECT_EQ(readMaybeAs<Nested>("(1,2,3)"), nullopt);

  using T3 = std::tuple<string, int64_t, optional<int64_t>>;
  EXPECT_EQ(readMaybeAs<T3>(R"(("a",1,Nothing))"), T3("a", 1, nullopt));
  EXPECT_EQ(readMaybeAs<T3>(R"((("a",1,Just (-2))))"), T3("a", 1, -2));
  EXPECT_EQ(readMaybeAs<T3>(R"(("a",1))"), nullopt);
}

TEST(PrintedRead, Maps) {
  using M = std::map<string, string>;
  struct Case {
    const char* text;
    optional<M> want;
  };
  const Case kCases[] = {
      {"fromList []", M()},
      {"fromList[]", M()},
      {R"(fromList [("b","2"),("a","1")])", M{{"a", "1"}, {"b", "2"}}},
      {R"(fromList [("a","1"),("a","2")])", M{{"a", "2"}}},  // the later key wins
      {R"( ( fromList [ ( "a" , "1" ) ] ))", M{{"a", "1"}}},
      {"fromList", nullopt},
      {"fromList [] ", nullopt},
      {"fromList [(\"a\",\"1\")]\n", nullopt},
      {"fromListx []", nullopt},
      {"[(\"a\",\"1\")]", nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(readMaybeAs<M>(c.text), c.want) << c.text;

  EXPECT_EQ(readMaybeAs<optional<M>>("Just (fromList [])"), optional<optional<M>>(M()));
  EXPECT_EQ(readMaybeAs<optional<M>>("Just fromList []"), nullopt);
}

TEST(PrintedRead, BoolsAndTimes) {
  EXPECT_EQ(readMaybeAs<bool>("True"), true);
  EXPECT_EQ(readMaybeAs<bool>(" (False)"), false);
  EXPECT_EQ(readMaybeAs<bool>("true"), nullopt);
  EXPECT_EQ(readMaybeAs<bool>("Truely"), nullopt);

  const int64_t t0 = 1797847522LL * 1000000;  // 2026-12-21 10:05:22 UTC
  struct Case {
    const char* text;
    optional<int64_t> micros;
  };
  const Case kCases[] = {
      {"2026-12-21 10:05:22.5 UTC", t0 + 500000}, {" 2026-12-21 10:05:22 UTC", t0},
      {"2026-12-21 10:05:22.000001 UTC", t0 + 1}, {"2026-12-21 10:05:22.1234567 UTC", t0 + 123456},
      {"2026-12-21 11:05:22 +0100", t0},          {"2026-12-21 06:35:22 -0330", t0},
      {"1969-12-31 23:59:59.999999 UTC", -1},     {"2024-02-29 00:00:00 UTC", 1709164800LL * 1000000},
      {"2026-02-29 00:00:00 UTC", nullopt},       {"2026-13-01 00:00:00 UTC", nullopt},
      {"2026-12-21 24:00:00 UTC", nullopt},       {"2026-12-21 10:05:22", nullopt},
      {"2026-12-21 10:05:22. UTC", nullopt},      {"2026-12-21 10:05:22 UTCX", nullopt},
      {"2026-12-21 10:05:22 UTC ", nullopt},      {"26-12-21 10:05:22 UTC", nullopt},
  };
  for (const auto& c : kCases) {
    const auto got = readMaybeAs<UtcTime>(c.text);
    EXPECT_EQ(got ? optional<int64_t>(got->micros) : nullopt, c.micros) << c.text;
  }

  // The reference-data stamp: a pair of a tag and a time.
  using Stamp = pair<string, UtcTime>;
  const auto stamp = readMaybeAs<Stamp>(R"(("quillmar/3.0",2026-12-21 10:05:22.5 UTC))");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->first, "quillmar/3.0");
  EXPECT_EQ(stamp->second, UtcTime{t0 + 500000});
  EXPECT_EQ(readMaybeAs<Stamp>("failed"), nullopt);
}

// The ends of the int64 microsecond range: every instant prints, with any zone offset,
// and reads back; one microsecond beyond does not read (nor does a nine-digit year).
TEST(PrintedTimes, EndsOfTheMicrosecondRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(show(UtcTime{kMax}), "294247-01-10 04:00:54.775807 UTC");
  EXPECT_EQ(show(UtcTime{kMin}), "-290308-12-21 19:59:05.224192 UTC");
  EXPECT_EQ(readMaybeAs<UtcTime>(show(UtcTime{kMax})), UtcTime{kMax});
  EXPECT_EQ(readMaybeAs<UtcTime>(show(UtcTime{kMin})), UtcTime{kMin});
  const char* kBeyond[] = {
      "294247-01-10 04:00:54.775808 UTC", "-290308-12-21 19:59:05.224191 UTC",
      "294247-01-10 05:00:54 +0059",      "999999999-01-01 00:00:00 UTC",
      "-999999999-01-01 00:00:00 UTC",    "999999999-12-31 23:59:59.999999 -2359",
  };
  for (const char* text : kBeyond) EXPECT_EQ(readMaybeAs<UtcTime>(text), nullopt) << text;
  EXPECT_EQ(readMaybeAs<UtcTime>("294247-01-10 05:00:54.775807 +0100"), UtcTime{kMax});

  EXPECT_EQ(show(ZonedTime{UtcTime{kMax}, 14 * 3600, ""}), "294247-01-10 18:00:54.775807 +1400");
  EXPECT_EQ(show(ZonedTime{UtcTime{kMin}, -12 * 3600, ""}), "-290308-12-21 07:59:05.224192 -1200");
  EXPECT_EQ(show(ZonedTime{UtcTime{kMax}, std::numeric_limits<int>::max(), "X"}),
            "294315-01-29 07:15:01.775807 X");
  EXPECT_EQ(show(ZonedTime{UtcTime{kMin}, std::numeric_limits<int>::min(), ""}),
            "-290376-12-03 16:44:57.224192 -59652314");
  EXPECT_EQ(show(Duration{kMin}), "-9223372036854.775808s");
  EXPECT_EQ(show(Duration{kMax}), "9223372036854.775807s");
}

TEST(PrintedRead, DeepParenthesesNeedNoStack) {
  const int depth = 200000;
  const string deep = string(depth, '(') + "7" + string(depth, ')');
  EXPECT_EQ(readMaybeAs<int64_t>(deep), 7);
  EXPECT_EQ(readMaybeAs<int64_t>(string(depth, '(') + "7"), nullopt);
  EXPECT_EQ(readMaybeAs<vector<int64_t>>("[" + deep + "]"), vector<int64_t>({7}));
}

// Where a run of "(" in front of a tuple holds the tuple's own "(", and which of them
// its elements close: each text reads (or not) as the classic reader takes it.
TEST(PrintedRead, RedundantParenthesesAroundTuples) {
  using P = pair<int64_t, int64_t>;
  using NestedLeft = pair<P, int64_t>;
  using NestedRight = pair<int64_t, P>;
  using Texts = pair<string, string>;
  struct Case {
    string text;
    optional<string> left, right, texts, maybePair;  // show() of the value, per type
  };
  const Case kCases[] = {
      {"(((1,2),3))", "((1,2),3)", {}, {}, {}},
      {"((1,2),(3))", "((1,2),3)", {}, {}, {}},
      {"((((1,2)),(3)))", "((1,2),3)", {}, {}, {}},
      {"((1,2)),3)", {}, {}, {}, {}},
      {"(((1,2),3)", {}, {}, {}, {}},
      {"(1,((2,3)))", {}, "(1,(2,3))", {}, {}},
      {"((1),((2,3)))", {}, "(1,(2,3))", {}, {}},
      {"(1,(2,3)))", {}, {}, {}, {}},
      {"((1,(2,3))", {}, {}, {}, {}},
      {R"x(((")",")")))x", {}, {}, R"x((")",")"))x", {}},  // parentheses inside texts do not count
      {R"x(("(","("))x", {}, {}, R"x(("(","("))x", {}},
      {"Just ((1,2))", {}, {}, {}, "Just (1,2)"},
      {"(Just (((1),2)))", {}, {}, {}, "Just (1,2)"},
      {"Just 1,2)", {}, {}, {}, {}},
  };
  auto shown = [](const auto& v) { return v ? optional<string>(show(*v)) : nullopt; };
  for (const auto& c : kCases) {
    EXPECT_EQ(shown(readMaybeAs<NestedLeft>(c.text)), c.left) << c.text;
    EXPECT_EQ(shown(readMaybeAs<NestedRight>(c.text)), c.right) << c.text;
    EXPECT_EQ(shown(readMaybeAs<Texts>(c.text)), c.texts) << c.text;
    EXPECT_EQ(shown(readMaybeAs<optional<P>>(c.text)), c.maybePair) << c.text;
  }
  using T3 = std::tuple<P, int64_t, int64_t>;
  EXPECT_EQ(readMaybeAs<T3>("((((1,2)),3,4))"), T3(P(1, 2), 3, 4));
  EXPECT_EQ(readMaybeAs<T3>("(((1,2),3,4)"), nullopt);
  EXPECT_EQ(readMaybeAs<vector<P>>("[((1,2)),(((3),4))]"), vector<P>({P(1, 2), P(3, 4)}));
}

// Texts of 1 MB built to make a reader rescan runs of "(": each reads or fails, and
// in time linear in its length (bench_printed shows the times).
TEST(PrintedRead, AdversarialMegabyteTextsReadOrFail) {
  for (const auto& shape : QelTest::adversarialPrintedShapes()) {
    ASSERT_GE(shape.text.size(), 500000u) << shape.name;
    const optional<string> got = shape.readShown(shape.text);
    EXPECT_EQ(got.has_value(), shape.expected.has_value()) << shape.name;
    EXPECT_TRUE(got == shape.expected) << shape.name;  // not printed: a megabyte each
  }
}

TEST(PrintedRead, ReadE) {
  EXPECT_EQ(read_e("42").get(), 42);
  EXPECT_EQ(read_e(" -7").get(), -7);

  const auto bad = read_e("abc");  // making it does not fail
  EXPECT_FALSE(bad.ok());
  try {
    (void)bad.get();
    FAIL() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), R"(read_e error: for type Maybe Integer: ("abc",Nothing))");
  }
  try {
    (void)read_e("9223372036854775808 \"").get();
    FAIL() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), R"(read_e error: for type Maybe Integer: ("9223372036854775808 \"",Nothing))");
  }
}

// --- Round trips -----------------------------------------------------------------------

class PrintedRoundTrip : public ::testing::Test {
 protected:
  std::mt19937_64 rng{20261221};

  // Bytes weighted towards the ones that need care.
  string randomText() {
    static const char kTricky[] = "0123456789H\\\"'& \x0e\x7f\x80\xe9\xff\n\x01";
    string s(rng() % 24, '\0');
    for (auto& c : s) {
      c = rng() % 2 ? kTricky[rng() % (sizeof kTricky - 1)] : static_cast<char>(rng() % 256);
    }
    return s;
  }
  int64_t randomNumber() {
    switch (rng() % 4) {
      case 0:
        return static_cast<int64_t>(rng());
      case 1:
        return std::numeric_limits<int64_t>::min() + static_cast<int64_t>(rng() % 2);
      default:
        return static_cast<int64_t>(rng() % 201) - 100;
    }
  }

  template <class T>
  void expectRoundTrip(const T& v) {
    const string printed = show(v);
    const auto back = readMaybeAs<T>(printed);
    ASSERT_TRUE(back.has_value()) << printed;
    EXPECT_EQ(*back, v) << printed;
    EXPECT_EQ(readMaybeAs<T>("(" + printed + ")"), back) << printed;
    EXPECT_EQ(readMaybeAs<T>(printed + " "), nullopt) << printed;
  }
};

TEST_F(PrintedRoundTrip, RandomTexts) {
  for (int i = 0; i < 5000; ++i) expectRoundTrip(randomText());
}

// The writer and reader work in chunks and words; long texts with escapes at every
// offset must come out as the plain byte-by-byte rules say.
string referencePrinted(const string& text) {
  static const char* kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",   "n",
                                   "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                   "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32) {
      out += string("\\") + kNames[c];
      if (c == 14 && next == 'H') out += "\\&";
    } else if (c == 127) {
      out += "\\DEL";
    } else if (c >= 128) {
      out += "\\" + std::to_string(c);
      if (next >= '0' && next <= '9') out += "\\&";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

TEST_F(PrintedRoundTrip, LongTexts) {
  for (size_t len : {7, 8, 9, 255, 256, 257, 1000, 1016, 1017, 1024, 1030, 5000, 70000}) {
    for (int density : {0, 1, 20, 100}) {  // percent of bytes that need an escape
      string s(len, 'a');
      for (auto& c : s) {
        c = static_cast<int>(rng() % 100) < density ? "\"\\\n\x0e\x7f\xe9\x01"[rng() % 7] : "abcH0123 "[rng() % 9];
      }
      const string printed = show(s);
      ASSERT_EQ(printed, referencePrinted(s)) << len << " " << density;
      ASSERT_EQ(readMaybeAs<string>(printed), s) << len << " " << density;
    }
  }
  // Escaped quotes move the reader's idea of where the text ends.
  const string quotes(3000, '"');
  EXPECT_EQ(readMaybeAs<string>(show(quotes)), quotes);
}

TEST_F(PrintedRoundTrip, NestedValues) {
  using Record = std::tuple<string, int64_t, optional<std::map<string, vector<optional<int64_t>>>>>;
  for (int i = 0; i < 300; ++i) {
    Pairs pairs;
    std::map<string, string> map;
    vector<optional<optional<string>>> opts;
    vector<Record> records;
    for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
      pairs.emplace_back(randomText(), randomText());
      map[randomText()] = randomText();
      switch (rng() % 3) {
        case 0:
          opts.emplace_back();
          break;
        case 1:
          opts.emplace_back(optional<string>());
          break;
        default:
          opts.emplace_back(optional<string>(randomText()));
      }
      optional<std::map<string, vector<optional<int64_t>>>> inner;
      if (rng() % 2) {
        inner.emplace();
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
          auto& list = (*inner)[randomText()];
          for (int m = static_cast<int>(rng() % 3); m > 0; --m)
            list.push_back(rng() % 3 ? optional<int64_t>(randomNumber()) : nullopt);
        }
      }
      records.emplace_back(randomText(), randomNumber(), std::move(inner));
    }
    expectRoundTrip(pairs);
    expectRoundTrip(map);
    expectRoundTrip(opts);
    expectRoundTrip(records);
    expectRoundTrip(pair<Pairs, std::map<string, string>>(pairs, map));
    expectRoundTrip(optional<int64_t>(randomNumber()));
    expectRoundTrip(UtcTime{randomNumber() % (int64_t{1} << 52)});
  }
}

}  // namespace
}  // namespace Qel
