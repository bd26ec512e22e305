// A page-load log database made in one transaction, for the benchmarks that need large
// logs: the program's own CREATE TABLE and INSERT statements, every row bound with its
// length, parameters NULL. Failures raise std::runtime_error.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "Logging/PageLog.h"

namespace QelTest {

struct PageloadRow {
  std::string time = "2026-01-15 10:05:22.25 UTC";
  std::string statusbefore, statusafter;
  std::string statebefore = "[]", stateafter = "[]";
  std::string sessionid = "0123456789abcdef0123456789abcdef";
  std::string requestedurl, retrievedurl, pagetext;
};

class PageloadsFile {
 public:
  explicit PageloadsFile(const std::string& path) {
    check(sqlite3_open(path.c_str(), &db_), "open");
    check(sqlite3_exec(db_, std::string(Logging::kCreatePageloadsTable).c_str(), nullptr, nullptr, nullptr),
          "create");
    check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), "begin");
    check(sqlite3_prepare_v2(db_, std::string(Logging::kInsertPageload).c_str(), -1, &stmt_, nullptr), "prepare");
  }
  ~PageloadsFile() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  PageloadsFile(const PageloadsFile&) = delete;
  PageloadsFile& operator=(const PageloadsFile&) = delete;

  void add(const PageloadRow& r) {
    const std::string* cols[] = {&r.time,      &r.statusbefore, &r.statusafter, &r.statebefore,  &r.stateafter,
                                 &r.sessionid, &r.requestedurl, nullptr,        &r.retrievedurl, &r.pagetext};
    for (int c = 0; c < 10; ++c) {
      if (cols[c])
        sqlite3_bind_text64(stmt_, c + 1, cols[c]->data(), cols[c]->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      else
        sqlite3_bind_null(stmt_, c + 1);
    }
    check(sqlite3_step(stmt_), "insert");
    sqlite3_reset(stmt_);
  }
  // Commits the rows; the file is complete afterwards.
  void commit() { check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "commit"); }

 private:
  void check(int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
      throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace QelTest
