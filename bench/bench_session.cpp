// Session page fetches through `httpreq` and the keep-alive worker against a local
// nginx serving a 50 KB page, beside a minimal keep-alive client on a raw socket
// against the same nginx, in the same run; plus pipelined throughput with 80 requests
// in flight. The benchmark starts its own nginx (temporary prefix and config, a free
// loopback port) and stops it at exit.
//
// Figures: the time per iteration is the time per request for the two sequential
// loops; BM_SideBySide interleaves the two clients and reports both times and their
// ratio (goal: ratio <= 1.5), and beside them the system calls and futex calls per
// page of each client (goal: at most 4 futex calls per page for httpreq).
//
// How the calls are counted: the program runs itself once per client under
// `strace -f` (every thread of that process, nginx not included: it is the parent's),
// fetching kCountedPages pages between two marker calls (`access` of a path that does
// not exist) after a warm-up; every call that starts between the markers counts, in
// whichever thread. strace slows every call down, which shifts the timing a little (a
// log batch then spans fewer pages) but not the pattern of hand-offs a page makes. The
// count is the per-page average over those pages, the connection's refresh after every
// 80th reply included. Without strace the counts are reported as missing and the rest
// of the benchmark runs as before.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchServers.h"
#include "Qel/Http.h"
#include "Qel/HttpLowlevel.h"
#include "Qel/SessionStatus.h"
#include "Qel/UpstreamWorker.h"
#include "Qel/Util.h"
#include "QuillmarServer/LogQueues.h"

namespace {

constexpr size_t kPageSize = 50 * 1024;
// The 50 KB page nginx serves.
std::string pageText() {
  std::string body;
  while (body.size() < kPageSize) body += "<p>The quick brown fox jumps over the lazy dog.</p>\n";
  body.resize(kPageSize);
  return body;
}

// One nginx for the whole process, in a temporary prefix, stopped at exit.
benchsupport::LoopbackNginx& nginx() {
  static benchsupport::LoopbackNginx instance({{"page.html", pageText()}});
  return instance;
}

using benchsupport::connectLoopback;

// The minimal keep-alive client: one GET written, head read up to the blank line,
// Content-Length bytes read, on one socket for the whole loop.
class RawClient {
 public:
  explicit RawClient(int port)
      : fd_(connectLoopback(port)),
        request_("GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n") {}
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  size_t fetch() {
    if (send(fd_, request_.data(), request_.size(), 0) != static_cast<ssize_t>(request_.size()))
      throw std::runtime_error("raw send failed");
    size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    size_t cl = buf_.find("Content-Length: ");
    if (cl == std::string::npos || cl > headEnd) throw std::runtime_error("no Content-Length");
    size_t length = std::stoul(buf_.substr(cl + 16));
    size_t total = headEnd + 4 + length;
    while (buf_.size() < total) fill();
    std::string body = buf_.substr(headEnd + 4, length);
    buf_.erase(0, total);
    return body.size();
  }

 private:
  void fill() {
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("raw recv failed");
    buf_.append(chunk, static_cast<size_t>(n));
  }
  int fd_;
  std::string request_;
  std::string buf_;
};

// A page-request context around one worker, its log lines discarded by the server's
// own drain reader (batched like the log writer).
struct Session {
  explicit Session(int port) {
    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto data = std::make_shared<Qel::SessionDataType>();
    data->apiStatusCache = Qel::newApiStatusCache();
    data->lastRequestTime = std::make_shared<Qel::Cell<Qel::UtcTime>>(Qel::nowUtc());
    auto logQueue = QuillmarServer::startDrainChan();
    ref.logstuff = Qel::LogRefStuff{logQueue, logQueue, nullptr};
    ref.otherstuff.connection =
        Qel::ConnectionType{std::nullopt, "quillmar-bench", *Qel::Uri::parseAbsolute(base), Qel::connchan(base)};
    ref.otherstuff.sessionData = data;
    ref.otherstuff.timingDepth = std::make_shared<std::atomic<int64_t>>(0);
  }
  size_t fetch() { return Qel::httpreq(ref, page, std::nullopt, false)().body.size(); }
  Qel::RefType ref;
  Qel::Uri page = Qel::mkuri("/page.html");
};

// ---------------------------------------------------------------------------------
// System calls per page, counted under strace.

constexpr int kCountedPages = 1000;
constexpr int kWarmUpPages = 20;
const char* const kStrace = "/usr/bin/strace";
const char* const kMarkBegin = "/quillmar-bench-marker-begin";
const char* const kMarkEnd = "/quillmar-bench-marker-end";

struct CallCounts {
  double calls = -1, futex = -1;  // per page; negative: not counted
};

// The child's side: fetch pages with one client between the two markers, then leave
// without running destructors (the worker's threads go on until the process ends).
[[noreturn]] void countedChild(const std::string& client, int port, int pages) {
  std::function<size_t()> fetch;
  std::unique_ptr<RawClient> raw;
  std::unique_ptr<Session> session;
  if (client == "raw") {
    raw = std::make_unique<RawClient>(port);
    fetch = [&] { return raw->fetch(); };
  } else {
    session = std::make_unique<Session>(port);
    fetch = [&] { return session->fetch(); };
  }
  try {
    for (int i = 0; i < kWarmUpPages; ++i) fetch();
    access(kMarkBegin, F_OK);
    for (int i = 0; i < pages; ++i)
      if (fetch() != kPageSize) _exit(3);
    access(kMarkEnd, F_OK);
  } catch (const std::exception&) {
    _exit(2);
  }
  _exit(0);
}

// The calls of one strace output file that started between the markers.
CallCounts countTrace(const std::string& path, int pages) {
  std::ifstream in(path);
  bool inside = false;
  long calls = 0, futex = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(kMarkBegin) != std::string::npos) {
      inside = true;
      continue;
    }
    if (line.find(kMarkEnd) != std::string::npos) break;
    if (!inside) continue;
    // "<pid> <name>(..." starts a call; "<pid> <... name resumed>" ends one that started
    // earlier; "--- SIG..." and "+++ ..." are no calls.
    size_t at = line.find_first_not_of("0123456789 ");
    if (at == std::string::npos || line[at] == '<' || line[at] == '-' || line[at] == '+') continue;
    size_t paren = line.find('(', at);
    if (paren == std::string::npos) continue;
    ++calls;
    if (line.compare(at, paren - at, "futex") == 0) ++futex;
  }
  if (!inside) return {};
  return {double(calls) / pages, double(futex) / pages};
}

CallCounts countUnderStrace(const std::string& client, int port) {
  if (access(kStrace, X_OK) != 0) return {};
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  std::string trace = (std::filesystem::temp_directory_path() /
                       ("quillmar-bench-strace-" + std::to_string(getpid()) + "-" + client))
                          .string();
  std::string arg = "--count-child=" + client + ":" + std::to_string(port) + ":" + std::to_string(kCountedPages);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    execl(kStrace, kStrace, "-f", "-qq", "-o", trace.c_str(), self, arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::remove(trace.c_str());
    return {};
  }
  CallCounts counts = countTrace(trace, kCountedPages);
  if (std::getenv("QUILLMAR_BENCH_KEEP_TRACE"))
    std::fprintf(stderr, "strace output kept: %s\n", trace.c_str());
  else
    std::remove(trace.c_str());
  return counts;
}

struct AllCounts {
  CallCounts raw, ours;
};
// Counted once per run, the first time a benchmark asks.
const AllCounts& callCounts() {
  static const AllCounts counts = [] {
    AllCounts c;
    if (!nginx().ok()) return c;
    c.raw = countUnderStrace("raw", nginx().port());
    c.ours = countUnderStrace("httpreq", nginx().port());
    return c;
  }();
  return counts;
}

// The last side-by-side ratio, for the summary.
double lastRatio = -1;

bool ready(benchmark::State& state) {
  if (!nginx().ok()) {
    state.SkipWithError(nginx().error().c_str());
    return false;
  }
  return true;
}

void BM_RawKeepAlive(benchmark::State& state) {
  if (!ready(state)) return;
  RawClient client(nginx().port());
  for (auto _ : state)
    if (client.fetch() != kPageSize) state.SkipWithError("short page");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageSize));
}

void BM_Httpreq(benchmark::State& state) {
  if (!ready(state)) return;
  Session session(nginx().port());
  session.fetch();  // the first connection
  for (auto _ : state)
    if (session.fetch() != kPageSize) state.SkipWithError("short page");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageSize));
}

// The worker alone: requests put on its queue directly, no reply thread.
void BM_WorkerOnly(benchmark::State& state) {
  if (!ready(state)) return;
  Session session(nginx().port());
  session.fetch();
  const Qel::ConnectionType& conn = *session.ref.otherstuff.connection;
  auto request = Qel::makeFormRequest("quillmar-bench", std::nullopt,
                                      session.page.resolvedAgainst(conn.connBaseUri), std::nullopt, true);
  for (auto _ : state) {
    auto cell = std::make_shared<Qel::ReplyCell<Qel::UpstreamReply>>();
    conn.connChannel->push(Qel::UpstreamRequest{request.first, request.second, cell});
    if (cell->wait().body.size() != kPageSize) state.SkipWithError("short page");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageSize));
}

// Both clients in turn within each iteration, timed apart, so that both see the same
// machine load.
void BM_SideBySide(benchmark::State& state) {
  if (!ready(state)) return;
  RawClient client(nginx().port());
  Session session(nginx().port());
  session.fetch();
  using Clock = std::chrono::steady_clock;
  Clock::duration raw{}, ours{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    size_t a = client.fetch();
    auto t1 = Clock::now();
    size_t b = session.fetch();
    auto t2 = Clock::now();
    raw += t1 - t0;
    ours += t2 - t1;
    if (a != kPageSize || b != kPageSize) state.SkipWithError("short page");
  }
  double n = static_cast<double>(state.iterations());
  double rawUs = std::chrono::duration<double, std::micro>(raw).count() / n;
  double oursUs = std::chrono::duration<double, std::micro>(ours).count() / n;
  state.counters["raw_us_per_req"] = rawUs;
  state.counters["httpreq_us_per_req"] = oursUs;
  state.counters["ratio"] = oursUs / rawUs;
  lastRatio = oursUs / rawUs;
  const AllCounts& counts = callCounts();
  state.counters["raw_calls_per_req"] = counts.raw.calls;
  state.counters["raw_futex_per_req"] = counts.raw.futex;
  state.counters["httpreq_calls_per_req"] = counts.ours.calls;
  state.counters["httpreq_futex_per_req"] = counts.ours.futex;
}

// 80 requests queued at once on one session, then all waited for.
void BM_HttpreqPipelined80(benchmark::State& state) {
  if (!ready(state)) return;
  Session session(nginx().port());
  session.fetch();
  std::vector<Qel::Waiter<Qel::PageResult>> waiters;
  for (auto _ : state) {
    waiters.clear();
    for (int i = 0; i < 80; ++i) waiters.push_back(Qel::httpreq(session.ref, session.page, std::nullopt, false));
    for (auto& w : waiters)
      if (w().body.size() != kPageSize) state.SkipWithError("short page");
  }
  state.SetItemsProcessed(state.iterations() * 80);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 80 * kPageSize));
}

}  // namespace

BENCHMARK(BM_RawKeepAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Httpreq)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WorkerOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SideBySide)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HttpreqPipelined80)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  const std::string childFlag = "--count-child=";
  if (argc == 2 && std::string(argv[1]).rfind(childFlag, 0) == 0) {
    std::string spec = std::string(argv[1]).substr(childFlag.size());  // client:port:pages
    size_t a = spec.find(':'), b = spec.rfind(':');
    countedChild(spec.substr(0, a), std::stoi(spec.substr(a + 1, b - a - 1)), std::stoi(spec.substr(b + 1)));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (lastRatio >= 0) {
    const AllCounts& c = callCounts();
    auto figure = [](double v) { return v < 0 ? std::string("not counted (no strace)") : std::to_string(v); };
    std::printf("\nPer page of %zu bytes (calls counted under strace over %d pages):\n", kPageSize, kCountedPages);
    std::printf("  raw keep-alive loop: %s system calls, %s futex calls\n", figure(c.raw.calls).c_str(),
                figure(c.raw.futex).c_str());
    std::printf("  httpreq:             %s system calls, %s futex calls (goal: at most 4)\n",
                figure(c.ours.calls).c_str(), figure(c.ours.futex).c_str());
    std::printf("  time ratio httpreq / raw: %.2f (goal: at most 1.5)\n", lastRatio);
  }
  return 0;
}
