// QuillmarServer/Connections: one browser connection once the server has loaded, and
// the session table. `handle_connection` reads the connection's one request, answers
// "/quillmar-test" itself, and for any other request works out the values the
// pipeline runs on (cookie, request URI, form parameters, upstream User-Agent, base
// and connection URLs), finds or creates the request's session, builds its context,
// queues it for the request worker (page requests) or the chat dispatcher (chat-like
// ones), waits for the outcome, answers and closes.
//
// Sessions are keyed by (session identifier of the browser's cookie, connection URL).
// A new session starts its own upstream keep-alive worker (`connchan`) at once, so its
// connection to the game server opens before its first request is sent; records are
// never removed and live until the process ends. What costs memory is held only by the
// sessions in use: a session counts as in use from the lookup of each of its requests
// until that request has been answered, and once more than `kSessionsInUse`
// (UtilTypes.h) sessions have had requests since their caches were last dropped, the
// least recently used of them that are not in use lose their cached interpreters and
// their item index, as the cache-clearing page drops them (each interpreter is closed
// when its last user lets go); their next request makes them again. Their upstream
// workers are bounded the same way by the worker table (UpstreamWorker.h). A record
// keeps its key, its cells and its state maps.
//
// Threads: `handle_connection` runs in the connection's own thread (ProxyServer.h) and
// blocks there, without a time limit, until the request worker or the chat request's
// thread fills the item's reply cell.
//
// Thread contract: any thread. The session table's lock is held for one lookup and, on
// a miss, for creating and inserting the record: starting the worker returns at once,
// after taking the worker table's mutex and perhaps stopping another session's idle
// worker (its state cell, briefly). While it is held the caches of the sessions let go
// are taken out of their cells (each cell's own mutex, for the exchange); they are
// destroyed after it is let go, so a closing interpreter's finalizers never run under
// it. Printed: "recverror " and the read failure when a request does not read. Errors
// of the connection itself (writing, reading, a request target that does not read
// back) leave `handle_connection` for the connection thread to print.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Qel/HttpLowlevel.h"
#include "Qel/UtilTypes.h"
#include "QuillmarServer/DbWorkers.h"

namespace QuillmarServer {

// The page handler and the chat handler, as the server calls them: (request URI, form
// parameters, request context) -> the answer. A failure becomes the request's 500.
using RequestHandler = std::function<Qel::HttpResponse(
    const Qel::Uri& requestUri, const std::optional<Qel::FormParams>& params, const Qel::RefType& ref)>;

// One queued request. `reply` is filled exactly once (by the request worker or the chat
// request's thread) and read once, by the waiting connection thread.
struct RequestItem {
  Qel::Uri requestUri;
  std::optional<Qel::FormParams> params;
  Qel::RefType ref;
  std::shared_ptr<Qel::ReplyCell<Qel::HttpResponse>> reply;
  std::shared_ptr<std::atomic<int64_t>> timingDepth;  // the same counter as ref's
};
using RequestQueue = std::shared_ptr<Qel::BlockingQueue<RequestItem>>;

// (session identifier, connection URL).
using SessionKey = std::pair<std::optional<std::string>, std::string>;

class SessionTable {
  struct Entry;

 public:
  // At most `mostWithCaches` sessions not in use keep their caches.
  explicit SessionTable(size_t mostWithCaches = Qel::kSessionsInUse);

  // A session's record held for one request: the session is in use until it goes.
  class Use {
   public:
    Use(Use&& other) noexcept;
    Use& operator=(Use&&) = delete;
    ~Use();
    const Qel::ServerSessionType& session() const;

   private:
    friend class SessionTable;
    Use(SessionTable* table, Entry* entry) : table_(table), entry_(entry) {}
    SessionTable* table_;
    Entry* entry_;  // null once moved from
  };

  // The record under `key`, in use; on a miss `create` makes it, under the table's
  // lock, and it is added for good. Two first requests with one key therefore share
  // one record. The table must outlive the returned use.
  Use findOrCreate(const SessionKey& key, const std::function<Qel::ServerSessionType()>& create);
  size_t size() const;

 private:
  struct Entry {
    Qel::ServerSessionType session;
    int64_t uses = 0;  // requests under way
    // In `recent_` while its caches may hold anything; `recent_.end()` once they were
    // dropped (and before its first request).
    std::list<Entry*>::iterator place;
  };
  void release(Entry& entry);

  const size_t mostWithCaches_;
  mutable std::mutex mutex_;
  std::map<SessionKey, Entry> sessions_;  // guarded by mutex_
  // Sessions with a request since their caches were last dropped, most recent first;
  // guarded by mutex_.
  std::list<Entry*> recent_;
};

// What every connection thread is handed: made once by `runproxyserver`, shared by all.
struct ServerHandles {
  std::shared_ptr<SessionTable> sessMap;
  RequestQueue reqChan;
  RequestQueue chatChan;
  Qel::LogQueue logChan;
  Qel::LogQueue drainChan;                                         // the chat-like requests' `logQueue`
  std::shared_ptr<Qel::Cell<std::vector<std::string>>> spareList;  // every context's unusedList
  std::shared_ptr<DbWorkerTable> logDbMap;
  std::shared_ptr<DbWorkerTable> stateDbMap;
  std::shared_ptr<std::atomic<int64_t>> srvCounter;  // timing depth of all page requests
};

// The base URL when QUILLMAR_SERVER is not set: a placeholder under the reserved
// ".invalid" domain; a real installation sets the variable to the game server.
inline constexpr const char* kDefaultServerUrl = "http://game.invalid/";

// The request's values.
// The request target's text with a run of leading slashes reduced to one ("//x" -> "/x"),
// read back as a URI reference; absent when it does not read.
std::optional<Qel::Uri> request_uri(const Qel::Uri& target);
// The body as form parameters; absent for an empty body.
std::optional<Qel::FormParams> request_form_params(const std::string& body);
// versionString, " (", the platform word, ")", and " " with the browser's User-Agent
// when it sent one; " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)" is added
// when the whole text holds "Safari" and not "Chrome".
std::string upstream_user_agent(const std::optional<std::string>& browserUserAgent);
// QUILLMAR_SERVER, or kDefaultServerUrl.
std::string base_url_text();
// "proxy://" + QUILLMAR_USE_PROXY_SERVER + "/" when that is set (even to ""), else `baseUrl`.
std::string connection_url_text(const std::string& baseUrl);
// The path is exactly "/favicon.ico", "/newchatmessages.php" or "/submitnewchat.php".
bool is_chat_path(const Qel::Uri& uri);

// A new session's record: its upstream worker for `connectionUrl` (started now), the
// cells with their first values, and the two database submitters over the tables.
Qel::ServerSessionType new_session(const std::string& connectionUrl, const ServerHandles& server);

// The 500 answer of a failed request: "Error:\n\n" and the printed error.
Qel::HttpResponse failure_response(const std::exception_ptr& error);

// The connection's one request, answered; the connection is closed on every path
// except an error leaving this call, after which the caller closes it.
void handle_connection(Qel::TcpStream& conn, const ServerHandles& server);

}  // namespace QuillmarServer
