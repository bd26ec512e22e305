// A flood of new sessions through the running program (build/bin/quillmar in a
// private root, default hook scripts) against a Debian nginx on loopback playing the
// game server (bench_pipeline's 50 KB page and status document), as anyone who can
// reach the port could send: 100 pages on a first session, then 10,000 requests each
// with a new PHPSESSID (one page each, one client), then 100 pages on the first
// session again. The first session's pages are timed side by side with the same
// requests straight to nginx.
//
// The program gets the highest descriptor limit our hard limit allows (at most
// 65,536), since under the usual 1,024 it runs out of descriptors near 1,000 sessions
// today; what happens is reported. The flood stops early, and says why, when a
// request fails or times out (30 s), when the program ends, or when the machine runs
// low on tasks or memory (over 75% of its task limit in use, or less than 15% of its
// memory available), so the benchmark never hangs and never takes the machine down.
//
// Figures, read after the first session, at a tenth of the sessions and at the end,
// each once the program has caught up (every page-load row written, its timing log
// still) and idled 2 s: its threads and descriptors (the trim library's one thread
// and two descriptors included), its resident memory as is and after a malloc_trim
// run inside it (bench/shims/trim_on_request), and from them the memory per
// additional session; the first session's p50 before and after the flood, and their
// ratio beside nginx's own. Goals: at most 50 KB per additional session; threads and
// descriptors held to a bound, so the same at the end as at a tenth of the sessions;
// the first session's p50 unchanged beyond noise.
//
// Size: 10,000 sessions (--sessions=N or QUILLMAR_BENCH_SESSIONS changes it); 200 when
// only a --benchmark_min_time below 0.1 is given (the CI smoke run), with 0.1 s of
// idling.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
using benchsupport::verdict;

constexpr size_t kPageSize = 50 * 1024;
constexpr int kFirstPages = 100;
constexpr int kCatchUpMs = 600000;
constexpr rlim_t kMostDescriptors = 65536;
int64_t gSessions = 10000;
int gIdleMs = 2000;

// The highest descriptor limit our hard limit allows, for the program and for nginx.
rlim_t descriptorLimit() {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  return std::min(own.rlim_max, kMostDescriptors);
}

// It keeps every session's connection for the whole run: what the program holds is
// then the program's doing.
benchsupport::LoopbackNginx& nginx() {
  static benchsupport::LoopbackNginx instance(benchsupport::gameFiles(benchPageText(kPageSize)),
                                              {"", static_cast<int>(descriptorLimit()) - 128, 24 * 3600});
  return instance;
}

struct Checkpoint {
  int64_t sessions = 0, threads = -1, descriptors = -1;
  benchsupport::Resident memory;
};

struct Figures {
  bool ran = false;
  rlim_t descriptorLimit = 0;
  int64_t sessionsMade = 0;  // the first included
  std::string stoppedBecause;
  double floodSeconds = 0;
  double oursBefore = 0, oursAfter = 0, nginxBefore = 0, nginxAfter = 0;
  std::vector<Checkpoint> checkpoints;
};
Figures gFigures;

// Why the machine cannot take more of the program's threads or memory, or empty.
std::string machineShort() {
  auto readNumber = [](const char* path) {
    std::ifstream in(path);
    int64_t v = -1;
    in >> v;
    return v;
  };
  int64_t limit = std::min(readNumber("/proc/sys/kernel/pid_max"), readNumber("/proc/sys/kernel/threads-max"));
  std::ifstream load("/proc/loadavg");  // "0.1 0.2 0.3 running/total last"
  std::string a, b, c, tasks;
  load >> a >> b >> c >> tasks;
  int64_t total = tasks.find('/') == std::string::npos ? -1 : std::stoll(tasks.substr(tasks.find('/') + 1));
  if (limit > 0 && total > limit * 3 / 4)
    return "the machine has " + std::to_string(total) + " tasks of at most " + std::to_string(limit);
  int64_t memTotal = -1, memAvailable = -1;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    if (line.rfind("MemTotal:", 0) == 0) memTotal = std::stoll(line.substr(9));
    if (line.rfind("MemAvailable:", 0) == 0) memAvailable = std::stoll(line.substr(13));
  }
  if (memTotal > 0 && memAvailable >= 0 && memAvailable < memTotal * 15 / 100)
    return "the machine has " + std::to_string(memAvailable / 1024) + " MB of memory available";
  return "";
}

// The last line the program printed, on either stream.
std::string lastLine(QelTest::QuillmarProcess& process) {
  std::string text = process.out() + process.err();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

void BM_SessionFlood(benchmark::State& state) {
  if (!nginx().ok()) {
    state.SkipWithError(nginx().error().c_str());
    return;
  }
  for (auto _ : state) {
    Figures f;
    f.descriptorLimit = descriptorLimit();
    std::optional<benchsupport::TrimOnRequest> trim;
    benchsupport::RunningProgram program(
        {{"QUILLMAR_SERVER", "http://127.0.0.1:" + std::to_string(nginx().port()) + "/"}},
        [&](const QelTest::QuillmarRoot& root, QelTest::ProcessOptions& options) {
          trim.emplace(root.path());
          for (const auto& [name, value] : trim->env()) options.env[name] = value;
          options.maxOpenFiles = static_cast<int>(f.descriptorLimit);
        });
    QelTest::QuillmarProcess& process = *program.process;
    const pid_t pid = process.pid();
    const std::string pageLog = program.root->baseDir() + benchsupport::kPageLog;
    const std::string timingLog = program.root->resources() + "timing-log.txt";
    int64_t served = 0;

    double checkpointSeconds = 0;  // spent in checkpoints, left out of the flood's time
    auto checkpoint = [&](int64_t sessions) {
      auto start = std::chrono::steady_clock::now();
      Checkpoint c;
      c.sessions = sessions;
      if (!benchsupport::waitCaughtUp(pageLog, served, timingLog, kCatchUpMs)) return false;
      c.memory = benchsupport::residentOnceIdle(pid, &*trim, gIdleMs);
      c.threads = benchsupport::threadCount(pid);
      c.descriptors = benchsupport::descriptorCount(pid);
      f.checkpoints.push_back(c);
      checkpointSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return true;
    };
    auto firstSession = [&](double& ours, double& theirs) {
      benchsupport::SideBySide timed;
      for (int i = 0; i < kFirstPages && !timed.failed; ++i, ++served)
        timed.pair(process.port(), nginx().port(), benchsupport::pageRequest(0), kPageSize);
      ours = percentile(timed.ours.ms, 0.5);
      theirs = percentile(timed.theirs.ms, 0.5);
      return !timed.failed;
    };

    if (!firstSession(f.oursBefore, f.nginxBefore) || !checkpoint(1)) {
      state.SkipWithError("the first session's pages did not all come whole and get logged");
      return;
    }
    const int64_t tenth = std::max<int64_t>(2, gSessions / 10);
    checkpointSeconds = 0;
    auto t0 = std::chrono::steady_clock::now();
    f.sessionsMade = 1;
    while (f.sessionsMade < gSessions) {
      if (f.sessionsMade % 50 == 0) f.stoppedBecause = machineShort();
      if (!f.stoppedBecause.empty()) break;
      if (benchsupport::fetchBody(process.port(), benchsupport::pageRequest(f.sessionsMade)) != kPageSize) {
        f.stoppedBecause = "the request of session " + std::to_string(f.sessionsMade + 1) + " failed";
        break;
      }
      ++served;
      ++f.sessionsMade;
      if (f.sessionsMade == tenth && f.sessionsMade < gSessions && !checkpoint(f.sessionsMade)) {
        f.stoppedBecause = "the page-load rows were not all written within 10 minutes";
        break;
      }
    }
    f.floodSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - checkpointSeconds;
    if (process.waitExit(0)) {
      f.stoppedBecause += "; the program ended, saying: " + lastLine(process);
    } else if (firstSession(f.oursAfter, f.nginxAfter)) {
      checkpoint(f.sessionsMade);
    } else {
      f.stoppedBecause += "; the first session's pages afterwards did not all come whole";
    }
    f.ran = true;
    gFigures = f;

    const Checkpoint& last = f.checkpoints.back();
    state.counters["sessions"] = static_cast<double>(f.sessionsMade);
    state.counters["threads"] = static_cast<double>(last.threads);
    state.counters["descriptors"] = static_cast<double>(last.descriptors);
    state.counters["rss_MB"] = static_cast<double>(last.memory.kb) / 1024;
    if (f.oursBefore > 0) state.counters["p50_after_over_before"] = f.oursAfter / f.oursBefore;
  }
}
BENCHMARK(BM_SessionFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void printSummary() {
  const Figures& f = gFigures;
  if (!f.ran) return;
  std::printf(
      "\ndescriptor limit given to the program: %llu; sessions made: %lld of %lld in %.1f s (%.0f "
      "per s)\n",
      static_cast<unsigned long long>(f.descriptorLimit), static_cast<long long>(f.sessionsMade),
      static_cast<long long>(gSessions), f.floodSeconds,
      static_cast<double>(f.sessionsMade - 1) / std::max(f.floodSeconds, 1e-9));
  if (!f.stoppedBecause.empty()) std::printf("the flood stopped early: %s\n", f.stoppedBecause.c_str());
  const Checkpoint& first = f.checkpoints.front();
  std::printf("%10s %8s %12s %10s %12s %24s\n", "sessions", "threads", "descriptors", "RSS MB", "trimmed MB",
              "KB/added session asis/trim");
  for (const Checkpoint& c : f.checkpoints) {
    const benchsupport::PerSession growth = benchsupport::perSession(first.memory, c.memory, c.sessions - 1);
    const std::string added = c.sessions > 1 ? benchsupport::shown(growth.kb, "%.1f") + " / " +
                                                   benchsupport::shown(growth.trimmedKb, "%.1f")
                                             : "-";
    std::printf("%10lld %8lld %12lld %10.1f %12.1f %24s\n", static_cast<long long>(c.sessions),
                static_cast<long long>(c.threads), static_cast<long long>(c.descriptors), c.memory.kb / 1024.0,
                c.memory.trimmedKb / 1024.0, added.c_str());
  }
  std::printf("(threads and descriptors include the trim library's one thread and two descriptors)\n");
  if (f.oursAfter > 0)
    std::printf(
        "first session p50: %.3f ms before, %.3f ms after (ratio %.2f); straight to nginx %.3f / "
        "%.3f ms "
        "(ratio %.2f)\n",
        f.oursBefore, f.oursAfter, f.oursAfter / f.oursBefore, f.nginxBefore, f.nginxAfter,
        f.nginxAfter / f.nginxBefore);

  std::printf("\ngoals (this run):\n");
  if (f.checkpoints.size() >= 2) {
    const Checkpoint& last = f.checkpoints.back();
    const benchsupport::PerSession growth = benchsupport::perSession(first.memory, last.memory, last.sessions - 1);
    if (growth.kb)
      std::printf(
          "  resident memory per additional session: %.1f KB once idle, %.2f x the goal of at most "
          "50 KB: "
          "%s (%s KB after a malloc_trim from outside)\n",
          *growth.kb, *growth.kb / 50, verdict(*growth.kb <= 50),
          benchsupport::shown(growth.trimmedKb, "%.1f").c_str());
  }
  if (f.checkpoints.size() >= 3) {
    const Checkpoint& mid = f.checkpoints[f.checkpoints.size() - 2];
    const Checkpoint& last = f.checkpoints.back();
    // A bound shows as the same counts at both: a few pooled threads may come and go.
    const int64_t slack = 8;
    std::printf(
        "  threads: %lld at %lld sessions, %lld at %lld; descriptors: %lld, %lld; bound-limited: "
        "%s\n",
        static_cast<long long>(mid.threads), static_cast<long long>(mid.sessions),
        static_cast<long long>(last.threads), static_cast<long long>(last.sessions),
        static_cast<long long>(mid.descriptors), static_cast<long long>(last.descriptors),
        verdict(last.threads <= mid.threads + slack && last.descriptors <= mid.descriptors + slack));
  }
  if (f.oursAfter > 0) {
    // Noise: the change nginx's own p50 shows over the same stretch, and 25% beside it.
    double drift = f.nginxAfter / f.nginxBefore, ratio = f.oursAfter / f.oursBefore;
    std::printf("  first session p50 after / before: %.2f (nginx %.2f): %s\n", ratio, drift,
                verdict(ratio <= 1.25 * std::max(1.0, drift)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  const BenchSize size = benchSize(args, "sessions", "QUILLMAR_BENCH_SESSIONS", 10000, 200);
  gSessions = size.value;
  if (size.shortRun) {
    gIdleMs = 100;
  }
  if (gSessions < 2) gSessions = 2;

  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
