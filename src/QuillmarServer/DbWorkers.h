// QuillmarServer/DbWorkers: the server's two tables of database workers, one for the
// page-load log databases and one for the state databases. Each SQLite file gets one
// worker thread, started when the file is first used; it owns the open database for
// the rest of the process and runs that file's jobs one after another, in the order
// they were queued, whatever thread queued them.
//
// Batches: the worker takes every job queued when it wakes and runs them in one
// transaction, each inside a savepoint of its own, then commits once, so a busy proxy
// syncs the file once per batch rather than once per row. A job that fails is reported
// on standard output ("db job failed (<file>): <error>"), its savepoint is rolled back
// (its own writes only) and the worker goes on. When the transaction itself is lost (a
// commit that fails, or a full disk or I/O error with which SQLite rolls it back), each
// job whose writes it held is reported the same way, and the jobs after go on in a new
// one. A caller that waits for a job's result fills its own reply cell inside the job;
// one that waits for the job's writes to be stored does so through Qel::afterCommit.
//
// Thread contract: submitting may happen from any thread. A table's lock is held for
// one lookup and, on a miss, for opening the file and starting its worker (so a slow
// open delays other submissions to that table); meanwhile only the lock of the
// process-wide set of worker files (Qel::noteDbWorkerFile) is taken, for one insertion
// (it never encloses another lock). Workers and their databases are never stopped or closed. A worker
// waits up to Qel::kBusyTimeoutMs for a lock another connection holds (a report copying
// the log) before a statement fails.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Qel/UtilTypes.h"

namespace QuillmarServer {

using DbJobQueue = std::shared_ptr<Qel::BlockingQueue<Qel::DbJob>>;

// One table of workers, keyed by the plain file name of the database.
class DbWorkerTable {
 public:
  // `openingMessage` is printed before the file name when a file is first opened;
  // `folderKind` is the data-folder kind of the files; `createStatement`, when given,
  // runs once on each newly opened database.
  DbWorkerTable(std::string openingMessage, std::string folderKind, std::optional<std::string> createStatement);
  DbWorkerTable(const DbWorkerTable&) = delete;
  DbWorkerTable& operator=(const DbWorkerTable&) = delete;

  // Makes sure the file has its worker, then queues the job and returns at once.
  // A bad file name or a failure to open the file (or to create its table) comes out
  // of this call; the table is then unchanged and the job is not queued.
  void submit(const std::string& fileName, Qel::DbJob job);

 private:
  DbJobQueue queueFor(const std::string& fileName);

  const std::string openingMessage_;
  const std::string folderKind_;
  const std::optional<std::string> createStatement_;
  std::mutex mutex_;
  std::map<std::string, DbJobQueue> queues_;  // guarded by mutex_
};

// The log-database table: "opening log db: ", folder "sqlite3 log", and the pageloads
// table created on each first open.
std::shared_ptr<DbWorkerTable> makeLogDbTable();
// The state-database table: "opening state db: ", folder "state", nothing created.
std::shared_ptr<DbWorkerTable> makeStateDbTable();

void submit_log_db_job(DbWorkerTable& logDbMap, const std::string& fileName, Qel::DbJob job);
void submit_state_db_job(DbWorkerTable& stateDbMap, const std::string& fileName, Qel::DbJob job);

// The session's submitters: a log submission names the file from the game API status
// text it is given ("<name>-<ascension>.ascension-log.sqlite3"), a state submission
// from the context's status at that moment ("character-<name>.state.sqlite3"); a
// status that cannot be read fails the call and queues nothing.
void session_log_db_job(DbWorkerTable& logDbMap, std::string_view status, Qel::DbJob job);
void session_state_db_job(DbWorkerTable& stateDbMap, const Qel::RefType& ref, Qel::DbJob job);
std::string logDbFileName(std::string_view status);
std::string stateDbFileName(const Qel::RefType& ref);

// The submitters for `SessionDataType::logDbJob` / `stateDbJob`; they keep the table alive.
Qel::LogJobSubmitter logDbJobSubmitter(std::shared_ptr<DbWorkerTable> logDbMap);
Qel::JobSubmitter stateDbJobSubmitter(std::shared_ptr<DbWorkerTable> stateDbMap);

}  // namespace QuillmarServer
