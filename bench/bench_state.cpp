// Page-load rows through writelog's job on a log-database worker, side by side with a
// bare loop of prepared INSERTs in autocommit on another file (same rows, same disk),
// and setState write-through jobs per second.
//
// Rows per run: --rows=N or QUILLMAR_BENCH_ROWS (default 10000; 200 when only a short
// --benchmark_min_time below 0.1 is given, so the CI smoke run stays quick).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchPage.h"
#include "Logging/PageLog.h"
#include "Qel/Util.h"
#include "QuillmarServer/DbWorkers.h"
#include "State/State.h"

namespace {

// Set in main before the benchmarks run and at least 1 from then on. BM_SetStateJobs derives its
// number of calls from it too.
int64_t gRows = 10000;
constexpr size_t kPageBytes = 50 * 1024;

// Summed over every call of BM_PageLoadRows, including the trial calls the benchmark library makes
// to settle on an iteration count. main divides them for its closing line.
struct Totals {
  double writelogSeconds = 0, bareSeconds = 0;
  int64_t rows = 0;
} gTotals;

// mkdtemp replaces the X's in place, so the name has to sit in a writable string. The slash at the
// end matters: callers append file names directly. Whoever calls this removes the directory.
std::string tempBase() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl + "/";
}

// The log file of a row is numbered one above this count: 11 ascensions here go with ascension
// number 12 in snapshot() and in the session's key.
std::string statusText(int64_t ascensions) {
  // About the size of a real status reply.
  std::string s = "{\"status\":{\"name\":\"Sam\",\"turnsplayed\":\"812\",\"ascensions\":\"" +
                  std::to_string(ascensions) + "\",\"daysthisrun\":\"3\",\"pwd\":\"0123abcd\"";
  // Pads with numbered fields until the text reaches 2000 bytes; the closing braces come on top.
  for (int i = 0; s.size() < 2000; ++i) s += ",\"field" + std::to_string(i) + "\":\"value of the field\"";
  return s + "},\"inventory\":{}}";
}

Qel::StateMaps snapshot() {
  Qel::StateMaps m;
  m.session = {{"character", "Sam"}, {"ascension number", "12"}, {"day", "3"}, {"pwd", "0123abcd"}};
  for (int i = 0; i < 40; ++i) m.character["setting " + std::to_string(i)] = "value " + std::to_string(i);
  for (int i = 0; i < 15; ++i) m.ascension["flag " + std::to_string(i)] = "yes";
  for (int i = 0; i < 15; ++i) m.day["fight.var" + std::to_string(i)] = std::to_string(i * 7);
  return m;
}

// One session of one character whose log and state databases have real workers.
struct Session {
  explicit Session(const std::string& base) {
    // The variable belongs to the whole process, so a later Session redirects it. It is set before
    // the tables are made, so they and their workers find this run's directory.
    setenv("QUILLMAR_DIRECTORY", base.c_str(), 1);
    status = std::make_shared<Qel::Cell<std::string>>(statusText(11));
    logDbs = QuillmarServer::makeLogDbTable();
    stateDbs = QuillmarServer::makeStateDbTable();
    data = std::make_shared<Qel::SessionDataType>();
    data->logDbJob = QuillmarServer::logDbJobSubmitter(logDbs);
    data->stateDbJob = QuillmarServer::stateDbJobSubmitter(stateDbs);
    data->sessionStateRef = std::make_shared<Qel::Cell<std::optional<Qel::SessionState>>>();
    data->luaInstances = std::make_shared<
        Qel::Cell<std::map<std::pair<std::string, std::string>, std::shared_ptr<Qel::LuaInstanceCell>>>>();
    // Name, ascension and day agree with statusText(11) and snapshot(), so status and loaded state
    // describe the same character on the same day.
    Qel::StateKey key{std::string("Sam"), int64_t{12}, int64_t{3}, std::string("id")};
    data->sessionStateRef->write(Qel::SessionState{key, snapshot()});

    Qel::ProcessingRefStuff p;
    // The lambda shares the cell rather than copying its text, so a later write to status changes
    // what the next call returns. The text is fixed when apiStatusFn is called, not when the
    // waiter runs.
    auto s = status;
    p.apiStatusFn = [s](const Qel::RefType&) -> Qel::Waiter<std::string> {
      std::string text = s->read();
      return [text] { return text; };
    };
    ref.processingstuff = p;
    ref.logstuff.logQueue = ref.logstuff.httpLogQueue = std::make_shared<Qel::BlockingQueue<Qel::LogAction>>();
    Qel::ConnectionType conn;
    conn.connCookie = "PHPSESSID=0123456789abcdef";
    ref.otherstuff.connection = conn;
    ref.otherstuff.sessionData = data;
    ref.otherstuff.timingDepth = std::make_shared<std::atomic<int64_t>>(0);
    ref.stateValid = true;
  }
  // Waits until the worker of `file` has run and committed every job queued before.
  static void drain(QuillmarServer::DbWorkerTable& table, const std::string& file) {
    // The job itself writes nothing; its callback fires after the commit that covers it, and so
    // after the jobs queued earlier for the same file. A different file name would wait on the
    // wrong queue and return too early.
    auto done = std::make_shared<Qel::ReplyCell<bool>>();
    table.submit(file, [done](sqlite3*) {
      Qel::afterCommit([done](const std::optional<std::string>&) { done->put(true); });
    });
    done->wait();
  }

  std::shared_ptr<Qel::Cell<std::string>> status;
  std::shared_ptr<QuillmarServer::DbWorkerTable> logDbs, stateDbs;
  std::shared_ptr<Qel::SessionDataType> data;
  Qel::RefType ref;
};

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The peer: the same rows, one prepared statement in autocommit, no queue, no printing.
double bareInserts(const std::string& path, const Qel::DbParams& row, int64_t rows) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, std::string(Logging::kCreatePageloadsTable).c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, std::string(Logging::kInsertPageload).c_str(), -1, &stmt, nullptr);
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < rows; ++i) {
    for (int c = 0; c < 10; ++c) {
      // Columns count from 0 in the row but parameters from 1 in SQLite. SQLITE_STATIC spares a
      // copy of the text, which holds because row outlives the statement.
      const auto& v = row[static_cast<size_t>(c)];
      if (v)
        sqlite3_bind_text64(stmt, c + 1, v->data(), v->size(), SQLITE_STATIC, SQLITE_UTF8);
      else
        sqlite3_bind_null(stmt, c + 1);
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) std::fprintf(stderr, "bare insert: %s\n", sqlite3_errmsg(db));
    // A statement that has been stepped must be reset before it takes new bindings; otherwise the
    // binds of the next row are refused.
    sqlite3_reset(stmt);
  }
  auto end = std::chrono::steady_clock::now();
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return seconds(start, end);
}

// Each round times the bare loop first and then writelog up to the last commit, and reports the
// writelog time as the iteration's own. The bare time reaches the counters and gTotals alone.
void BM_PageLoadRows(benchmark::State& state) {
  std::string base = tempBase();
  Session s(base);
  const std::string page = benchPageText(kPageBytes);
  const std::string statusBefore = statusText(11);
  const Qel::StateMaps snap = snapshot();
  const Qel::Uri requested = Qel::mkuri("http://www.example.com/fight.php?action=attack");
  const Qel::Uri retrieved = Qel::mkuri("http://www.example.com/fight.php");
  const Qel::FormParams params{{"action", "attack"}, {"whichskill", "1005"}};
  const Qel::ZonedTime time = Qel::nowZoned();

  Logging::LogItem sample{time,      statusBefore, statusBefore, snap, snap, Qel::md5Hex("0123456789abcdef"),
                          requested, params,       retrieved,    page};
  // Converted once, ahead of the timing, so the bare loop pays for SQLite's work and not for
  // building the columns.
  const Qel::DbParams bareRow = Logging::pageloadColumns(std::move(sample));

  int run = 0;
  double writelogTotal = 0, bareTotal = 0;
  for (auto _ : state) {
    ++run;
    double bare = bareInserts(base + "bare-" + std::to_string(run) + ".sqlite3", bareRow, gRows);

    // A new run number gives a new log database for this round (a row goes to the log
    // of its status before).
    const std::string runStatus = statusText(100 + run);
    s.status->write(runStatus);
    // Round 1 writes a status with 101 ascensions, and its rows go to Sam-102. The name must
    // follow that status, since drain waits on the worker of this very file.
    const std::string file = "Sam-" + std::to_string(101 + run) + ".ascension-log.sqlite3";
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < gRows; ++i) {
      Logging::writelog(s.ref, runStatus, time, snap, requested, params, retrieved, page, runStatus, snap);
    }
    // writelog hands its rows to a worker, so without this wait the clock would stop with rows
    // still queued.
    Session::drain(*s.logDbs, file);
    double ours = seconds(start, std::chrono::steady_clock::now());

    state.SetIterationTime(ours);
    writelogTotal += ours;
    bareTotal += bare;
  }
  double n = static_cast<double>(gRows) * static_cast<double>(run);
  state.counters["writelog_rows/s"] = n / writelogTotal;
  state.counters["bare_rows/s"] = n / bareTotal;
  // Seconds over seconds, so above 1 means writelog is slower: 2.4 s against 2.0 s gives 1.2.
  state.counters["ratio"] = writelogTotal / bareTotal;
  gTotals.writelogSeconds += writelogTotal;
  gTotals.bareSeconds += bareTotal;
  gTotals.rows += gRows * run;
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_PageLoadRows)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SetStateJobs(benchmark::State& state) {
  std::string base = tempBase();
  Session s(base);
  // A fifth of the rows, but at least 100: 10000 rows give 2000 calls, and 200 rows give 100
  // instead of 40.
  const int64_t calls = std::max<int64_t>(gRows / 5, 100);
  int64_t total = 0;
  int run = 0;
  for (auto _ : state) {
    ++run;
    for (int64_t i = 0; i < calls; ++i) {
      // Fifty names are used in turn, so the state stays small and later calls overwrite earlier
      // ones. The values never repeat: with 2000 calls, round 1 writes 2000 to 3999 and round 2
      // starts at 4000.
      State::setState(s.ref, "day", "var" + std::to_string(i % 50), std::to_string(run * calls + i));
    }
    // Inside the timed loop, so the rates count committed jobs rather than queued ones.
    Session::drain(*s.stateDbs, "character-Sam.state.sqlite3");
    total += calls;
  }
  // Each call queues two jobs: the change stamp and the row.
  state.counters["setState/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(2 * total), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(base);
}
// Wall-clock time, because the database work happens on a worker thread that the calling thread's
// CPU time would miss.
BENCHMARK(BM_SetStateJobs)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bool rowsGiven = false, shortRun = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // Taken out of args, since the benchmark library would report it as unrecognized and main
    // would return 1.
    if (std::strncmp(argv[i], "--rows=", 7) == 0) {
      gRows = std::atoll(argv[i] + 7);
      rowsGiven = true;
      continue;
    }
    // strtod stops at the first character that is not part of a number, so 0.01s reads as 0.01.
    // The flag stays in args for the library.
    if (std::strncmp(argv[i], "--benchmark_min_time=", 21) == 0 && std::strtod(argv[i] + 21, nullptr) < 0.1) {
      shortRun = true;
    }
    args.push_back(argv[i]);
  }
  // The flag wins over the environment, and either one wins over the short run's 200.
  if (!rowsGiven) {
    if (const char* env = getenv("QUILLMAR_BENCH_ROWS")) {
      gRows = std::atoll(env);
      rowsGiven = true;
    }
  }
  if (!rowsGiven && shortRun) gRows = 200;
  // Text that is not a number reads as 0 and ends up as 1 here, which keeps zero rows out of the
  // rates and ratios.
  if (gRows < 1) gRows = 1;

  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  std::printf("page-load rows per run: %lld, page text %zu bytes\n", static_cast<long long>(gRows), kPageBytes);
  benchmark::RunSpecifiedBenchmarks();
  // A benchmark filter can leave out BM_PageLoadRows; the totals are then zero and there is
  // nothing to divide.
  if (gTotals.rows > 0) {
    std::printf(
        "page-load rows: writelog %.0f rows/s, bare prepared INSERT %.0f rows/s, ratio %.3f (goal <= 1.2)\n",
        gTotals.rows / gTotals.writelogSeconds, gTotals.rows / gTotals.bareSeconds,
        gTotals.writelogSeconds / gTotals.bareSeconds);
  }
  benchmark::Shutdown();
  return 0;
}
