// Qel/UpstreamWorker (module Qel.HttpLowlevel): the per-session keep-alive worker.
//
// `connchan` makes a session's channel and starts its worker. A request pushed on the
// channel is written on one kept-alive plain-HTTP connection without waiting for
// earlier replies (pipelining, at most 80 per connection), and a reader thread per
// connection hands each reply to its request's `replyCell`, in order. A connection is
// replaced after the reply to its 80th request, after a reply saying "Connection:
// close", after a failed write or read (the requests still waiting on it are sent
// again, in order, on the new one), and when a request comes more than 60 seconds
// after the last reply that kept it (that old connection still delivers its
// outstanding replies, then closes). A read fails when the server sends nothing for
// the one-shot timeout (`oneShotTimeout()`, OneShot.h): "Upstream reply stalled:
// nothing received for 60s"; connecting and writing are bounded alike. Bytes that
// arrive while nothing is outstanding (a server's idle "408", an unasked-for or extra
// reply, the server's close) are never given to a request: that connection is dropped
// and the next request goes out on a new one. A connection idle past the 60-second
// rule (nothing outstanding, the last kept reply longer ago) is closed by its reader,
// so an idle worker holds no socket and no thread; its next request opens a new one.
//
// Running workers are counted by a `WorkerTable`; the sessions' table lets at most
// `kSessionsInUse` (UtilTypes.h) run at once. A channel that needs a worker (a new one,
// or one whose worker was stopped) while its table is full stops the least recently
// used worker that has no request unanswered (pushed and its result not yet filled):
// that worker's connection is given up as under the 60-second rule, so its reader ends
// and its socket closes, and its session's next request starts a new worker, which
// opens a new connection for it as after the 60-second replacement. A worker with a
// request unanswered is never stopped; the table then holds more than its bound until
// one is free. "Used" counts the channel's start and each push.
//
// Threads per worker: the opener (once, for a new channel: connecting starts at once,
// not at the first request) and one reader per open connection. There is no dispatcher:
// the pushing thread serves its request itself. Holding the worker's state cell it
// applies the 60-second rule (connecting when it must, as a worker started again does
// at its first request) and queues the request for writing; after letting the cell go
// it writes what is queued, unless another thread is writing on that connection, which
// then writes it too. So a socket write that blocks never keeps a reader from reading
// on, and a page costs one hand-off between threads, reader to caller. A reader with
// nothing outstanding waits on its socket, not on its sent queue (a request is on that
// queue before it is written): until bytes or the end arrive, until the reuse window
// has passed (it then closes the connection and ends), or until shutting the socket's
// read side ends the wait at once. Every pushed request receives exactly one result in
// its `replyCell`: its reply or a failure; nothing here waits for a caller.
//
// Thread contract: `connchan`, `push`, `WorkerTable` and `openTCPConnection` may be
// called from any thread, holding locks of their own (nothing here waits for them). A
// push returns once its request is written or queued behind a write in progress; it
// waits meanwhile for the worker's state cell, for a connect and for its write, each
// bounded. Locks: a table's mutex, held to look a channel's worker up, start one and
// choose those to stop, never while another lock is taken (workers are stopped after
// it is let go); the worker's state cell, the only lock held across a step (a pusher
// while it serves its request, a reader while it keeps, replaces or closes its
// connection, the table's caller while it stops the worker), under which only short
// mutexes are taken (the queues', the connection's, the thread pool's for a new
// reader); a worker's opening flag, a leaf. Results are filled with none of these held,
// so a cell's `onFilled` action (Concurrent.h) runs in the filling thread (a reader, or a
// pusher whose request failed at once) holding no lock of the worker: it may push,
// served there and then and written by that thread, as a reader writes what a refresh
// handed its new connection. The session page requests (Http.cpp) use it to hand a
// reply to a reply thread only when no caller is already waiting for it.
// Nothing is printed on the console except the `log_http` lines of a failed head or body read.
//
// Lifetime: a channel lives as long as whoever holds it (a session, for ever); its
// worker while it runs: until its table stops it, or until the channel goes (what is
// outstanding is still delivered). A connection is owned jointly by its reader and the
// thread writing on it, and closed when both have let go of it. A table's state lives
// as long as its last channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Qel/HttpLowlevel.h"
#include "Qel/Time.h"
#include "Qel/UtilTypes.h"

namespace Qel {

constexpr int64_t kRequestsPerConnection = 80;
// A request later than this after the last kept reply opens a new connection; exactly
// this long still reuses it.
constexpr Duration kConnectionReuseWindow{60 * 1000 * 1000};

// A count of running workers, with the bound it keeps. Channels hold its state: it
// may go before them.
class WorkerTable {
 public:
  explicit WorkerTable(size_t most);
  ~WorkerTable();
  WorkerTable(const WorkerTable&) = delete;
  WorkerTable& operator=(const WorkerTable&) = delete;

  // A channel for `connectionUrl` (only its authority is used; plain HTTP on its port,
  // 80 when it names none, whatever the scheme), its worker started and connecting
  // now. `clock` is read for the 60-second rule only; tests pass their own, and a
  // shorter `reuseWindow` for that rule and the idle close (the idle wait itself takes
  // real time).
  UpstreamChannel connchan(const std::string& connectionUrl, Clock clock = systemClock(),
                           Duration reuseWindow = kConnectionReuseWindow);
  // Workers running now (started and not stopped).
  size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The sessions' table: at most `kSessionsInUse` workers at once.
WorkerTable& sessionWorkers();

// `sessionWorkers().connchan(...)`.
UpstreamChannel connchan(const std::string& connectionUrl, Clock clock = systemClock(),
                         Duration reuseWindow = kConnectionReuseWindow);

// A connected plain stream to the host and port of `url`'s authority (port 80 when it
// names none), with connectTcp's `timeout`. A URL that does not parse raises
// InternalError; socket, look-up and connect failures raise SystemError
// ("openTCPConnection: host lookup failure for \"h\"", "socket: Too many open files").
std::unique_ptr<TcpStream> openTCPConnection(const std::string& url, Duration timeout = Duration{});

}  // namespace Qel
