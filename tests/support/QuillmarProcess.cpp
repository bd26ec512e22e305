/*
 * Sets up a private directory tree, starts the program in it and talks to it over plain sockets.
 * The child writes into two pipes, and one collector thread per pipe appends what arrives to out_
 * or err_ under the mutex and wakes waiters through changed_. exited() is the one place that
 * records the exit status; the waits, the signals and the shutdown ask it first. Shutdown reaps
 * the child, then joins the collectors, and closes the pipe ends last.
 */
#include "QuillmarProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Qel/Printed.h"
#include "Qel/Time.h"
#include "Qel/Util.h"

extern char** environ;

namespace QelTest {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Never negative: poll takes a negative timeout as no limit, so a passed deadline must give 0.
// Fractions are cut off, so 0 can come just under 1 ms early.
int remainingMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// ---------------------------------------------------------------------------------

QuillmarRoot::QuillmarRoot() {
  std::string tmpl = (fs::temp_directory_path() / "quillmar-root-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl + "/";
  fs::create_directories(path_ + "bin");
  fs::create_directories(home());
  fs::create_directories(baseDir());
  const fs::path built(QUILLMAR_BINARY);
  std::error_code ec;
  // A hard link cannot cross file systems, so a temporary directory on another one gets a copy.
  fs::create_hard_link(built, binary(), ec);
  if (ec) fs::copy_file(built, binary());
  fs::copy(built.parent_path().parent_path() / "Resources", resources(), fs::copy_options::recursive);
  // A program run from the build folder leaves its cache and stamps there: start clean.
  fs::remove_all(resources() + "cache/data");
  fs::create_directories(resources() + "cache/data");
}

QuillmarRoot::~QuillmarRoot() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void QuillmarRoot::writeFreshStamp() const {
  writeResource("cache/data/last_update",
                Qel::show(std::pair<std::string, Qel::UtcTime>{Qel::versionString(), Qel::nowUtc()}));
}

void QuillmarRoot::writeResource(const std::string& relative, const std::string& bytes) const {
  fs::path target = fs::path(resources()) / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

// ---------------------------------------------------------------------------------

ProcessOptions withEnv(std::map<std::string, std::optional<std::string>> env, bool waitUntilServing) {
  ProcessOptions options;
  options.env = std::move(env);
  options.waitUntilServing = waitUntilServing;
  return options;
}

QuillmarProcess::QuillmarProcess(const QuillmarRoot& root, ProcessOptions options) {
  // A caller that names QUILLMAR_PORT, even to unset it, gets no retry: another attempt would run
  // with the same setting.
  const bool ownPort = !options.env.count("QUILLMAR_PORT");
  for (int attempt = 0;; ++attempt) {
    start(root, options);
    if (!options.waitUntilServing) return;
    if (waitServing()) return;
    // Someone took the free port between our look and the program's bind: try another.
    bool taken = waitExit(2000) && out().find("Address already in use") != std::string::npos;
    if (!ownPort || !taken || attempt == 4) {
      std::string message = "quillmar did not come up; output:\n" + out() + "\nerrors:\n" + err();
      shutdown();  // the destructor does not run for a constructor that throws
      throw std::runtime_error(message);
    }
    // The program has exited and been reaped here, since `taken` needs a status. The collectors
    // are joined before the texts are cleared without the lock, and status_ must go, or exited()
    // would report the old run for the new one.
    stopCollecting();
    out_.clear();
    err_.clear();
    status_.reset();
  }
}

void QuillmarProcess::start(const QuillmarRoot& root, const ProcessOptions& options) {
  std::map<std::string, std::optional<std::string>> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["HOME"] = root.home();
  env["QUILLMAR_DIRECTORY"] = root.baseDir();
  env["QUILLMAR_LAUNCH_BROWSER"] = "0";
  env["QUILLMAR_SERVER"] = std::nullopt;
  env["QUILLMAR_USE_PROXY_SERVER"] = std::nullopt;
  port_ = freePort();
  env["QUILLMAR_PORT"] = std::to_string(port_);
  // The caller's entries come last and win over the defaults. An entry without a value stays in
  // the map and is skipped when the strings are built, which unsets it.
  for (const auto& [name, value] : options.env) env[name] = value;
  if (auto it = options.env.find("QUILLMAR_PORT"); it != options.env.end()) {
    // port_ follows the caller's setting, because port() and waitServing() use it; an unset value
    // or one stoi cannot read leaves 0.
    port_ = 0;
    if (it->second) {
      try {
        port_ = std::stoi(*it->second);
      } catch (const std::exception&) {
      }
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : env)
    if (value) entries.push_back(name + "=" + *value);
  std::vector<char*> envp;
  // envp points into the strings of `entries`, so it is filled only once that vector has stopped
  // growing.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of the child, while the dup2 copies on 1 and 2 stay
  // open there. Once the parent has closed its write ends, a pipe ends when the program and its
  // children have let go of it.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  std::string program = root.binary();
  char* argv[] = {program.data(), nullptr};
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  if (options.maxOpenFiles) {
    rlimit limit{rlim_t(*options.maxOpenFiles), rlim_t(*options.maxOpenFiles)};
    ::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr);
  }
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // A retry runs start() again on this object, so the flags left by the last collectors are reset
  // before new threads read them.
  stop_ = false;
  collectorsDone_ = 0;
  outThread_ = std::thread([this] { collect(outFd_, &out_); });
  errThread_ = std::thread([this] { collect(errFd_, &err_); });
}

void QuillmarProcess::collect(int fd, std::string* into) {
  char buf[65536];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit lets the thread look at stop_ again while the pipe is silent, for example
    // when a child of the ended program still holds it open.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      {
        // Counted when the pipe gives nothing more, not when stop_ ends the loop, so waitExit()
        // can take a count of 2 as complete output.
        std::lock_guard<std::mutex> lock(mutex_);
        ++collectorsDone_;
      }
      changed_.notify_all();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      into->append(buf, static_cast<size_t>(n));
    }
    changed_.notify_all();
  }
}

void QuillmarProcess::stopCollecting() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Joined without holding the lock, which the collectors need to see stop_. The descriptors are
  // closed after that, so no collector polls a closed or reused number. The joinable tests and the
  // -1 values make a second call do nothing.
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
  outFd_ = errFd_ = -1;
}

QuillmarProcess::~QuillmarProcess() { shutdown(); }

void QuillmarProcess::shutdown() {
  if (pid_ > 0 && !exited()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  stopCollecting();
}

bool QuillmarProcess::exited() {
  // A child can be reaped only once, so the status is kept and later calls answer from it. An exit
  // with 3 gives 3; an end by SIGKILL gives 128 + 9 = 137.
  if (status_) return true;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

std::string QuillmarProcess::out() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string QuillmarProcess::err() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

bool QuillmarProcess::waitForOutput(const std::string& text, int timeoutMs) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (out().find(text) != std::string::npos) return true;
    if (remainingMs(deadline) == 0) return false;
    if (exited()) {
      waitExit(0);  // the last bytes may still be in the pipe
      return out().find(text) != std::string::npos;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait is cut into 20 ms pieces because output can arrive between the search and the wait,
    // and the program's exit itself notifies nobody.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

bool QuillmarProcess::waitServing(int timeoutMs) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  while (remainingMs(deadline) > 0) {
    if (exited()) return false;
    std::string reply = rawExchange(port_, getRequest("/quillmar-test"), 2000);
    if (reply.rfind("HTTP/1.1 200 ", 0) == 0) return true;
    pause(10);
  }
  return false;
}

std::optional<int> QuillmarProcess::waitExit(int timeoutMs) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  while (!exited()) {
    if (remainingMs(deadline) == 0) return std::nullopt;
    pause(5);
  }
  // The output is complete once both pipes are at their end (a child of the program
  // may still hold them: then give up after a moment).
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(2000), [this] { return collectorsDone_ == 2; });
  return status_;
}

void QuillmarProcess::sendSignal(int signalNumber) {
  // A reaped pid may be given to another process, so exited() is asked first. Until it is reaped,
  // the number stays reserved even if the program has just ended.
  if (!exited()) ::kill(pid_, signalNumber);
}

// ---------------------------------------------------------------------------------

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  // Port 0 lets the system choose, and getsockname tells which number it was. Nothing holds the
  // port after the close, which is why the constructor can retry.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the view shrinks by what was taken. MSG_NOSIGNAL
    // makes a gone peer an error return instead of a SIGPIPE, which would by default end the test
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string readUntilClosed(int fd, int timeoutMs) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out anew each round, so a peer sending small pieces cannot stretch
    // the wait. At the timeout the caller gets what has arrived so far, just as after a close.
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return got;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string rawExchange(int port, std::string_view request, int timeoutMs) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  std::string reply;
  if (sendAll(fd, request)) reply = readUntilClosed(fd, timeoutMs);
  ::close(fd);
  return reply;
}

std::string getRequest(const std::string& target, const std::string& headerLines) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headerLines + "\r\n";
}

}  // namespace QelTest
