// A session of one character for the state tests: a private base directory, a status
// the test can change, a request context with valid state, and the session's two job
// submitters wired to real database workers. No network.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Qel/Concurrent.h"
#include "Qel/Util.h"
#include "Qel/UtilTypes.h"
#include "QuillmarServer/DbWorkers.h"
#include "support/TempDir.h"
#include "support/TestContext.h"

namespace statetest {

// A folder of its own, removed with everything in it afterwards.
using TempDir = QelTest::TempDir;

inline std::string statusJson(const std::string& name, int64_t ascensions, int64_t day, int64_t turns = 812,
                              const std::string& pwd = "0123abcd") {
  return "{\"status\":{\"name\":\"" + name + "\",\"turnsplayed\":\"" + std::to_string(turns) +
         "\",\"ascensions\":\"" + std::to_string(ascensions) + "\",\"daysthisrun\":\"" + std::to_string(day) +
         "\",\"pwd\":\"" + pwd + "\"}}";
}

// Statements the jobs on a database ran, as their SQL texts (parameters not expanded);
// the worker's own transaction statements around them are left out.
struct SqlTrace {
  std::mutex mutex;
  std::vector<std::string> statements;
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(statements, {});
  }
};

inline int traceCallback(unsigned, void* ctx, void*, void* sql) {
  const std::string text = static_cast<const char*>(sql);
  for (const char* worker : {"BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT job", "RELEASE job"})
    if (text.starts_with(worker)) return 0;
  auto* trace = static_cast<SqlTrace*>(ctx);
  std::lock_guard<std::mutex> lock(trace->mutex);
  trace->statements.push_back(text);
  return 0;
}

class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLMAR_DIRECTORY", dir.path().c_str(), 1);
    status = std::make_shared<Qel::Cell<std::string>>(statusJson("Sam", 11, 3));
    logDbs = QuillmarServer::makeLogDbTable();
    stateDbs = QuillmarServer::makeStateDbTable();
    session = std::make_shared<Qel::SessionDataType>();
    session->logDbJob = QuillmarServer::logDbJobSubmitter(logDbs);
    session->stateDbJob = [this](const Qel::RefType& r, Qel::DbJob job) {
      QuillmarServer::session_state_db_job(*stateDbs, r, std::move(job));
      ++stateSubmissions;  // once the job is in the queue
    };
    session->sessionStateRef = std::make_shared<Qel::Cell<std::optional<Qel::SessionState>>>();
    session->luaInstances = std::make_shared<
        Qel::Cell<std::map<std::pair<std::string, std::string>, std::shared_ptr<Qel::LuaInstanceCell>>>>();
    logQueue = std::make_shared<Qel::BlockingQueue<Qel::LogAction>>();
  }

  // A job may print after its caller has its result (a failing job fills the caller's
  // cell, then the worker reports it). Every worker this test started finishes before
  // the test ends, so no such line reaches the captured output of a later test.
  void TearDown() override {
    drainWorkers(*stateDbs, "state/");
    drainWorkers(*logDbs, "logs/raw/");
  }
  // Runs an empty job on the worker of each database file in the folder (only the
  // test's tables create them there) and waits for it.
  void drainWorkers(QuillmarServer::DbWorkerTable& table, const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.size() > 8 && name.ends_with(".sqlite3"))
        runOn(table, name, [](sqlite3*) {});
    }
  }

  // A page request's context, as makeRef leaves it.
  Qel::RefType ref(bool valid = true) const {
    auto s = status;
    return QelTest::TestContext()
        .logQueue(logQueue)
        .cookie(cookie)
        .session(session)
        .apiStatusFn([s](const Qel::RefType&) -> Qel::Waiter<std::string> {
          std::string text = s->read();
          return [text] { return text; };
        })
        .stateValid(valid)
        .build();
  }

  // Puts a held state for the current status (ascension 12, day 3 by default).
  void holdState(Qel::StateMaps maps) {
    Qel::StateKey key{std::string("Sam"), int64_t{12}, int64_t{3}, std::string("id")};
    session->sessionStateRef->write(Qel::SessionState{key, std::move(maps)});
  }

  // Runs `job` on the worker of `file` and waits until its writes, and those of every
  // job queued before it, are committed (another connection sees them).
  static void runOn(QuillmarServer::DbWorkerTable& table, const std::string& file,
                    std::function<void(sqlite3*)> job) {
    auto done = std::make_shared<Qel::ReplyCell<bool>>();
    table.submit(file, [job, done](sqlite3* db) {
      try {
        job(db);
      } catch (const std::exception&) {
        done->failCurrent();
        return;
      }
      Qel::afterCommit([done](const std::optional<std::string>& failure) {
        if (failure)
          done->fail(std::make_exception_ptr(std::runtime_error(*failure)));
        else
          done->put(true);
      });
    });
    done->wait();
  }
  // Holds the worker of `file` inside a job until the returned function is called, so
  // that the jobs queued meanwhile run as one batch after it.
  static std::function<void()> holdWorker(QuillmarServer::DbWorkerTable& table, const std::string& file) {
    auto go = std::make_shared<std::promise<void>>();
    std::promise<void> started;
    table.submit(file, [&started, going = go->get_future().share()](sqlite3*) {
      started.set_value();
      going.wait();
    });
    started.get_future().wait();
    return [go] { go->set_value(); };
  }
  void drainState(const std::string& file = "character-Sam.state.sqlite3") {
    runOn(*stateDbs, file, [](sqlite3*) {});
  }
  void traceState(SqlTrace& trace, const std::string& file = "character-Sam.state.sqlite3") {
    runOn(*stateDbs, file,
          [&trace](sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traceCallback, &trace); });
  }

  // Rows of a query on a connection of the test's own, as (text or NULL) cells.
  std::vector<std::vector<std::optional<std::string>>> query(const std::string& file,
                                                             const std::string& sql) const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << file;
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::vector<std::optional<std::string>>> rows;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
      sqlite3_close(db);
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          int type = sqlite3_column_type(stmt, c);
          EXPECT_TRUE(type == SQLITE_TEXT || type == SQLITE_INTEGER) << "column " << c;
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row.emplace_back(std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }
  std::string stateDbPath() const { return dir.path() + "state/character-Sam.state.sqlite3"; }
  std::map<std::string, std::string> tableRows(const std::string& table) const {
    std::map<std::string, std::string> out;
    for (auto& row : query(stateDbPath(), "SELECT name, value FROM " + table))
      out[row.at(0).value()] = row.at(1).value();
    return out;
  }

  TempDir dir;
  std::shared_ptr<Qel::Cell<std::string>> status;
  std::shared_ptr<QuillmarServer::DbWorkerTable> logDbs, stateDbs;
  std::shared_ptr<Qel::SessionDataType> session;
  Qel::LogQueue logQueue;
  std::optional<std::string> cookie = std::string("PHPSESSID=abc123");
  std::atomic<int> stateSubmissions{0};
};

}  // namespace statetest
