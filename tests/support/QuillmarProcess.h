// QuillmarProcess: the real program (build/bin/quillmar) run for one test or benchmark
// in a private root, and raw-socket exchanges with it.
//
// A QuillmarRoot lays out <tmp>/bin/quillmar (a hard link to the built binary, or a
// copy), <tmp>/Resources/ (a copy of the build's resource folder, with an empty
// "cache/data/"), <tmp>/home/ and
// <tmp>/base/; the program finds its resource folder beside itself, so it never
// touches the build's. A QuillmarProcess starts it from the working directory "/",
// with standard input from /dev/null and standard output and error collected, and
// with this environment on top of the test's own: HOME and QUILLMAR_DIRECTORY inside
// the root, QUILLMAR_LAUNCH_BROWSER "0", QUILLMAR_SERVER and QUILLMAR_USE_PROXY_SERVER
// unset, QUILLMAR_PORT a free port; `ProcessOptions::env` changes any of them.
//
// Thread contract: one test thread drives a process; the collectors of its output are
// threads of their own, behind one mutex. The destructor kills (SIGKILL) and reaps a
// process still running. Failures of the helpers throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace QelTest {

class QuillmarRoot {
 public:
  QuillmarRoot();
  ~QuillmarRoot();
  QuillmarRoot(const QuillmarRoot&) = delete;
  QuillmarRoot& operator=(const QuillmarRoot&) = delete;

  const std::string& path() const { return path_; }  // ends in "/"
  std::string binary() const { return path_ + "bin/quillmar"; }
  std::string resources() const { return path_ + "Resources/"; }
  std::string home() const { return path_ + "home/"; }
  std::string baseDir() const { return path_ + "base/"; }

  // A "cache/data/last_update" stamp of this version made now: the start-up refresh
  // check then downloads nothing.
  void writeFreshStamp() const;
  // A file below the resource folder (folders made as needed).
  void writeResource(const std::string& relative, const std::string& bytes) const;

 private:
  std::string path_;
};

struct ProcessOptions {
  // Set (a value) or unset (nullopt) on top of the defaults above.
  std::map<std::string, std::optional<std::string>> env;
  // Wait until "/quillmar-test" answers 200. With the port chosen here, a port taken
  // meanwhile by someone else is retried with another.
  bool waitUntilServing = true;
  // The program's limit of open files, set right after it starts (before it opens
  // anything beyond its first few descriptors).
  std::optional<int> maxOpenFiles;
};

// Options with this environment (and waiting or not).
ProcessOptions withEnv(std::map<std::string, std::optional<std::string>> env, bool waitUntilServing = true);

class QuillmarProcess {
 public:
  explicit QuillmarProcess(const QuillmarRoot& root, ProcessOptions options = {});
  ~QuillmarProcess();
  QuillmarProcess(const QuillmarProcess&) = delete;
  QuillmarProcess& operator=(const QuillmarProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string out();  // standard output so far
  std::string err();  // standard error so far

  // Waits until standard output holds `text`; false at the timeout or once the
  // program has ended without it.
  bool waitForOutput(const std::string& text, int timeoutMs = 10000);
  // Waits until "/quillmar-test" answers 200; false at the timeout or the exit.
  bool waitServing(int timeoutMs = 20000);
  // Waits for the end: the exit status, 128 + n for signal n; absent at the timeout.
  std::optional<int> waitExit(int timeoutMs = 10000);
  void sendSignal(int signalNumber);

 private:
  void start(const QuillmarRoot& root, const ProcessOptions& options);
  void collect(int fd, std::string* into);
  void stopCollecting();
  void shutdown();  // kills and reaps a running program, stops the collectors
  bool exited();

  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;  // guarded by mutex_
  int outFd_ = -1, errFd_ = -1;
  bool stop_ = false;       // guarded by mutex_
  int collectorsDone_ = 0;  // collectors that reached the end of their pipe; guarded by mutex_
  std::thread outThread_, errThread_;
};

// A free TCP port on this machine (bound once to port 0, then let go).
int freePort();
// A socket connected to 127.0.0.1:port, or -1.
int connectTo(int port);
// Sends all bytes (MSG_NOSIGNAL); false when the peer is gone.
bool sendAll(int fd, std::string_view bytes);
// Everything the peer sends until it closes (or the timeout passes).
std::string readUntilClosed(int fd, int timeoutMs = 10000);
// One exchange on a fresh connection: the request's bytes, then everything until the
// server closes. Empty when no connection could be made.
std::string rawExchange(int port, std::string_view request, int timeoutMs = 10000);
// "GET <target> HTTP/1.1", the given header lines (each ending in "\r\n"), an empty line.
std::string getRequest(const std::string& target, const std::string& headerLines = "");

}  // namespace QelTest
