// Report entries: turn ranges, stat changes, page result names and the walk over a
// turn group's stored pages.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "LogFixture.h"
#include "LogParser/ReportEntries.h"
#include "Qel/UtilTypes.h"

namespace {

using LogParser::LogPageload;
using logtest::LogDb;
using logtest::record;
using logtest::Row;

// The end is exclusive, as it is the turn count after the last page. A range covers start to end -
// 1, one turn prints as a single number, and no turn at all prints as "#".
TEST(FormatNumberRange, SingleTurnsRangesAndNone) {
  struct Case {
    int64_t start, end;
    const char* expected;
  };
  // In the last case end - start would not fit into 64 bits, so the range has to be judged by
  // comparing the ends, not by their difference.
  const Case kCases[] = {{12, 12, "#"},
                         {12, 13, "12"},
                         {41, 44, "41-43"},
                         {-3, 1, "-3-0"},
                         {INT64_MAX - 1, INT64_MAX, "9223372036854775806"},
                         {INT64_MIN, INT64_MAX, "-9223372036854775808-9223372036854775806"}};
  for (const Case& c : kCases) EXPECT_EQ(LogParser::format_number_range(c.start, c.end), c.expected);
  // An end before the start is an error and not an empty range. In the second call end - 1 would
  // overflow, so the order must be checked before anything is computed.
  EXPECT_THROW(LogParser::format_number_range(12, 11), Qel::InternalError);
  EXPECT_THROW(LogParser::format_number_range(INT64_MAX, INT64_MIN), Qel::InternalError);
}

TEST(TurnRangeText, SpanClassFollowsTheFormat) {
  // The range runs from the first page's turn before to the last page's turn after. For the three
  // pages that is 41 and 44, giving 41-43; the turns in between are not consulted.
  std::vector<LogPageload> one{record(1, "/fight.php", 41, 42)};
  std::vector<LogPageload> three{record(1, "/fight.php", 41, 41), record(2, "/fight.php", 41, 43),
                                 record(3, "/fight.php", 43, 44)};
  std::vector<LogPageload> none{record(1, "/main.php", 12, 12)};
  // The first page alone would be a valid range; the group fails because its last page ends at 11,
  // below the start at 12.
  std::vector<LogPageload> back{record(1, "/fight.php", 12, 13), record(2, "/fight.php", 12, 11)};
  // The round format adds the class "pageload" and the square one does not, whatever the number of
  // pages.
  EXPECT_EQ(LogParser::turn_range_text("(%s)", one), "<span class=\"turnrange inside pageload\">(41)</span>");
  EXPECT_EQ(LogParser::turn_range_text("[%s]", three), "<span class=\"turnrange inside\">[41-43]</span>");
  EXPECT_EQ(LogParser::turn_range_text("(%s)", three), "<span class=\"turnrange inside pageload\">(41-43)</span>");
  EXPECT_EQ(LogParser::turn_range_text("[%s]", none), "<span class=\"turnrange inside\">[#]</span>");
  EXPECT_THROW(LogParser::turn_range_text("[%s]", back), Qel::InternalError);
}

TEST(StatChangeText, LastAfterMinusFirstBefore) {
  // The 999 and -5 values are bait: only the stats before the first page and after the last one
  // count. So 103 - 100 is +3, 50 - 50 is +0 and 79 - 80 is -1.
  std::vector<LogPageload> g{record(1, "/fight.php", 1, 2, {100, 50, 80}, {999, 999, 999}),
                             record(2, "/fight.php", 2, 3, {-5, -5, -5}, {103, 50, 79})};
  EXPECT_EQ(LogParser::stat_change_text(g), "(+3 mus, +0 mys, -1 mox)");
  std::vector<LogPageload> fall{record(1, "/fight.php", 1, 2, {10, 10, 10}, {8, 10, 10})};
  EXPECT_EQ(LogParser::stat_change_text(fall), "(-2 mus, +0 mys, +0 mox)");
  // INT64_MAX - INT64_MIN is 18446744073709551615, which is too large for a signed 64-bit result,
  // so the difference needs wider arithmetic.
  std::vector<LogPageload> wide{
      record(1, "/fight.php", 1, 2, {INT64_MIN, INT64_MAX, 0}, {INT64_MAX, INT64_MIN, 0})};
  EXPECT_EQ(LogParser::stat_change_text(wide), "(+18446744073709551615 mus, -18446744073709551615 mys, +0 mox)");
}

// The patterns are tried in order: monster, result box, title bar. One that matches twice is
// passed over like one that does not match. An empty monster name or result heading is still a
// result, while an empty title or a plain "Results:" is not.
TEST(PageResultName, ThreePatternsEachOnlyWhenItMatchesOnce) {
  using logtest::monsterPage;
  using logtest::resultBox;
  using logtest::titleBar;
  struct Case {
    const char* what;
    std::string page;
    std::optional<std::string> expected;
  };
  // A result box brings a title bar of its own. That is why a bar of "Round 2", which the box
  // pattern does not accept, comes back as the title, and why two boxes end with no name: they
  // also make two title bars.
  const Case kCases[] = {
      {"monster once", monsterPage("a fluffy bunny"), "a fluffy bunny"},
      {"empty monster name counts", monsterPage(""), ""},
      {"monster and a result box: the monster first", resultBox("Heading") + monsterPage("a bat"), "a bat"},
      {"monster twice falls to the result box", monsterPage("a bat") + monsterPage("a rat") + resultBox("You win"),
       "You win"},
      {"monster twice, nothing else", monsterPage("a bat") + monsterPage("a bat"), std::nullopt},
      {"result box once", resultBox("A Nice Heading"), "A Nice Heading"},
      {"result box under a bar of letters", resultBox("Won", "Combat"), "Won"},
      {"result box under a bar of no letters", resultBox("Won", ""), "Won"},  // "<b> Results:"
      {"result box, bar not all letters: the title bar speaks", resultBox("Won", "Round 2"), "Round 2 Results:"},
      {"empty result box heading", resultBox(""), ""},
      {"result box twice falls to the title bars (two of them)", resultBox("One") + resultBox("Two"),
       std::nullopt},
      {"one title bar", titleBar("Hall of Records"), "Hall of Records"},
      {"two title bars", titleBar("One") + titleBar("Two"), std::nullopt},
      {"title bar Results:", titleBar("Results:"), std::nullopt},
      {"title bar Adventure Results:", titleBar("Adventure Results:"), std::nullopt},
      {"empty title bar", titleBar(""), std::nullopt},
      {"newline inside the capture", monsterPage("a\nbat"), "a\nbat"},
      {"NUL byte before the match", std::string("<html>\0<b>x</b>\n", 16) + monsterPage("a bat"), "a bat"},
      {"NUL byte inside the capture", monsterPage(std::string("a\0b", 3)), std::string("a\0b", 3)},
      {"markup stays as it is", titleBar("Tom &amp; Jerry"), "Tom &amp; Jerry"},
      {"nothing", "<html><body>Nothing here.</body></html>", std::nullopt},
      {"the prefix alone", "<html>>You're fighting <span id='monname'>a bat</b></html>", std::nullopt},
      {"empty page", "", std::nullopt},
  };
  // The optional keeps an empty name apart from no name, so "" and nullopt must not be treated
  // alike.
  for (const Case& c : kCases) EXPECT_EQ(LogParser::page_result_name(c.page), c.expected) << c.what;
}

// Page-text queries a connection ran, with their parameters expanded.
int traceQueries(unsigned, void* ctx, void* stmt, void*) {
  // The expanded text is allocated by SQLite and must be released with sqlite3_free. It can be
  // null when memory runs out, which is recorded as an empty string.
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  static_cast<std::vector<std::string>*>(ctx)->push_back(sql ? sql : "");
  sqlite3_free(sql);
  return 0;
}

// Pages are stored in a real log database while a trace lists each statement it starts, so the
// tests can check which pages were read as well as the text that results.
class TurnGroupTest : public ::testing::Test {
 protected:
  // The trace also sees the statements that store pages, so describe() empties the list before the
  // call under test.
  void SetUp() override { sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, traceQueries, &queries); }
  // Stores a page and gives its record.
  LogPageload page(const std::string& path, int64_t turnBefore, int64_t turnAfter, const std::string& text) {
    // Only the text goes into the row here; path and turns exist just in the returned record, tied
    // to the row by the index that add() gives.
    Row r;
    r.pagetext = text;
    return record(db.add(r), path, turnBefore, turnAfter);
  }
  std::string describe(const std::vector<LogPageload>& group) {
    queries.clear();
    return LogParser::describe_turn_group(db.handle(), group);
  }
  LogDb db;
  std::vector<std::string> queries;
};

TEST_F(TurnGroupTest, NamedLastPageCostsOneQueryWithAnIntegerIndex) {
  page("/main.php", 12, 12, "<html>unused</html>");
  // The unused page took row 1, so the group holds rows 2 and 3. The last page has a name, and the
  // walk ends there without reading row 2.
  std::vector<LogPageload> g{page("/adventure.php", 12, 12, logtest::titleBar("Earlier")),
                             page("/fight.php", 12, 13, logtest::monsterPage("a fluffy bunny"))};
  EXPECT_EQ(describe(g), "a fluffy bunny");
  // The expanded text reads 3 and not '3', so the index was bound as an integer.
  EXPECT_EQ(queries, (std::vector<std::string>{"SELECT pagetext FROM pageloads WHERE idx = 3;"}));
}

TEST_F(TurnGroupTest, EntryLineIsSpanBlankDescriptionAndBreak) {
  std::vector<LogPageload> g{page("/fight.php", 12, 13, logtest::monsterPage("a fluffy bunny"))};
  EXPECT_EQ(
      LogParser::turn_group_entry(db.handle(), g),
      (std::vector<std::string>{"<span class=\"turnrange inside pageload\">(12)</span> a fluffy bunny<br>\n"}));
  // An empty name is still a name: the blank after the span stays and nothing stands before the
  // break. Turns 12 to 15 print as 12-14.
  std::vector<LogPageload> empty{page("/fight.php", 12, 15, logtest::monsterPage(""))};
  EXPECT_EQ(LogParser::turn_group_entry(db.handle(), empty),
            (std::vector<std::string>{"<span class=\"turnrange inside pageload\">(12-14)</span> <br>\n"}));
}

TEST_F(TurnGroupTest, WalkBackOverNamelessAdventurePages) {
  const std::string none = "<html>no name here</html>";
  {
    // The walk starts at the last page and goes back. All three pages are read, but neighbours
    // with the same path are listed once, so two fights and an adventure give two paths, the
    // latest first.
    std::vector<LogPageload> g{page("/adventure.php", 5, 5, none), page("/fight.php", 5, 5, none),
                               page("/fight.php", 5, 6, none)};
    EXPECT_EQ(describe(g), "??? /fight.php <- /adventure.php ???");
    EXPECT_EQ(queries.size(), 3u);
  }
  {
    std::vector<LogPageload> g{page("/choice.php", 5, 5, none), page("/choice.php", 5, 5, none),
                               page("/choice.php", 5, 6, none)};
    EXPECT_EQ(describe(g), "??? /choice.php ???");
  }
  {
    // The last page is not an adventure page and has no name, so the walk stops at once with "?"
    // in place of what came before, although the first page has a monster.
    std::vector<LogPageload> g{page("/fight.php", 5, 5, logtest::monsterPage("unused")),
                               page("/place.php", 5, 6, none)};
    EXPECT_EQ(describe(g), "??? ? <- /place.php ???");
    EXPECT_EQ(queries.size(), 1u);  // earlier pages are not read
  }
  {
    std::vector<LogPageload> g{page("/adventure.php", 5, 5, none),
                               page("/inv_use.php", 5, 6, logtest::titleBar("You Use It"))};
    EXPECT_EQ(describe(g), "You Use It");  // the last page spent the turn
  }
  {
    // A name on a page that spent no turn and is no adventure page does not count.
    std::vector<LogPageload> g{page("/inv_use.php", 5, 5, logtest::titleBar("Used")),
                               page("/fight.php", 5, 6, none)};
    EXPECT_EQ(describe(g), "??? /fight.php <- /inv_use.php ???");
  }
  {
    // An adventure page's name counts even when that page spent no turn.
    std::vector<LogPageload> g{page("/choice.php", 5, 5, logtest::titleBar("A Fork")),
                               page("/fight.php", 5, 6, none)};
    EXPECT_EQ(describe(g), "A Fork");
  }
  {
    // Paths compare whole and with case.
    std::vector<LogPageload> g{page("/Fight.php", 5, 6, none)};
    EXPECT_EQ(describe(g), "??? ? <- /Fight.php ???");
  }
}

TEST_F(TurnGroupTest, PageWithoutASingleStoredTextFails) {
  // No row has index 99, so the query finds nothing. That must raise and not pass for a page
  // without a name.
  LogPageload missing = record(99, "/fight.php", 5, 6);
  EXPECT_THROW(describe({missing}), Qel::InternalError);
  db.exec(
      "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl, pagetext) VALUES('t', 's', 's', '/a', NULL);");
  // This row exists but its text is NULL, which is a failure as well and is not read as an empty
  // page.
  LogPageload nullText = record(sqlite3_last_insert_rowid(db.handle()), "/fight.php", 5, 6);
  EXPECT_THROW(describe({nullText}), Qel::InternalError);
}

}  // namespace
