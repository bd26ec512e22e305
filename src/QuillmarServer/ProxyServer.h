// QuillmarServer/ProxyServer: the local web server the browser talks to.
// `runproxyserver` creates, in this order, the text-log queue and its writer, the
// discard queue and its reader, the server's own logging context, the listening
// socket (all IPv4 interfaces, address reuse, backlog 128), the request queue with its
// one request worker, the chat queue with its dispatcher, the session table and the
// two database tables, the "loaded" flag and the start-up thread; then it accepts
// connections until a failure of the listening socket ends it.
//
// Threads: the caller's, which waits for the end of the server (a failure of the
// listening socket, SIGINT, SIGTERM) and raises it; the log writer and the discard
// reader (LogQueues.h); the request worker, which runs the page handler for every page
// request of every session strictly one after another, and which, while it has had no
// request for half a second or more after work, gives the memory freed in every
// thread's heap back to the system (malloc_trim, when a megabyte more lies free than at
// its last trim; never between the pages of a burst); the chat dispatcher, which
// starts one thread per chat-like request; the start-up thread, which runs the
// reference-data refresh check, then sets "loaded", then opens the browser unless
// QUILLMAR_LAUNCH_BROWSER is exactly "0"; the connection threads; one worker per
// opened database (DbWorkers.h).
// Connection threads accept for themselves: an idle one waits in accept() and serves
// the connection it gets, having started another waiting thread when it was the last
// one waiting. So every connection has its own thread, without a limit; a thread done
// with its connection waits again only while fewer than two do (a waiting thread holds
// a descriptor number), else it goes back to the pool of Qel::startThread, which the
// next start reuses. Every thread catches every std::exception at its top and prints
// it; none of their failures ends the process. Running out of descriptors, memory or
// buffers does not end the server either: the accepting thread prints "acceptError:
// accept: " and the reason once per spell, and accepts again every 100 ms; the
// connections meanwhile wait in the backlog and are served once a descriptor is free.
//
// While "loaded" is false every connection is read and answered 503; afterwards a
// connection runs `handle_connection` (Connections.h). Printed by the connection
// thread: "proxyError IO: " and the error for a failure of the connection itself
// (SystemError), "proxyError Some: " for any other (then reported once more on
// standard error, as a thread's failure). A failed refresh check prints "Failed to
// check data files: " and the error, and the server still comes up.
//
// Thread contract: `runproxyserver` is called once, from the main thread after
// `watch_interrupt_signals` (Platform.h), whose signals end the server with an
// InterruptedError. Every table and queue takes only its own lock (Connections.h,
// DbWorkers.h). Lifetime: everything created lives until the process ends; queued log
// lines and database jobs are lost then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Qel/UtilTypes.h"
#include "QuillmarServer/Connections.h"

namespace QuillmarServer {

constexpr int64_t kDefaultPort = 18481;

// The port QUILLMAR_PORT's text names (absent: 18481), read as a whole number; a text
// that is not one gives a value that raises InternalError naming the text when used.
Qel::Fallible<int64_t> port_setting(const std::optional<std::string>& text);

// The listening socket: raises (leaving nothing open) for a port outside 1 to 65535
// (InternalError naming the value), for the failure of `port`, and when the socket
// cannot be made, bound or listened on (SystemError, e.g. "bind 0.0.0.0:18481:
// Address already in use").
int listen_socket(const Qel::Fallible<int64_t>& port);

// The server; see the header comment. Never returns: it ends only by raising, when the
// port is unusable, the listening socket fails, or SIGINT or SIGTERM arrives.
[[noreturn]] void runproxyserver(RequestHandler pageHandler, RequestHandler chatHandler,
                                 const Qel::Fallible<int64_t>& port);

// The 503 answer while the reference data load.
Qel::HttpResponse loading_response();

}  // namespace QuillmarServer
