/*
 * Turns the records of one page-load database into the lines of an HTML document. make_log_report
 * loads all records and hands them to renderRuns, which cuts them into runs and calls a render
 * method for each. The upper levels pass the next level's test and method to render_group_block,
 * which calls renderRuns again, so control descends from days to turn entries. Those entries still
 * read the database, so it is closed only after rendering.
 */
#include "LogParser/LogReport.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string_view>

#include "LogParser/ReportEntries.h"
#include "Qel/Util.h"

namespace LogParser {

// These tests are applied to neighbours only, so a zone left and entered again later gives two
// groups.
bool same_day(const LogPageload& a, const LogPageload& b) { return a.ascensionday == b.ascensionday; }
bool same_container(const LogPageload& a, const LogPageload& b) { return a.zonecontainer == b.zonecontainer; }
bool same_zone(const LogPageload& a, const LogPageload& b) { return a.zonename == b.zonename; }
bool same_turn(const LogPageload& a, const LogPageload& b) { return a.turn_before == b.turn_before; }

namespace {

// The script tests the inline style, which is empty until the first click because the hiding comes
// from the style sheet; that click therefore takes the else branch and opens the block.
constexpr std::string_view kPageHead[] = {
    "<html>",
    "<head>",
    "  <style>",
    "    body { font-family: monospace; }",
    "    .expander { color: green; }",
    "    .turnrange { color: blue; }",
    "    .turnrange.pageload { color: darkcyan; }",
    "    .inside { min-width: 12em; }",
    "    .details { margin-left: 20px; color: dimgray; display: none; }",
    "  </style>",
    "  <script type=\"text/javascript\">",
    "    function toggle(t, id) {",
    "      if (id.style.display == 'block') {",
    "        t.innerHTML = '[+]'",
    "        id.style.display = 'none'",
    "        return false",
    "      } else {",
    "        t.innerHTML = '[-]'",
    "        id.style.display = 'block'",
    "        return false",
    "      }",
    "    }",
    "  </script>",
    "</head>",
    "<body>",
};

using Lines = std::vector<std::string>;
using SameTest = bool (*)(const LogPageload&, const LogPageload&);

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// One report's rendering: the open database the turn entries read, and the three
// block counters, each starting at 1 and drawn from once per group of its level.
class Renderer {
 public:
  explicit Renderer(Qel::DbHandle db) : db_(db) {}

  Lines render_day(PageGroup g) {
    return render_group_block("D", &Renderer::render_container, day_counter_, same_container, day_label(g), g);
  }
  Lines render_container(PageGroup g) {
    return render_group_block("C", &Renderer::render_zone, container_counter_, same_zone, container_label(g), g);
  }
  Lines render_zone(PageGroup g) {
    return render_group_block("Z", &Renderer::render_turn_group, zone_counter_, same_turn, zone_label(g), g);
  }

  // A turn group that spent no turn leaves nothing.
  Lines render_turn_group(PageGroup g) {
    // The records count together: 5 to 5 followed by 5 to 6 is kept, while a lone 5 to 5 is
    // dropped.
    if (g.front().turn_before == g.back().turn_after) return {};
    return turn_group_entry(db_, g);
  }

  // The runs of `group` with equal keys under `same`, rendered in order and
  // concatenated.
  Lines renderRuns(PageGroup group, SameTest same, Lines (Renderer::*below)(PageGroup)) {
    Lines out;
    for (size_t i = 0; i < group.size();) {
      // Starting at i + 1 gives each run at least one record, which the front() and back() calls
      // rely on. Zones A A B A make three runs.
      size_t j = i + 1;
      while (j < group.size() && same(group[j - 1], group[j])) ++j;
      Lines part = (this->*below)(group.subspan(i, j - i));
      out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      i = j;
    }
    return out;
  }

 private:
  static std::string day_label(PageGroup g) { return "Day " + std::to_string(g.front().ascensionday); }
  static std::string container_label(PageGroup g) { return g.front().zonecontainer; }
  static std::string zone_label(PageGroup g) { return g.front().zonename; }

  Lines render_group_block(std::string_view prefix, Lines (Renderer::*below)(PageGroup), int64_t& counter,
                           SameTest sameBelow, const std::string& label, PageGroup group) {
    // Drawn even when the group gets no block, so ids can skip: if the first day collapses into
    // its single result, the first day block shown can be D2.
    const int64_t n = counter++;
    Lines body = renderRuns(group, sameBelow, below);
    // The text moves up unwrapped and counts as one result there too, so a day with a single turn
    // entry in total yields just that entry, without any title.
    if (body.size() == 1) return body;  // no block of its own; n is shown nowhere
    // Made only for the shapes that show them (a decreasing range raises here).
    const std::string title = turn_range_text("[%s]", group) + " " + label;
    const std::string stats = stat_change_text(group);
    const std::string p(prefix), num = std::to_string(n);
    std::string out = "<div id=\"" + p + num + "\" class=\"" + p + "\">\n";
    // Reached only for a zone whose turn groups all spent no turn, since a zone or container hands
    // at least one text up. There is nothing to open, so no expander.
    if (body.empty()) {
      out += title + " " + stats + "<br>\n";
    } else {
      // The id is passed without quotes, as in toggle(this, Dd1): browsers expose an element with
      // an id as a global of that name, so the script receives the element itself.
      out += title + " " + stats + " <a href=\"#\" onclick=\"return toggle(this, " + p + "d" + num +
             ");\" class=\"expander\">[+]</a><br>\n";
      out += "  <div id=\"" + p + "d" + num + "\" class=\"details\">\n";
      for (const std::string& b : body) out += b;
      out += "  </div>\n";
    }
    out += "</div>\n";
    return {std::move(out)};
  }

  Qel::DbHandle db_;
  int64_t day_counter_ = 1;
  int64_t container_counter_ = 1;
  int64_t zone_counter_ = 1;
};

}  // namespace

std::vector<std::string> make_log_report(const std::string& path) {
  sqlite3* raw = nullptr;
  // A missing file becomes an empty database here; the failure then comes from preparing the
  // query, which finds no pageloads table.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, DbCloser> db(raw);  // closed on every path
  if (rc != SQLITE_OK) Qel::raiseSqlite(raw, rc);

  sqlite3_stmt* rawStmt = nullptr;
  rc = sqlite3_prepare_v2(db.get(), kPageloadsQuery.data(), static_cast<int>(kPageloadsQuery.size()), &rawStmt,
                          nullptr);
  std::unique_ptr<sqlite3_stmt, StatementCloser> stmt(rawStmt);
  if (rc != SQLITE_OK) Qel::raiseSqlite(db.get(), rc);
  std::vector<LogPageload> records = collect_log_pageloads(stmt.get(), {});
  std::reverse(records.begin(), records.end());  // row order
  rc = sqlite3_finalize(stmt.release());
  if (rc != SQLITE_OK) Qel::raiseSqlite(db.get(), rc);
  Qel::consoleLine(path + " length rsgood: " + std::to_string(records.size()));

  Renderer renderer(db.get());
  Lines days = renderer.renderRuns(records, same_day, &Renderer::render_day);

  // Unlike the closer, plain sqlite3_close refuses while a statement is still open, so a leftover
  // one surfaces as an error. After success, release() prevents a second close.
  rc = sqlite3_close(db.get());
  if (rc != SQLITE_OK) Qel::raiseSqlite(db.get(), rc);  // the closer still releases it
  db.release();

  Lines out(std::begin(kPageHead), std::end(kPageHead));
  out.reserve(out.size() + days.size() + 2);
  out.insert(out.end(), std::make_move_iterator(days.begin()), std::make_move_iterator(days.end()));
  out.emplace_back("</body>");
  out.emplace_back("</html>");
  return out;
}

}  // namespace LogParser
