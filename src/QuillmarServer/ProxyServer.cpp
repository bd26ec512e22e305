#include "QuillmarServer/ProxyServer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "HardcodedGameStuff/Refresh.h"
#include "Logging/Logging.h"
#include "Lua/Instances.h"
#include "Qel/Files.h"
#include "Qel/HttpLowlevel.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "QuillmarServer/DbWorkers.h"
#include "QuillmarServer/LogQueues.h"
#include "QuillmarServer/Platform.h"

namespace QuillmarServer {

using Qel::HttpResponse;
using Qel::RefType;

namespace {

[[noreturn]] void raiseErrno(const std::string& what, int err) {
  throw Qel::SystemError(what + ": " + std::strerror(err));
}

// Memory freed by a burst of pages goes back to the system while the request worker is
// idle, never between the pages of a burst: after work it trims the heaps of all
// threads (malloc_trim) once it has had no request for `kIdleLook`, and again at a later
// look whenever, since the last trim, `kTrimWorth` more bytes lie free in the heaps or
// the process's resident memory has grown by as much (page-load rows and log lines are
// still written after the last answer: they free their pages, and touch freed memory
// again). After `kIdleLooks` looks it waits for the next request without looking. A
// trim costs a few milliseconds on a large heap, hence the spacing.
constexpr std::chrono::milliseconds kIdleLook{500};
constexpr int kIdleLooks = 120;
constexpr int64_t kTrimWorth = 1024 * 1024;

// The process's resident memory in bytes (/proc/self/statm), or -1.
int64_t resident_bytes() {
  std::string text;
  try {
    text = Qel::read_file_text("/proc/self/statm");
  } catch (const std::exception&) {
    return -1;
  }
  long long size = 0, resident = 0;
  if (std::sscanf(text.c_str(), "%lld %lld", &size, &resident) != 2) return -1;
  return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

class IdleTrim {
 public:
  void worked() {
    looksLeft_ = kIdleLooks;
    trimmed_ = false;
  }
  // The next request, looking at the memory meanwhile as above.
  RequestItem next(const RequestQueue& reqChan) {
    while (looksLeft_ > 0 && reqChan->size() == 0) {
      reqChan->gather(kIdleLook, 1);  // a request ends the wait at once
      if (reqChan->size() > 0) break;
      --looksLeft_;
      const int64_t freeBytes = static_cast<int64_t>(::mallinfo2().fordblks);
      if (!trimmed_ || freeBytes >= freeAtTrim_ + kTrimWorth || resident_bytes() >= residentAtTrim_ + kTrimWorth) {
        ::malloc_trim(0);
        trimmed_ = true;
        freeAtTrim_ = freeBytes;
        residentAtTrim_ = resident_bytes();
      }
    }
    return reqChan->pop();
  }

 private:
  int looksLeft_ = 0;
  bool trimmed_ = false;  // since the last work
  int64_t freeAtTrim_ = 0, residentAtTrim_ = 0;
};

void request_worker(const RequestQueue& reqChan, const RefType& serverRef, const RequestHandler& pageHandler) {
  IdleTrim trim;
  for (;;) {
    RequestItem item = trim.next(reqChan);
    trim.worked();
    item.timingDepth->store(0);
    try {
      const std::string uriText = Qel::show(item.requestUri);
      Logging::log_downloaded_file(serverRef, "proxy:" + uriText, item.params);
      Logging::log_time_url(serverRef, "request", item.requestUri);
      HttpResponse response = Logging::log_time_interval(serverRef, "creating response for: " + uriText, [&] {
        return pageHandler(item.requestUri, item.params, item.ref);
      });
      item.reply->put(std::move(response));
    } catch (const std::exception&) {
      // The request's outcome, answered 500 by its connection thread; the worker goes on.
      item.reply->failCurrent();
    }
    Lua::collect_after_answer();  // what the hooks left, once the answer is on its way
  }
}

void chat_request(const RequestItem& item, const RequestHandler& chatHandler) {
  try {
    item.reply->put(chatHandler(item.requestUri, item.params, item.ref));
  } catch (const std::exception&) {
    item.reply->failCurrent();  // the outcome, as in the request worker
  }
}

void chat_dispatcher(const RequestQueue& chatChan, const RequestHandler& chatHandler) {
  for (;;) {
    RequestItem item = chatChan->pop();
    try {
      Qel::startThread("chat request", [item, chatHandler] { chat_request(item, chatHandler); });
    } catch (const std::exception&) {
      item.reply->failCurrent();  // no thread for it: the request still gets its answer
    }
  }
}

void startup_thread(const std::shared_ptr<std::atomic<bool>>& loaded, int64_t port) {
  try {
    HardcodedGameStuff::check_data_files();
  } catch (const std::exception& e) {
    // Nothing else ever sets "loaded": without it the server would answer 503 for good.
    Qel::consoleLine("Failed to check data files: " + Qel::printedError(e));
  }
  loaded->store(true);
  std::optional<std::string> launch = Qel::getEnvSetting("QUILLMAR_LAUNCH_BROWSER");
  if (!(launch && *launch == "0")) launch_browser(port);
}

void answer_while_loading(Qel::TcpStream& conn) {
  try {
    (void)Qel::receiveHTTP(conn);  // read and dropped, malformed or not
  } catch (const std::exception&) {
    // the answer still goes out (or fails quietly), whatever the read ran into
  }
  Qel::respondHTTP(conn, loading_response());
  Qel::closeConn(conn);
}

void connection_thread(Qel::TcpStream& conn, const ServerHandles& handles, const std::atomic<bool>& loaded) {
  if (!loaded.load()) {
    answer_while_loading(conn);
    return;
  }
  try {
    handle_connection(conn, handles);
  } catch (const Qel::SystemError& e) {
    Qel::consoleLine("proxyError IO: " + Qel::printedError(e));
    Qel::closeConn(conn);
  } catch (const std::exception& e) {
    Qel::consoleLine("proxyError Some: " + Qel::printedError(e));
    Qel::closeConn(conn);
    throw;  // the thread's failure, reported on standard error by its top
  }
}

// What a failed accept says.
enum class AcceptFailure {
  Idle,             // the listening socket's wait limit passed without a connection
  ThatConnection,   // the connection failed or went away before it was taken
  Shortage,         // no descriptor, memory or buffer for it now: it stays in the backlog
  ListeningSocket,  // the listening socket itself failed
};

AcceptFailure accept_failure(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptFailure::Idle;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Shortage;
    // Linux hands the pending network errors of the new connection to accept().
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
      return AcceptFailure::ThatConnection;
    default:
      return AcceptFailure::ListeningSocket;
  }
}

constexpr std::chrono::milliseconds kShortPause{100};

// Accepting. The threads that wait for a connection wait in accept() on the listening
// socket themselves, so the system hands a new connection straight to a waiting thread,
// which then serves it as its connection thread; the thread that takes the last
// waiting place first starts another one. So someone always accepts, the accepting
// never waits for a connection being served, every connection has a thread of its own
// and there is no limit. A thread whose connection is done waits for the next one when
// fewer than two others wait, and otherwise ends, its thread going back to the pool
// that the next start takes from (Qel::startThread): each thread waiting in accept
// holds a descriptor number, so only a few may wait. A thread that has waited a minute
// (the listening socket's receive timeout) while another also waits ends.
//
// Running short of descriptors, memory or buffers (EMFILE, ENFILE, ENOBUFS, ENOMEM)
// leaves the connection in the listening socket's backlog: the thread prints the
// shortage once per spell ("acceptError: "), pauses `kShortPause` and accepts again,
// and stays counted as waiting meanwhile, so no thread is started for it. A
// connection waiting in the backlog is served once a descriptor is free. A thread that
// cannot be started (the system's limit of threads or memory) is reported once per
// spell too; the thread that wanted it serves its connection and then accepts again.
//
// Only a failure of the listening socket itself ends the server: it is handed to the
// thread that called `runproxyserver` (`wait_until_ended`), which also watches the
// interrupt signals.
class Acceptors {
 public:
  Acceptors(int listenFd, std::shared_ptr<const ServerHandles> handles, std::shared_ptr<std::atomic<bool>> loaded)
      : listenFd_(listenFd), handles_(std::move(handles)), loaded_(std::move(loaded)) {
    endedFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (endedFd_ < 0) raiseErrno("eventfd", errno);
    timeval idle{kIdleLifetimeSeconds, 0};  // bounds each wait in accept
    if (::setsockopt(listenFd_, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0)
      raiseErrno("setsockopt SO_RCVTIMEO", errno);
  }

  void start_one() {
    waiting_.fetch_add(1);  // counted before it runs, so no second thread is started meanwhile
    try {
      Qel::startThread("connection thread", [this] { serve_connections(); });
    } catch (...) {
      waiting_.fetch_sub(1);
      throw;
    }
  }

  [[noreturn]] void wait_until_ended() {
    pollfd fds[2] = {{endedFd_, POLLIN, 0}, {interrupt_signal_fd(), POLLIN, 0}};
    const nfds_t watched = fds[1].fd >= 0 ? 2 : 1;
    for (;;) {
      if (::poll(fds, watched, -1) < 0) {
        if (errno == EINTR) continue;
        raiseErrno("poll", errno);
      }
      if (watched == 2 && fds[1].revents != 0) raise_pending_interrupt();
      if (fds[0].revents != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::rethrow_exception(failure_);
      }
    }
  }

 private:
  static constexpr int kIdleLifetimeSeconds = 60;
  static constexpr int kMostWaiting = 2;

  // A waiting thread's loop: take a connection, serve it, wait again.
  void serve_connections() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      const int err = errno;
      const int stillWaiting = waiting_.fetch_sub(1) - 1;
      if (fd < 0) {
        switch (accept_failure(err)) {
          case AcceptFailure::Idle:
            if (stillWaiting > 0) return;
            break;
          case AcceptFailure::ThatConnection:
            break;
          case AcceptFailure::Shortage:
            waiting_.fetch_add(1);  // still the one who accepts next
            report_once(shortOfResources_, "acceptError: accept: " + std::string(std::strerror(err)) +
                                               " (accepting again every " + std::to_string(kShortPause.count()) +
                                               " ms)");
            std::this_thread::sleep_for(kShortPause);
            continue;
          case AcceptFailure::ListeningSocket:
            end_server(err);
            return;
        }
        waiting_.fetch_add(1);
        continue;
      }
      end_spell(shortOfResources_);
      if (stillWaiting == 0) {
        try {
          start_one();
          end_spell(noThread_);
        } catch (const std::exception& e) {
          // No thread to wait meanwhile: this one serves first, then accepts again.
          report_once(noThread_, "proxyError Some: " + Qel::printedError(e));
        }
      }
      serve(fd);
      if (!take_waiting_place()) return;  // back to the pool of threads
    }
  }

  // Back to accept only while fewer than `kMostWaiting` threads wait there: a thread
  // waiting in accept holds a descriptor number (the system takes it before the wait),
  // so the threads of a burst of connections all waiting again would leave nothing to
  // open a file or socket with. Two waiting spare a thread start per connection.
  bool take_waiting_place() {
    int w = waiting_.load();
    while (w < kMostWaiting)
      if (waiting_.compare_exchange_weak(w, w + 1)) return true;
    return false;
  }

  // The line of a spell of failures, printed by whoever sees its first failure; the
  // spell ends with the next success.
  static void report_once(std::atomic<bool>& inSpell, const std::string& line) {
    if (!inSpell.exchange(true)) Qel::consoleLine(line);
  }
  static void end_spell(std::atomic<bool>& inSpell) {
    if (inSpell.load(std::memory_order_relaxed)) inSpell.store(false);  // no write per connection
  }

  void serve(int fd) {
    // The listening socket's wait limit is inherited; a browser connection has none.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Qel::TcpStream conn(fd);
    try {
      connection_thread(conn, *handles_, *loaded_);
    } catch (const std::exception&) {
      // What would have ended a thread of its own is reported the same way.
      Qel::reportThreadError("connection thread", std::current_exception());
    }
  }

  void end_server(int err) {
    try {
      raiseErrno("accept", err);
    } catch (const Qel::SystemError&) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
    uint64_t one = 1;
    (void)!::write(endedFd_, &one, sizeof one);
  }

  const int listenFd_;
  const std::shared_ptr<const ServerHandles> handles_;
  const std::shared_ptr<std::atomic<bool>> loaded_;
  std::atomic<int> waiting_{0};                // threads in (or about to enter) accept
  std::atomic<bool> shortOfResources_{false};  // an accept failed for want of resources, none since succeeded
  std::atomic<bool> noThread_{false};          // a thread start failed, none since succeeded
  int endedFd_ = -1;
  std::mutex mutex_;
  std::exception_ptr failure_;  // guarded by mutex_
};

}  // namespace

Qel::Fallible<int64_t> port_setting(const std::optional<std::string>& text) {
  if (!text) return kDefaultPort;
  if (auto port = Qel::readMaybeAs<int64_t>(*text)) return *port;
  return Qel::Fallible<int64_t>::failure("QUILLMAR_PORT is not a whole number: " + Qel::show(*text));
}

int listen_socket(const Qel::Fallible<int64_t>& port) {
  const int64_t number = port.get();
  if (number < 1 || number > 65535)
    throw Qel::InternalError("QUILLMAR_PORT is not a port number from 1 to 65535: " + std::to_string(number));
  int fd = Qel::newTcpSocket();
  auto fail = [fd](const std::string& what) {
    int err = errno;
    ::close(fd);
    raiseErrno(what, err);
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("setsockopt SO_REUSEADDR");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(number));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail("bind 0.0.0.0:" + std::to_string(number));
  if (::listen(fd, 128) != 0) fail("listen");
  return fd;
}

HttpResponse loading_response() {
  return HttpResponse{"503",
                      "",
                      {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
                      "Error: Quillmar is still loading data files. Try again in a minute."};
}

void runproxyserver(RequestHandler pageHandler, RequestHandler chatHandler, const Qel::Fallible<int64_t>& port) {
  Qel::LogQueue logChan = startLogWriter();
  Qel::LogQueue drainChan = startDrainChan();

  auto spareList = std::make_shared<Qel::Cell<std::vector<std::string>>>();
  auto srvCounter = std::make_shared<std::atomic<int64_t>>(0);
  RefType serverRef;
  serverRef.logstuff = Qel::LogRefStuff{logChan, logChan, spareList};
  serverRef.otherstuff.timingDepth = srvCounter;

  const int listenFd = listen_socket(port);
  const int64_t portNumber = port.get();

  auto reqChan = std::make_shared<Qel::BlockingQueue<RequestItem>>();
  Qel::startThread("request worker", [reqChan, serverRef, pageHandler = std::move(pageHandler)] {
    request_worker(reqChan, serverRef, pageHandler);
  });
  auto chatChan = std::make_shared<Qel::BlockingQueue<RequestItem>>();
  Qel::startThread("chat dispatcher",
                   [chatChan, chatHandler = std::move(chatHandler)] { chat_dispatcher(chatChan, chatHandler); });

  auto handles = std::make_shared<const ServerHandles>(
      ServerHandles{std::make_shared<SessionTable>(), reqChan, chatChan, logChan, drainChan, spareList,
                    makeLogDbTable(), makeStateDbTable(), srvCounter});

  auto loaded = std::make_shared<std::atomic<bool>>(false);
  Qel::startThread("startup thread", [loaded, portNumber] { startup_thread(loaded, portNumber); });

  // The accept loop: connection threads accept themselves; this thread waits for the
  // end (an accept failure, SIGINT or SIGTERM) and raises it.
  auto* acceptors = new Acceptors(listenFd, handles, loaded);  // never destroyed: its threads outlive this call
  acceptors->start_one();
  acceptors->wait_until_ended();
}

}  // namespace QuillmarServer
