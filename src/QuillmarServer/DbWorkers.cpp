#include "QuillmarServer/DbWorkers.h"

#include <iostream>
#include <set>
#include <sqlite3.h>

#include "Logging/PageLog.h"
#include "Qel/Api.h"
#include "Qel/Util.h"

namespace QuillmarServer {

namespace {

// The paths of every file a worker has (or is opening), for `dbWorkerOpenFor`. Never
// destroyed, so a late caller during exit finds it alive.
struct WorkerFiles {
  std::mutex mutex;
  std::set<std::string> paths;  // guarded by mutex
};
WorkerFiles& workerFiles() {
  static WorkerFiles* files = new WorkerFiles;
  return *files;
}

// Runs the file's jobs for ever. Nothing escapes a job; the database stays open.
void runWorker(const std::string& fileName, Qel::DbHandle db, const DbJobQueue& queue) {
  for (;;) {
    Qel::DbJob job = queue->pop();
    try {
      job(db);
    } catch (const std::exception& e) {
      Qel::consoleLine("db job failed (" + fileName + "): " + Qel::printedError(e));
    }
  }
}

}  // namespace

DbWorkerTable::DbWorkerTable(std::string openingMessage, std::string folderKind,
                             std::optional<std::string> createStatement)
    : openingMessage_(std::move(openingMessage)),
      folderKind_(std::move(folderKind)),
      createStatement_(std::move(createStatement)) {}

DbJobQueue DbWorkerTable::queueFor(const std::string& fileName) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = queues_.find(fileName);
  if (it != queues_.end()) return it->second;

  // The name comes from the game server: refuse it before anything is printed or made.
  Qel::checkFileName(fileName);
  Qel::consoleLine(openingMessage_ + fileName);
  // Registered before the open, so the archiver never sees a file that is being opened
  // as free; a failed open leaves it registered, which only makes the archiver skip it.
  {
    WorkerFiles& files = workerFiles();
    std::lock_guard<std::mutex> filesLock(files.mutex);
    files.paths.insert(Qel::getFilePath(folderKind_, fileName));
  }
  Qel::DbHandle db = Qel::openDb(folderKind_, fileName);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (createStatement_) {
    try {
      Qel::dbQuery(db, *createStatement_);
    } catch (...) {
      sqlite3_close(db);  // the next submission opens the file again
      throw;
    }
  }
  auto queue = std::make_shared<Qel::BlockingQueue<Qel::DbJob>>();
  Qel::startThread("db worker", [fileName, db, queue] { runWorker(fileName, db, queue); });
  queues_.emplace(fileName, queue);
  return queue;
}

void DbWorkerTable::submit(const std::string& fileName, Qel::DbJob job) {
  DbJobQueue queue = queueFor(fileName);
  queue->push(std::move(job));
}

bool dbWorkerOpenFor(const std::string& path) {
  WorkerFiles& files = workerFiles();
  std::lock_guard<std::mutex> lock(files.mutex);
  return files.paths.count(path) > 0;
}

std::shared_ptr<DbWorkerTable> makeLogDbTable() {
  return std::make_shared<DbWorkerTable>("opening log db: ", "sqlite3 log",
                                         std::string(Logging::kCreatePageloadsTable));
}

std::shared_ptr<DbWorkerTable> makeStateDbTable() {
  return std::make_shared<DbWorkerTable>("opening state db: ", "state", std::nullopt);
}

void submit_log_db_job(DbWorkerTable& logDbMap, const std::string& fileName, Qel::DbJob job) {
  logDbMap.submit(fileName, std::move(job));
}

void submit_state_db_job(DbWorkerTable& stateDbMap, const std::string& fileName, Qel::DbJob job) {
  stateDbMap.submit(fileName, std::move(job));
}

std::string logDbFileName(const Qel::RefType& ref) {
  Qel::ApiInfo info = Qel::getApiInfo(ref);
  return *info.apiCharName + "-" + std::to_string(*info.apiAscension) + ".ascension-log.sqlite3";
}

std::string stateDbFileName(const Qel::RefType& ref) {
  Qel::ApiInfo info = Qel::getApiInfo(ref);
  return "character-" + *info.apiCharName + ".state.sqlite3";
}

void session_log_db_job(DbWorkerTable& logDbMap, const Qel::RefType& ref, Qel::DbJob job) {
  submit_log_db_job(logDbMap, logDbFileName(ref), std::move(job));
}

void session_state_db_job(DbWorkerTable& stateDbMap, const Qel::RefType& ref, Qel::DbJob job) {
  submit_state_db_job(stateDbMap, stateDbFileName(ref), std::move(job));
}

Qel::JobSubmitter logDbJobSubmitter(std::shared_ptr<DbWorkerTable> logDbMap) {
  return [logDbMap = std::move(logDbMap)](const Qel::RefType& ref, Qel::DbJob job) {
    session_log_db_job(*logDbMap, ref, std::move(job));
  };
}

Qel::JobSubmitter stateDbJobSubmitter(std::shared_ptr<DbWorkerTable> stateDbMap) {
  return [stateDbMap = std::move(stateDbMap)](const Qel::RefType& ref, Qel::DbJob job) {
    session_state_db_job(*stateDbMap, ref, std::move(job));
  };
}

}  // namespace QuillmarServer
