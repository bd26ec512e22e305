// BenchServers: what the benchmarks that talk to a real web server share. A Debian nginx
// started for the benchmark on loopback, serving fixed files from a temporary prefix;
// a loopback client socket and one bounded page exchange over it; the machine's count
// of created tasks, from which a benchmark works out the threads a program creates per
// request; the program itself run for a benchmark.
//
// Thread contract: build an nginx from one thread (benchmarks keep one per process, in a
// function-local static); its port may then be used from any thread. The destructor
// stops it and removes its prefix.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/QuillmarProcess.h"

namespace benchsupport {

// A socket connected to 127.0.0.1:port with TCP_NODELAY, or -1.
inline int connectLoopback(int port) {
  int fd = QelTest::connectTo(port);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on a fresh connection, every wait bounded by `timeoutMs`: the answer's
// body size, 0 on failure or timeout. The program ends its answer by closing; nginx
// frames it by Content-Length and keeps the connection, which is closed once the body
// is in.
inline size_t fetchBody(int port, const std::string& request, int timeoutMs = 30000) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect too
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t bodySize = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && QelTest::sendAll(fd, request)) {
    std::string got;
    char buf[65536];
    size_t headEnd = std::string::npos, total = std::string::npos;
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // closed, failed or timed out
      got.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = got.find("\r\n\r\n")) != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < headEnd) total = headEnd + 4 + std::stoul(got.substr(cl + 16));
      }
      if (total != std::string::npos && got.size() >= total) break;
    }
    if (headEnd != std::string::npos && (total == std::string::npos || got.size() >= total))
      bodySize = got.size() - headEnd - 4;
  }
  ::close(fd);
  return bodySize;
}

// What an nginx playing the game server serves to the page benchmarks: the page at
// "/page.html" and, at "/api.php", the status of a logged-in character "benchchar" in
// its first run, so that every page runs all four page hooks, is logged under
// `kPageLog` below the program's base folder and fetches the status behind it.
inline std::map<std::string, std::string> gameFiles(const std::string& page) {
  return {{"page.html", page},
          {"api.php",
           "{\"status\":{\"name\":\"benchchar\",\"ascensions\":0,\"daysthisrun\":1,\"turnsplayed\":0,"
           "\"pwd\":\"0123456789abcdef0123456789abcdef\"},\"inventory\":{}}"}};
}
inline const char* const kPageLog = "logs/raw/benchchar-1.ascension-log.sqlite3";

// A browser's request for that page in session `session` (cookie "PHPSESSID=bench<n>").
inline std::string pageRequest(int64_t session) {
  return "GET /page.html HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Mozilla/5.0 (bench)\r\nCookie: "
         "PHPSESSID=bench" +
         std::to_string(session) + "\r\nAccept: text/html\r\n\r\n";
}

// Pairs of the same request, one to each of two servers, timed apart; which goes first
// alternates from pair to pair, so that both see the same machine load. Beside the
// times, the machine's tasks created during each side's requests.
struct SideBySide {
  struct Side {
    std::vector<double> ms;
    double seconds = 0;
    int64_t tasks = 0;
  };
  Side ours, theirs;
  bool failed = false;  // a request did not get `expected` bytes of body

  void pair(int oursPort, int theirsPort, const std::string& bytes, size_t expected) {
    const bool oursFirst = ours.ms.size() % 2 == 0;
    one(oursFirst ? oursPort : theirsPort, bytes, expected, oursFirst ? ours : theirs);
    one(oursFirst ? theirsPort : oursPort, bytes, expected, oursFirst ? theirs : ours);
  }

 private:
  void one(int port, const std::string& bytes, size_t expected, Side& side);
};

// Tasks (processes and threads) created on the machine since boot ("processes" in
// /proc/stat).
inline int64_t tasksCreated() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("processes ", 0) == 0) return std::stoll(line.substr(10));
  return 0;
}

inline void SideBySide::one(int port, const std::string& bytes, size_t expected, Side& side) {
  int64_t before = tasksCreated();
  auto t0 = std::chrono::steady_clock::now();
  size_t size = fetchBody(port, bytes);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  side.tasks += tasksCreated() - before;
  if (size != expected) failed = true;
  side.ms.push_back(s * 1000);
  side.seconds += s;
}

// The program (build/bin/quillmar) in a private root with a fresh data stamp, running
// with `env` on top of the test defaults (support/QuillmarProcess.h); `prepare`, when
// given, runs once the root exists and before the program starts, and may add to its
// options (files in the root, environment, the descriptor limit). A benchmark that
// keeps one for its whole run may leave it alive: at exit every one still alive is
// stopped and its root removed, so no run leaves a proxy behind. Destroying one stops
// it at once.
struct RunningProgram {
  using Prepare = std::function<void(const QelTest::QuillmarRoot&, QelTest::ProcessOptions&)>;
  explicit RunningProgram(std::map<std::string, std::optional<std::string>> env = {}, const Prepare& prepare = {})
      : root(std::make_unique<QelTest::QuillmarRoot>()) {
    root->writeFreshStamp();
    QelTest::ProcessOptions options = QelTest::withEnv(std::move(env));
    if (prepare) prepare(*root, options);
    process = std::make_unique<QelTest::QuillmarProcess>(*root, std::move(options));
    alive().push_back(this);
  }
  ~RunningProgram() {
    auto& all = alive();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    stop();
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  std::unique_ptr<QelTest::QuillmarRoot> root;
  std::unique_ptr<QelTest::QuillmarProcess> process;

 private:
  void stop() {
    process.reset();  // kills and reaps the program
    root.reset();     // removes its folder
  }
  static std::vector<RunningProgram*>& alive() {
    static std::vector<RunningProgram*>* const all = [] {
      auto* made = new std::vector<RunningProgram*>;  // read by the exit handler
      std::atexit([] {
        for (RunningProgram* p : *all) p->stop();
      });
      return made;
    }();
    return *all;
  }
};

// nginx on a free loopback port, serving `files` (path below the document root ->
// bytes) with keep-alive for as many requests as anyone sends, as `Options` says.
// `ok()` false (and `error()` saying why) when it is not installed or did not come up.
class LoopbackNginx {
 public:
  struct Options {
    std::string httpDirectives;  // added to the http block, e.g. "sendfile on; tcp_nopush on;"
    int connections = 512;       // open at once; beyond that nginx closes idle kept-alive ones
    int keepAliveSeconds = 120;  // how long an idle kept-alive connection stays open
  };
  explicit LoopbackNginx(const std::map<std::string, std::string>& files) : LoopbackNginx(files, Options()) {}
  LoopbackNginx(const std::map<std::string, std::string>& files, const Options& options) {
    const char* const nginx = "/usr/sbin/nginx";
    if (access(nginx, X_OK) != 0) {
      error_ = "nginx not installed";
      return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/logs");
    for (const auto& [path, bytes] : files) {
      std::filesystem::path target = std::filesystem::path(dir_) / "html" / path;
      std::filesystem::create_directories(target.parent_path());
      std::ofstream(target, std::ios::binary) << bytes;
    }
    port_ = QelTest::freePort();
    {
      std::ofstream conf(dir_ + "/nginx.conf");
      conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           << "error_log " << dir_ << "/logs/error.log;\npid " << dir_ << "/nginx.pid;\n"
           << (options.connections > 512
                   ? "worker_rlimit_nofile " + std::to_string(options.connections + 64) + ";\n"
                   : "")
           << "events { worker_connections " << options.connections << "; }\n"
           << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
           << "  keepalive_timeout " << options.keepAliveSeconds << "s;\n"
           << "  client_body_temp_path " << dir_ << "/tmp;\n"
           << (options.httpDirectives.empty() ? "" : "  " + options.httpDirectives + "\n")
           << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << dir_ << "/html;\n  }\n}\n";
    }
    pid_ = fork();
    if (pid_ == 0) {
      execl(nginx, nginx, "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-q",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      int fd = connectLoopback(port_);
      if (fd >= 0) {
        close(fd);
        return;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
      usleep(10'000);
    }
    error_ = "nginx did not start (see " + dir_ + "/logs/error.log)";
    if (pid_ > 0) kill(pid_, SIGTERM);
    pid_ = -1;
  }
  ~LoopbackNginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  LoopbackNginx(const LoopbackNginx&) = delete;
  LoopbackNginx& operator=(const LoopbackNginx&) = delete;

  bool ok() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_, error_;
};

}  // namespace benchsupport
