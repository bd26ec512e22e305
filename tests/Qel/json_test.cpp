/*
 * Feeds JSON texts and hand-built values through the parser, the writer and the number helpers,
 * and compares bytes, member order and integers exactly. A text goes into parseJson, which gives
 * an empty result unless the whole text is one value, and the parsed value goes back through
 * writeJson or is read through its accessors. parseJsonMember reads the same grammar but hands
 * back a single top-level member. Numbers travel as their source text, and conversion to int64_t
 * or double is a separate request that can come back empty for the integer. The tests share no
 * state.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "Qel/Json.h"
#include "Qel/UtilTypes.h"

namespace Qel {
namespace {

TEST(Json, CompactRoundTripsKeepOrderDuplicatesAndBytes) {
  const std::string kTexts[] = {
      "{}",
      "[]",
      "null",
      "true",
      "\"\"",
      R"({"b":1,"a":2,"b":3})",
      R"({"quillmar state":{"character":{"z":"1","a":"\"q\"\\"}},"x":[1,-2.50,3e10,{}]})",
      "\"caf\xc3\xa9 \xff\xfe raw\"",
      R"(["\u0000\u0001\b\f\n\r\t\u001F","/",""])",
      "[12345678901234567890,-0,0.1000,1E+2]",
  };
  for (const auto& text : kTexts) {
    auto v = parseJson(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(writeJson(*v), text);
  }
}

TEST(Json, DuplicatesAndLookupTakeTheFirst) {
  auto v = parseJson(R"( { "k" : "first" , "o" : null, "k" : "second" } )");
  ASSERT_TRUE(v && v->isObject());
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[2].second.asString(), "second");
  ASSERT_NE(v->find("k"), nullptr);
  EXPECT_EQ(v->find("k")->asString(), "first");
  EXPECT_TRUE(v->find("o")->isNull());
  EXPECT_EQ(v->find("missing"), nullptr);
  // Asking a value that is not an object for a member gives null, so a caller need not test the
  // type first.
  EXPECT_EQ(JsonValue::string("x").find("x"), nullptr);
}

TEST(Json, EscapesBecomeUtf8AndBytesPassThrough) {
  const std::pair<const char*, std::string> kCases[] = {
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("\u20AC")", "\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a surrogate pair is one code point
      {R"("\u0000x")", std::string("\0x", 2)},
      {"\"\xe9\xff\xc3\"", "\xe9\xff\xc3"},  // invalid UTF-8 is not checked
      {R"("a\/b\"\\")", "a/b\"\\"},
  };
  for (const auto& [text, bytes] : kCases) {
    auto v = parseJson(text);
    ASSERT_TRUE(v && v->isString()) << text;
    EXPECT_EQ(v->asString(), bytes) << text;
  }
}

TEST(Json, WritesBytesRawAndEscapesOnlyWhatJsonNeeds) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string written = writeJson(JsonValue::string(all));
  // Index 0 is the opening quote, so the escape of byte 0 starts at index 1.
  EXPECT_EQ(written.find("\\u00"), 1u);  // the controls come first, escaped
  EXPECT_NE(written.find("\xe9\xea"), std::string::npos);
  EXPECT_EQ(written.find("\\u00e9"), std::string::npos);
  EXPECT_EQ(parseJson(written)->asString(), all);

  // The fixed seed makes each run try the same 200 strings, of 0 to 39 arbitrary bytes.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string s(rng() % 40, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    // The same bytes serve as member name and as string value, so both places are checked for
    // escaping.
    JsonValue v = JsonValue::object({{s, JsonValue::array({JsonValue::string(s)})}});
    auto back = parseJson(writeJson(v));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->members().size(), 1u);
    EXPECT_EQ(back->members()[0].first, s);
    EXPECT_EQ(back->members()[0].second.items()[0].asString(), s);
  }
}

TEST(Json, BuildsAndWritesInTheGivenOrder) {
  JsonValue o = JsonValue::object();
  // The smallest int64_t is written as a subtraction because 9223372036854775808 does not fit a
  // long long before the minus is applied.
  o.add("z", JsonValue::integer(-9223372036854775807LL - 1));
  o.add("a", JsonValue::boolean(false));
  o.add("z", JsonValue::number(1.5));
  JsonValue arr = JsonValue::array();
  arr.push(JsonValue::null());
  arr.push(JsonValue::string("x\ny"));
  o.add("m", std::move(arr));
  o.add("n", JsonValue::number(0.1));
  // JSON has no spelling for infinity, so the writer puts null in its place.
  o.add("inf", JsonValue::number(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(writeJson(o), R"({"z":-9223372036854775808,"a":false,"z":1.5,"m":[null,"x\ny"],"n":0.1,"inf":null})");
  EXPECT_EQ(writeJson(JsonValue::numberFromText("1.50")), "1.50");
  // Text given directly must follow the JSON number grammar, because it is written out unchanged:
  // "1.50" passes, a bare trailing dot or a hex form throws.
  EXPECT_THROW(JsonValue::numberFromText("1."), InternalError);
  EXPECT_THROW(JsonValue::numberFromText("0x1"), InternalError);
}

TEST(Json, NumbersKeepTheirText) {
  struct Case {
    const char* text;
    std::optional<int64_t> asInt;
    double asDouble;
  };
  // An integer comes back when the value is whole and fits, however it is spelled: -12.5e1 is -125
  // and 1.0 is 1, but 1e-1 is a fraction and 9223372036854775808 is one past the largest int64_t.
  const Case kCases[] = {
      {"42", 42, 42},
      {"-7", -7, -7},
      {"0", 0, 0},
      {"-0", 0, -0.0},
      {"1.0", 1, 1},
      {"1e3", 1000, 1000},
      {"-12.5e1", -125, -125},
      {"1.5", std::nullopt, 1.5},
      {"1e-1", std::nullopt, 0.1},
      {"9223372036854775807", 9223372036854775807LL, 9223372036854775807.0},
      {"-9223372036854775808", -9223372036854775807LL - 1, -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"1e19", std::nullopt, 1e19},
      {"1e300", std::nullopt, 1e300},
      {"0.000e5", 0, 0},
  };
  for (const auto& c : kCases) {
    auto v = parseJson(c.text);
    ASSERT_TRUE(v && v->isNumber()) << c.text;
    EXPECT_EQ(v->numberText(), c.text);
    EXPECT_EQ(v->asInt64(), c.asInt) << c.text;
    // Rows whose double is zero, -0.0 among them, are checked for text and integer alone.
    if (c.asDouble != 0) {
      EXPECT_DOUBLE_EQ(v->asDouble(), c.asDouble) << c.text;
    }
  }
  EXPECT_EQ(JsonValue::string("5").asInt64(), std::nullopt);
}

TEST(Json, RoundsNumbersToWholeOnesExactly) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  };
  // Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, -0.5 gives 0. The decimal text
  // decides, not a double: 0.50000000000000001 would become exactly 0.5 as a double and round to
  // 0, yet it is above the half and gives 1. 9223372036854775807.5 rounds up out of range and
  // gives nothing.
  const Case kCases[] = {{"7", 7},
                         {"7.0", 7},
                         {"2.5", 2},
                         {"3.5", 4},
                         {"-2.5", -2},
                         {"-0.5", 0},
                         {"-1.5", -2},
                         {"0.49999", 0},
                         {"1e2", 100},
                         {"25e-1", 2},
                         {"35E-1", 4},
                         {"0.50000000000000001", 1},
                         {"9007199254740993", 9007199254740993},
                         {"9223372036854775807", INT64_MAX},
                         {"-9223372036854775808", INT64_MIN},
                         {"9223372036854775807.5", std::nullopt},
                         {"1e19", std::nullopt},
                         {"1e-400", 0},
                         {"x", std::nullopt},
                         {"", std::nullopt}};
  for (const auto& c : kCases) EXPECT_EQ(roundJsonNumber(c.text), c.expected) << c.text;
}

TEST(Json, MemberParseKeepsOnlyTheFirstNamedTopLevelMember) {
  auto status = parseJsonMember(
      "{\"inventory\":{\"status\":1},\"status\":{\"a\":[1,{\"b\":null}]},"
      "\"status\":2,\"x\":\"\\u00e9\"}",
      "status");
  // The outer optional tells whether the text could be read, the inner one whether the member was
  // there.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(writeJson(**status), "{\"a\":[1,{\"b\":null}]}");
  auto scalar = parseJsonMember("{\"n\":12.50,\"s\":\"t\"}", "n");
  ASSERT_TRUE(scalar && *scalar);
  EXPECT_EQ((*scalar)->numberText(), "12.50");
  auto missing = parseJsonMember("{\"a\":{\"status\":{}}}", "status");  // only the top level counts
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The whole text is read: anything parseJson refuses, or a top level that is not an
  // object, gives nothing.
  const std::string kBad[] = {"[{\"status\":1}]",
                              "\"status\"",
                              "{\"status\":1} x",
                              "{\"status\":1,\"y\":[}",
                              std::string("{\"status\":1}\0", 14),
                              "{\"y\":" + std::string(1000, '[') + std::string(1000, ']') + "}"};
  for (const auto& t : kBad) EXPECT_FALSE(parseJsonMember(t, "status")) << t;
  // The object counts as a level of nesting: with 999 arrays the depth is 1000 and passes, while
  // the 1000 arrays above make 1001 and fail.
  EXPECT_TRUE(parseJsonMember("{\"y\":" + std::string(999, '[') + std::string(999, ']') + "}", "status"));
}

// Exponents at the ends of int64: counting the fraction's digits or the trailing zeros
// into them must not overflow (the sanitizer build checks).
TEST(Json, ExtremeExponentsFailCleanly) {
  struct Case {
    const char* text;
    std::optional<int64_t> asInt;
  };
  // 1.25 has two fraction digits, so moving the point would take the exponent to
  // -9223372036854775809, below int64_t. The trailing zero of 10 would push the largest exponent
  // up by one in the same way. A zero is 0 whatever its exponent.
  const Case kCases[] = {
      {"1.25e-9223372036854775807", std::nullopt},
      {"-1.5e-9223372036854775808", std::nullopt},
      {"10e9223372036854775807", std::nullopt},
      {"1e9223372036854775807", std::nullopt},
      {"0.0e-9223372036854775807", 0},
      {"1e99999999999999999999", std::nullopt},  // beyond int64: does not read
  };
  for (const auto& c : kCases) EXPECT_EQ(JsonValue::numberFromText(c.text).asInt64(), c.asInt) << c.text;
  auto parsed = parseJson("[1.25e-9223372036854775807]");
  ASSERT_TRUE(parsed) << "RapidJSON passes the text through";
  EXPECT_EQ(parsed->items().at(0).asInt64(), std::nullopt);
}

TEST(Json, RejectsWhatIsNotOneValue) {
  // The NUL rows are built with a length so that the byte after the array reaches the parser,
  // where it counts as trailing text.
  const std::string kBad[] = {"",
                              " ",
                              "{} {}",
                              "[1,]",
                              "{\"a\":1,}",
                              "'a'",
                              "[1 2]",
                              "{a:1}",
                              "\"\\x\"",
                              "01",
                              "1.",
                              "NaN",
                              "[",
                              "\"a\nb\"",
                              "\"\\ud800\"",
                              "tru",
                              "{\"a\"}",
                              std::string("[1]\0", 4),
                              std::string("[1]\0 ", 5),
                              std::string(2000, '[') + std::string(2000, ']')};
  for (const auto& t : kBad) EXPECT_FALSE(parseJson(t)) << t;
  EXPECT_TRUE(parseJson(" \n[ 1 ,\t{ } ]\r\n "));
  // Depth 500 is accepted where 2000 is refused above, so the limit on nesting lies between them.
  EXPECT_TRUE(parseJson(std::string(500, '[') + std::string(500, ']')));
}

}  // namespace
}  // namespace Qel
