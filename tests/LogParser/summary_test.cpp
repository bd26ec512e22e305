// Summaries built from log rows: the twelve fields, the rows left out silently or with
// the two console lines, and the rows that end the whole collection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "LogFixture.h"
#include "LogParser/LogSummary.h"
#include "Qel/UtilTypes.h"
#include "support/CaptureStdout.h"

namespace {

using LogParser::LogPageload;
using logtest::LogDb;
using logtest::Row;
using logtest::Status;

// Rows are written to a scratch log database, the production query is run over them, and the
// collected records and the console are compared. A row can end in three ways: it becomes a
// record, it is left out (in silence or with two console lines) while the others stay, or it
// throws and nothing is returned. Most tests start from a default Row with usable statuses and
// change one thing, so the outcome can be put down to that change. The statement is owned through
// this deleter, so it is finalized also when the collection throws; an open statement would keep
// SQLite from closing the database.
struct Finalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// The accumulator is moved in and the result comes back as a new vector, so callers keep their own
// copy.
std::vector<LogPageload> collect(const LogDb& db, std::vector<LogPageload> acc = {}) {
  sqlite3_stmt* raw = nullptr;
  // The length -1 makes SQLite read up to the first NUL, so the query constant has to be
  // NUL-terminated. The error type differs from those the tests expect, so a broken query cannot
  // pass for a rejected row.
  if (sqlite3_prepare_v2(db.handle(), LogParser::kPageloadsQuery.data(), -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error("prepare failed");
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt(raw);
  return LogParser::collect_log_pageloads(stmt.get(), std::move(acc));
}

// Collects and returns what went to standard output meanwhile.
std::string collectQuietly(const LogDb& db, std::vector<LogPageload>& out) {
  // If collect throws, the assignment does not take place and the caller's vector stays as it was;
  // the last test relies on this.
  return QelTest::capturedStdout([&] { out = collect(db); });
}

// Reduces records to their row numbers, which is enough to check which rows were kept and in what
// order.
std::vector<int64_t> indexes(const std::vector<LogPageload>& records) {
  std::vector<int64_t> out;
  for (const auto& r : records) out.push_back(r.logidx);
  return out;
}

TEST(CollectLogPageloads, EmptyTableGivesTheAccumulatorUnchanged) {
  LogDb db;
  EXPECT_TRUE(collect(db).empty());
  // 99 lies far above the row numbers of these small tables, so the accumulator's record cannot be
  // mistaken for a row.
  std::vector<LogPageload> start{logtest::record(99, "/fight.php", 1, 2)};
  EXPECT_EQ(indexes(collect(db, start)), (std::vector<int64_t>{99}));
}

TEST(CollectLogPageloads, PutsRecordsInFrontLastRowFirst) {
  LogDb db;
  // A fresh table numbers its rows from 1, so these are 1, 2 and 3.
  for (int i = 0; i < 3; ++i) db.add(Row{});
  EXPECT_EQ(indexes(collect(db)), (std::vector<int64_t>{3, 2, 1}));
  std::vector<LogPageload> start{logtest::record(99, "/fight.php", 1, 2)};
  // Each record goes in front of what is there, so the last row leads and the accumulator ends up
  // at the back.
  EXPECT_EQ(indexes(collect(db, start)), (std::vector<int64_t>{3, 2, 1, 99}));
}

TEST(CollectLogPageloads, ComputesTheTwelveFields) {
  LogDb db;
  const std::string trail = std::string(LogParser::kTrackedEffect);
  Row r;
  // The values mix plain numbers, a fraction and a quoted number, because a status may carry any
  // of these and all must give whole numbers.
  r.statusbefore = Status::usable()
                       .set("turnsthisrun", "41")
                       .set("daysthisrun", "2.5")
                       .set("rawmuscle", "\"-7\"")
                       .set("effects", "{\"" + trail + "\":[\"Trail\",\"3\"]}")
                       .set("lastadv", "{}")  // only the after status's zone counts
                       .reply();
  // The moxie 81.5 lies between 81 and 82 and rounds to the even one, 82.
  r.statusafter = Status::usable()
                      .set("turnsthisrun", "\"42\"")
                      .set("rawmoxie", "81.5")
                      .set("lastadv", Status::zone("The <b>Dark</b> Woods", "woods & co"))
                      .reply();
  r.requestedurl = "/adventure.php?snarfblat=15";
  r.retrievedurl = "http://www.example.com/fight.php?ireallymeanit=1";
  db.add(r);
  auto records = collect(db);
  ASSERT_EQ(records.size(), 1u);
  const LogPageload& p = records[0];
  EXPECT_EQ(p.logidx, 1);
  // The requested address is kept whole, and the address that was finally fetched is kept apart
  // from it.
  EXPECT_EQ(p.uri.toString(), "/adventure.php?snarfblat=15");
  EXPECT_EQ(p.effuri.path(), "/fight.php");
  // Turns are counted from one: 41 turns played before the page make it turn 42, and 42 afterwards
  // give 43.
  EXPECT_EQ(p.turn_before, 42);
  EXPECT_EQ(p.turn_after, 43);
  // 2.5 rounds to the even neighbour, 2.
  EXPECT_EQ(p.ascensionday, 2);
  // The markup stays as it is; the record holds the raw name, not an escaped one.
  EXPECT_EQ(p.zonename, "The <b>Dark</b> Woods");
  EXPECT_EQ(p.zonecontainer, "woods & co");
  // The order is muscle, mysticality, moxie. Only muscle was set for the before status; 50 and 80
  // come from the usable default.
  EXPECT_EQ(p.stats_before, (LogParser::Stats{-7, 50, 80}));
  EXPECT_EQ(p.stats_after, (LogParser::Stats{100, 50, 82}));
  // The effect was put into the before status alone, so the two flags must differ; a reader that
  // used one status for both would fail here.
  EXPECT_TRUE(p.trail_before);
  EXPECT_FALSE(p.trail_after);
}

TEST(CollectLogPageloads, FreedRalphOneLeavesTheRowOutSilently) {
  struct Case {
    const char* freedralph;  // raw JSON; nullptr: no member
    bool kept;
  };
  // The number is rounded first and then compared with 1: 0.5000001 and 1.4 become 1 and drop the
  // row, 1.5 becomes 2 and keeps it. true gives no number and null gives 0, so both keep it.
  const Case kCases[] = {{"1", false},    {"\"1\"", false}, {"1.4", false}, {"0.5000001", false}, {"1.5", true},
                         {nullptr, true}, {"0", true},      {"true", true}, {"\"0\"", true},      {"null", true}};
  for (const Case& c : kCases) {
    LogDb db;
    Status before = Status::usable();
    if (c.freedralph) before.add("freedralph", c.freedralph);
    Row r;
    r.statusbefore = before.reply();
    db.add(r);
    std::vector<LogPageload> records;
    std::string console = collectQuietly(db, records);
    EXPECT_EQ(records.size(), c.kept ? 1u : 0u) << (c.freedralph ? c.freedralph : "missing");
    // The console stays empty in both outcomes, which sets this case apart from the rows that are
    // reported.
    EXPECT_EQ(console, "") << (c.freedralph ? c.freedralph : "missing");
  }
}

TEST(CollectLogPageloads, UnusableRowGivesTheTwoLinesAndLaterRowsStay) {
  LogDb db;
  db.add(Row{});
  Row bad;
  // The note holds two non-ASCII bytes and a JSON escape, to show how the console line renders
  // them.
  bad.statusbefore =
      "{\"status\":{\"turnsthisrun\":1,\"daysthisrun\":1,\"rawmuscle\":1,\"rawmysticality\":1,"
      "\"rawmoxie\":1,\"note\":\"caf\xc3\xa9\\n\"}}";
  // This status lacks "lastadv", which is the one thing that makes the row unusable.
  bad.statusafter = "{\"status\":{\"turnsthisrun\":2,\"rawmuscle\":1,\"rawmysticality\":1,\"rawmoxie\":1}}";
  bad.requestedurl = "http://www.example.com/a.php";
  bad.retrievedurl = "http://www.example.com/b.php";
  db.add(bad);
  db.add(Row{});
  std::vector<LogPageload> records;
  std::string console = collectQuietly(db, records);
  // Row 2 is missing and its neighbours stay, so one bad row does not stop the collection.
  EXPECT_EQ(indexes(records), (std::vector<int64_t>{3, 1}));
  // The row is printed as a list of quoted strings: number, requested and retrieved address,
  // before status, after status. Quotes and backslashes get a backslash, and bytes outside ASCII
  // appear as decimal escapes, so C3 A9 becomes \195\169.
  EXPECT_EQ(console,
            "Error parsing row: No \"lastadv\" object in the after status: \"2\"\n"
            "  contents: [\"2\",\"http://www.example.com/a.php\",\"http://www.example.com/b.php\","
            "\"{\\\"status\\\":{\\\"turnsthisrun\\\":1,\\\"daysthisrun\\\":1,\\\"rawmuscle\\\":1,"
            "\\\"rawmysticality\\\":1,\\\"rawmoxie\\\":1,\\\"note\\\":\\\"caf\\195\\169\\\\n\\\"}}\","
            "\"{\\\"status\\\":{\\\"turnsthisrun\\\":2,\\\"rawmuscle\\\":1,\\\"rawmysticality\\\":1,"
            "\\\"rawmoxie\\\":1}}\"]\n");
}

TEST(CollectLogPageloads, RowsLeftOutForAFieldThatCannotBeComputed) {
  struct Case {
    const char* what;
    Row row;
    const char* message;  // the text between "Error parsing row: " and ": \"1\""
  };
  // Applies one change to a default row and returns it, so each case below shows just what is
  // wrong with its row.
  auto with = [](auto change) {
    Row r;
    change(r);
    return r;
  };
  const Case kCases[] = {
      {"bad requested URL, and no lastadv: the earlier field speaks", with([](Row& r) {
         // Two things are wrong in this row, and the message must name the address, so the order
         // in which the fields are computed is part of what is tested.
         r.requestedurl = "http://www.example.com/a b";
         r.statusafter = Status::usable().remove("lastadv").reply();
       }),
       "Invalid requested URL \"http://www.example.com/a b\""},
      {"bad retrieved URL", with([](Row& r) { r.retrievedurl = "http://[x"; }),
       "Invalid retrieved URL \"http://[x\""},
      {"no turns before", with([](Row& r) { r.statusbefore = Status::usable().remove("turnsthisrun").reply(); }),
       "No number \"turnsthisrun\" in the before status"},
      {"turns after as true",
       with([](Row& r) { r.statusafter = Status::usable().set("turnsthisrun", "true").reply(); }),
       "No number \"turnsthisrun\" in the after status"},
      {"day true, no rollover",
       with([](Row& r) { r.statusbefore = Status::usable().set("daysthisrun", "true").reply(); }),
       "No day number (\"daysthisrun\" or \"rollover\") in the before status"},
      {"day a string that does not read: no fallback", with([](Row& r) {
         // A good "rollover" is at hand but is not used: a string that does not read is an error,
         // not a missing value.
         r.statusbefore = Status::usable().set("daysthisrun", "\"x\"").add("rollover", "5").reply();
       }),
       "Status member \"daysthisrun\" is not a whole number: \"x\""},
      {"lastadv without container",
       with([](Row& r) { r.statusafter = Status::usable().set("lastadv", "{\"name\":\"Zone\"}").reply(); }),
       "Missing status member \"container\""},
      {"lastadv name a number", with([](Row& r) {
         r.statusafter = Status::usable().set("lastadv", "{\"name\":3,\"container\":\"c\"}").reply();
       }),
       "Status member \"name\" is not a string"},
      {"lastadv an array", with([](Row& r) { r.statusafter = Status::usable().set("lastadv", "[]").reply(); }),
       "No \"lastadv\" object in the after status"},
      {"no moxie after", with([](Row& r) { r.statusafter = Status::usable().remove("rawmoxie").reply(); }),
       "No number \"rawmoxie\" in the after status"},
      {"turns at the top of the range",
       with([](Row& r) { r.statusbefore = Status::usable().set("turnsthisrun", "9223372036854775807").reply(); }),
       "Turn number out of range in the before status"},
  };
  for (const Case& c : kCases) {
    LogDb db;
    db.add(c.row);
    std::vector<LogPageload> records;
    std::string console = collectQuietly(db, records);
    EXPECT_TRUE(records.empty()) << c.what;
    // Only the first console line is compared. The row number closes it as a quoted "1", the first
    // number in a fresh table.
    EXPECT_EQ(console.substr(0, console.find('\n')), std::string("Error parsing row: ") + c.message + ": \"1\"")
        << c.what;
    // The contents line must follow at the first line break, with nothing in between.
    EXPECT_EQ(console.find("\n  contents: [\"1\","), console.find('\n')) << c.what;
  }
}

TEST(CollectLogPageloads, DayFallsBackToRolloverOnlyWithoutAUsableDaysThisRun) {
  struct Case {
    const char* days;  // raw JSON; nullptr: no member
    const char* rollover;
    int64_t expected;
  };
  // A missing day, true and an object give no number, so "rollover" is read instead. null counts
  // as the number 0 and blocks the fallback. In the case of 3 the unreadable "rollover" does no
  // harm, because it is not consulted.
  const Case kCases[] = {{nullptr, "5", 5}, {"true", "\"6\"", 6}, {"{}", "7", 7},
                         {"null", "5", 0},  {"3", "\"x\"", 3},    {"\"4\"", nullptr, 4}};
  for (const Case& c : kCases) {
    LogDb db;
    // The default has a day of its own, which must go first; with two equal names the first would
    // win and hide the tested one.
    Status before = Status::usable().remove("daysthisrun");
    if (c.days) before.add("daysthisrun", c.days);
    if (c.rollover) before.add("rollover", c.rollover);
    Row r;
    r.statusbefore = before.reply();
    db.add(r);
    auto records = collect(db);
    ASSERT_EQ(records.size(), 1u) << before.object();
    EXPECT_EQ(records[0].ascensionday, c.expected) << before.object();
  }
}

TEST(CollectLogPageloads, MissingOrOddEffectsGiveNoTrail) {
  // The cast gives the list elements one common type; a bare nullptr beside string literals would
  // not deduce. The null entry stands for a status without "effects".
  for (const char* effects : {static_cast<const char*>(nullptr), "[]", "\"x\""}) {
    LogDb db;
    Status before = Status::usable().remove("effects");
    if (effects) before.add("effects", effects);
    Row r;
    r.statusbefore = before.reply();
    db.add(r);
    auto records = collect(db);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].trail_before);
  }
}

TEST(CollectLogPageloads, RowsThatEndTheWholeCollection) {
  struct Case {
    const char* what;
    // These rows are written as SQL text because they need values such as NULL or a blob in chosen
    // columns.
    std::string sql;  // run after one good row
  };
  const std::string good = Status::usable().reply();
  // The row number is left out of the columns, so the table assigns it.
  const std::string cols =
      "INSERT INTO pageloads(time, statusbefore, statusafter, sessionid, requestedurl, retrievedurl, pagetext) ";
  // Makes an SQL string literal: the text goes between single quotes, and a quote inside it is
  // doubled.
  auto q = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  // Both statuses are parsed before "freedralph" is looked at, so a 1 there does not excuse a
  // broken after status. The "freedralph" value itself must read as well: "yes" is a string but no
  // whole number, and that ends the collection instead of dropping the row.
  const Case kCases[] = {
      {"NULL statusafter", cols + "VALUES('t', " + q(good) + ", NULL, 's', '/a.php', '/b.php', 'p');"},
      // A TEXT column turns a stored number into text; a blob stays what it is.
      {"blob in retrievedurl",
       cols + "VALUES('t', " + q(good) + ", " + q(good) + ", 's', '/a.php', X'2F62', 'p');"},
      {"after status not JSON, even with freedralph 1", cols + "VALUES('t', " +
                                                            q(Status::usable().add("freedralph", "1").reply()) +
                                                            ", 'nope', 's', '/a.php', '/b.php', 'p');"},
      {"before status without a status object",
       cols + "VALUES('t', '{\"status\":[]}', " + q(good) + ", 's', '/a.php', '/b.php', 'p');"},
      {"freedralph that does not read", cols + "VALUES('t', " +
                                            q(Status::usable().add("freedralph", "\"yes\"").reply()) + ", " +
                                            q(good) + ", 's', '/a.php', '/b.php', 'p');"},
  };
  for (const Case& c : kCases) {
    LogDb db;
    // A good row stands before and after the bad one, so there would be records to return if the
    // collection merely skipped it.
    db.add(Row{});
    db.exec(c.sql);
    db.add(Row{});
    std::vector<LogPageload> records;
    EXPECT_THROW(collectQuietly(db, records), Qel::InternalError) << c.what;
    // The record of the first good row is lost too; the caller gets all usable rows or none.
    EXPECT_TRUE(records.empty()) << c.what;
  }
}

}  // namespace
