#include "QuillmarServer/DbWorkers.h"

#include <sqlite3.h>
#include <deque>
#include <utility>
#include <vector>

#include "Logging/PageLog.h"
#include "Qel/Api.h"
#include "Qel/Util.h"

namespace QuillmarServer {

namespace {

void reportFailure(const std::string& fileName, const std::string& printed) {
  Qel::consoleLine("db job failed (" + fileName + "): " + printed);
}

void tell(const std::string& fileName, std::vector<Qel::CommitNotice> notices,
          const std::optional<std::string>& failure) {
  for (Qel::CommitNotice& notice : notices) {
    try {
      notice(failure);
    } catch (const std::exception& e) {
      reportFailure(fileName, Qel::printedError(e));
    }
  }
}

// One transaction over the jobs queued so far, one savepoint per job: a job that fails
// takes back its own writes only, and the lot is committed (and synced) once.
class Batch {
 public:
  Batch(const std::string& fileName, Qel::DbHandle db) : fileName_(fileName), db_(db) {}

  void run(Qel::DbJob& job) {
    try {
      if (!open_) {
        Qel::dbExec(db_, "BEGIN");
        open_ = true;
      }
      Qel::dbExec(db_, "SAVEPOINT job");
      job(db_);
      Qel::dbExec(db_, "RELEASE job");
      stored_.push_back(notices_.takeNotices());
    } catch (const std::exception& e) {
      const std::string printed = Qel::printedError(e);
      reportFailure(fileName_, printed);
      tell(fileName_, notices_.takeNotices(), printed);
      takeBack(printed);
    }
  }

  // Commits what the jobs stored and tells their waiters.
  void commit() {
    if (!open_) return;
    try {
      Qel::dbExec(db_, "COMMIT");
      open_ = false;
      for (auto& notices : std::exchange(stored_, {})) tell(fileName_, std::move(notices), std::nullopt);
    } catch (const std::exception& e) {
      abandon(Qel::printedError(e));
    }
  }

 private:
  // Undoes the failed job's writes, and only its own where SQLite lets us.
  void takeBack(const std::string& printed) {
    if (!open_) return;
    // Without the savepoint (the transaction is gone, or its own statement failed) the
    // lot is given up.
    if (!Qel::rollBackSavepoint(db_, "job")) abandon(printed);
  }

  // The transaction is gone (or goes now): a full disk or an I/O error makes SQLite
  // roll it back itself, and a commit can fail. The jobs whose writes it held fail with
  // it, each reported as any failed job is, and their waiters are told.
  void abandon(const std::string& printed) {
    if (!sqlite3_get_autocommit(db_)) {
      try {
        Qel::dbExec(db_, "ROLLBACK");
      } catch (const std::exception&) {
        // Nothing more to undo with: SQLite ends the transaction on the next BEGIN.
      }
    }
    open_ = false;
    for (auto& notices : std::exchange(stored_, {})) {
      reportFailure(fileName_, printed);
      tell(fileName_, std::move(notices), printed);
    }
  }

  const std::string& fileName_;
  Qel::DbHandle db_;
  Qel::DbBatch notices_;  // what `afterCommit` gives on this thread meanwhile
  bool open_ = false;
  std::vector<std::vector<Qel::CommitNotice>> stored_;  // per job whose writes wait for the commit
};

// Runs the file's jobs for ever, all that are queued at once in one batch. Nothing
// escapes a job; the database stays open.
void runWorker(const std::string& fileName, Qel::DbHandle db, const DbJobQueue& queue) {
  for (;;) {
    queue->waitForItem();
    std::deque<Qel::DbJob> jobs = queue->takeAll();
    Batch batch(fileName, db);
    while (!jobs.empty()) {
      Qel::DbJob job = std::move(jobs.front());
      jobs.pop_front();
      batch.run(job);  // the job, and the page it may hold, go as soon as it has run
    }
    batch.commit();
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
  Qel::noteDbWorkerFile(Qel::getFilePath(folderKind_, fileName));
  Qel::DbHandle db = Qel::openDb(folderKind_, fileName);
  sqlite3_busy_timeout(db, Qel::kBusyTimeoutMs);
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

std::string logDbFileName(std::string_view status) {
  Qel::ApiInfo info = Qel::apiInfoOf(status);
  return *info.apiCharName + "-" + std::to_string(*info.apiAscension) + ".ascension-log.sqlite3";
}

std::string stateDbFileName(const Qel::RefType& ref) {
  Qel::ApiInfo info = Qel::getApiInfo(ref);
  return "character-" + *info.apiCharName + ".state.sqlite3";
}

void session_log_db_job(DbWorkerTable& logDbMap, std::string_view status, Qel::DbJob job) {
  submit_log_db_job(logDbMap, logDbFileName(status), std::move(job));
}

void session_state_db_job(DbWorkerTable& stateDbMap, const Qel::RefType& ref, Qel::DbJob job) {
  submit_state_db_job(stateDbMap, stateDbFileName(ref), std::move(job));
}

Qel::LogJobSubmitter logDbJobSubmitter(std::shared_ptr<DbWorkerTable> logDbMap) {
  return [logDbMap = std::move(logDbMap)](std::string_view status, Qel::DbJob job) {
    session_log_db_job(*logDbMap, status, std::move(job));
  };
}

Qel::JobSubmitter stateDbJobSubmitter(std::shared_ptr<DbWorkerTable> stateDbMap) {
  return [stateDbMap = std::move(stateDbMap)](const Qel::RefType& ref, Qel::DbJob job) {
    session_state_db_job(*stateDbMap, ref, std::move(job));
  };
}

}  // namespace QuillmarServer
