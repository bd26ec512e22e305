#include "Qel/UtilTypes.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace Qel {

InternalError::InternalError(std::string message) : message_(std::move(message)), printed_(printed(false)) {}

std::string InternalError::printed(bool asArgument) const {
  std::string out;
  if (asArgument) out += '(';
  out += "InternalError ";
  showsPrec(out, kArgPrec, std::string_view(message_));
  if (asArgument) out += ')';
  return out;
}

UrlMismatchException::UrlMismatchException(std::string requested, Uri received)
    : ConnectionException("Error loading URL: " + requested + ", received: " + show(received)),
      requestedUrl(std::move(requested)),
      receivedUri(std::move(received)) {}

NotLoggedInException::NotLoggedInException() : ConnectionException("Not logged in") {}

ApiPageException::ApiPageException(std::string p)
    : ConnectionException("Error loading API, page returned: " + p), page(std::move(p)) {}

namespace {
std::string requestFailureText(const Uri& uri, const std::exception_ptr& cause) {
  std::string path;
  try {
    path = uri.path();
  } catch (const InternalError& e) {
    path = "";
  }
  return "Network connection error while loading " + path + " (exception: " + printedError(cause) + ")";
}
}  // namespace

HttpRequestException::HttpRequestException(Uri u, std::exception_ptr c)
    : ConnectionException(requestFailureText(u, c)), uri(std::move(u)), cause(std::move(c)) {}

std::string printedError(const std::exception& e, bool asArgument) {
  if (auto* ie = dynamic_cast<const InternalError*>(&e)) return ie->printed(asArgument);
  if (auto* ce = dynamic_cast<const ConnectionException*>(&e)) return ce->printed();
  return e.what();
}

std::string printedError(const std::exception_ptr& e, bool asArgument) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return printedError(ex, asArgument);
  }
}

void reportThreadError(const char* context, std::exception_ptr error) {
  consoleErrorLine(std::string(context) + ": " + printedError(error));
}

namespace {

// The threads behind `startThread`. A thread whose body has ended waits a while for the
// next body instead of ending, so a body costs a thread start only when every pooled
// thread is busy. Every body gets a thread at once: none waits for another to end.
class ThreadPool {
 public:
  void run(const char* context, std::function<void()> body) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_ > tasks_.size()) {  // an idle thread for this body too
        tasks_.push_back(Task{context, std::move(body)});
        ready_.notify_one();
        return;
      }
    }
    // A new thread runs this body first, then joins the pool. Started outside the lock;
    // when it cannot be started, the body is dropped and the caller gets the failure.
    std::thread([this, task = Task{context, std::move(body)}]() mutable {
      runTask(task);
      loop();
    }).detach();
  }

 private:
  struct Task {
    const char* context;
    std::function<void()> body;
  };

  static void runTask(Task& task) {
    try {
      task.body();
    } catch (const std::exception&) {
      reportThreadError(task.context, std::current_exception());
    }
    task.body = nullptr;  // what the body held goes before the thread waits again
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      bool got = ready_.wait_for(lock, std::chrono::seconds(30), [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      runTask(task);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;  // guarded by mutex_
  size_t idle_ = 0;         // threads waiting for a task; guarded by mutex_
};

ThreadPool& threadPool() {
  static ThreadPool* pool = new ThreadPool;  // never destroyed: its threads outlive main
  return *pool;
}

}  // namespace

void startThread(const char* context, std::function<void()> body) { threadPool().run(context, std::move(body)); }

// ---------------------------------------------------------------------------------

const ConnectionType& refConnection(const RefType& ref) {
  if (!ref.otherstuff.connection) throw InternalError("connection of the server-level context");
  return *ref.otherstuff.connection;
}

SessionDataType& refSessionData(const RefType& ref) {
  if (!ref.otherstuff.sessionData) throw InternalError("session data of the server-level context");
  return *ref.otherstuff.sessionData;
}

std::atomic<int64_t>& refTimingDepth(const RefType& ref) {
  if (!ref.otherstuff.timingDepth) throw InternalError("timing depth not set");
  return *ref.otherstuff.timingDepth;
}

const LogQueue& refLogQueue(const RefType& ref) { return ref.logstuff.logQueue; }

const ProcessingRefStuff& refProcessing(const RefType& ref) {
  if (!ref.processingstuff) throw InternalError("processingstuff used before it was set");
  return *ref.processingstuff;
}

Waiter<std::string> refApiStatusFn(const RefType& ref) {
  const auto& p = refProcessing(ref);
  if (!p.apiStatusFn) throw InternalError("apiStatusFn not set");
  return p.apiStatusFn(ref);
}

std::string getCachedApiStatus(const RefType& ref) { return refApiStatusFn(ref)(); }

void prefetchApiStatus(const RefType& ref) { (void)getCachedApiStatus(ref); }

Fallible<std::shared_ptr<Cell<std::optional<SessionState>>>> getStateRefChecked(const RefType& ref) {
  if (!ref.stateValid) {
    return Fallible<std::shared_ptr<Cell<std::optional<SessionState>>>>::failure(
        "Invalid state while trying to read");
  }
  return refSessionData(ref).sessionStateRef;
}

bool canReadState(const RefType& ref) { return ref.stateValid; }

}  // namespace Qel
