// The report document: the grouping by day, container, zone and turn, the block
// numbers, the page around it, byte for byte, and the failures that end a report.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LogFixture.h"
#include "LogParser/LogReport.h"
#include "Qel/UtilTypes.h"
#include "support/CaptureStdout.h"

namespace {

using logtest::LogDb;
using logtest::Row;
using logtest::Status;

// One page load: where it happened, its turn counters and what its page shows.
struct Page {
  int day;
  std::string container, zone;
  int64_t turnsBefore, turnsAfter;  // "turnsthisrun" before and after
  std::string path, text;
};

// The idx the next row will get (AUTOINCREMENT: one above the highest ever used).
int64_t nextIdx(const LogDb& db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.handle(), "SELECT seq FROM sqlite_sequence WHERE name = 'pageloads';", -1, &stmt, nullptr);
  int64_t next = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) + 1 : 1;
  sqlite3_finalize(stmt);
  return next;
}

// Stats move with the row index: muscle 99+i before and 100+i after, moxie 81-i and 80-i.
int64_t addPage(LogDb& db, const Page& p) {
  const int64_t i = nextIdx(db);
  auto status = [&](int64_t turns, int64_t mus, int64_t mox) {
    return Status::usable()
        .set("turnsthisrun", std::to_string(turns))
        .set("daysthisrun", std::to_string(p.day))
        .set("rawmuscle", std::to_string(mus))
        .set("rawmoxie", std::to_string(mox))
        .set("lastadv", Status::zone(p.zone, p.container))
        .reply();
  };
  Row r;
  r.statusbefore = status(p.turnsBefore, 99 + i, 81 - i);
  r.statusafter = status(p.turnsAfter, 100 + i, 80 - i);
  r.retrievedurl = "http://www.example.com" + p.path;
  r.pagetext = p.text;
  return db.add(r);
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::vector<std::string> report(const LogDb& db, std::string* console = nullptr) {
  std::vector<std::string> lines;
  std::string out = QelTest::capturedStdout([&] { lines = LogParser::make_log_report(db.path()); });
  if (console) *console = out;
  return lines;
}

const char* const kHead =
    "<html>\n"
    "<head>\n"
    "  <style>\n"
    "    body { font-family: monospace; }\n"
    "    .expander { color: green; }\n"
    "    .turnrange { color: blue; }\n"
    "    .turnrange.pageload { color: darkcyan; }\n"
    "    .inside { min-width: 12em; }\n"
    "    .details { margin-left: 20px; color: dimgray; display: none; }\n"
    "  </style>\n"
    "  <script type=\"text/javascript\">\n"
    "    function toggle(t, id) {\n"
    "      if (id.style.display == 'block') {\n"
    "        t.innerHTML = '[+]'\n"
    "        id.style.display = 'none'\n"
    "        return false\n"
    "      } else {\n"
    "        t.innerHTML = '[-]'\n"
    "        id.style.display = 'block'\n"
    "        return false\n"
    "      }\n"
    "    }\n"
    "  </script>\n"
    "</head>\n"
    "<body>\n";

TEST(MakeLogReport, EmptyTableGivesThePageAlone) {
  LogDb db;
  std::string console;
  std::vector<std::string> lines = report(db, &console);
  EXPECT_EQ(lines.size(), 27u);
  EXPECT_EQ(join(lines), std::string(kHead) + "</body>\n</html>");
  EXPECT_EQ(console, db.path() + " length rsgood: 0\n");
}

TEST(MakeLogReport, GoldenDocument) {
  LogDb db;
  const std::string none = "<html>fight</html>";
  const Page kPages[] = {
      // Day 1: containers A, B, A.
      {1, "A", "Zone1", 0, 1, "/fight.php", logtest::monsterPage("a bat")},
      {1, "A", "Zone1", 1, 2, "/fight.php", logtest::monsterPage("a rat")},
      {1, "B", "Zone2", 2, 2, "/place.php", "<html>town</html>"},  // a zone of no-turn pages
      {1, "B", "Zone2", 2, 2, "/place.php", "<html>town</html>"},
      {1, "A", "Zone3", 2, 3, "/fight.php", logtest::monsterPage("a cat")},  // one turn group
      // Day 2: one container with a zone of two turn groups and a zone of one.
      {2, "A", "The <b>Dark</b> & Deep", 3, 4, "/adventure.php", logtest::resultBox("Some Heading")},
      {2, "A", "The <b>Dark</b> & Deep", 4, 5, "/choice.php", logtest::titleBar("A Choice")},
      {2, "A", "Zone5", 5, 6, "/fight.php", none},
  };
  for (const Page& p : kPages) addPage(db, p);
  std::string console;
  std::string doc = join(report(db, &console));
  EXPECT_EQ(console, db.path() + " length rsgood: 8\n");
  const std::string expected = std::string(kHead) + R"doc(<div id="D1" class="D">
<span class="turnrange inside">[1-3]</span> Day 1 (+5 mus, +0 mys, -5 mox) <a href="#" onclick="return toggle(this, Dd1);" class="expander">[+]</a><br>
  <div id="Dd1" class="details">
<div id="Z1" class="Z">
<span class="turnrange inside">[1-2]</span> Zone1 (+2 mus, +0 mys, -2 mox) <a href="#" onclick="return toggle(this, Zd1);" class="expander">[+]</a><br>
  <div id="Zd1" class="details">
<span class="turnrange inside pageload">(1)</span> a bat<br>
<span class="turnrange inside pageload">(2)</span> a rat<br>
  </div>
</div>
<div id="Z2" class="Z">
<span class="turnrange inside">[#]</span> Zone2 (+2 mus, +0 mys, -2 mox)<br>
</div>
<span class="turnrange inside pageload">(3)</span> a cat<br>
  </div>
</div>

<div id="C4" class="C">
<span class="turnrange inside">[4-6]</span> A (+3 mus, +0 mys, -3 mox) <a href="#" onclick="return toggle(this, Cd4);" class="expander">[+]</a><br>
  <div id="Cd4" class="details">
<div id="Z4" class="Z">
<span class="turnrange inside">[4-5]</span> The <b>Dark</b> & Deep (+2 mus, +0 mys, -2 mox) <a href="#" onclick="return toggle(this, Zd4);" class="expander">[+]</a><br>
  <div id="Zd4" class="details">
<span class="turnrange inside pageload">(4)</span> Some Heading<br>
<span class="turnrange inside pageload">(5)</span> A Choice<br>
  </div>
</div>
<span class="turnrange inside pageload">(6)</span> ??? /fight.php ???<br>
  </div>
</div>

</body>
</html>)doc";
  EXPECT_EQ(doc, expected);
}

TEST(MakeLogReport, OneZoneOfTwoTurnsIsTheWholeBody) {
  LogDb db;
  addPage(db, {1, "A", "Zone", 0, 1, "/fight.php", logtest::monsterPage("a bat")});
  addPage(db, {1, "A", "Zone", 1, 2, "/fight.php", logtest::monsterPage("a rat")});
  std::vector<std::string> lines = report(db);
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(lines[25].rfind("<div id=\"Z1\" class=\"Z\">\n", 0), 0u);
  EXPECT_EQ(lines[25].find("D1"), std::string::npos);
  EXPECT_EQ(lines[25].find("C1"), std::string::npos);
}

TEST(MakeLogReport, RowsLeftOutDoNotSplitGroups) {
  LogDb db;
  addPage(db, {1, "A", "Zone", 0, 1, "/fight.php", logtest::monsterPage("a bat")});
  Row ralph;  // another zone, but left out silently
  ralph.statusbefore = Status::usable().add("freedralph", "1").reply();
  ralph.statusafter = Status::usable().set("lastadv", Status::zone("Elsewhere", "B")).reply();
  db.add(ralph);
  Row broken;  // reported and left out
  broken.statusafter = Status::usable().remove("lastadv").reply();
  db.add(broken);
  addPage(db, {1, "A", "Zone", 1, 2, "/fight.php", logtest::monsterPage("a rat")});
  std::string console;
  std::vector<std::string> lines = report(db, &console);
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(lines[25].rfind("<div id=\"Z1\" class=\"Z\">\n", 0), 0u);
  EXPECT_NE(lines[25].find("a bat<br>\n<span class=\"turnrange inside pageload\">(2)</span> a rat<br>\n"),
            std::string::npos);
  EXPECT_NE(console.find("Error parsing row: "), std::string::npos);
  EXPECT_NE(console.find(" length rsgood: 2\n"), std::string::npos);
}

TEST(MakeLogReport, FailuresEndTheReport) {
  {
    LogDb db;  // a turn counter that goes down inside one zone
    addPage(db, {1, "A", "Zone", 5, 6, "/fight.php", logtest::monsterPage("a bat")});
    addPage(db, {1, "A", "Zone", 3, 4, "/fight.php", logtest::monsterPage("a rat")});
    EXPECT_THROW(report(db), Qel::InternalError);
  }
  {
    LogDb db;  // a row that cannot be taken apart
    addPage(db, {1, "A", "Zone", 0, 1, "/fight.php", logtest::monsterPage("a bat")});
    Row r;
    r.statusafter = std::nullopt;
    db.add(r);
    EXPECT_THROW(report(db), Qel::InternalError);
  }
  {
    LogDb db;  // no pageloads table
    db.exec("DROP TABLE pageloads;");
    EXPECT_THROW(report(db), Qel::SystemError);
  }
}

TEST(MakeLogReport, MissingFileIsCreatedAndHasNoTable) {
  logtest::TempDir dir;
  const std::string path = dir.path() + "absent.sqlite3";
  EXPECT_THROW(LogParser::make_log_report(path), Qel::SystemError);
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
