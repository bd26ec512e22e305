#include "QuillmarServer/LogQueues.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "Logging/Logging.h"
#include "Qel/Util.h"

namespace QuillmarServer {

namespace {

void printWritelogError(const std::string& error) { Qel::consoleLine("writelog error: " + error); }

// One log writer: its queue, and whether a batch of it is being run (by the writer, or
// by the exit flush; never both, so lines never pass each other).
struct Writer {
  Qel::LogQueue queue;
  std::mutex mutex;
  std::condition_variable done;
  bool running = false;  // guarded by mutex

  // Takes the right to run a batch.
  void acquire() {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return !running; });
    running = true;
  }
  // The same, waiting until `deadline` at most; false if not had by then.
  bool acquireUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_until(lock, deadline, [this] { return !running; })) return false;
    running = true;
    return true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      running = false;
    }
    done.notify_all();
  }
};

// Every log writer of the process. Never destroyed: writers run on while it exits.
struct Writers {
  std::mutex mutex;
  std::vector<std::shared_ptr<Writer>> all;
};
Writers& writers() {
  static Writers* w = new Writers;
  return *w;
}

// How long the exit flush waits for a writer still busy with a batch (a log file on a
// hung disk must not keep the process from ending).
constexpr std::chrono::seconds kExitFlushWait{5};

// Runs what is queued; false when nothing was. The caller holds the right to run. The
// lines of the batch are appended at its end (when `lines` goes), one open, write and
// close per file.
bool runBatch(Writer& w) {
  auto batch = w.queue->takeAll();
  Logging::LogBatch lines(printWritelogError);
  for (const Qel::LogAction& action : batch) runLogAction(action);
  return !batch.empty();
}

// The writer of `queue`, registered for the exit flush on first use.
std::shared_ptr<Writer> registerWriter(const Qel::LogQueue& queue) {
  std::lock_guard<std::mutex> lock(writers().mutex);
  static const bool flushAtExit = (std::atexit(flush_log_writers), true);
  (void)flushAtExit;
  for (const auto& w : writers().all)
    if (w->queue == queue) return w;
  auto w = std::make_shared<Writer>();
  w->queue = queue;
  writers().all.push_back(w);
  return w;
}

}  // namespace

void flush_log_writers() {
  std::vector<std::shared_ptr<Writer>> all;
  {
    std::lock_guard<std::mutex> lock(writers().mutex);
    all = writers().all;
  }
  auto deadline = std::chrono::steady_clock::now() + kExitFlushWait;
  for (auto& w : all) {
    if (!w->acquireUntil(deadline)) continue;
    runBatch(*w);
    w->release();
  }
}

void runLogAction(const Qel::LogAction& action) {
  try {
    if (action) action();
  } catch (const std::exception& e) {
    printWritelogError(Qel::printedError(e));
  }
}

void log_writer(const Qel::LogQueue& logChan) {
  std::shared_ptr<Writer> w = registerWriter(logChan);
  bool busy = false;  // the last batch had lines: gather again without waiting to be woken
  for (;;) {
    try {
      if (!busy) logChan->waitForItem();
      logChan->gather(kLogGather, kLogBatchWake);
      w->acquire();
      struct Release {
        Writer& w;
        ~Release() { w.release(); }
      } release{*w};
      busy = runBatch(*w);
    } catch (const std::exception& e) {
      printWritelogError(Qel::printedError(e));
      busy = false;
    }
  }
}

Qel::LogQueue startLogWriter() {
  auto logChan = std::make_shared<Qel::BlockingQueue<Qel::LogAction>>();
  registerWriter(logChan);  // before any line can be queued: an exit right away flushes it too
  Qel::startThread("log writer", [logChan] { log_writer(logChan); });
  return logChan;
}

Qel::LogQueue startDrainChan() {
  auto drainChan = std::make_shared<Qel::BlockingQueue<Qel::LogAction>>();
  Qel::startThread("log drain", [drainChan] {
    bool busy = false;
    for (;;) {
      try {
        // Dropped unrun: chat-like requests' text-log lines are never written.
        if (!busy) drainChan->waitForItem();
        drainChan->gather(kLogGather, kLogBatchWake);
        busy = !drainChan->takeAll().empty();
      } catch (const std::exception&) {
        Qel::reportThreadError("log drain", std::current_exception());
        busy = false;
      }
    }
  });
  return drainChan;
}

}  // namespace QuillmarServer
