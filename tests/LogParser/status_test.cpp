// The readers of a recorded status reply: the "status" object, text members, whole
// numbers (rounding, strings, kinds that give none) and the tracked effect.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "LogParser/LogSummary.h"
#include "Qel/UtilTypes.h"

namespace {

using LogParser::has_tracked_effect;
using LogParser::parse_status_json;
using LogParser::status_number_field;
using LogParser::status_string_field;

// JSON texts are parsed and handed to the status readers, and the value or the kind of error is
// compared. This helper parses a member object directly for the field readers, while
// parse_status_json is tested on whole replies. It throws runtime_error on bad test data, which
// cannot pass for the InternalError that the tests expect from the readers. Across the readers a
// missing member, a member of the wrong kind and a text that does not read are told apart, and of
// two equal names the first decides.
Qel::JsonValue object(const std::string& text) {
  auto v = Qel::parseJson(text);
  if (!v) throw std::runtime_error("test JSON does not parse: " + text);
  return *v;
}

TEST(StatusNumberField, ReadsEveryKindOfValue) {
  struct Case {
    const char* raw;  // the member's JSON value; nullptr: no member at all
    std::optional<int64_t> expected;
    // When set, the reader must throw and the expected value is not looked at.
    bool fails;
  };
  // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2. null counts as 0,
  // while booleans, arrays, objects and a missing member give no value. Strings are stricter than
  // numbers: "12.0" fails although 7.0 reads, and a blank may stand in front but not behind.
  const Case kCases[] = {
      {"7", 7, false},
      {"7.0", 7, false},
      {"2.5", 2, false},
      {"3.5", 4, false},
      {"-2.5", -2, false},
      {"-0.5", 0, false},
      {"1e2", 100, false},
      {"0.50000000000000001", 1, false},              // above one half, though a double says 0.5
      {"9007199254740993", 9007199254740993, false},  // exact, no detour through a double
      {"-9223372036854775808", INT64_MIN, false},
      {"null", 0, false},
      {"true", std::nullopt, false},
      {"false", std::nullopt, false},
      {"[1]", std::nullopt, false},
      {"{\"a\":1}", std::nullopt, false},
      {nullptr, std::nullopt, false},
      {"\"12\"", 12, false},
      {"\" 12\"", 12, false},
      {"\"-3\"", -3, false},
      {"\"12 \"", std::nullopt, true},
      {"\"12.0\"", std::nullopt, true},
      {"\"\"", std::nullopt, true},
      {"\"twelve\"", std::nullopt, true},
      {"\"99999999999999999999\"", std::nullopt, true},
      {"1e30", std::nullopt, true},  // a whole number beyond int64_t does not read
  };
  for (const Case& c : kCases) {
    // The extra member makes the reader search by name, and it keeps the object from being empty
    // when the tested member is left out.
    std::string text = c.raw ? std::string("{\"other\":1,\"turnsthisrun\":") + c.raw + "}" : "{\"other\":1}";
    Qel::JsonValue obj = object(text);
    if (c.fails) {
      EXPECT_THROW(status_number_field("turnsthisrun", obj), Qel::InternalError) << text;
    } else {
      EXPECT_EQ(status_number_field("turnsthisrun", obj), c.expected) << text;
    }
  }
}

TEST(StatusNumberField, FirstOfTwoEqualNamesWins) {
  Qel::JsonValue obj = object("{\"turnsthisrun\":\"5\",\"turnsthisrun\":\"9\"}");
  EXPECT_EQ(status_number_field("turnsthisrun", obj), 5);
  // The first one decides even when only the second would read.
  Qel::JsonValue bad = object("{\"turnsthisrun\":\"x\",\"turnsthisrun\":9}");
  // There is no second try with the later 9, which would have read.
  EXPECT_THROW(status_number_field("turnsthisrun", bad), Qel::InternalError);
}

TEST(StatusStringField, TakesStringsOnly) {
  Qel::JsonValue obj = object("{\"name\":\"Caf\\u00e9 \\\"x\\\"\",\"id\":15,\"name\":\"second\",\"n\":null}");
  EXPECT_EQ(status_string_field("name", obj), "Caf\xc3\xa9 \"x\"");
  EXPECT_THROW(status_string_field("id", obj), Qel::InternalError);
  EXPECT_THROW(status_string_field("n", obj), Qel::InternalError);
  // A missing member is an error here, whereas the number reader answers it with no value.
  EXPECT_THROW(status_string_field("container", obj), Qel::InternalError);
}

TEST(ParseStatusJson, GivesTheStatusObject) {
  // Only the inner object comes back, with its members in the order of the text; "inventory" is
  // parsed but dropped.
  Qel::JsonValue s = parse_status_json("{\"status\":{\"a\":\"1\",\"b\":2},\"inventory\":{\"1\":\"2\"}}");
  ASSERT_TRUE(s.isObject());
  ASSERT_EQ(s.members().size(), 2u);
  EXPECT_EQ(s.members()[0].first, "a");
  // Of two "status" members the first counts.
  Qel::JsonValue first = parse_status_json("{\"status\":{\"n\":1},\"status\":[]}");
  EXPECT_EQ(status_number_field("n", first), 1);
}

TEST(ParseStatusJson, FailsUnlessThereIsAStatusObject) {
  // The list covers a wrong kind, a missing member, an array around the object, a cut text and
  // text after the end. In the last entry the first "status" is an array, and the good one behind
  // it does not help.
  const char* kBad[] = {
      "{\"status\":[1,2]}", "{\"status\":\"x\"}",
      "{\"status\":null}",  "{\"other\":{}}",
      "[{\"status\":{}}]",  "not json",
      "{\"status\":{}",     "",
      "{\"status\":{}} x",  "{\"status\":[],\"status\":{}}",
  };
  for (const char* text : kBad) EXPECT_THROW(parse_status_json(text), Qel::InternalError) << text;
  // The whole text must be JSON, also the parts that are not kept.
  EXPECT_THROW(parse_status_json("{\"status\":{},\"inventory\":{\"1\":}}"), Qel::InternalError);
}

TEST(HasTrackedEffect, LooksForTheIdentifierInAnEffectsObject) {
  const std::string id = std::string(LogParser::kTrackedEffect);
  struct Case {
    std::string status;
    bool expected;
  };
  // Only the key counts: null, 7 or an empty object as its value still give true. The identifier
  // as an array element or as the text of "effects" itself gives false.
  const Case kCases[] = {
      {"{}", false},
      {"{\"effects\":{}}", false},
      {"{\"effects\":[\"" + id + "\"]}", false},
      {"{\"effects\":\"" + id + "\"}", false},
      {"{\"effects\":{\"0123\":[\"Other\",\"3\"]}}", false},
      {"{\"effects\":{\"" + id + "\":[\"Trail\",\"5\"]}}", true},
      {"{\"effects\":{\"" + id + "\":null}}", true},
      {"{\"effects\":{\"" + id + "\":7}}", true},
      {"{\"effects\":{\"a\":1,\"" + id + "\":{}}}", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(has_tracked_effect(object(c.status)), c.expected) << c.status;
}

}  // namespace
