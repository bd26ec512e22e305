// The state copy kept on the game server: its exact JSON and what a stored copy loads.
#include <gtest/gtest.h>

#include "Qel/Json.h"
#include "State/StateCopy.h"
#include "StateFixture.h"

namespace {

using statetest::StateFixture;

// Checks how the session's state becomes a JSON copy and how such a copy goes back into the
// session. A test puts known maps into the session with `holdState`, makes a copy or builds one
// with `copyOf`, loads it, and compares the maps read back through `maps`. Loading checks the
// timestamp first, then takes character, ascension and day in that order, stopping at the first
// part that belongs elsewhere. The returned categories and the printed lines show how far it got,
// so both are compared along with the maps.
class StateCopyTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    base.request = {{"r", "1"}};
    // These values identify the copy's parts: "Sam" names the character, 12 the run, and 12 with
    // day 3 gives the day text "12-3".
    base.session = {{"character", "Sam"}, {"ascension number", "12"}, {"day", "3"}, {"pwd", "p"}};
    base.character = {{"turnsplayed last state change", "800"}, {"c", "1"}};
    base.ascension = {{"a", "2"}};
    base.day = {};
    holdState(base);
  }
  Qel::StateMaps maps() const { return session->sessionStateRef->read()->maps; }
  // A copy whose parts name the given character, run and day text.
  static Qel::JsonValue copyOf(const std::string& name, const std::string& asc, const std::string& ascDay,
                               const std::string& turns = "900") {
    // `v` says whom the part belongs to, and `state` is a whole map printed as text inside a JSON
    // string.
    auto part = [](const char* key, const std::string& v, const std::string& state) {
      return Qel::JsonValue::object({{key, Qel::JsonValue::string(v)}, {"state", Qel::JsonValue::string(state)}});
    };
    return Qel::JsonValue::object({
        {"character", part("name", name, "fromList [(\"from\",\"copy\")]")},
        {"ascension", part("ascension", asc, "fromList [(\"asc\",\"copy\")]")},
        {"day", part("ascension-day", ascDay, "fromList [(\"day\",\"copy\")]")},
        {"timestamp", Qel::JsonValue::object({{"turnsplayed", Qel::JsonValue::string(turns)}})},
    });
  }
  // Standard output goes to `out` even when loading throws, so a test can check the lines printed
  // before the failure.
  std::vector<std::string> load(const Qel::JsonValue& copy, std::optional<std::string> stamp, std::string* out) {
    testing::internal::CaptureStdout();
    std::vector<std::string> got;
    try {
      got = State::loadStateJSON(ref(), copy, stamp);
    } catch (...) {
      *out = testing::internal::GetCapturedStdout();
      // The capture has to end before the exception leaves, because GoogleTest allows just one at
      // a time and the next `CaptureStdout` would abort. Rethrowing lets `EXPECT_THROW` see the
      // error.
      throw;
    }
    *out = testing::internal::GetCapturedStdout();
    return got;
  }
  Qel::StateMaps base;
};

using Cats = std::vector<std::string>;

TEST_F(StateCopyTest, MakeGivesTheExactCompactText) {
  testing::internal::CaptureStdout();
  Qel::JsonValue copy = State::makeStateJSON(ref(), 812);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "new server settings timestamp: (812,{\"turnsplayed\":\"812\"})\n");
  // The timestamp is the 812 passed in, not the 800 held in the character map. Entries come out in
  // key order, "c" first, and the empty day map still gives "fromList []".
  EXPECT_EQ(Qel::writeJson(copy),
            "{\"character\":{\"name\":\"Sam\",\"state\":\"fromList [(\\\"c\\\",\\\"1\\\"),"
            "(\\\"turnsplayed last state change\\\",\\\"800\\\")]\"},"
            "\"ascension\":{\"ascension\":\"12\",\"state\":\"fromList [(\\\"a\\\",\\\"2\\\")]\"},"
            "\"day\":{\"ascension-day\":\"12-3\",\"state\":\"fromList []\"},"
            "\"timestamp\":{\"turnsplayed\":\"812\"}}");
  EXPECT_EQ(maps().character, base.character);  // changes nothing
}

TEST_F(StateCopyTest, RoundTripKeepsAwkwardValues) {
  Qel::StateMaps awkward = base;
  awkward.character = {{"q", "say \"hi\""}, {"b\\s", "back\\slash"}, {"nl", "two\nlines"}, {"hi", "caf\xE9"}};
  // These two bytes are not valid UTF-8, so the copy must carry raw bytes rather than decoded
  // text.
  awkward.ascension = {{"x", "\xFF\x80"}};
  awkward.day = {{"fight.monster", "\"\\\n\xE9"}};
  holdState(awkward);
  testing::internal::CaptureStdout();
  std::string text = Qel::writeJson(State::makeStateJSON(ref(), 900));
  testing::internal::GetCapturedStdout();
  // `unsigned char` matters: where plain char is signed, 0xE9 would be negative and pass the
  // check.
  for (unsigned char ch : text) EXPECT_LT(ch, 128) << "copy is plain ASCII";

  // Without this reset the awkward maps would still be in the session, and the comparisons below
  // would pass even if loading did nothing.
  holdState(base);
  std::string out;
  Cats cats = load(Qel::parseJson(text).value(), std::string("900"), &out);
  // Three parts give four categories, since the character part alone accounts for both "account"
  // and "skills".
  EXPECT_EQ(cats, (Cats{"account", "skills", "ascension flags", "day flags"}));
  EXPECT_EQ(out,
            "server settings are recent (900,Just \"900\")\n"
            "loading character state\nloading ascension state\nloading day state\n");
  Qel::StateMaps now = maps();
  EXPECT_EQ(now.character, awkward.character);
  EXPECT_EQ(now.ascension, awkward.ascension);
  EXPECT_EQ(now.day, awkward.day);
  // The request and session maps are not part of the copy, so loading leaves them alone.
  EXPECT_EQ(now.request, base.request);
  EXPECT_EQ(now.session, base.session);
}

TEST_F(StateCopyTest, WhatACopyLoads) {
  struct Case {
    const char* name;
    Qel::JsonValue copy;
    std::optional<std::string> stamp;
    Cats cats;
    const char* out;
  };
  // A copy is refused as old when its turns are below the stamp, as 800 is below 812; equal turns,
  // no stamp or an unreadable stamp let it through. Each "loading" line appears before its part is
  // matched, so a mismatch still prints it. The run is compared as a number, so " 12" matches 12,
  // but the day is compared as text, so "12-03" does not match "12-3".
  const Case cases[] = {
      {"older stamp",
       copyOf("Sam", "12", "12-3", "800"),
       "812",
       {"Nothing"},
       "server settings are old (800,Just \"812\")\n"},
      {"other character",
       copyOf("Kim", "12", "12-3"),
       "812",
       {"Nothing"},
       "server settings are recent (900,Just \"812\")\nloading character state\n"},
      {"other run",
       copyOf("Sam", "11", "11-3"),
       std::nullopt,
       {"account", "skills"},
       "server settings are recent (900,Nothing)\nloading character state\nloading ascension state\n"},
      {"run as number text",
       copyOf("Sam", " 12", "12-03"),
       "not a number",
       {"account", "skills", "ascension flags"},
       "server settings are recent (900,Just \"not a number\")\nloading character state\n"
       "loading ascension state\nloading day state\n"},
      {"equal stamps",
       copyOf("Sam", "12", "12-3", "812"),
       "812",
       {"account", "skills", "ascension flags", "day flags"},
       "server settings are recent (812,Just \"812\")\nloading character state\n"
       "loading ascension state\nloading day state\n"},
  };
  for (const Case& c : cases) {
    // A case that loads parts changes the session, so each one starts from the base maps again.
    holdState(base);
    std::string out;
    EXPECT_EQ(load(c.copy, c.stamp, &out), c.cats) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    Qel::StateMaps now = maps();
    // A lone category is "Nothing", hence 0 parts; otherwise the character's two categories make
    // the count one too high, so 2, 3 and 4 categories mean 1, 2 and 3 parts.
    size_t n = c.cats.size() == 1 ? 0 : c.cats.size() - 1;  // parts taken over
    const Qel::StateMap fromCopy[] = {{{"from", "copy"}}, {{"asc", "copy"}}, {{"day", "copy"}}};
    EXPECT_EQ(now.character, n >= 1 ? fromCopy[0] : base.character) << c.name;
    EXPECT_EQ(now.ascension, n >= 2 ? fromCopy[1] : base.ascension) << c.name;
    EXPECT_EQ(now.day, n >= 3 ? fromCopy[2] : base.day) << c.name;
  }
}

TEST_F(StateCopyTest, MissingTimestampAndBadShapes) {
  Qel::JsonValue noStamp = copyOf("Sam", "12", "12-3");
  Qel::JsonValue trimmed = Qel::JsonValue::object({});
  for (const auto& [name, v] : noStamp.members())
    if (name != "timestamp") trimmed.add(name, v);
  std::string out;
  // A missing timestamp is an ordinary refusal, not an error, even though all three parts would
  // match.
  EXPECT_EQ(load(trimmed, "1", &out), Cats{"Nothing"});
  EXPECT_EQ(out, "no turnsplayed timestamp for server settings\n");

  Qel::JsonValue numberStamp = trimmed;
  // `trimmed` has no timestamp, so this adds the sole one, holding the number 900 where a string
  // is expected.
  numberStamp.add("timestamp", Qel::JsonValue::object({{"turnsplayed", Qel::JsonValue::integer(900)}}));
  // A timestamp of the wrong type throws before anything is printed, unlike a missing one.
  EXPECT_THROW(load(numberStamp, "1", &out), Qel::InternalError);
  EXPECT_EQ(out, "");

  // A part that does not read back fails after the lines so far and changes no map.
  Qel::JsonValue badDay = copyOf("Sam", "12", "12-3");
  Qel::JsonValue fixed = Qel::JsonValue::object({});
  for (const auto& [name, v] : badDay.members()) {
    if (name == "day") {
      // The day text still matches, so the failure comes from the state, whose pair holds numbers
      // instead of quoted strings.
      fixed.add(name, Qel::JsonValue::object({{"ascension-day", Qel::JsonValue::string("12-3")},
                                              {"state", Qel::JsonValue::string("fromList [(1,2)]")}}));
    } else {
      fixed.add(name, v);
    }
  }
  EXPECT_THROW(load(fixed, std::nullopt, &out), Qel::InternalError);
  EXPECT_EQ(out,
            "server settings are recent (900,Nothing)\nloading character state\n"
            "loading ascension state\nloading day state\n");
  // Character and ascension were readable and had their lines printed, yet neither was kept. A
  // part that fails to read discards the whole load, whereas a mismatched run or day keeps the
  // parts before it.
  EXPECT_EQ(maps().character, base.character);
  EXPECT_EQ(maps().ascension, base.ascension);
}

}  // namespace
