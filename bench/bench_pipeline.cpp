// Sequential browser requests for a 50 KB page through the running program
// (build/bin/quillmar in a private root, with the default hook scripts), against a
// Debian nginx on loopback playing the game server (the page, and a static status
// document at "/api.php", so every session is logged in and every page runs all four
// page hooks, is logged and fetches the status behind it), side by side in the same run
// with the same requests sent straight to nginx. Each request is one connection, as a
// browser's request to the proxy is; the two sides alternate request by request, and
// which goes first alternates too. One client.
//
// Four modes, each with a program of its own: one session (one cookie for every page,
// as a player's browser has) or a new session cookie every 100 pages; against an nginx
// as configured so far (sendfile and tcp_nopush off) or one with "sendfile on;
// tcp_nopush on;" (tcp_nopush acts only with sendfile), a server that holds small
// replies behind its cork. Each mode runs 100 pages first (the first session), then
// the timed pages, then a stretch under strace.
//
// Figures per page, and how each is taken:
// - p50 and p99 through the program and straight to nginx, and the added p50;
// - CPU: user and system time of the whole process (/proc/<pid>/stat) from the start
//   of the timed pages until the program has caught up with them (every page-load row
//   written, the timing log still);
// - context switches: kernel counters opened on every thread of the program before
//   the timed pages, inherited by the threads it makes, over the same span (where
//   such counters cannot be opened, the threads alive at each end, marked "*");
// - threads created: the machine's count of created tasks during the program's
//   requests, less the rate the same count shows during nginx's;
// - system calls and futex calls: `strace -f -c` attached for a stretch of pages run
//   apart from the timed ones (strace slows every call), until caught up again;
// - time in "make ref": the "make ref for: " intervals of the program's timing log
//   ("timing-log.txt" in its resource folder) written for the timed pages: p90, p99,
//   the longest, and how many took over 5 ms;
// - resident memory: read after the first session and again after the timed pages,
//   each once caught up and idle for 2 s (time for a program that trims when idle),
//   then once more after a malloc_trim run inside it by bench/shims/trim_on_request
//   (what a trim would give); per new session, the growth over the sessions the
//   timed pages added. A later reading may include pages the first trim gave back and
//   the program touched again;
// - page copies: a program of its own, one session, started with
//   bench/shims/copy_count preloaded: copies of at least 256 bytes made through the C
//   library's memcpy, memmove or mempcpy whose source holds the page's text, summed in
//   bytes and divided by the page size, and those of at least a whole page. Copies
//   inside the C library (realloc growth, stdio), copies compiled inline and the
//   kernel's (recv, send, write) are not seen.
// Goals (one session, one client, 50 KB page, default scripts): CPU at most 1.0 ms per
// page, at most 60 system calls per page, added p50 at most 0.5 ms (with the nginx as
// so far); no page over 5 ms in "make ref" with tcp_nopush on; at most 500 KB of
// resident memory per new session of 100 pages; at most 10 page copies per page.
//
// Size: 10,000 timed pages per mode (--pages=N or QUILLMAR_BENCH_PAGES changes it), 300
// under strace, 200 counted for copies; 100, 20 and 20 when only a
// --benchmark_min_time below 0.1 is given (the CI smoke run), with 0.1 s of idling.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchPage.h"
#include "BenchServers.h"
#include "BenchSize.h"
#include "ProgramProbe.h"
#include "support/QuillmarProcess.h"

namespace {

using benchsupport::percentile;
using benchsupport::SteadyClock;
using benchsupport::verdict;

constexpr size_t kPageSize = 50 * 1024;
constexpr int kPagesPerSession = 100;
constexpr int kCatchUpMs = 600000;
// Text every row of the page holds (BenchPage.h), and nothing else the program copies.
const char* const kPageMark = "Muscleboundness";
int64_t gPages = 10000;
int gTracedPages = 300;
int gCopyPages = 200;
int gIdleMs = 2000;

benchsupport::LoopbackNginx& nginx(bool noPush) {
  static benchsupport::LoopbackNginx plain(benchsupport::gameFiles(benchPageText(kPageSize)));
  static benchsupport::LoopbackNginx corked(benchsupport::gameFiles(benchPageText(kPageSize)),
                                            {"sendfile on;\n  tcp_nopush on;"});
  return noPush ? corked : plain;
}

struct Mode {
  const char* name;
  bool oneSession, noPush;
};
const Mode kModes[] = {
    {"one_session/nopush_off", true, false},
    {"one_session/nopush_on", true, true},
    {"per_100_pages/nopush_off", false, false},
    {"per_100_pages/nopush_on", false, true},
};

struct MakeRefWaits {
  int64_t count = 0, over5 = 0;
  double p90 = 0, p99 = 0, max = 0;
};

struct Figures {
  bool ran = false;
  double oursP50 = 0, oursP99 = 0, nginxP50 = 0, nginxP99 = 0, pagesPerSecond = 0, threadsPerPage = 0;
  double cpuMs = -1, contextSwitches = -1, calls = -1, futex = -1;
  bool contextWhole = false;
  MakeRefWaits makeRef;
  benchsupport::Resident first, end;  // after the first session, after the timed pages
  int64_t sessionsAdded = 0;
};
Figures gFigures[std::size(kModes)];

struct CopyFigures {
  bool ran = false;
  double copies = -1, large = -1, calls = -1;
};
CopyFigures gCopies;

// The "make ref for: " intervals of the timing log from byte `from` on: the elapsed
// milliseconds ends the closing line, "... make ref for: <uri> (    1.2ms)".
MakeRefWaits makeRefWaits(const std::string& path, int64_t from) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(from);
  std::vector<double> ms;
  for (std::string line; std::getline(in, line);) {
    if (line.find("make ref for: ") == std::string::npos || line.size() < 4 ||
        line.compare(line.size() - 3, 3, "ms)") != 0)
      continue;
    size_t open = line.rfind('(');
    if (open != std::string::npos) ms.push_back(std::strtod(line.c_str() + open + 1, nullptr));
  }
  MakeRefWaits w;
  w.count = static_cast<int64_t>(ms.size());
  for (double v : ms) w.over5 += v > 5.0;
  w.p90 = percentile(ms, 0.90);
  w.p99 = percentile(ms, 0.99);
  w.max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  return w;
}

// The program of one run, with what it runs against and the counts of what it served.
struct Run {
  explicit Run(bool noPush, bool countCopies = false) : origin(nginx(noPush)) {
    program = std::make_unique<benchsupport::RunningProgram>(
        std::map<std::string, std::optional<std::string>>{
            {"QUILLMAR_SERVER", "http://127.0.0.1:" + std::to_string(origin.port()) + "/"}},
        [&](const QelTest::QuillmarRoot& root, QelTest::ProcessOptions& options) {
          if (countCopies) {
            copies.emplace(root.path(), kPageMark, kPageSize);
            for (const auto& [name, value] : copies->env()) options.env[name] = value;
          } else {
            trim.emplace(root.path());
            for (const auto& [name, value] : trim->env()) options.env[name] = value;
          }
        });
  }
  pid_t pid() const { return program->process->pid(); }
  int port() const { return program->process->port(); }
  std::string timingLog() const { return program->root->resources() + "timing-log.txt"; }
  bool caughtUp() const {
    return benchsupport::waitCaughtUp(program->root->baseDir() + benchsupport::kPageLog, served, timingLog(),
                                      kCatchUpMs);
  }
  // Program pages, untimed; false when one did not come whole.
  bool serve(int64_t pages, int64_t sessionEvery) {
    for (int64_t i = 0; i < pages; ++i, ++served)
      if (benchsupport::fetchBody(port(), benchsupport::pageRequest(sessionEvery ? served / sessionEvery : 0)) !=
          kPageSize)
        return false;
    return true;
  }
  benchsupport::Resident memory() const {
    return benchsupport::residentOnceIdle(pid(), trim ? &*trim : nullptr, gIdleMs);
  }

  benchsupport::LoopbackNginx& origin;
  std::optional<benchsupport::TrimOnRequest> trim;
  std::optional<benchsupport::CopyCount> copies;
  std::unique_ptr<benchsupport::RunningProgram> program;
  int64_t served = 0;
};

void BM_Pipeline(benchmark::State& state, size_t modeIndex) {
  const Mode& mode = kModes[modeIndex];
  if (!nginx(mode.noPush).ok()) {
    state.SkipWithError(nginx(mode.noPush).error().c_str());
    return;
  }
  for (auto _ : state) {
    Figures f;
    Run run(mode.noPush);
    const int64_t every = mode.oneSession ? 0 : kPagesPerSession;
    if (!run.serve(kPagesPerSession, every) || !run.caughtUp()) {
      state.SkipWithError("the first session's pages did not all come whole and get logged");
      return;
    }
    f.first = run.memory();

    benchsupport::SideBySide timed;
    timed.ours.ms.reserve(gPages);
    timed.theirs.ms.reserve(gPages);
    const int64_t timingFrom = benchsupport::fileSize(run.timingLog());
    const int64_t sessionsBefore = mode.oneSession ? 1 : run.served / kPagesPerSession;
    benchsupport::ContextSwitches switches(run.pid());
    const double cpuBefore = benchsupport::cpuSeconds(run.pid());
    for (int64_t i = 0; i < gPages && !timed.failed; ++i, ++run.served)
      timed.pair(run.port(), run.origin.port(), benchsupport::pageRequest(every ? run.served / every : 0),
                 kPageSize);
    if (timed.failed || !run.caughtUp()) {
      state.SkipWithError(timed.failed ? "a request did not get the whole page"
                                       : "the page-load rows were not all written");
      return;
    }
    const double pages = static_cast<double>(gPages);
    f.cpuMs = (benchsupport::cpuSeconds(run.pid()) - cpuBefore) * 1000 / pages;
    f.contextSwitches = static_cast<double>(switches.count()) / pages;
    f.contextWhole = switches.wholeProcess();
    f.makeRef = makeRefWaits(run.timingLog(), timingFrom);
    f.oursP50 = percentile(timed.ours.ms, 0.50);
    f.oursP99 = percentile(timed.ours.ms, 0.99);
    f.nginxP50 = percentile(timed.theirs.ms, 0.50);
    f.nginxP99 = percentile(timed.theirs.ms, 0.99);
    f.pagesPerSecond = pages / timed.ours.seconds;
    // The tasks the rest of the machine made meanwhile, at the rate nginx's requests saw.
    double background = timed.theirs.seconds > 0
                            ? static_cast<double>(timed.theirs.tasks) / timed.theirs.seconds * timed.ours.seconds
                            : 0;
    f.threadsPerPage = (static_cast<double>(timed.ours.tasks) - background) / pages;
    f.sessionsAdded =
        mode.oneSession ? 0 : (run.served + kPagesPerSession - 1) / kPagesPerSession - sessionsBefore;
    f.end = run.memory();

    benchsupport::SyscallCount trace;
    if (trace.start(run.pid(), run.program->root->path() + "strace-counts")) {
      bool whole = run.serve(gTracedPages, every) && run.caughtUp();
      benchsupport::SyscallCount::Totals t = trace.stop();
      if (whole && t.calls >= 0) {
        f.calls = static_cast<double>(t.calls) / gTracedPages;
        f.futex = static_cast<double>(t.futex) / gTracedPages;
      }
    }
    f.ran = true;
    gFigures[modeIndex] = f;

    state.counters["ours_p50_ms"] = f.oursP50;
    state.counters["nginx_p50_ms"] = f.nginxP50;
    state.counters["added_p50_ms"] = f.oursP50 - f.nginxP50;
    state.counters["cpu_ms_per_page"] = f.cpuMs;
    state.counters["calls_per_page"] = f.calls;
    state.counters["ctx_per_page"] = f.contextSwitches;
    state.counters["make_ref_over_5ms"] = static_cast<double>(f.makeRef.over5);
  }
}

void BM_PageCopies(benchmark::State& state) {
  if (!nginx(false).ok()) {
    state.SkipWithError(nginx(false).error().c_str());
    return;
  }
  for (auto _ : state) {
    Run run(false, true);
    if (!run.copies->ok()) {
      state.SkipWithError("the copy-counting library is missing");
      return;
    }
    if (!run.serve(20, 0) || !run.caughtUp()) {
      state.SkipWithError("the warm-up pages did not all come whole and get logged");
      return;
    }
    const benchsupport::CopyCount::Counts before = run.copies->read();
    if (!run.serve(gCopyPages, 0) || !run.caughtUp()) {
      state.SkipWithError("the counted pages did not all come whole and get logged");
      return;
    }
    const benchsupport::CopyCount::Counts after = run.copies->read();
    const double pages = gCopyPages;
    gCopies.copies = static_cast<double>(after.markedBytes - before.markedBytes) / kPageSize / pages;
    gCopies.large = static_cast<double>(after.largeCopies - before.largeCopies) / pages;
    gCopies.calls = static_cast<double>(after.markedCopies - before.markedCopies) / pages;
    gCopies.ran = true;
    state.counters["page_copies"] = gCopies.copies;
    state.counters["whole_page_copies"] = gCopies.large;
  }
}

// A count that may be missing (negative).
std::string figure(double v, const char* format) {
  return benchsupport::shown(v < 0 ? std::nullopt : std::optional<double>(v), format);
}

void printSummary() {
  std::printf("\nper page (%zu bytes, one client; %lld timed pages per mode, %d under strace):\n", kPageSize,
              static_cast<long long>(gPages), gTracedPages);
  std::printf("%-25s %15s %15s %7s %8s %7s %7s %7s %21s %6s %17s\n", "mode", "ours p50/p99", "nginx p50/p99",
              "added", "CPU ms", "calls", "futex", "ctxsw", "make ref p90/p99/max", ">5ms",
              "KB/session asis/trim");
  for (size_t i = 0; i < std::size(kModes); ++i) {
    const Figures& f = gFigures[i];
    if (!f.ran) continue;
    const benchsupport::PerSession growth = benchsupport::perSession(f.first, f.end, f.sessionsAdded);
    const std::string perSession = f.sessionsAdded > 0 ? benchsupport::shown(growth.kb, "%.0f") + " / " +
                                                             benchsupport::shown(growth.trimmedKb, "%.0f")
                                                       : "-";
    std::printf("%-25s %7.3f/%7.3f %7.3f/%7.3f %7.3f %8.3f %7s %7s %6s%s %6.1f/%6.1f/%7.1f %6lld %17s\n",
                kModes[i].name, f.oursP50, f.oursP99, f.nginxP50, f.nginxP99, f.oursP50 - f.nginxP50, f.cpuMs,
                figure(f.calls, "%.1f").c_str(), figure(f.futex, "%.1f").c_str(),
                figure(f.contextSwitches, "%.1f").c_str(), f.contextWhole ? " " : "*", f.makeRef.p90,
                f.makeRef.p99, f.makeRef.max, static_cast<long long>(f.makeRef.over5), perSession.c_str());
  }
  for (size_t i = 0; i < std::size(kModes); ++i) {
    const Figures& f = gFigures[i];
    if (!f.ran) continue;
    std::printf(
        "%s: %.0f pages/s through quillmar, %.2f threads created per page, %lld make-ref lines; "
        "resident "
        "memory after the first session %.1f MB (%s MB trimmed), after the timed pages %.1f MB (%s "
        "MB "
        "trimmed)%s\n",
        kModes[i].name, f.pagesPerSecond, f.threadsPerPage, static_cast<long long>(f.makeRef.count),
        f.first.kb / 1024.0, figure(static_cast<double>(f.first.trimmedKb) / 1024, "%.1f").c_str(),
        f.end.kb / 1024.0, figure(static_cast<double>(f.end.trimmedKb) / 1024, "%.1f").c_str(),
        f.contextWhole ? "" : "; * context switches of live threads only");
  }
  if (gCopies.ran)
    std::printf(
        "page copies per page (one session): %.2f in page-sized units over %.1f copies of 256 "
        "bytes or "
        "more, %.2f of them a whole page or more (C library copies inside it and the kernel's not "
        "seen)\n",
        gCopies.copies, gCopies.calls, gCopies.large);

  std::printf("\ngoals (one session, one client, 50 KB page, default scripts, this run):\n");
  const Figures& plain = gFigures[0];
  const Figures& corked = gFigures[1];
  const Figures& sessions = gFigures[2];
  if (plain.ran) {
    std::printf("  CPU per page: %.3f ms, %.2f x the goal of at most 1.0 ms: %s\n", plain.cpuMs, plain.cpuMs / 1.0,
                verdict(plain.cpuMs <= 1.0));
    if (plain.calls >= 0)
      std::printf("  system calls per page: %.1f (futex %.1f), %.2f x the goal of at most 60: %s\n", plain.calls,
                  plain.futex, plain.calls / 60, verdict(plain.calls <= 60));
    else
      std::printf("  system calls per page: not counted (strace missing or not attached)\n");
    double added = plain.oursP50 - plain.nginxP50;
    std::printf(
        "  added p50: %.3f ms over straight to nginx (%.3f ms), %.2f x the goal of at most 0.5 ms: "
        "%s\n",
        added, plain.nginxP50, added / 0.5, verdict(added <= 0.5));
  }
  if (corked.ran)
    std::printf(
        "  make ref with tcp_nopush on: %lld of %lld pages over 5 ms (p90 %.1f ms, max %.1f ms); "
        "goal none: "
        "%s\n",
        static_cast<long long>(corked.makeRef.over5), static_cast<long long>(corked.makeRef.count),
        corked.makeRef.p90, corked.makeRef.max, verdict(corked.makeRef.count > 0 && corked.makeRef.over5 == 0));
  const benchsupport::PerSession growth =
      benchsupport::perSession(sessions.first, sessions.end, sessions.sessionsAdded);
  if (sessions.ran && growth.kb)
    std::printf(
        "  resident memory per new session of 100 pages: %.0f KB once idle, %.2f x the goal of at "
        "most 500 "
        "KB: %s (%s KB after a malloc_trim from outside)\n",
        *growth.kb, *growth.kb / 500, verdict(*growth.kb <= 500),
        benchsupport::shown(growth.trimmedKb, "%.0f").c_str());
  if (gCopies.ran)
    std::printf("  page copies per page: %.2f, %.2f x the goal of at most 10: %s\n", gCopies.copies,
                gCopies.copies / 10, verdict(gCopies.copies <= 10));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  const BenchSize size = benchSize(args, "pages", "QUILLMAR_BENCH_PAGES", 10000, 100);
  gPages = size.value;
  if (size.shortRun) {
    gTracedPages = 20;
    gCopyPages = 20;
    gIdleMs = 100;
  }
  if (gPages < 1) gPages = 1;

  for (size_t i = 0; i < std::size(kModes); ++i)
    benchmark::RegisterBenchmark((std::string("BM_Pipeline/") + kModes[i].name).c_str(), BM_Pipeline, i)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  benchmark::RegisterBenchmark("BM_PageCopies", BM_PageCopies)
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();

  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
