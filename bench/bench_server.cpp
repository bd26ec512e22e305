// "/quillmar-test" answered over fresh connections (connect, request, read to the
// close) by the running program (build/bin/quillmar in a private root, as the tests
// run it), side by side in the same run with a minimal server of our own on another
// port: one thread that accepts, reads the head, writes the same answer and closes.
// Sequentially (one client) and with 8 clients at once.
//
// Figures: requests per second of both servers and their ratio (time per request of
// the program over the minimal server's; goal: ratio <= 1.5), and the threads the
// program creates per request, from the system's count of created tasks ("processes"
// in /proc/stat) during the program's requests, less the count that the same time
// spent on the minimal server's requests (which create none) shows from the rest of
// the machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchServers.h"
#include "support/QuillmarProcess.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

const std::string kRequest = "GET /quillmar-test HTTP/1.1\r\nHost: localhost\r\nUser-Agent: bench\r\n\r\n";
const std::string kAnswer =
    "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nQuillmar is alive.";

using benchsupport::tasksCreated;

// The minimal server: accept, read to the end of the head, answer, close; one thread.
class MinimalServer {
 public:
  MinimalServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("minimal server: no socket");
    port_ = ntohs(a.sin_port);
    std::thread([fd = fd_] {
      std::string head;
      char buf[4096];
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        head.clear();
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        QelTest::sendAll(c, kAnswer);
        ::close(c);
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The program and the minimal server, once for the whole run.
struct Program {
  static Program& get() {
    static Program* p = new Program();  // never destroyed (RunningProgram says why)
    return *p;
  }
  benchsupport::RunningProgram program;
  MinimalServer minimal;
};

bool oneRequest(int port) { return QelTest::rawExchange(port, kRequest) == kAnswer; }

struct Totals {
  double oursSeconds = 0, minimalSeconds = 0;
  int64_t requests = 0, oursTasks = 0, minimalTasks = 0;
  bool failed = false;

  void report(benchmark::State& state) const {
    double oursRps = requests / oursSeconds, minimalRps = requests / minimalSeconds;
    state.counters["ours_req_per_s"] = oursRps;
    state.counters["minimal_req_per_s"] = minimalRps;
    state.counters["ratio"] = minimalRps / oursRps;  // time per request, ours over minimal
    double background = minimalSeconds > 0 ? minimalTasks / minimalSeconds * oursSeconds : 0;
    state.counters["threads_per_req"] = (oursTasks - background) / requests;
    if (failed) state.SkipWithError("a request did not get the answer");
  }
};

// Times `requests` requests from `clients` threads against one port; adds the tasks
// created meanwhile to `tasks`.
double timedBatch(int port, int clients, int perClient, int64_t& tasks, bool& failed) {
  std::atomic<bool> bad{false};
  int64_t before = tasksCreated();
  auto t0 = SteadyClock::now();
  if (clients == 1) {
    for (int i = 0; i < perClient; ++i) bad = bad || !oneRequest(port);
  } else {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&] {
        for (int i = 0; i < perClient; ++i)
          if (!oneRequest(port)) bad = true;
      });
    for (auto& t : threads) t.join();
  }
  double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  // The minimal server's side needs the client threads taken out: they are created
  // in both batches alike.
  tasks += tasksCreated() - before - (clients == 1 ? 0 : clients);
  failed = failed || bad;
  return seconds;
}

void sideBySide(benchmark::State& state, int clients, int perClient) {
  Program& p = Program::get();
  Totals totals;
  oneRequest(p.program.process->port());
  oneRequest(p.minimal.port());
  for (auto _ : state) {
    totals.oursSeconds +=
        timedBatch(p.program.process->port(), clients, perClient, totals.oursTasks, totals.failed);
    totals.minimalSeconds += timedBatch(p.minimal.port(), clients, perClient, totals.minimalTasks, totals.failed);
    totals.requests += int64_t{clients} * perClient;
  }
  totals.report(state);
  state.SetItemsProcessed(totals.requests * 2);
}

void BM_SideBySideSequential(benchmark::State& state) { sideBySide(state, 1, 50); }
void BM_SideBySide8Clients(benchmark::State& state) { sideBySide(state, 8, 50); }

}  // namespace

BENCHMARK(BM_SideBySideSequential)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SideBySide8Clients)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
