// The ascension report of a page-load log, side by side with the bare work it cannot
// avoid: one pass of the same SELECT decoding both status texts of every row with
// RapidJSON's DOM, plus reading every page text once through a prepared query.
//
// The logs are made here: 1,000 and 20,000 page loads (--rows=N or QUILLMAR_BENCH_ROWS
// for one size of your own; 200 when only a short --benchmark_min_time below 0.1 is
// given, so the CI smoke run stays quick). Every status reply is about 10 KB with its
// inventory, every page about 30 KB of game-like HTML, and every two page loads make
// one turn group: a choice page that spends no turn, then a fight that spends it.
//
// BM_SideBySide times both in the same iterations and reports rows/s and the ratio
// (goal: ratio <= 1.5). BM_PeakMemory runs each once in a freshly started copy of this
// program (fork and exec, so nothing of this process's heap counts) and reads the
// kernel's peak resident size, VmHWM in /proc/self/status, after the run; it reports
// that peak and its growth over the resident size just before the run (goal: report
// peak under 100 MB at 20,000 rows). BM_DecodeStatus shows what one 10 KB status costs
// in the three decoders.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogParser/LogReport.h"
#include "LogParser/LogSummary.h"
#include "Logging/PageLog.h"
#include "Qel/Json.h"
#include "support/PageloadsFile.h"
#include "support/TempDir.h"

namespace {

constexpr size_t kStatusBytes = 10 * 1024;
constexpr size_t kPageBytes = 30 * 1024;
const char* const kTrail = "91635be2834f8a07c8ff9e3b47d2e43a";

std::vector<int64_t> gSizes = {1000, 20000};

// ---------------------------------------------------------------------------------
// The logs.

std::string statusReply(int64_t turns, int64_t day, int64_t zone, int64_t stat) {
  char buf[512];
  std::string s =
      "{\"status\":{\"playerid\":\"1234567\",\"name\":\"Sam\",\"hardcore\":\"0\",\"ascensions\":\"11\","
      "\"path\":\"0\",\"sign\":\"Wallaby\",\"roninleft\":\"0\",\"casual\":\"0\",\"drunk\":\"5\","
      "\"full\":\"10\",\"turnsplayed\":\"" +
      std::to_string(5000 + turns) + "\"";
  std::snprintf(
      buf, sizeof buf,
      ",\"turnsthisrun\":\"%lld\",\"daysthisrun\":\"%lld\",\"rawmuscle\":\"%lld\",\"rawmysticality\":"
      "\"%lld\",\"rawmoxie\":\"%lld\",\"hp\":\"100\",\"mp\":\"50\",\"meat\":\"123456\",\"adventures\":"
      "\"120\",\"level\":\"11\",\"freedralph\":\"0\",\"lastadv\":{\"id\":\"%lld\",\"name\":\"Zone %lld\","
      "\"link\":\"adventure.php?snarfblat=%lld\",\"container\":\"place%lld.php\"},\"effects\":{",
      static_cast<long long>(turns), static_cast<long long>(day), static_cast<long long>(1000 + stat),
      static_cast<long long>(500 + stat / 2), static_cast<long long>(800 + stat / 3), static_cast<long long>(zone),
      static_cast<long long>(zone), static_cast<long long>(zone), static_cast<long long>(zone / 3));
  s += buf;
  for (int i = 0; i < 12; ++i) {
    if (i) s += ',';
    std::snprintf(buf, sizeof buf, "\"%032x\":[\"Effect number %d\",\"%d\",\"effect%d\",\"%d\"]", i * 7919, i,
                  i + 3, i * 3, i * 11);
    s += i == 5 && turns % 4 == 0
             ? "\"" + std::string(kTrail) + "\":[\"On the Trail\",\"10\",\"footprints\",\"1\"]"
             : std::string(buf);
  }
  s +=
      "},\"equipment\":{\"hat\":\"1234\",\"shirt\":\"0\",\"pants\":\"4321\",\"weapon\":\"111\",\"offhand\":\"222\","
      "\"acc1\":\"333\",\"acc2\":\"444\",\"acc3\":\"555\",\"familiarequip\":\"666\"},"
      "\"pwd\":\"0123456789abcdef0123456789abcdef\"},\"inventory\":{";
  for (int i = 0; s.size() < kStatusBytes - 20; ++i) {
    if (i) s += ',';
    s += "\"" + std::to_string(1 + i * 13) + "\":\"" + std::to_string(1 + (i + turns) % 37) + "\"";
  }
  return s + "}}";
}

// A game page of about 30 KB: a title bar, the fight's monster span when there is one,
// and the usual run of tables, links and images.
std::string pageText(const std::string& title, const std::string& monster, int64_t n) {
  std::string p =
      "<html><head><script language=Javascript src=\"/basics.js\"></script>"
      "<link rel=\"stylesheet\" href=\"/basics.css\" /></head><body><centeR>"
      "<table width=95% cellspacing=0 cellpadding=0><tr><td style=\"color: white;\" align=center bgcolor=blue><b>" +
      title + "</b></td></tr><tr><td style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td>";
  if (!monster.empty())
    p += "<table><tr><td><img src=\"/adventureimages/m" + std::to_string(n % 97) +
         ".gif\" width=100 height=100></td><td valign=top>You're fighting <span id='monname'>" + monster +
         "</span><br><font size=2><b>Monster Level: 12</b></font></td></tr></table>";
  for (int i = 0; p.size() < kPageBytes - 200; ++i) {
    p += "<p>You swing your <a href=\"desc_item.php?whichitem=" + std::to_string(100000 + i) +
         "\">rusty broadsword</a> at it, hitting for <font color=red><b>" + std::to_string(10 + i % 30) +
         "</b></font> damage.<table><tr><td><img src=\"/itemimages/nopic.gif\" class=hand></td>"
         "<td valign=center class=effect>You gain " +
         std::to_string(1 + i % 5) + " Muscleboundness.</td></tr></table></p>\n";
  }
  return p + "</td></tr></table></center></td></tr></table></centeR></body></html>";
}

QelTest::TempDir& folder() {
  static QelTest::TempDir dir("quillmar-bench-logs");
  return dir;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Makes (once) the log of `rows` page loads and returns its path.
const std::string& logOf(int64_t rows) {
  static std::map<int64_t, std::string> made;
  auto it = made.find(rows);
  if (it != made.end()) return it->second;
  std::string path = folder().path() + "log-" + std::to_string(rows) + ".sqlite3";
  QelTest::PageloadsFile log(path);
  const std::string state = "[(\"character\",fromList []),(\"ascension\",fromList []),(\"day\",fromList [])]";
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t group = i / 2, turns = group;  // "turnsthisrun" before the group
    const bool fight = i % 2 == 1;               // the second page spends the turn
    const int64_t day = 1 + group / 400, zone = group / 10;
    QelTest::PageloadRow r;
    r.statusbefore = statusReply(turns, day, zone, i);
    r.statusafter = statusReply(fight ? turns + 1 : turns, day, zone, i + 1);
    r.statebefore = r.stateafter = state;
    r.requestedurl = fight ? "http://www.example.com/fight.php?action=attack"
                           : "http://www.example.com/adventure.php?snarfblat=" + std::to_string(zone);
    r.retrievedurl = fight ? "http://www.example.com/fight.php" : "http://www.example.com/choice.php";
    r.pagetext = fight ? pageText("Combat!", "a fluffy bunny number " + std::to_string(group), i)
                       : pageText("A Fork in the Road", "", i);
    log.add(r);
  }
  log.commit();
  return made.emplace(rows, path).first->second;
}

// ---------------------------------------------------------------------------------
// The two runs.

// The bare work: every row's two statuses decoded, every page text read once.
// Returns the number of rows, so nothing is optimised away.
int64_t bareWork(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* page = nullptr;
  check(sqlite3_prepare_v2(db, LogParser::kPageloadsQuery.data(), -1, &rows, nullptr), db, "prepare");
  check(sqlite3_prepare_v2(db, "SELECT pagetext FROM pageloads WHERE idx = ?;", -1, &page, nullptr), db,
        "prepare");
  int64_t n = 0;
  size_t bytes = 0;
  while (sqlite3_step(rows) == SQLITE_ROW) {
    for (int c : {3, 4}) {
      rapidjson::Document d;
      d.Parse(reinterpret_cast<const char*>(sqlite3_column_text(rows, c)),
              static_cast<size_t>(sqlite3_column_bytes(rows, c)));
      if (d.HasParseError() || !d.IsObject()) throw std::runtime_error("status does not parse");
    }
    sqlite3_bind_int64(page, 1, sqlite3_column_int64(rows, 0));
    if (sqlite3_step(page) != SQLITE_ROW) throw std::runtime_error("no page text");
    if (sqlite3_column_text(page, 0)) bytes += static_cast<size_t>(sqlite3_column_bytes(page, 0));
    sqlite3_reset(page);
    ++n;
  }
  sqlite3_finalize(page);
  sqlite3_finalize(rows);
  sqlite3_close(db);
  benchmark::DoNotOptimize(bytes);
  return n;
}

size_t reportWork(const std::string& path) {
  std::vector<std::string> lines = LogParser::make_log_report(path);
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  return bytes;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Figures {
  int64_t rows = 0;
  double reportSeconds = 0, bareSeconds = 0;
  double reportPeakMb = 0, barePeakMb = 0, reportGrowthMb = 0, bareGrowthMb = 0;
};
std::map<int64_t, Figures> gFigures;

void BM_SideBySide(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const std::string& path = logOf(rows);
  bareWork(path);  // the first read of the file warms the page cache for both
  using Clock = std::chrono::steady_clock;
  Clock::duration bare{}, ours{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    int64_t n = bareWork(path);
    auto t1 = Clock::now();
    size_t doc = reportWork(path);
    auto t2 = Clock::now();
    bare += t1 - t0;
    ours += t2 - t1;
    if (n != rows || doc == 0) state.SkipWithError("short log");
    state.SetIterationTime(seconds(t2 - t1));
  }
  const double runs = static_cast<double>(state.iterations());
  Figures& f = gFigures[rows];
  f.rows = rows;
  f.reportSeconds = seconds(ours) / runs;
  f.bareSeconds = seconds(bare) / runs;
  state.counters["report_rows/s"] = static_cast<double>(rows) / f.reportSeconds;
  state.counters["bare_rows/s"] = static_cast<double>(rows) / f.bareSeconds;
  state.counters["ratio"] = f.reportSeconds / f.bareSeconds;
}

// ---------------------------------------------------------------------------------
// Peak memory in a fresh process.

// VmRSS and VmHWM of this process, in kB.
std::pair<long, long> residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
  }
  return {rss, hwm};
}

// The child's side: runs one job on the log and writes "<rss before> <peak after>" on fd 3.
int peakChild(const std::string& job, const std::string& path) {
  long before = residentKb().first;
  if (job == "report")
    reportWork(path);
  else
    bareWork(path);
  long peak = residentKb().second;
  dprintf(3, "%ld %ld\n", before, peak);
  return 0;
}

// Runs the job in a new copy of this program; gives (rss before, peak) in MB.
std::pair<double, double> peakOf(const std::string& job, const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 3);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);  // the report's console line
    std::string a1 = "--peak-child=" + job, a2 = "--peak-log=" + path;
    execl("/proc/self/exe", "bench_logreport", a1.c_str(), a2.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long before = 0, peak = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(out.c_str(), "%ld %ld", &before, &peak) != 2)
    throw std::runtime_error("peak measurement child failed");
  return {before / 1024.0, peak / 1024.0};
}

void BM_PeakMemory(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const std::string& path = logOf(rows);
  for (auto _ : state) {
    auto [reportBefore, reportPeak] = peakOf("report", path);
    auto [bareBefore, barePeak] = peakOf("bare", path);
    Figures& f = gFigures[rows];
    f.rows = rows;
    f.reportPeakMb = reportPeak;
    f.barePeakMb = barePeak;
    f.reportGrowthMb = reportPeak - reportBefore;
    f.bareGrowthMb = barePeak - bareBefore;
    state.counters["report_peak_MB"] = reportPeak;
    state.counters["bare_peak_MB"] = barePeak;
    state.counters["report_growth_MB"] = f.reportGrowthMb;
    state.counters["bare_growth_MB"] = f.bareGrowthMb;
  }
}

// One 10 KB status reply in each decoder.
void BM_DecodeStatus(benchmark::State& state) {
  const std::string text = statusReply(812, 3, 7, 42);
  const int which = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (which == 0) {
      rapidjson::Document d;
      d.Parse(text.data(), text.size());
      benchmark::DoNotOptimize(d.IsObject());
    } else if (which == 1) {
      benchmark::DoNotOptimize(Qel::parseJson(text));
    } else {
      benchmark::DoNotOptimize(LogParser::parse_status_json(text));
    }
  }
  state.SetLabel(which == 0 ? "rapidjson DOM" : which == 1 ? "Qel::parseJson, whole tree" : "parse_status_json");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string childJob, childLog;
  bool rowsGiven = false, shortRun = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--peak-child=", 13) == 0) {
      childJob = argv[i] + 13;
      continue;
    }
    if (std::strncmp(argv[i], "--peak-log=", 11) == 0) {
      childLog = argv[i] + 11;
      continue;
    }
    if (std::strncmp(argv[i], "--rows=", 7) == 0) {
      gSizes = {std::max<int64_t>(2, std::atoll(argv[i] + 7))};
      rowsGiven = true;
      continue;
    }
    if (std::strncmp(argv[i], "--benchmark_min_time=", 21) == 0 && std::strtod(argv[i] + 21, nullptr) < 0.1)
      shortRun = true;
    args.push_back(argv[i]);
  }
  if (!childJob.empty()) return peakChild(childJob, childLog);
  if (!rowsGiven) {
    if (const char* env = getenv("QUILLMAR_BENCH_ROWS")) {
      gSizes = {std::max<int64_t>(2, std::atoll(env))};
      rowsGiven = true;
    }
  }
  if (!rowsGiven && shortRun) gSizes = {200};

  for (int64_t rows : gSizes) {
    const int iterations = rows <= 2000 ? 5 : 2;
    benchmark::RegisterBenchmark("BM_SideBySide", BM_SideBySide)
        ->Arg(rows)
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PeakMemory", BM_PeakMemory)
        ->Arg(rows)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_DecodeStatus", BM_DecodeStatus)
      ->DenseRange(0, 2)
      ->Unit(benchmark::kMicrosecond);

  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  std::printf("logs of");
  for (int64_t rows : gSizes) std::printf(" %lld", static_cast<long long>(rows));
  std::printf(" page loads; status replies ~%zu bytes, page texts ~%zu bytes\n", kStatusBytes, kPageBytes);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [rows, f] : gFigures) {
    if (f.reportSeconds > 0)
      std::printf(
          "%lld rows: report %.0f rows/s, bare SELECT+decode+page reads %.0f rows/s, ratio %.3f (goal <= 1.5)\n",
          static_cast<long long>(rows), rows / f.reportSeconds, rows / f.bareSeconds,
          f.reportSeconds / f.bareSeconds);
    if (f.reportPeakMb > 0)
      std::printf("%lld rows: peak resident report %.1f MB (+%.1f MB during the run), bare %.1f MB (+%.1f MB)%s\n",
                  static_cast<long long>(rows), f.reportPeakMb, f.reportGrowthMb, f.barePeakMb, f.bareGrowthMb,
                  rows == 20000 ? " (goal < 100 MB)" : "");
  }
  benchmark::Shutdown();
  return 0;
}
