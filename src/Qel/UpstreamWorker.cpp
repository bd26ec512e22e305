#include "Qel/UpstreamWorker.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "Logging/Logging.h"
#include "Qel/Concurrent.h"
#include "Qel/OneShot.h"
#include "Qel/Printed.h"
#include "Qel/RecentList.h"

namespace Qel {

namespace {

using Logging::debug_print_text;
using Logging::log_http;
using Logging::log_http_default;

using ReplyCellPtr = std::shared_ptr<ReplyCell<UpstreamReply>>;

using Steady = std::chrono::steady_clock;

// One request handed to a connection, as its reader sees it. `writeDone` is filled
// once the request has left (true) or its write failed; it is null when the request
// was beyond the 80th and so never written.
struct SentItem {
  bool written = false;
  bool reachedLimit = false;
  std::shared_ptr<ReplyCell<bool>> writeDone;
  UpstreamRequest item;
  Steady::time_point handedAt;  // its reply is awaited from then on
};

struct WriteJob {
  std::string bytes;  // request head and body, ready for the wire
  std::shared_ptr<ReplyCell<bool>> done;
};

// One kept-alive connection: the stream, its sent queue and counter, and the writes
// not yet made. Owned jointly by its reader and whoever is writing on it.
//
// Writes are never made while the worker's state cell is held: a holder of the cell
// only queues the bytes (`send`), and after letting the cell go calls `drainWrites`,
// which writes whatever is queued unless another thread is already doing so. So a
// socket write that blocks (the server not reading until its replies are read) never
// keeps a reader from taking the cell and reading on.
class Connection {
 public:
  Connection(std::unique_ptr<TcpStream> s, Duration limit) : stream(std::move(s)), stallLimit(limit) {}

  const std::unique_ptr<TcpStream> stream;
  const Duration stallLimit;  // a receive that waits this long fails (the socket's timeout)
  // Items in the order they were handed over; absent marks the end of a connection
  // that the 60-second rule replaced (nothing is handed to it after that mark).
  BlockingQueue<std::optional<SentItem>> sentQueue;

  // `sendOnConnection`: hands one item over; run by a holder of the state cell. The
  // failure when the item could not be handed over (its request does not print): this
  // connection has not seen it then, and the caller fails it. Only items on the sent
  // queue are waited for, so nothing is put there that no reply will come for.
  std::exception_ptr send(const UpstreamRequest& item) noexcept {
    SentItem sent;
    sent.item = item;
    sent.handedAt = Steady::now();
    try {
      log_http_default("HTTP asking: " + item.request.uri.printed(), [&] {
        int64_t number = requestCounter_ + 1;
        if (number <= kRequestsPerConnection) {
          auto bytes = printRequest(item.request);  // raises before anything is counted
          requestCounter_ = number;
          sent.writeDone = std::make_shared<ReplyCell<bool>>();
          {
            std::lock_guard<std::mutex> lock(writeMutex_);
            pendingWrites_.push_back(WriteJob{std::move(bytes), sent.writeDone});
          }
          sent.written = true;
          sent.reachedLimit = number == kRequestsPerConnection;
        } else {
          requestCounter_ = number;
        }
      });
    } catch (const std::exception&) {
      return std::current_exception();
    }
    sentQueue.push(std::move(sent));
    return nullptr;
  }

  // Writes the queued requests in order; returns at once when another thread is
  // writing (it takes these too). Call without holding the state cell.
  void drainWrites() noexcept {
    std::unique_lock<std::mutex> lock(writeMutex_);
    if (writing_) return;
    writing_ = true;
    while (!pendingWrites_.empty()) {
      std::vector<WriteJob> batch;
      batch.swap(pendingWrites_);
      lock.unlock();
      writeBatch(batch);
      lock.lock();
    }
    writing_ = false;
  }

  // Wakes a write blocked on the socket and makes later ones fail; the socket is
  // closed when the last owner lets go of the connection.
  void finish() noexcept { stream->shutdown(); }

 private:
  // Only the thread that set `writing_` runs this. Each request is flushed on its own,
  // so its reply can come while later ones are still being written.
  void writeBatch(std::vector<WriteJob>& batch) noexcept {
    for (auto& job : batch) {
      if (!broken_) {
        try {
          stream->connWriteBlock(job.bytes);
          stream->connFlush();
          job.done->put(true);
          continue;
        } catch (const std::exception&) {
          broken_ = std::current_exception();  // nothing more is written after a failure
          debug_print_text("http write exception: " + printedError(broken_));
          stream->shutdown();  // the reader, perhaps waiting for this reply, stops too
        }
      }
      job.done->fail(broken_);
    }
  }

  std::atomic<int64_t> requestCounter_{0};
  std::mutex writeMutex_;
  std::vector<WriteJob> pendingWrites_;
  bool writing_ = false;
  std::exception_ptr broken_;
};

// What the state cell holds: the current connection (its `send`), the time of the
// last reply that kept it (first: the time taken before connecting), and the number of
// items handed to it whose replies its reader has not finished with.
struct ConnectionState {
  std::shared_ptr<Connection> conn;
  UtcTime lastActivity;
  int64_t outstanding = 0;
};
// Absent: no usable connection (the last opening failed); the next request opens one.
using StateContent = std::optional<ConnectionState>;

// Gives a connection up as the 60-second rule does: it gets nothing more, and its
// reader delivers what is outstanding on it, then ends. With nothing outstanding that
// reader waits on the socket: shutting the read side wakes it.
void retire(StateContent& st) {
  if (!st) return;
  st->conn->sentQueue.push(std::nullopt);
  if (st->outstanding == 0) st->conn->stream->shutdownRead();
  st.reset();
}

// Failures decided while the state cell is held, filled once it is let go: a cell's
// `onFilled` action may push, and a push takes the cell.
using Unfilled = std::vector<std::pair<UpstreamRequest, std::exception_ptr>>;

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  // Connecting now (`startConnecting`), or at the first request (a worker started again).
  Worker(std::string url, Clock clock, Duration reuseWindow, bool connectNow)
      : url_(std::move(url)), clock_(std::move(clock)), reuseWindow_(reuseWindow), opened_(!connectNow) {
    if (!connectNow) state_.put(std::nullopt);
  }

  // Requests pushed to this worker whose results are not filled yet. Raised by the
  // table (under its mutex) before a push is served, lowered as each result is filled.
  std::atomic<int64_t> unanswered{0};

  // Connecting starts now, in a thread of its own.
  void startConnecting() {
    auto self = shared_from_this();
    startThread("connchan opener", [self] {
      StateContent st;
      try {
        st = self->openUpstreamConnection();
      } catch (const std::exception&) {
        debug_print_text("connchan error: " + printedError(std::current_exception()));
      }
      self->opened(std::move(st));
    });
  }
  // When no opener can be started: the first request connects.
  void connectLater() { opened(std::nullopt); }

  // Serves one pushed request in the calling thread; its result is filled whatever
  // happens.
  void serve(const UpstreamRequest& item) noexcept {
    try {
      serveRequest(item);
    } catch (const std::exception&) {
      auto error = std::current_exception();
      debug_print_text("connchan read exception: " + printedError(error));
      failWith(item, error);
    }
  }

  // Stops the worker: its connection, if any, is given up (a connection still being
  // opened is given up by its opener). Outstanding replies are still delivered.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(openMutex_);
      stopped_ = true;
      if (!opened_) return;
    }
    state_.with(retire);
  }

 private:
  // The first state is in: from now on `stop` gives the connection up itself.
  void opened(StateContent st) {
    state_.put(std::move(st));
    bool stopped;
    {
      std::lock_guard<std::mutex> lock(openMutex_);
      opened_ = true;
      stopped = stopped_;
    }
    if (stopped) state_.with(retire);
  }

  // Every result reaches its cell through these two; a cell already holding its result
  // keeps it.
  void deliver(const ReplyCellPtr& cell, UpstreamReply reply) {
    settle([&] { return cell->put(std::move(reply)); });
  }
  void failWith(const UpstreamRequest& item, std::exception_ptr error) {
    settle([&] { return item.replyCell->fail(std::move(error)); });
  }
  // The count goes down before the cell is filled, so a caller woken by its result finds
  // the worker idle when it is. A fill that does not take (the cell was filled, and
  // counted, before) gives the count back.
  template <class Fill>
  void settle(Fill&& fill) {
    unanswered.fetch_sub(1);
    if (!fill()) unanswered.fetch_add(1);
  }

  void fillAll(Unfilled& failed) {
    for (auto& [item, error] : failed) failWith(item, error);
    failed.clear();
  }

  // Hands an item to the state's connection (a holder of the state cell).
  void handOver(ConnectionState& st, const UpstreamRequest& item, Unfilled& failed) {
    if (auto error = st.conn->send(item))
      failed.emplace_back(item, error);
    else
      ++st.outstanding;
  }

  // A new connection; with `startReader` a reader thread of its own, otherwise the
  // calling reader goes on with it (a refresh).
  ConnectionState openUpstreamConnection(bool startReader = true) {
    UtcTime before = clock_();
    Duration limit = oneShotTimeout();
    auto conn = std::make_shared<Connection>(openTCPConnection(url_, limit), limit);
    if (startReader) {
      auto self = shared_from_this();
      startThread("connchan reader", [self, conn] { self->readConnectionReplies(conn); });
    }
    return ConnectionState{conn, before, 0};
  }

  // One request: the 60-second rule and the hand-over under the state cell, the write
  // after letting it go.
  void serveRequest(const UpstreamRequest& item) {
    Unfilled failed;
    std::shared_ptr<Connection> sentOn;
    state_.with([&](StateContent& st) {
      UtcTime now = clock_();
      if (!st || now - st->lastActivity > reuseWindow_) {
        retire(st);
        try {
          st = openUpstreamConnection();
        } catch (const std::exception&) {
          failed.emplace_back(item, std::current_exception());
          return;
        }
      }
      handOver(*st, item, failed);
      sentOn = st->conn;
    });
    fillAll(failed);
    if (sentOn) sentOn->drainWrites();
  }

  // The result for one item: its reply or the failure of its write or read. The read
  // starts at once, without waiting for the write to finish (that would cost a thread
  // switch per request); a failed write shuts the socket down, so the read then fails
  // too and the write's error is the one handed over.
  // `waited`: the reader waited in vain while the request was handed over (so no byte
  // of the reply has come since).
  std::variant<UpstreamReply, std::exception_ptr> readReply(Connection& conn, const SentItem& sent, bool waited) {
    auto result = readResponse(conn, sent, waited);
    if (std::holds_alternative<std::exception_ptr>(result) && sent.writeDone->isFilled()) {
      try {
        sent.writeDone->wait();
      } catch (const std::exception&) {
        return std::current_exception();
      }
    }
    return result;
  }

  std::variant<UpstreamReply, std::exception_ptr> readResponse(Connection& conn, const SentItem& sent,
                                                               bool waited) {
    const HttpRequest& request = sent.item.request;
    std::variant<UpstreamReply, std::exception_ptr> result;
    // The step catches its own errors, so its label never reaches the console; only
    // the head and body reads print theirs.
    log_http_default("HTTP reading: " + request.uri.printed(), [&] {
      try {
        TcpStream& s = *conn.stream;
        auto head = log_http("HTTP head", [&] {
          return namingStall(conn, [&] {
            if (waited) awaitFirstByte(conn, sent);
            return readResponseHead(s);
          });
        });
        // The reader never writes (the dispatcher may be writing): a 417 is the reply.
        auto response = log_http("HTTP body", [&] {
          return namingStall(conn, [&] {
            return switchResponse(s, /*allowRetry=*/false, /*bodySent=*/true, std::move(head), request);
          });
        });
        if (auto* error = std::get_if<ConnError>(&response)) {
          debug_print_text("no Right hdrs for connection, refreshing");
          throw InternalError("Error reading reply: " + printedLeft(*error));
        }
        auto& r = std::get<HttpResponse>(response);
        result = UpstreamReply{sent.item.absoluteUri, std::move(r.body), headerPairs(r.headers), r.code};
      } catch (const std::exception&) {
        debug_print_text("http read exception: " + printedError(std::current_exception()));
        result = std::current_exception();
      }
    });
    return result;
  }

  // Runs one read of a reply; a receive that ran into the connection's timeout fails
  // with a text that names the wait.
  template <class F>
  static auto namingStall(const Connection& conn, F&& read) -> decltype(read()) {
    try {
      return read();
    } catch (const TimedOut&) {
      throw SystemError("Upstream reply stalled: nothing received for " + show(conn.stallLimit));
    }
  }

  // For a request handed over while the reader was waiting for bytes that did not come:
  // what is left of its stall limit, counted from the hand-over. Raises TimedOut when
  // that passes too.
  static void awaitFirstByte(Connection& conn, const SentItem& sent) {
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - sent.handedAt);
    Duration left{conn.stallLimit.micros - since.count()};
    if (left.micros <= 0 || conn.stream->waitForData(left) == TcpStream::Wait::TimedOut)
      throw TimedOut("recv: no reply in time");  // the caller names the wait
  }

  static bool saysClose(const UpstreamReply& reply) {
    for (const auto& [name, value] : reply.headers)
      if (name == "Connection") return value == "close";
    return false;
  }

  // The reader of one connection, and after a refresh of the connection that replaced
  // it (a refresh starts no thread); ends after a replaced connection's last reply, or
  // when the connection can go on no longer.
  void readConnectionReplies(std::shared_ptr<Connection> conn) {
    while (conn) {
      std::shared_ptr<Connection> successor;
      try {
        successor = readLoop(conn);
      } catch (const std::exception&) {
        // Unexpected (out of memory and the like): nobody is left waiting for ever.
        auto error = std::current_exception();
        debug_print_text("http forked-run exception: " + printedError(error));
        bool current = false;
        state_.with([&](StateContent& st) {
          current = st && st->conn == conn;
          if (current) st.reset();  // nothing is handed to it from now on
        });
        if (current) {
          while (auto next = conn->sentQueue.tryPop())
            if (*next) failUnanswered(**next, error);
        } else {
          failRemaining(*conn, error);
        }
      }
      conn->finish();
      conn = std::move(successor);
      if (conn) conn->drainWrites();  // what the refresh handed it; this thread reads the replies
    }
  }

  // Gives the connection that a refresh opened (and handed the waiting requests to),
  // for this thread to write them out and read on.
  std::shared_ptr<Connection> readLoop(const std::shared_ptr<Connection>& conn) {
    // The cell of the reply handed over last: let go only once this thread waits again,
    // so that its memory is not freed here while the woken caller allocates.
    ReplyCellPtr lastCell;
    // What is left of the idle time before the reuse window is looked at: the whole
    // window after each reply (it was kept just before), what the clock says is left
    // after that.
    Duration idleLeft = justPast(reuseWindow_);
    for (;;) {
      std::optional<std::optional<SentItem>> next = conn->sentQueue.tryPop();
      bool waitedInVain = false;
      if (!next) {
        // Nothing outstanding: wait on the socket, for at most the stall limit (the
        // socket's own timeout; a plain receive) or what is left of the idle time,
        // whichever is shorter. A request is on the sent queue before it is written, so
        // bytes that come now find their request there; bytes (or the end) with nothing
        // on the queue belong to no request.
        bool toTheEnd = conn->stallLimit.micros <= 0 || idleLeft <= conn->stallLimit;
        Duration span = toTheEnd ? idleLeft : conn->stallLimit;
        auto waited = TcpStream::Wait::End;  // a failed receive (a reset) counts as the end
        try {
          waited = conn->stream->waitForData(toTheEnd ? std::optional<Duration>(span) : std::nullopt);
        } catch (const TimedOut&) {
          waited = TcpStream::Wait::TimedOut;
        } catch (const SystemError&) {
        }
        lastCell.reset();
        next = conn->sentQueue.tryPop();
        if (!next) {
          if (waited != TcpStream::Wait::TimedOut) return dropIdle(conn);
          idleLeft.micros -= span.micros;
          if (idleLeft.micros <= 0 && closeIfIdle(conn, idleLeft)) return nullptr;
          continue;  // not idle long enough yet, or a request or the end mark came meanwhile
        }
        waitedInVain = waited == TcpStream::Wait::TimedOut;
      }
      if (!*next) return nullptr;  // replaced under the 60-second rule, all delivered
      SentItem& sent = **next;
      idleLeft = justPast(reuseWindow_);

      std::optional<UpstreamReply> reply;
      std::exception_ptr error;
      if (sent.written) {
        auto result = readReply(*conn, sent, waitedInVain);
        if (auto* r = std::get_if<UpstreamReply>(&result))
          reply = std::move(*r);
        else
          error = std::get<std::exception_ptr>(result);
      } else {
        error = givenUpError();
      }
      bool failed = !reply;
      bool close = reply && saysClose(*reply);
      bool limit = reply && sent.reachedLimit;
      // Bytes already received beyond this reply while nothing more is outstanding
      // belong to no request (an unasked-for or extra reply): the connection goes.
      bool stray = reply && !close && !limit && conn->sentQueue.size() == 0 && conn->stream->buffered() > 0;
      bool keep = reply && !close && !limit && !stray;

      // The state is brought up to date (a refresh included) before the result goes
      // out, so the caller's next request finds the state cell free.
      bool goOn = true, replacedAndDone = false;
      std::shared_ptr<Connection> successor;
      Unfilled unsent;
      state_.with([&](StateContent& st) {
        if (!st || st->conn != conn) {
          // Replaced: never touch the worker's state. When this connection can carry no
          // further reply, everything still outstanding on it fails (below).
          replacedAndDone = !keep;
          goOn = keep;
          return;
        }
        if (!keep) {
          if (stray)
            dropConnection(st, *conn, unsent);
          else
            refreshConnection(st, *conn, unsent);
          if (st) successor = st->conn;
          goOn = false;
          return;
        }
        st->lastActivity = clock_();
        --st->outstanding;
      });
      if (reply) {
        // The item's own memory goes before the caller is woken, so the two threads do
        // not meet in the allocator.
        lastCell = std::move(sent.item.replyCell);
        next.reset();
        deliver(lastCell, std::move(*reply));
      } else {
        debug_print_text("http put exception for " + sent.item.absoluteUri.path() + ": " + printedError(error));
        failWith(sent.item, error);
      }
      fillAll(unsent);
      if (replacedAndDone) failRemaining(*conn, failed ? error : nullptr);
      if (!goOn) return successor;
    }
  }

  static Duration justPast(Duration d) { return Duration{d.micros + 1}; }

  // The reader waited out its idle time with nothing outstanding. When the connection is
  // still the current one, has nothing handed to it and the last reply that kept it is
  // longer ago than the reuse window (its next request would replace it anyway), it is
  // given up: true, and the next request opens a new one. Otherwise `idleLeft` becomes
  // what is left of the window.
  bool closeIfIdle(const std::shared_ptr<Connection>& conn, Duration& idleLeft) {
    bool closed = false;
    state_.with([&](StateContent& st) {
      // Replaced (its end mark is queued) or a request handed over: the loop sees to it.
      if (!st || st->conn != conn || conn->sentQueue.size() > 0) return;
      Duration idle = clock_() - st->lastActivity;
      if (idle > reuseWindow_) {
        st.reset();
        closed = true;
      } else {
        idleLeft = justPast(Duration{reuseWindow_.micros - idle.micros});
      }
    });
    return closed;
  }

  // The reader found the end of the stream, a failed receive, or bytes, with nothing
  // outstanding: the connection goes, and the next request opens a new one.
  std::shared_ptr<Connection> dropIdle(const std::shared_ptr<Connection>& conn) {
    std::shared_ptr<Connection> successor;
    bool replaced = false;
    Unfilled unsent;
    state_.with([&](StateContent& st) {
      replaced = !st || st->conn != conn;
      if (replaced) return;
      dropConnection(st, *conn, unsent);
      if (st) successor = st->conn;
    });
    fillAll(unsent);
    if (replaced) failRemaining(*conn, nullptr);  // its end mark is queued
    return successor;
  }

  static std::exception_ptr givenUpError() {
    return std::make_exception_ptr(InternalError("Upstream connection given up before the request was sent"));
  }

  // The failure of an item whose connection can carry no reply for it: a request never
  // written was given up; one written gets `error`, or without one, the connection's end.
  void failUnanswered(const SentItem& sent, const std::exception_ptr& error) {
    if (!sent.written)
      failWith(sent.item, givenUpError());
    else
      failWith(sent.item, error ? error
                                : std::make_exception_ptr(
                                      InternalError("Upstream connection ended before the reply was read")));
  }

  // Fails every item of a replaced connection up to its end mark.
  void failRemaining(Connection& conn, const std::exception_ptr& error) {
    while (auto next = conn.sentQueue.pop()) failUnanswered(*next, error);
  }

  // Run by the current connection's reader while it holds the state cell, for a
  // connection that must not be used again although nothing failed: requests handed to
  // it since its reader last looked go out on a new connection; with none, the next
  // request opens one (an idle connection the server closed is not reopened at once).
  void dropConnection(StateContent& st, Connection& old, Unfilled& failed) {
    if (old.sentQueue.size() > 0)
      refreshConnection(st, old, failed);
    else
      st.reset();
  }

  // Run by the current connection's reader while it holds the state cell: a new
  // connection, and on it the items still waiting on the old one, in order. Those that
  // cannot go out are left in `failed`.
  void refreshConnection(StateContent& st, Connection& old, Unfilled& failed) {
    std::vector<UpstreamRequest> waiting;
    while (auto next = old.sentQueue.tryPop())
      if (*next) waiting.push_back(std::move((*next)->item));
    // Every item was handed over by a holder of this cell, so none can still be on its way.
    try {
      st = openUpstreamConnection(/*startReader=*/false);
    } catch (const std::exception&) {
      auto error = std::current_exception();
      debug_print_text("connchan error: " + printedError(error));
      for (auto& item : waiting) failed.emplace_back(std::move(item), error);
      st.reset();
      return;
    }
    for (auto& item : waiting) handOver(*st, item, failed);
  }

  const std::string url_;
  const Clock clock_;
  const Duration reuseWindow_;
  LockedCell<StateContent> state_;  // empty until the first opening has finished
  std::mutex openMutex_;            // a leaf
  bool opened_;                     // guarded by openMutex_: the first state is in
  bool stopped_ = false;            // guarded by openMutex_
};

class Channel;

}  // namespace

// The running workers of a table, by their channels, most recently used first.
struct WorkerTable::State {
  explicit State(size_t most) : most(most) {}
  const size_t most;
  mutable std::mutex mutex;
  std::list<Channel*> running;  // guarded by mutex
};

namespace {

// A session's channel: the worker running for it, if any, started again when a
// request needs it.
class Channel final : public UpstreamLink {
 public:
  Channel(std::shared_ptr<WorkerTable::State> table, std::string url, Clock clock, Duration reuseWindow)
      : table_(std::move(table)), url_(std::move(url)), clock_(std::move(clock)), reuseWindow_(reuseWindow) {}

  ~Channel() override {
    std::shared_ptr<Worker> last;
    {
      std::lock_guard<std::mutex> lock(table_->mutex);
      if (worker_) {
        table_->running.erase(place_);
        last = std::move(worker_);
      }
    }
    if (last) last->stop();
  }

  // The new channel's worker, connecting at once; without a thread for that, at its
  // first request.
  void start() {
    std::shared_ptr<Worker> worker = use(/*pushing=*/false);
    try {
      worker->startConnecting();
    } catch (const std::exception&) {
      worker->connectLater();
    }
  }

  void push(UpstreamRequest item) override {
    std::shared_ptr<Worker> worker;
    try {
      worker = use(/*pushing=*/true);
    } catch (const std::exception&) {
      item.replyCell->failCurrent();  // out of memory
      return;
    }
    worker->serve(item);
  }

 private:
  // The channel's worker, made the most recently used; a new one when it has none (it
  // connects at its first request when pushing; otherwise `start` starts its opener).
  // When that brings the table over its bound, the least recently used workers with
  // nothing unanswered are stopped, after the table's mutex is let go. A pushed request
  // is counted as unanswered before the mutex is let go, so a worker chosen to stop has
  // nothing on its way.
  std::shared_ptr<Worker> use(bool pushing) {
    std::vector<std::shared_ptr<Worker>> stopping;
    std::shared_ptr<Worker> worker;
    {
      std::lock_guard<std::mutex> lock(table_->mutex);
      std::shared_ptr<Worker> fresh;
      if (!worker_) fresh = std::make_shared<Worker>(url_, clock_, reuseWindow_, /*connectNow=*/!pushing);
      makeMostRecent(table_->running, place_, /*listed=*/!fresh, this);
      if (fresh) worker_ = std::move(fresh);
      dropOldestIdle(
          table_->running, table_->most, [](Channel* idle) { return idle->worker_->unanswered.load() != 0; },
          [&](Channel* idle) { stopping.push_back(std::move(idle->worker_)); });
      worker = worker_;
      if (pushing) worker->unanswered.fetch_add(1);
    }
    for (auto& old : stopping) old->stop();
    return worker;
  }

  const std::shared_ptr<WorkerTable::State> table_;
  const std::string url_;
  const Clock clock_;
  const Duration reuseWindow_;
  // Both guarded by the table's mutex. Null: no worker running (the next push starts one).
  std::shared_ptr<Worker> worker_;
  std::list<Channel*>::iterator place_;  // in the table's list while `worker_` is set
};

}  // namespace

WorkerTable::WorkerTable(size_t most) : state_(std::make_shared<State>(most)) {}
WorkerTable::~WorkerTable() = default;

UpstreamChannel WorkerTable::connchan(const std::string& connectionUrl, Clock clock, Duration reuseWindow) {
  auto channel = std::make_shared<Channel>(state_, connectionUrl, std::move(clock), reuseWindow);
  channel->start();
  return channel;
}

size_t WorkerTable::running() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->running.size();
}

WorkerTable& sessionWorkers() {
  static WorkerTable* table = new WorkerTable(kSessionsInUse);  // never destroyed: sessions outlive main
  return *table;
}

UpstreamChannel connchan(const std::string& connectionUrl, Clock clock, Duration reuseWindow) {
  return sessionWorkers().connchan(connectionUrl, std::move(clock), reuseWindow);
}

std::unique_ptr<TcpStream> openTCPConnection(const std::string& url, Duration timeout) {
  auto uri = Uri::parseAbsolute(url);
  if (!uri || !uri->hasAuthority() || uri->host().empty())
    throw InternalError("openTCPConnection: cannot read the authority of " + show(url));
  int port = uri->portOr(80);
  int fd = connectTcp(uri->host(), port, "openTCPConnection", timeout);
  return std::make_unique<TcpStream>(fd);
}

}  // namespace Qel
