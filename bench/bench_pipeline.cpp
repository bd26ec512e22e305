// Sequential browser requests for a 50 KB page through the running program
// (build/bin/quillmar in a private root, with the default hook scripts), against a
// Debian nginx on loopback playing the game server (the page, and a static status
// document at "/api.php", so every session is logged in and every page runs all four
// page hooks, is logged and fetches the status behind it), side by side in the same run
// with the same requests sent straight to nginx. Each request is one connection, as a
// browser's request to the proxy is; the two sides alternate request by request, and
// which goes first alternates too. A new session cookie is sent every 100 pages.
//
// Figures: p50 and p99 per request for both sides and their difference (the added
// latency; goal: added p50 at most 1 ms), pages per second through the program,
// threads the program creates per page (the machine's count of created tasks during
// the program's requests, less the rate the same count shows during nginx's requests),
// and the program's resident memory after the run, once its page-load rows are all
// written, with the growth per new session (from the end of the first session to the
// end of the run).
//
// Size: 20,000 pages (--pages=N or QUILLMAR_BENCH_PAGES changes it); 300 when only a
// --benchmark_min_time below 0.1 is given (the CI smoke run).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchPage.h"
#include "BenchServers.h"
#include "support/QuillmarProcess.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kPageSize = 50 * 1024;
constexpr int kPagesPerSession = 100;
int64_t gPages = 20000;

const std::string kStatus =
    "{\"status\":{\"name\":\"benchchar\",\"ascensions\":0,\"daysthisrun\":1,\"turnsplayed\":0,"
    "\"pwd\":\"0123456789abcdef0123456789abcdef\"},\"inventory\":{}}";

benchsupport::LoopbackNginx& nginx() {
  static benchsupport::LoopbackNginx instance({{"page.html", benchPageText(kPageSize)}, {"api.php", kStatus}});
  return instance;
}

// The program against that nginx, once for the whole run.
benchsupport::RunningProgram& program() {
  static auto* p = new benchsupport::RunningProgram(
      {{"QUILLMAR_SERVER", "http://127.0.0.1:" + std::to_string(nginx().port()) + "/"}});
  return *p;
}

std::string request(int session) {
  return "GET /page.html HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Mozilla/5.0 (bench)\r\nCookie: PHPSESSID=bench" +
         std::to_string(session) + "\r\nAccept: text/html\r\n\r\n";
}

// One request on a fresh connection; the answer's body size (0 on failure). The program
// ends its answer by closing; nginx frames it by Content-Length and keeps the connection,
// which is closed once the body is in.
size_t exchange(int port, const std::string& bytes) {
  int fd = benchsupport::connectLoopback(port);
  if (fd < 0) return 0;
  std::string got;
  size_t bodySize = 0;
  if (QelTest::sendAll(fd, bytes)) {
    char buf[65536];
    size_t headEnd = std::string::npos, total = std::string::npos;
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = got.find("\r\n\r\n")) != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < headEnd) total = headEnd + 4 + std::stoul(got.substr(cl + 16));
      }
      if (total != std::string::npos && got.size() >= total) break;
    }
    if (headEnd != std::string::npos) bodySize = got.size() - headEnd - 4;
  }
  close(fd);
  return bodySize;
}

int64_t residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

int64_t rowsWritten(const std::string& path) {
  sqlite3* db = nullptr;
  int64_t rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM pageloads", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      rows = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Figures {
  double oursP50 = 0, oursP99 = 0, nginxP50 = 0, nginxP99 = 0, pagesPerSecond = 0, threadsPerPage = 0;
  int64_t rssAfterFirstKb = 0, rssEndKb = 0, rssSettledKb = 0, sessions = 0, pages = 0, rows = 0;
  double settleSeconds = 0;
};
Figures gFigures;
bool gRan = false;

void BM_PipelineSideBySide(benchmark::State& state) {
  if (!nginx().ok()) {
    state.SkipWithError(nginx().error().c_str());
    return;
  }
  benchsupport::RunningProgram& p = program();
  const int ours = p.process->port(), theirs = nginx().port();
  for (auto _ : state) {
    std::vector<double> oursMs, nginxMs;
    oursMs.reserve(gPages);
    nginxMs.reserve(gPages);
    double oursSeconds = 0, nginxSeconds = 0;
    int64_t oursTasks = 0, nginxTasks = 0, rssAfterFirst = 0;
    bool failed = false;
    auto timed = [&](int port, const std::string& bytes, std::vector<double>& into, double& seconds, int64_t& tasks) {
      int64_t before = benchsupport::tasksCreated();
      auto t0 = SteadyClock::now();
      size_t size = exchange(port, bytes);
      double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
      tasks += benchsupport::tasksCreated() - before;
      if (size != kPageSize) failed = true;
      into.push_back(s * 1000);
      seconds += s;
    };
    for (int64_t i = 0; i < gPages && !failed; ++i) {
      const std::string bytes = request(static_cast<int>(i / kPagesPerSession));
      if (i % 2 == 0) {
        timed(ours, bytes, oursMs, oursSeconds, oursTasks);
        timed(theirs, bytes, nginxMs, nginxSeconds, nginxTasks);
      } else {
        timed(theirs, bytes, nginxMs, nginxSeconds, nginxTasks);
        timed(ours, bytes, oursMs, oursSeconds, oursTasks);
      }
      if (i + 1 == kPagesPerSession) rssAfterFirst = residentKb(p.process->pid());
    }
    if (failed) {
      state.SkipWithError("a request did not get the whole page");
      return;
    }
    Figures& f = gFigures;
    f.pages = gPages;
    f.sessions = (gPages + kPagesPerSession - 1) / kPagesPerSession;
    f.oursP50 = percentile(oursMs, 0.50);
    f.oursP99 = percentile(oursMs, 0.99);
    f.nginxP50 = percentile(nginxMs, 0.50);
    f.nginxP99 = percentile(nginxMs, 0.99);
    f.pagesPerSecond = static_cast<double>(gPages) / oursSeconds;
    double background = nginxSeconds > 0 ? static_cast<double>(nginxTasks) / nginxSeconds * oursSeconds : 0;
    f.threadsPerPage = (static_cast<double>(oursTasks) - background) / static_cast<double>(gPages);
    f.rssAfterFirstKb = rssAfterFirst;
    f.rssEndKb = residentKb(p.process->pid());
    // Page-load rows are written behind the answers; memory is read again once they are in.
    const std::string log = p.root->baseDir() + "logs/raw/benchchar-1.ascension-log.sqlite3";
    auto t0 = SteadyClock::now();
    while (rowsWritten(log) < gPages && SteadyClock::now() - t0 < std::chrono::minutes(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.settleSeconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    f.rows = rowsWritten(log);
    f.rssSettledKb = residentKb(p.process->pid());
    gRan = true;

    state.counters["ours_p50_ms"] = f.oursP50;
    state.counters["ours_p99_ms"] = f.oursP99;
    state.counters["nginx_p50_ms"] = f.nginxP50;
    state.counters["nginx_p99_ms"] = f.nginxP99;
    state.counters["added_p50_ms"] = f.oursP50 - f.nginxP50;
    state.counters["pages_per_s"] = f.pagesPerSecond;
    state.counters["threads_per_page"] = f.threadsPerPage;
    state.counters["rss_MB"] = static_cast<double>(f.rssSettledKb) / 1024;
  }
}
BENCHMARK(BM_PipelineSideBySide)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bool pagesGiven = false, shortRun = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--pages=", 8) == 0) {
      gPages = std::atoll(argv[i] + 8);
      pagesGiven = true;
      continue;
    }
    if (std::strncmp(argv[i], "--benchmark_min_time=", 21) == 0 && std::strtod(argv[i] + 21, nullptr) < 0.1)
      shortRun = true;
    args.push_back(argv[i]);
  }
  if (!pagesGiven) {
    if (const char* env = std::getenv("QUILLMAR_BENCH_PAGES")) {
      gPages = std::atoll(env);
      pagesGiven = true;
    }
  }
  if (!pagesGiven && shortRun) gPages = 300;
  if (gPages < 1) gPages = 1;

  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  std::printf("pages: %lld of %zu bytes, a new session every %d\n", static_cast<long long>(gPages), kPageSize,
              kPagesPerSession);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gRan) {
    const Figures& f = gFigures;
    std::printf("\nper request, p50 / p99: through quillmar %.3f / %.3f ms, straight to nginx %.3f / %.3f ms\n",
                f.oursP50, f.oursP99, f.nginxP50, f.nginxP99);
    std::printf("added latency: p50 %.3f ms (goal: at most 1 ms: %s), p99 %.3f ms\n", f.oursP50 - f.nginxP50,
                f.oursP50 - f.nginxP50 <= 1.0 ? "met" : "NOT met", f.oursP99 - f.nginxP99);
    std::printf("pages per second through quillmar: %.0f; threads created per page: %.2f\n", f.pagesPerSecond,
                f.threadsPerPage);
    std::printf("resident memory: %.1f MB after the first session, %.1f MB after %lld pages, %.1f MB once all "
                "%lld page-load rows were written (%.1f s later)\n",
                f.rssAfterFirstKb / 1024.0, f.rssEndKb / 1024.0, static_cast<long long>(f.pages),
                f.rssSettledKb / 1024.0, static_cast<long long>(f.rows), f.settleSeconds);
    if (f.sessions > 1)
      std::printf("memory growth per new session: %.1f KB (over %lld sessions)\n",
                  static_cast<double>(f.rssSettledKb - f.rssAfterFirstKb) / static_cast<double>(f.sessions - 1),
                  static_cast<long long>(f.sessions));
  }
  return 0;
}
