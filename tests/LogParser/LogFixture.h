// Small page-load logs for the report tests: a private folder, a log database made
// with the program's own CREATE TABLE statement, status replies assembled member by
// member, and typical game page texts.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LogParser/LogSummary.h"
#include "Logging/PageLog.h"
#include "support/SqliteText.h"
#include "support/TempDir.h"

namespace logtest {

using QelTest::TempDir;

// A status object as raw JSON member texts, in order (a name may repeat).
class Status {
 public:
  // A status that gives a record: turn 41 before ("turnsthisrun" 40), day 1, stats
  // 100/50/80, a zone, no tracked effect, and a small inventory around it.
  static Status usable() {
    Status s;
    s.add("name", "\"Sam\"")
        .add("turnsthisrun", "\"40\"")
        .add("daysthisrun", "\"1\"")
        .add("rawmuscle", "\"100\"")
        .add("rawmysticality", "\"50\"")
        .add("rawmoxie", "\"80\"")
        .add("lastadv", zone("The Spooky Forest", "woods.php"))
        .add("effects", "{}");
    return s;
  }
  static std::string zone(const std::string& name, const std::string& container) {
    return "{\"id\":\"15\",\"name\":\"" + name + "\",\"link\":\"adventure.php?snarfblat=15\",\"container\":\"" +
           container + "\"}";
  }
  Status& add(const std::string& name, const std::string& raw) {
    members_.emplace_back(name, raw);
    return *this;
  }
  // Replaces the first member of that name (or adds it).
  Status& set(const std::string& name, const std::string& raw) {
    for (auto& [n, v] : members_)
      if (n == name) {
        v = raw;
        return *this;
      }
    return add(name, raw);
  }
  Status& remove(const std::string& name) {
    std::erase_if(members_, [&](const auto& m) { return m.first == name; });
    return *this;
  }
  std::string object() const {
    std::string out = "{";
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i) out += ',';
      out += "\"" + members_[i].first + "\":" + members_[i].second;
    }
    return out + "}";
  }
  // The whole recorded reply, as the API sends it.
  std::string reply() const { return "{\"status\":" + object() + ",\"inventory\":{\"1\":\"3\",\"25\":\"1\"}}"; }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// One row of the pageloads table; statusafter absent stores NULL.
struct Row {
  std::string statusbefore = Status::usable().reply();
  std::optional<std::string> statusafter = Status::usable().set("turnsthisrun", "\"41\"").reply();
  std::string requestedurl = "http://www.example.com/adventure.php?snarfblat=15";
  std::string retrievedurl = "http://www.example.com/fight.php";
  std::string pagetext = "<html><body>nothing to see</body></html>";
};

// A log database at <folder>/log.sqlite3 with the program's own pageloads table.
class LogDb {
 public:
  LogDb() : path_(dir_.path() + "log.sqlite3") {
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
    exec(std::string(Logging::kCreatePageloadsTable));
  }
  ~LogDb() { sqlite3_close(db_); }
  LogDb(const LogDb&) = delete;
  LogDb& operator=(const LogDb&) = delete;

  // The bytes of a log holding these rows.
  static std::string bytesOf(const std::vector<Row>& rows) {
    std::string bytes;
    {
      LogDb db;
      for (const Row& r : rows) db.add(r);
      sqlite3_close(db.db_);
      db.db_ = nullptr;
      std::ifstream in(db.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return bytes;
  }

  const std::string& path() const { return path_; }
  sqlite3* handle() const { return db_; }
  const std::string& folder() const { return dir_.path(); }

  // Appends the row and returns its idx.
  int64_t add(const Row& r) {
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
        "requestedurl, parameters, retrievedurl, pagetext) VALUES('2026-01-15 10:05:22 UTC', ?, ?, "
        "'[]', '[]', '0123456789abcdef0123456789abcdef', ?, NULL, ?, ?);";
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    bind(stmt, 1, r.statusbefore);
    if (r.statusafter)
      bind(stmt, 2, *r.statusafter);
    else
      sqlite3_bind_null(stmt, 2);
    bind(stmt, 3, r.requestedurl);
    bind(stmt, 4, r.retrievedurl);
    bind(stmt, 5, r.pagetext);
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    return sqlite3_last_insert_rowid(db_);
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }

 private:
  // Stored as the program stores texts.
  static void bind(sqlite3_stmt* stmt, int i, const std::string& text) {
    const std::string stored = QelTest::utf8OfBytes(text);
    sqlite3_bind_text64(stmt, i, stored.data(), stored.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  TempDir dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
};

// Leaves beside the log database at `path` the hot journal of a writer killed in the
// middle of a transaction: a child process inserts rows without committing until its
// small page cache has spilled uncommitted pages into the file itself, says so, and is
// killed with SIGKILL. Only a rollback of the journal gives back the committed rows.
inline void killWriterMidTransaction(const std::string& path) {
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(ready[0]);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(1);
    if (sqlite3_exec(db, "PRAGMA cache_size=10; BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(2);
    for (int i = 0; i < 100; ++i) {
      if (sqlite3_exec(db,
                       "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl, pagetext) "
                       "VALUES('t', 's', 'i', 'u', hex(randomblob(2000)));",
                       nullptr, nullptr, nullptr) != SQLITE_OK)
        _exit(3);
    }
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ssize_t n = read(ready[0], &c, 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (n != 1) throw std::runtime_error("the writer failed before its transaction was under way");
}

// Page texts as the game writes them.
inline std::string monsterPage(const std::string& name) {
  return "<html><body><table><tr><td>You're fighting <span id='monname'>" + name +
         "</span></td></tr></table></body></html>";
}
inline std::string resultBox(const std::string& heading, const std::string& bar = "Adventure") {
  return "<table><tr><td style=\"color: white;\" align=center bgcolor=blue><b>" + bar +
         " Results:</b></td></tr><tr><td style=\"padding: 5px; border: 1px solid blue;\"><center>"
         "<table><tr><td><center><b>" +
         heading + "</b></center></td></tr></table></center></td></tr></table>";
}
inline std::string titleBar(const std::string& title) {
  return "<table><tr><td style=\"color: white;\" align=center bgcolor=blue><b>" + title +
         "</b></td></tr><tr><td>The page itself.</td></tr></table>";
}

// A record made directly, for the entry tests.
inline LogParser::LogPageload record(int64_t logidx, const std::string& path, int64_t turnBefore,
                                     int64_t turnAfter, LogParser::Stats before = {100, 50, 80},
                                     LogParser::Stats after = {100, 50, 80}) {
  return LogParser::LogPageload{logidx,
                                *Qel::Uri::parseReference("http://www.example.com/adventure.php"),
                                *Qel::Uri::parseReference("http://www.example.com" + path + "?x=1"),
                                turnBefore,
                                turnAfter,
                                1,
                                "The Spooky Forest",
                                "woods.php",
                                before,
                                after,
                                false,
                                false};
}

}  // namespace logtest
