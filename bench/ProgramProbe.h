// ProgramProbe: what the benchmarks read of a running program from outside it. Its CPU
// time, resident memory, threads and descriptors (from /proc); its context switches
// (kernel counters on every thread, inherited by the threads it makes later); its
// system calls over a stretch (strace attached and detached again); and, through the
// libraries in bench/shims preloaded into it, a malloc_trim on request and a count of
// the copies of a page's text. Plus the small helpers the figures need: percentiles,
// the page-load rows written so far, a wait until the program has caught up, memory
// per session, and how a figure is shown (missing, or against its goal).
//
// Thread contract: one benchmark thread uses a probe. Every wait is bounded; a probe
// that cannot count (no strace, no counters, no shim) reports its figure as missing
// (negative) and the benchmark goes on.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

using SteadyClock = std::chrono::steady_clock;

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

inline std::string procPath(pid_t pid, const std::string& rest) {
  return "/proc/" + std::to_string(pid) + "/" + rest;
}

// A "Name:  value" field of /proc/<pid>/status (kB for memory), or -1.
inline int64_t statusField(pid_t pid, const std::string& name) {
  std::ifstream in(procPath(pid, "status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  return -1;
}

inline int64_t residentKb(pid_t pid) { return statusField(pid, "VmRSS"); }
inline int64_t threadCount(pid_t pid) { return statusField(pid, "Threads"); }

inline int64_t descriptorCount(pid_t pid) {
  DIR* dir = opendir(procPath(pid, "fd").c_str());
  if (!dir) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// User and system CPU time of the whole process, ended threads included
// (/proc/<pid>/stat, in clock ticks).
inline double cpuSeconds(pid_t pid) {
  std::ifstream in(procPath(pid, "stat"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline std::vector<pid_t> threadIds(pid_t pid) {
  std::vector<pid_t> ids;
  DIR* dir = opendir(procPath(pid, "task").c_str());
  if (!dir) return ids;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  closedir(dir);
  return ids;
}

// Context switches (voluntary and not) of a process from now on. A kernel counter on
// each of its threads, inherited by every thread made after, so threads that end
// keep counting; where such counters cannot be opened, the sum over the threads
// alive at each reading (`wholeProcess()` false: ended threads are missed). Open it
// while the program is idle: a thread made while the counters are opened may be
// counted twice.
class ContextSwitches {
 public:
  explicit ContextSwitches(pid_t pid) : pid_(pid) {
    std::set<pid_t> seen;
    for (int pass = 0; pass < 2; ++pass) {
      for (pid_t tid : threadIds(pid)) {
        if (!seen.insert(tid).second) continue;
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
        attr.inherit = 1;
        int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
        if (fd < 0) {
          closeAll();
          base_ = liveSum();
          return;
        }
        fds_.push_back(fd);
      }
    }
  }
  ~ContextSwitches() { closeAll(); }
  ContextSwitches(const ContextSwitches&) = delete;
  ContextSwitches& operator=(const ContextSwitches&) = delete;

  bool wholeProcess() const { return !fds_.empty(); }
  int64_t count() const {
    if (fds_.empty()) return liveSum() - base_;
    int64_t total = 0;
    for (int fd : fds_) {
      uint64_t v = 0;
      if (read(fd, &v, sizeof v) == sizeof v) total += static_cast<int64_t>(v);
    }
    return total;
  }

 private:
  int64_t liveSum() const {
    int64_t sum = 0;
    for (pid_t tid : threadIds(pid_)) {
      std::ifstream in(procPath(pid_, "task/" + std::to_string(tid) + "/status"));
      for (std::string line; std::getline(in, line);)
        if (line.find("ctxt_switches:") != std::string::npos) sum += std::stoll(line.substr(line.find(':') + 1));
    }
    return sum;
  }
  void closeAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  pid_t pid_;
  std::vector<int> fds_;
  int64_t base_ = 0;
};

// Waits for a child up to `timeoutMs`; kills it (SIGKILL) and reaps it past that.
// True when it ended by itself, whatever its status.
inline bool reapWithin(pid_t child, int timeoutMs) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) return true;
    if (r < 0) return false;
    if (SteadyClock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return false;
}

// System calls of a process (every thread, and the threads it makes) between
// `start` and `stop`: `strace -f -c` attached for that stretch. strace slows each
// call down, so time the stretch apart from it. Counts are negative when strace is
// missing or did not attach.
class SyscallCount {
 public:
  struct Totals {
    int64_t calls = -1, futex = -1;
  };

  // Attaches and returns once every thread of the process is traced (false when
  // strace is missing or that did not happen within 10 s).
  bool start(pid_t pid, const std::string& outputPath) {
    const char* const strace = "/usr/bin/strace";
    if (access(strace, X_OK) != 0) return false;
    output_ = outputPath;
    const std::string target = std::to_string(pid);
    tracer_ = fork();
    if (tracer_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      execl(strace, strace, "-f", "-c", "-qq", "-o", output_.c_str(), "-p", target.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    if (tracer_ < 0) return false;
    auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (SteadyClock::now() < deadline) {
      bool all = true;
      for (pid_t tid : threadIds(pid)) {
        std::ifstream in(procPath(pid, "task/" + std::to_string(tid) + "/status"));
        std::string line;
        bool traced = false;
        while (std::getline(in, line))
          if (line.rfind("TracerPid:", 0) == 0) traced = std::stoll(line.substr(10)) == tracer_;
        all = all && traced;
      }
      if (all) return true;
      int status;
      if (waitpid(tracer_, &status, WNOHANG) == tracer_) {  // it could not attach
        tracer_ = -1;
        std::remove(output_.c_str());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop();
    return false;
  }

  // Detaches (strace prints its table as it leaves) and reads the totals.
  Totals stop() {
    Totals t;
    if (tracer_ <= 0) return t;
    kill(tracer_, SIGINT);
    bool done = reapWithin(tracer_, 20000);
    tracer_ = -1;
    if (done) t = read(output_);
    std::remove(output_.c_str());
    return t;
  }
  ~SyscallCount() {
    if (tracer_ > 0) stop();
  }

 private:
  // The table of `strace -c`: "% time  seconds  usecs/call  calls  [errors]  syscall";
  // the calls are the fourth column, the name the last.
  static Totals read(const std::string& path) {
    Totals t;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (f.size() < 5 || !std::isdigit(static_cast<unsigned char>(f[3][0]))) continue;
      if (f.back() == "total") t.calls = std::stoll(f[3]);
      if (f.back() == "futex") t.futex = std::stoll(f[3]);
    }
    if (t.calls >= 0 && t.futex < 0) t.futex = 0;
    return t;
  }
  pid_t tracer_ = -1;
  std::string output_;
};

inline std::string shimLibrary(const std::string& name) {
  return std::string(QUILLMAR_BENCH_SHIM_DIR) + name + ".so";
}

// The trim library (shims/trim_on_request.c) for a program about to start in `folder`
// (its root): the FIFOs are made there, and `env()` gives what the program's
// environment needs. `trim()` asks for a malloc_trim and waits (up to 10 s) for it.
class TrimOnRequest {
 public:
  explicit TrimOnRequest(const std::string& folder)
      : request_(folder + "trim-request"), done_(folder + "trim-done") {
    ok_ = access(shimLibrary("trim_on_request").c_str(), R_OK) == 0 && mkfifo(request_.c_str(), 0600) == 0 &&
          mkfifo(done_.c_str(), 0600) == 0;
  }
  std::map<std::string, std::optional<std::string>> env() const {
    if (!ok_) return {};
    return {{"LD_PRELOAD", shimLibrary("trim_on_request")},
            {"QUILLMAR_TRIM_REQUEST", request_},
            {"QUILLMAR_TRIM_DONE", done_}};
  }
  bool trim() const {
    if (!ok_) return false;
    int done = open(done_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int request = open(request_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // fails with no reader
    bool sent = request >= 0 && write(request, "t", 1) == 1;
    bool got = false;
    if (sent && done >= 0) {
      pollfd p{done, POLLIN, 0};
      char c;
      got = poll(&p, 1, 10000) == 1 && ::read(done, &c, 1) == 1;
    }
    if (request >= 0) close(request);
    if (done >= 0) close(done);
    return got;
  }

 private:
  std::string request_, done_;
  bool ok_ = false;
};

// Resident memory after `idleMs` of idling (time for a program that trims when idle
// to do so), and again after a malloc_trim through `trim` (-1 without it).
struct Resident {
  int64_t kb = -1, trimmedKb = -1;
};
inline Resident residentOnceIdle(pid_t pid, const TrimOnRequest* trim, int idleMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
  Resident r;
  r.kb = residentKb(pid);
  if (trim && trim->trim()) r.trimmedKb = residentKb(pid);
  return r;
}

// Growth per session from one reading to a later one, as is and trimmed; absent where
// a reading is missing.
struct PerSession {
  std::optional<double> kb, trimmedKb;
};
inline PerSession perSession(const Resident& from, const Resident& to, int64_t sessions) {
  PerSession p;
  if (sessions < 1) return p;
  const double n = static_cast<double>(sessions);
  if (from.kb >= 0 && to.kb >= 0) p.kb = static_cast<double>(to.kb - from.kb) / n;
  if (from.trimmedKb >= 0 && to.trimmedKb >= 0)
    p.trimmedKb = static_cast<double>(to.trimmedKb - from.trimmedKb) / n;
  return p;
}

// A figure in `format`, or "-" where it is missing.
inline std::string shown(std::optional<double> v, const char* format) {
  if (!v) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, *v);
  return buf;
}

// How a figure stands against its goal.
inline const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// The copy-counting library (shims/copy_count.c) for a program about to start in
// `folder`: copies of at least 256 bytes holding `mark`, and among them the copies of
// at least `largeBytes`.
class CopyCount {
 public:
  struct Counts {
    uint64_t markedCopies = 0, markedBytes = 0, largeCopies = 0;
  };
  CopyCount(const std::string& folder, std::string mark, size_t largeBytes)
      : path_(folder + "copy-counts"), mark_(std::move(mark)), large_(largeBytes) {
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok_ = fd >= 0 && ftruncate(fd, 4096) == 0 && access(shimLibrary("copy_count").c_str(), R_OK) == 0;
    if (fd >= 0) close(fd);
  }
  bool ok() const { return ok_; }
  std::map<std::string, std::optional<std::string>> env() const {
    if (!ok_) return {};
    return {{"LD_PRELOAD", shimLibrary("copy_count")},
            {"QUILLMAR_COPY_COUNTS", path_},
            {"QUILLMAR_COPY_MARK", mark_},
            {"QUILLMAR_COPY_LARGE", std::to_string(large_)}};
  }
  Counts read() const {
    Counts c;
    uint64_t v[3] = {0, 0, 0};
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && pread(fd, v, sizeof v, 0) == sizeof v) c = {v[0], v[1], v[2]};
    if (fd >= 0) close(fd);
    return c;
  }

 private:
  std::string path_, mark_;
  size_t large_;
  bool ok_ = false;
};

// Rows of the "pageloads" table of a page-load database, -1 while it cannot be read.
inline int64_t rowsWritten(const std::string& path) {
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

inline int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Waits until the program has written `rows` page-load rows to `pageLog` and its
// timing log has stopped growing, up to `timeoutMs`. False at the timeout.
inline bool waitCaughtUp(const std::string& pageLog, int64_t rows, const std::string& timingLog, int timeoutMs) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  int64_t lastSize = -2;
  int still = 0;
  while (SteadyClock::now() < deadline) {
    if (rowsWritten(pageLog) >= rows) {
      int64_t size = fileSize(timingLog);
      still = size == lastSize ? still + 1 : 0;
      lastSize = size;
      if (still >= 2) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace benchsupport
