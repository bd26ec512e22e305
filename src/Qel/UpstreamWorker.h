// Qel/UpstreamWorker (module Qel.HttpLowlevel): the per-session keep-alive worker.
//
// `connchan` starts one worker for a connection URL and returns its request queue at
// once. The worker writes the queued requests on one kept-alive plain-HTTP connection
// without waiting for earlier replies (pipelining, at most 80 per connection) and a
// reader thread per connection hands each reply to its request's `replyCell`, in
// order. A connection is replaced after the reply to its 80th request, after a reply
// saying "Connection: close", after a failed write or read (the requests still
// waiting on it are sent again, in order, on the new one), and when a request comes
// more than 60 seconds after the last reply that kept it (that old connection still
// delivers its outstanding replies, then closes). A read fails when the server sends
// nothing for the one-shot timeout (`oneShotTimeout()`, OneShot.h): "Upstream reply
// stalled: nothing received for 60s"; connecting and writing are bounded alike. Bytes
// that arrive while nothing is outstanding (a server's idle "408", an unasked-for or
// extra reply, the server's close) are never given to a request: that connection is
// dropped and the next request goes out on a new one. A connection idle past the
// 60-second rule (nothing outstanding, the last kept reply longer ago) is closed by its
// reader, so an idle worker holds no socket; its next request opens a new one.
//
// Threads per worker: the opener (runs once), the dispatcher (for ever), and one
// reader per open connection. Requests are queued for writing while the worker's state
// cell is held and written only after it is let go (by the dispatcher, or by the
// reader that replaced its connection), so a socket write that blocks never keeps a
// reader from reading on. A reader with nothing outstanding waits on its socket, not
// on its sent queue (a request is on that queue before it is written), so a page costs
// two hand-offs between threads: caller to dispatcher, reader to caller. That idle
// wait is the worker's only idle state: it lasts until bytes or the end arrive, or
// until the reuse window has passed (then the reader closes the connection and ends);
// shutting the socket's read side ends it at once.
// Every request put on the queue receives exactly one result in its `replyCell`: its
// reply or a failure; nothing here waits for a caller.
//
// Thread contract: `connchan` and `openTCPConnection` may be called from any thread;
// the queue takes many writers. Inside, the worker's state cell is the only lock held
// across a step (the dispatcher while it serves a request, a reader while it keeps,
// replaces or closes its connection); nothing else is locked while it is held, except
// the queues' own short mutexes. Nothing is printed on the console except the `log_http`
// lines of a failed head or body read.
//
// Lifetime: a worker lives until the process ends (sessions are never removed); its
// threads keep it alive. A connection is owned jointly by its reader and the thread
// writing on it, and closed when both have let go of it; a worker whose connection was
// closed for idleness keeps only its dispatcher.
#pragma once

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

// Starts the worker for `connectionUrl` (only its authority is used; plain HTTP on its
// port, 80 when it names none, whatever the scheme) and returns its request queue.
// Connecting starts at once, not on the first request. `clock` is read for the
// 60-second rule only; tests pass their own, and a shorter `reuseWindow` for that rule
// and the idle close (the idle wait itself takes real time).
UpstreamChannel connchan(const std::string& connectionUrl, Clock clock = systemClock(),
                         Duration reuseWindow = kConnectionReuseWindow);

// Called by every worker right after it has filled a request's `replyCell` (with a
// reply or a failure), in the filling thread, with that cell. It must be quick and
// never block or throw. One hook for the process; the session page requests
// (Http.cpp) install it to hand a reply to a reply thread only when no caller is
// already waiting for it.
using ReplyFilledHook = void (*)(const ReplyCell<UpstreamReply>* cell);
void setReplyFilledHook(ReplyFilledHook hook);

// A connected plain stream to the host and port of `url`'s authority (port 80 when it
// names none), with connectTcp's `timeout`. A URL that does not parse raises
// InternalError; socket, look-up and connect failures raise SystemError
// ("openTCPConnection: host lookup failure for \"h\"", "socket: Too many open files").
std::unique_ptr<TcpStream> openTCPConnection(const std::string& url, Duration timeout = Duration{});

}  // namespace Qel
