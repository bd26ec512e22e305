// The parsers of the reference data as pure functions: data lines and fields, whole
// numbers, the item join, recipes, semi-rares, choice spoilers, pulverize groups and
// the fax-bot list; and the pattern scans against libc's regex engine.
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HardcodedGameStuff/Download.h"
#include "HardcodedGameStuff/ItemsRecipes.h"
#include "HardcodedGameStuff/ScriptLists.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace {

namespace gd = HardcodedGameStuff;
using Fields = std::vector<std::string>;
using gd::TextRecord;

// Feeds small hand-written texts to the parsers and compares whole results, first for single lines
// or fields and then for whole files, where comment lines, block markers and duplicates matter.
// Helpers turn rows into owned strings and back and keep NUL bytes in literals. Malformed input
// has two outcomes that the tests keep apart: a line that does not fit gives no value, while
// ambiguous or broken data throws InternalError with a fixed message. The last test runs the scans
// and the regular expressions they stand for over the same random texts.
Fields fields(const gd::Row& row) { return Fields(row.begin(), row.end()); }

// Copies the fields inside the callback, so the collected rows do not depend on the text or on the
// row passed in. The file name given here comes back in the error for an empty text.
std::vector<Fields> rowsOf(const std::string& text) {
  std::vector<Fields> rows;
  gd::for_each_data_row(text, "test.txt", [&](const gd::Row& r) { rows.push_back(fields(r)); });
  return rows;
}

// The views own nothing; the callers pass string literals, which live long enough.
gd::Row row(const std::vector<std::string_view>& f) { return gd::Row(f.begin(), f.end()); }

// A literal with NUL bytes inside, whole.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the literal's closing NUL, so N - 1 keeps exactly the written bytes: "x\0y" has N = 4
  // and gives 3. Building from the pointer alone would stop after "x".
  return std::string(literal, N - 1);
}

// ---------------------------------------------------------------------------------
// Lines, rows and fields.

TEST(DataRows, TabSplit) {
  // A line with n tabs gives n + 1 fields, so an empty line has one empty field and a tab at the
  // end adds another. Only the tab separates: a CR or a NUL stays in its field.
  struct Case {
    std::string line;
    Fields expected;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\tb", {"a", "b"}},
      {"a\t\tb", {"a", "", "b"}},
      {"A\tB\t", {"A", "B", ""}},
      {"\t", {"", ""}},
      {"a\tb\r", {"a", "b\r"}},
      {bytes("x\0y\tz"), {bytes("x\0y"), "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(gd::split_tab_fields(c.line)), c.expected) << c.line;
}

TEST(DataRows, Lines) {
  // A line feed ends a line and does not begin another: the empty text has no line, "\n" has one
  // empty line, and "a\r\nb\n" has two, the first keeping its CR.
  EXPECT_EQ(gd::split_lines(""), std::vector<std::string_view>{});
  EXPECT_EQ(gd::split_lines("\n"), std::vector<std::string_view>{""});
  EXPECT_EQ(gd::split_lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(gd::split_lines("a\r\nb\n"), (std::vector<std::string_view>{"a\r", "b"}));
  // Only a "#" in the very first place makes a comment, and a lone CR is not an empty line, so
  // both of these count as data.
  EXPECT_TRUE(gd::is_data_line(" #x"));
  EXPECT_TRUE(gd::is_data_line("\r"));
  EXPECT_FALSE(gd::is_data_line(""));
  EXPECT_FALSE(gd::is_data_line("#x"));
}

TEST(DataRows, FirstLineCommentsAndEmptyLinesDrop) {
  EXPECT_EQ(rowsOf("A\tB"), std::vector<Fields>{});  // the only line is the first
  // "3" goes as the first line, then the comment and the empty line go. The tab at the end of the
  // remaining row gives the third, empty field.
  EXPECT_EQ(rowsOf("3\n# comment\n\nA\tB\t\n"), (std::vector<Fields>{{"A", "B", ""}}));
  EXPECT_EQ(rowsOf("1\n #a\n"), (std::vector<Fields>{{" #a"}}));
  // With CR line ends the blank last line still holds "\r", so it comes through as a row of one
  // field.
  EXPECT_EQ(rowsOf("1\r\nA\t2\r\n\r\n"), (std::vector<Fields>{{"A", "2\r"}, {"\r"}}));
  // The single line here is empty, but it exists and is dropped as the first, so there is no
  // error; the empty text below has no first line to drop.
  EXPECT_EQ(rowsOf("\n"), std::vector<Fields>{});
  try {
    // Must throw; if it returns, the next statement fails the test.
    rowsOf("");
    FAIL() << "an empty text has no line";
  } catch (const Qel::InternalError& e) {
    EXPECT_EQ(e.message(), "Empty data file: test.txt");
  }
}

// ---------------------------------------------------------------------------------
// Whole numbers and the item rows.

TEST(ItemRows, WholeNumbers) {
  // Leading blanks, leading zeros and a minus sign are accepted, but anything after the digits
  // rejects the field, even a blank or a CR. The last two cases sit on each side of the int64_t
  // limit: one above it gives no value and does not wrap.
  struct Case {
    const char* field;
    std::optional<int64_t> expected;
  } cases[] = {{"007", 7},
               {" 12", 12},
               {"12 ", std::nullopt},
               {"-3", -3},
               {"1a", std::nullopt},
               {"", std::nullopt},
               {"12\r", std::nullopt},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(gd::read_whole_number(c.field), c.expected) << c.field;
}

TEST(ItemRows, DescriptionAndConsumptionRows) {
  // Four fields are the minimum: the number comes from the first and the name from the fourth. The
  // middle two are not part of the result, and a fifth is ignored.
  EXPECT_EQ(gd::parse_itemdesc_row(row({"1", "d", "i"})), std::nullopt);
  EXPECT_EQ(gd::parse_itemdesc_row(row({"007", "d", "i", "Name"})), (gd::ItemDesc{7, "Name"}));
  EXPECT_EQ(gd::parse_itemdesc_row(row({"5", "d", "i", "Fourth", "Fifth"})), (gd::ItemDesc{5, "Fourth"}));
  // A bad number rejects the whole row, not just the field.
  EXPECT_EQ(gd::parse_itemdesc_row(row({"5x", "d", "i", "n"})), std::nullopt);
  // Two fields are enough here, name and amount. The name is lowered on the way in, because the
  // item join looks it up in lower case.
  EXPECT_EQ(gd::parse_consumption_row(row({"Cherry PIE"})), std::nullopt);
  EXPECT_EQ(gd::parse_consumption_row(row({"Cherry PIE", "3", "x"})), (gd::ConsumptionRow{"cherry pie", 3}));
  EXPECT_EQ(gd::parse_consumption_row(row({"pie", "3\r"})), std::nullopt);  // CR line ends reject every row
  // Lowering works on Latin-1 bytes: A to Z and 0xC0 to 0xDE move up by 0x20, for example 0xC0 to
  // 0xE0. The multiplication sign 0xD7 inside that range stays, and so does 0xDF just after it.
  EXPECT_EQ(gd::lower_name("AZ az \xc0\xd6\xd7\xd8\xde\xdf"), "az az \xe0\xf6\xd7\xf8\xfe\xdf");
}

TEST(ItemRows, RecordJoinsTheThreeTables) {
  // The tables are fullness, drunkenness and spleen, in that order, with names already in lower
  // case. The repeated names show that the first entry wins: "cherry pie" has fullness 3, not 9.
  const gd::ConsumptionTables tables({{"cherry pie", 3}, {"cherry pie", 9}}, {{"beer", 2}, {"cherry pie", 1}},
                                     {{"cherry pie", -1}, {"caf\xe9", 4}, {"caf\xe9", 5}});
  // The lookup ignores case but the record keeps the name as the item spells it. An amount of -1
  // is a value like others, not a sign for "none".
  EXPECT_EQ(gd::item_record(tables, {42, "Cherry Pie"}),
            (gd::ItemRecord{
                {"name", "Cherry Pie"}, {"id", "42"}, {"fullness", "3"}, {"drunkenness", "1"}, {"spleen", "-1"}}));
  // The byte 0xC9 is lowered to 0xE9 and finds the spleen entry 4, the first of two. Tables
  // without the name add no pair.
  EXPECT_EQ(gd::item_record(tables, {-7, "CAF\xc9"}),
            (gd::ItemRecord{{"name", "CAF\xc9"}, {"id", "-7"}, {"spleen", "4"}}));
  // The blank at the end is not trimmed, so "beer " does not find "beer" and just the name and
  // number remain.
  EXPECT_EQ(gd::item_record(tables, {1, "beer "}), (gd::ItemRecord{{"name", "beer "}, {"id", "1"}}));
  // Refilling a record drops the pairs the earlier item had and this one has not.
  gd::ItemRecord reused = gd::item_record(tables, {42, "Cherry Pie"});
  gd::item_record(tables, {2, "Beer"}, reused);
  EXPECT_EQ(reused, (gd::ItemRecord{{"name", "Beer"}, {"id", "2"}, {"drunkenness", "2"}}));
}

// ---------------------------------------------------------------------------------
// Recipes.

TEST(Recipes, Methods) {
  // The ingredients are given as the printed list, because the record stores text: pairs of a
  // position, counted from 1, and a quoted name.
  auto mix = [](std::string product, std::string ingredients) {
    return gd::Recipe{std::move(product), {{"type", "cocktailcrafting"}, {"ingredients", std::move(ingredients)}}};
  };
  // A still has one ingredient, stored under a key of its own as a quoted string and not as a
  // list.
  auto still = [](std::string product, std::string ingredient) {
    return gd::Recipe{std::move(product), {{"type", "still"}, {"ingredient", std::move(ingredient)}}};
  };
  // The fields are product, method, then ingredients. The mixing methods take any number, and none
  // gives "[]"; the stills need exactly one. Method names must match exactly, so "mix" and "ACOCK
  // " give no recipe. In the printed text a quote is escaped and the byte 0xE9 becomes \233, its
  // decimal value.
  struct Case {
    std::vector<std::string_view> fields;
    std::optional<gd::Recipe> expected;
  } cases[] = {
      {{"P"}, std::nullopt},
      {{"P", "ACOCK"}, mix("P", "[]")},
      {{"P", "MIX", "a", "b \"c\""}, mix("P", "[(1,\"a\"),(2,\"b \\\"c\\\"\")]")},
      {{"P", "SCOCK", "a"}, mix("P", "[(1,\"a\")]")},
      {{"P", "BSTILL", "a"}, still("P", "\"a\"")},
      {{"P", "MSTILL", "a\xe9"}, still("P", "\"a\\233\"")},
      {{"P", "MSTILL"}, std::nullopt},
      {{"P", "MSTILL", "a", "b"}, std::nullopt},
      {{"P", "BSTILL", "a", "b"}, std::nullopt},
      {{"P", "mix", "a"}, std::nullopt},
      {{"P", "COOK", "a", "b"}, std::nullopt},
      {{"P", "ACOCK "}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gd::parse_recipe_row(row(c.fields)), c.expected) << c.fields[0];
}

// ---------------------------------------------------------------------------------
// Semi-rares.

TEST(Semirares, Lines) {
  // Blanks around the parts may vary and text after the closing brace is ignored, but the keyword
  // must be in capitals. The name is the raw text between the quotes: backslashes before inner
  // quotes stay in it.
  struct Case {
    std::string line;
    std::optional<std::string> expected;
  } cases[] = {
      {"  { \"All The Rave\", SEMIRARE },", "All The Rave"},
      {"{\"Tight\",SEMIRARE}", "Tight"},
      {"{   \"Blanks\",   SEMIRARE   }", "Blanks"},
      {"{ \"Other\", NORMAL },", std::nullopt},
      {"{ \"Case\", semirare },", std::nullopt},
      {"no braces \"x\", SEMIRARE", std::nullopt},
      {"{ \"In \\\"quotes\\\"\", SEMIRARE }", "In \\\"quotes\\\""},
      // Two entries on one line are one match: the longest runs from the first name to
      // the end of the second.
      {"{ \"A\", SEMIRARE }, { \"B\", SEMIRARE }", "A\", SEMIRARE }, { \"B"},
      {"{ \"A\", SEMIRARE }\r", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(gd::parse_semirare_line(c.line), c.expected) << c.line;
}

TEST(Semirares, TwoMatchesOnALineAreAnError) {
  // "." does not cross a NUL, so the two entries stay two matches.
  const std::string line = bytes("{ \"A\", SEMIRARE }\0{ \"B\", SEMIRARE }");
  try {
    // Each side of the NUL is a complete entry, so the scan finds both, and the parser throws
    // where it could have returned just one of them.
    gd::parse_semirare_line(line);
    FAIL() << "two matches";
  } catch (const Qel::InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing semirare data");
  }
}

TEST(Semirares, WholeTextAndCheck) {
  const std::string text =
      "{ \"First line counts\", SEMIRARE }\n# { \"Comment\", SEMIRARE }\n"
      "x\n{ \"All The Rave\", SEMIRARE }\n{ \"All The Rave\", SEMIRARE }";
  // Unlike the tab-separated files, this text is read from its first line and lines starting with
  // "#" count too. Names keep the order of the lines, and duplicates stay.
  auto names = gd::parse_semirares(text);
  EXPECT_EQ(names, (std::vector<std::string>{"First line counts", "Comment", "All The Rave", "All The Rave"}));
  EXPECT_TRUE(gd::semirares_pass_check(names));
  // One letter's case separates this name from "All The Rave" in the list that passes.
  EXPECT_FALSE(gd::semirares_pass_check({"All the Rave"}));
}

// ---------------------------------------------------------------------------------
// Choice spoilers.

TextRecord choice(std::string number, std::string spoilers) {
  // Both values are text: the number keeps its leading zeros, and the spoilers are a printed list
  // of strings.
  return {{"choice number", std::move(number)}, {"spoilers", std::move(spoilers)}};
}

TEST(ChoiceSpoilers, Records) {
  // The bracketed part must read as a list of double-quoted strings; its first element, the title,
  // is dropped and the rest is printed again. So a title alone gives "[]", while an empty list has
  // no title to drop and gives no record. The comma must follow the bracket directly, and text
  // before the digits is skipped, as in "x5:".
  struct Case {
    std::string line;
    std::optional<TextRecord> expected;
  } cases[] = {
      {"\t5:[\"Title\",\"A\",\"B\"],", choice("5", "[\"A\",\"B\"]")},
      {"  5:[ \"Title\" , \"A\" ],  ", choice("5", "[\"A\"]")},  // blanks inside the list
      {"007:[\"Title\",\"x\"],", choice("007", "[\"x\"]")},      // the digits as written
      {"9:[\"Only the title\"],", choice("9", "[]")},
      {"9:[],", std::nullopt},
      {"9:['single','quotes'],", std::nullopt},
      {"9:[\"Last\",\"no comma\"]", std::nullopt},
      {"9:[\"A\",\"B\"] ,", std::nullopt},
      // Two entries: one match up to the last "],", which does not read as a list.
      {"1:[\"a\",\"b\"], 2:[\"c\",\"d\"],", std::nullopt},
      {"x5:[\"T\",\"a\\\"b\"],", choice("5", "[\"a\\\"b\"]")},
      {"9:[\"T\",\"caf\xe9\"],", choice("9", "[\"caf\\233\"]")},
      {"no entry here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gd::choice_spoiler_record(c.line), c.expected) << c.line;
}

TEST(ChoiceSpoilers, TwoMatchesOnALineAreAnError) {
  try {
    // The blank after \0 matters: without it the compiler would read \02 as one byte and the NUL
    // would be gone. With the NUL the line holds two separate matches.
    gd::choice_spoiler_record(bytes("1:[\"a\",\"b\"],\0 2:[\"c\"],"));
    FAIL() << "two matches";
  } catch (const Qel::InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing choice spoiler data");
  }
}

// A downloaded line of many unclosed entries is read in one pass, not once per entry.
TEST(ChoiceSpoilers, LongLinesOfUnclosedEntries) {
  std::string unclosed;
  // This makes 900,000 bytes with 300,000 places where a match could begin. Running to the end of
  // the line from each of them would take over a hundred billion steps.
  for (int i = 0; i < 300000; ++i) unclosed += "1:[";
  const std::string entry = "5:[\"T\",\"x\"],";
  // Stands between the unclosed text and the entry. Without it one match would run from the first
  // "1:[" to the entry's end, and that does not read as a list.
  const std::string nul(1, '\0');
  struct Case {
    std::string name, line;
    std::optional<TextRecord> expected;
  } cases[] = {
      {"unclosed only", unclosed, std::nullopt},
      {"entry after them", unclosed + nul + entry, choice("5", "[\"x\"]")},
      {"entry before them", entry + nul + unclosed, choice("5", "[\"x\"]")},
      {"unclosed around an entry", unclosed + nul + entry + nul + unclosed, choice("5", "[\"x\"]")},
      {"many NULs", unclosed + nul + unclosed + nul + unclosed, std::nullopt},
  };
  // The case's name is shown on failure, since the lines themselves can be megabytes long.
  for (const auto& c : cases) EXPECT_EQ(gd::choice_spoiler_record(c.line), c.expected) << c.name;
}

TEST(ChoiceSpoilers, OnlyTheAdvOptionsBlock) {
  const std::string text =
      "1:[\"before\",\"x\"],\n"
      "var advOptions = { 2:[\"on the marker line\",\"y\"],\n"
      "3:[\"T\",\"z\"],\r\n"
      "};\n"
      "4:[\"after\",\"w\"],\n";
  // The block starts with the marker line itself, so entry 2 counts, and stops at the line holding
  // "};", so 1 and 4 stay out. The CR after entry 3 comes after its comma and does no harm.
  EXPECT_EQ(gd::parse_choice_spoilers(text),
            (std::vector<TextRecord>{choice("2", "[\"y\"]"), choice("3", "[\"z\"]")}));
  // Without the marker no line is looked at, and the result is empty, not an error.
  EXPECT_EQ(gd::parse_choice_spoilers("5:[\"T\",\"x\"],\n"), std::vector<TextRecord>{});
  // The marker line holds the end mark too, so the block is over before entry 5.
  EXPECT_EQ(gd::parse_choice_spoilers("var advOptions = {};\n5:[\"T\",\"x\"],\n"), std::vector<TextRecord>{});
  EXPECT_EQ(gd::parse_choice_spoilers("var advOptions = {\n5:[\"T\",\"x\"],"),
            (std::vector<TextRecord>{choice("5", "[\"x\"]")}));  // no end line: to the end
}

// ---------------------------------------------------------------------------------
// Pulverize groups.

TEST(Pulverize, Groups) {
  const std::string text =
      "var worthless = ({ 5:1, 6:1,\n"
      " 7:1, 8:2,\n"
      "});\n"
      "var groupList = ({\n"
      " 10:[0], 11:[1,0], 12:[2],\n"
      " 13:[0], 14:[],\n"
      "});\n"
      "var groupNames = [\"Worthless\", \"worthless\", \"Third\", \"\"];\n"
      "9:1,\n";
  using G = std::vector<gd::PulverizeGroup>;
  // The first number in an entry's brackets is an index into the names: 10 and 13 go to 0, 11 to 1
  // and 12 to 2. The group named exactly "Worthless" first gets the ids marked ":1" in its own
  // block, 5, 6 and 7, but not 8. Item 14 has no index, the empty name makes no group, and "9:1"
  // lies outside the block.
  EXPECT_EQ(gd::parse_pulverize_groups(text),
            (G{{"Worthless", {5, 6, 7, 10, 13}}, {"worthless", {11}}, {"Third", {12}}}));
  // A group without items is still listed, so the indexes keep their meaning when blocks are
  // absent.
  EXPECT_EQ(gd::parse_pulverize_groups("var groupNames = [\"Worthless\",\"A\"];\n"),
            (G{{"Worthless", {}}, {"A", {}}}));
  EXPECT_EQ(gd::parse_pulverize_groups("var worthless = ({ 1:1 });\nvar groupNames = [\"Worthless\"];"),
            (G{{"Worthless", {}}}));  // the marker line ends its own block
  // Without names the entries are not looked at, so a bad one does no harm.
  EXPECT_EQ(gd::parse_pulverize_groups("var groupList = ({ 1:[,2] \n});\nvar groupNames = [];"), G{});
}

TEST(Pulverize, Failures) {
  // Turns the outcome into text, so a parse that wrongly succeeds shows as "no error" in the
  // comparison. Exceptions of other types are not caught and fail the test.
  auto message = [](const std::string& text) -> std::string {
    try {
      gd::parse_pulverize_groups(text);
    } catch (const Qel::InternalError& e) {
      return e.message();
    }
    return "no error";
  };
  // "1:[,2]" passes the loose entry scan, which takes digits and commas in any order, but then has
  // no number right after the bracket. It is read here because there is a name.
  EXPECT_EQ(message("var groupList = ({ 1:[,2] \n});\nvar groupNames = [\"A\"];"), "Error parsing pulverize data");
  // The names line must occur exactly once; two lines or none are reported with their count.
  EXPECT_EQ(message("var groupNames = [\"A\"];\nvar groupNames = [\"B\"];"),
            "Error parsing pulverize data: 2 lines hold \"var groupNames\", expected one");
  EXPECT_EQ(message("var groupList = ({ 1:[2] });"),
            "Error parsing pulverize data: 0 lines hold \"var groupNames\", expected one");
  // Twenty digits do not fit an int64_t, so the id is an error and is neither skipped nor wrapped.
  EXPECT_EQ(message("var worthless = ({ 99999999999999999999:1\nvar groupNames = [\"A\"];"),
            "Error parsing pulverize data");
  // The result is the item id and the first index; further indexes are ignored, and leading zeros
  // do not change a number.
  EXPECT_EQ(gd::parse_pulverize_entry("12:[3,4]"), (std::pair<int64_t, int64_t>{12, 3}));
  EXPECT_EQ(gd::parse_pulverize_entry("012:[03]"), (std::pair<int64_t, int64_t>{12, 3}));
  EXPECT_THROW(gd::parse_pulverize_entry("12:[,3]"), Qel::InternalError);
}

// ---------------------------------------------------------------------------------
// Fax-bot monster list.

TEST(Faxbot, Chunks) {
  // An exact opening line starts a new chunk and discards one still open, which is how "Dropped"
  // disappears. The lines of a chunk are joined with nothing between them, so "bl" and "oop"
  // become "bloop".
  const std::string text =
      "<monsterlist>\n"
      "<monsterdata>\n<name>Dropped</name>\n"
      "<monsterdata>\n<name>Blooper</name><actual_name>blooper</actual_name>\n"
      "<command>bl\noop</command><category></category>\n</monsterdata>\n"
      "  <monsterdata>\n<name>x</name>\n  </monsterdata>\n"
      "<monsterdata>\r\n<name>y</name>\n</monsterdata>\r\n"
      "<monsterdata>\n<name>left open</name>\n";
  // The indented and the CR lines open and close nothing: they are gathered, then
  // dropped by the last exact "<monsterdata>", whose chunk never closes.
  auto chunks = gd::split_monsterdata(gd::split_lines(text));
  // Stops the test here on a wrong count, because the next checks read the first chunk.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0],
            "<monsterdata><name>Blooper</name><actual_name>blooper</actual_name><command>bl"
            "oop</command><category></category></monsterdata>");
  // The names cross over: the record's "name" comes from the actual_name element and its
  // "description" from the name element. An empty category is kept as an empty value.
  EXPECT_EQ(gd::monsterdata_record(chunks[0]),
            (TextRecord{{"name", "blooper"}, {"command", "bloop"}, {"category", ""}, {"description", "Blooper"}}));
}

TEST(Faxbot, IndentedOrCrLinesGiveNoChunks) {
  // No exact opening and closing lines means no chunks, and so an empty list. Even the empty text
  // is accepted here, unlike in the data rows.
  EXPECT_EQ(gd::parse_faxbot_monsterlist("  <monsterdata>\n<name>a</name>\n  </monsterdata>\n"),
            std::vector<TextRecord>{});
  EXPECT_EQ(gd::parse_faxbot_monsterlist("<monsterdata>\r\n<name>a</name>\r\n</monsterdata>\r\n"),
            std::vector<TextRecord>{});
  EXPECT_EQ(gd::parse_faxbot_monsterlist(""), std::vector<TextRecord>{});
}

TEST(Faxbot, MissingOrRepeatedField) {
  auto message = [](const std::string& text) -> std::string {
    try {
      gd::parse_faxbot_monsterlist(text);
    } catch (const Qel::InternalError& e) {
      return e.message();
    }
    return "no error";
  };
  // One complete monster. It must parse without an error first, so that the errors below come from
  // the change each text makes.
  const std::string good =
      "<monsterdata>\n<name>A</name><actual_name>a</actual_name><command>a</command>"
      "<category>c</category>\n</monsterdata>\n";
  EXPECT_EQ(message(good), "no error");
  // Monsters are counted from 1 over the whole text: the good one is 1, so the one without a
  // command is reported as 2.
  EXPECT_EQ(message(good + "<monsterdata>\n<name>B</name><actual_name>b</actual_name><category>c</category>\n"
                           "</monsterdata>\n"),
            "Error parsing faxbot data: monster 2 has 0 <command> elements, expected one");
  // A repeated element is an error as well; neither value is preferred.
  EXPECT_EQ(message("<monsterdata>\n<name>A</name><name>B</name><actual_name>a</actual_name><command>a</command>"
                    "<category>c</category>\n</monsterdata>\n"),
            "Error parsing faxbot data: monster 1 has 2 <name> elements, expected one");
  // A "<" inside a value breaks that element's match.
  EXPECT_EQ(message("<monsterdata>\n<name>A</name><actual_name>a<b</actual_name><command>a</command>"
                    "<category>c</category>\n</monsterdata>\n"),
            "Error parsing faxbot data: monster 1 has 0 <actual_name> elements, expected one");
}

// ---------------------------------------------------------------------------------
// The scans give what libc's engine gives for their patterns.

std::string randomText(std::mt19937& rng, const std::vector<std::string>& fragments, int maxFragments) {
  // Joins 0 to maxFragments random pieces, both ends included, so the empty text is tested too.
  std::string s;
  int n = int(rng() % (maxFragments + 1));
  for (int i = 0; i < n; ++i) s += fragments[rng() % fragments.size()];
  return s;
}

TEST(Scans, SameMatchesAsTheRegexEngine) {
  const std::string nul(1, '\0');
  // Pairs each scan with its pattern and with pieces made from the characters that pattern reacts
  // to, so that matches and near matches are frequent.
  struct Scan {
    const char* pattern;
    gd::Matches (*scan)(std::string_view);
    std::vector<std::string> fragments;
  } scans[] = {
      {"([0-9]+):(\\[.*\\]),", gd::match_choice_entries, {"1", "23", ":", "[", "]", ",", "],", "\"", "a", nul}},
      {"([0-9]+):1", gd::match_worthless_ids, {"1", "2", ":", ":1", "11", ",", " ", "a"}},
      {"([0-9]+:\\[[0-9,]+\\])", gd::match_group_entries, {"1", "2", ":", "[", "]", ",", ":[", "a"}},
      {"([0-9]+):\\[([0-9]+)", gd::match_entry_numbers, {"1", "2", ":", "[", "]", ",", ":[", "a"}},
      {"\"([^\"]+)\"", gd::match_quoted_names, {"\"", "\"\"", "a", ",", " ", "\n", nul}},
  };
  // One seeded generator serves all the loops, so the texts repeat from run to run; changing the
  // scans, their order or the rounds also changes the texts that come later.
  std::mt19937 rng(11);
  for (const auto& s : scans) {
    for (int round = 0; round < 4000; ++round) {
      std::string text = randomText(rng, s.fragments, 12);
      // Compares the full lists, so the number of matches, their order and their groups must
      // agree. The first difference ends the test and shows the pattern and the text.
      ASSERT_EQ(s.scan(text), Qel::matchGroups(s.pattern, text)) << s.pattern << " on " << Qel::show(text);
    }
  }
  // These scans take the element's name as an argument and so do not fit the table above. Tags of
  // both elements are mixed, so each scan also meets the other's tags, which must not match.
  const std::vector<std::string> xml = {"<name>", "</name>", "<actual_name>", "</actual_name>", "a", "<",
                                        "\n",     nul};
  for (int round = 0; round < 4000; ++round) {
    std::string text = randomText(rng, xml, 10);
    ASSERT_EQ(gd::match_element(text, "name"), Qel::matchGroups("<name>([^<]*)</name>", text)) << Qel::show(text);
    ASSERT_EQ(gd::match_element(text, "actual_name"), Qel::matchGroups("<actual_name>([^<]*)</actual_name>", text))
        << Qel::show(text);
  }
}

}  // namespace
