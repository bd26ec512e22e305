// BenchServers: what the benchmarks that talk to a real web server share. A Debian nginx
// started for the benchmark on loopback, serving fixed files from a temporary prefix;
// a loopback client socket; and the machine's count of created tasks, from which a
// benchmark works out the threads a program creates per request; the program itself
// run for a benchmark.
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
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Tasks (processes and threads) created on the machine since boot ("processes" in
// /proc/stat).
inline int64_t tasksCreated() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("processes ", 0) == 0) return std::stoll(line.substr(10));
  return 0;
}

// The program (build/bin/quillmar) in a private root with a fresh data stamp, running
// with `env` on top of the test defaults (support/QuillmarProcess.h). A benchmark keeps
// one for its whole run and never destroys it: its figures are taken until main ends.
// At exit every one is stopped and its root removed, so no run leaves a proxy behind.
struct RunningProgram {
  explicit RunningProgram(std::map<std::string, std::optional<std::string>> env = {})
      : root(std::make_unique<QelTest::QuillmarRoot>()) {
    root->writeFreshStamp();
    process = std::make_unique<QelTest::QuillmarProcess>(*root, QelTest::withEnv(std::move(env)));
    stopAtExit(this);
  }
  std::unique_ptr<QelTest::QuillmarRoot> root;
  std::unique_ptr<QelTest::QuillmarProcess> process;

 private:
  static void stopAtExit(RunningProgram* program) {
    static std::vector<RunningProgram*>* const all = [] {
      auto* made = new std::vector<RunningProgram*>;  // read by the exit handler
      std::atexit([] {
        for (RunningProgram* p : *all) {
          p->process.reset();  // kills and reaps the program
          p->root.reset();     // removes its folder
        }
      });
      return made;
    }();
    all->push_back(program);
  }
};

// nginx on a free loopback port, serving `files` (path below the document root ->
// bytes) with keep-alive for as many requests as anyone sends. `ok()` false (and
// `error()` saying why) when it is not installed or did not come up.
class LoopbackNginx {
 public:
  explicit LoopbackNginx(const std::map<std::string, std::string>& files) {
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
           << "events { worker_connections 512; }\n"
           << "http {\n  access_log off;\n  keepalive_requests 1000000;\n  keepalive_timeout 120s;\n"
           << "  client_body_temp_path " << dir_ << "/tmp;\n"
           << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << dir_ << "/html;\n  }\n}\n";
    }
    pid_ = fork();
    if (pid_ == 0) {
      execl(nginx, nginx, "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-q", static_cast<char*>(nullptr));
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
