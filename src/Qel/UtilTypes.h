// Qel/UtilTypes: the records that carry one browser request's context and one
// session's cells through the system, and the system's own error types.
//
// Records are plain values; what changes during a session lives in the cells they
// point to (Concurrent.h). A `RefType` lives for one browser request; the
// `SessionDataType` it points to lives until the process ends.
//
// Thread contract: records are immutable once built and may be copied and read from
// any thread. Cells take only their own mutex. The locked status cell is held for a
// whole status fetch; a holder of it takes no other lock of this module.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Qel/Concurrent.h"
#include "Qel/Time.h"
#include "Qel/Uri.h"

struct sqlite3;

namespace Qel {

// ---------------------------------------------------------------------------------
// Errors. Each kind is caught by its own type; `what()` is the printed text.

class InternalError : public std::exception {
 public:
  explicit InternalError(std::string message);
  const std::string& message() const { return message_; }
  // "InternalError " and the message in printed form; `asArgument` adds parentheses.
  std::string printed(bool asArgument = false) const;
  const char* what() const noexcept override { return printed_.c_str(); }

 private:
  std::string message_;
  std::string printed_;
};

class ConnectionException : public std::exception {
 public:
  // The printed text; never quoted or parenthesised, whatever surrounds it.
  const std::string& printed() const { return printed_; }
  const char* what() const noexcept override { return printed_.c_str(); }

 protected:
  explicit ConnectionException(std::string printed) : printed_(std::move(printed)) {}

 private:
  std::string printed_;
};

class UrlMismatchException : public ConnectionException {
 public:
  UrlMismatchException(std::string requestedUrl, Uri receivedUri);
  const std::string requestedUrl;
  const Uri receivedUri;
};

class NotLoggedInException : public ConnectionException {
 public:
  NotLoggedInException();
};

class ApiPageException : public ConnectionException {
 public:
  explicit ApiPageException(std::string page);
  const std::string page;
};

class HttpRequestException : public ConnectionException {
 public:
  HttpRequestException(Uri uri, std::exception_ptr cause);
  const Uri uri;
  const std::exception_ptr cause;
};

// An error of the platform or a library that has no type of its own here (socket and
// file failures, SQLite errors, end of data). Its printed text is the message.
class SystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The printed text of any error: ours by their rules, others by `what()`.
// `asArgument` parenthesises an InternalError that stands inside a larger value.
// An exception_ptr to something that is no std::exception (Lua's own error) is not
// printed: it is raised again; an empty one prints as "".
std::string printedError(const std::exception& e, bool asArgument = false);
std::string printedError(const std::exception_ptr& e, bool asArgument = false);

// For the `catch (const std::exception&)` block of a job that a worker runs and whose
// failure the worker reports, while a caller waits on `cell` for the job's result:
// fills the cell with the exception being handled and raises, for the worker, a
// SystemError of the same printed text. The worker's report reads the same, and the
// two threads never share one exception object (whose life is counted inside the
// uninstrumented standard library, which orders nothing the race detector can see).
template <class T>
[[noreturn]] void failWaiterAndRaise(ReplyCell<T>& cell) {
  std::string printed = printedError(std::current_exception());
  cell.failCurrent();
  throw SystemError(printed);
}

// ---------------------------------------------------------------------------------
// A value that may carry its own failure: an InternalError raised where it is used.

template <class T>
class Fallible {
 public:
  Fallible(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  static Fallible failure(std::string message) { return Fallible(InternalError(std::move(message))); }
  explicit Fallible(InternalError error) : value_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(value_); }
  const T& get() const {
    if (auto* e = std::get_if<InternalError>(&value_)) throw *e;
    return std::get<T>(value_);
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }
  // Comparing forces both sides, as using the values would.
  friend bool operator==(const Fallible& a, const Fallible& b) { return a.get() == b.get(); }

 private:
  std::variant<T, InternalError> value_;
};

// ---------------------------------------------------------------------------------
// HTTP records shared by the message layer, the worker and the page requests.

struct Header {
  std::string name;  // printed form: canonical for standard names, as given otherwise
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using HeaderList = std::vector<Header>;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
using FormParams = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ... or a custom method as given
  Uri uri;
  HeaderList headers;
  std::string body;  // bytes
};

struct HttpResponse {
  std::string code;    // three digits, e.g. "200"
  std::string reason;  // reason phrase
  HeaderList headers;
  std::string body;  // bytes
};

// The failure value of a read of the HTTP layer.
struct ConnError {
  enum Kind { Reset, Closed, Parse, Other };
  Kind kind;
  std::string message;  // Parse: "<step> <description>"; Other: the description
  friend bool operator==(const ConnError&, const ConnError&) = default;
};
template <class T>
using ReadResult = std::variant<ConnError, T>;

// The reply to one upstream request (keep-alive worker and one-shot requests).
struct UpstreamReply {
  Uri absoluteUri;  // the request's absolute URI
  std::string body;
  HeaderPairs headers;  // in received order
  std::string statusCode;
};

// A fetched page: the last reply's body, the URI of the last request made for it, and
// the kept headers of redirecting replies in front of the last reply's headers.
struct PageResult {
  std::string body;
  Uri finalUri;
  HeaderPairs headers;
};

// One request for a session's upstream worker. `replyCell` is filled exactly once.
struct UpstreamRequest {
  Uri absoluteUri;
  HttpRequest request;  // built with the absolute-URI option
  std::shared_ptr<ReplyCell<UpstreamReply>> replyCell;
};

// A session's way to the game server (made by `connchan`, UpstreamWorker.h). `push`
// hands one request to the session's worker in the calling thread and returns once it
// is on its way, never waiting for a reply; requests one thread pushes go out in that
// order. Any thread; never raises (a failure is the request's result).
class UpstreamLink {
 public:
  virtual ~UpstreamLink() = default;
  virtual void push(UpstreamRequest item) = 0;
};
using UpstreamChannel = std::shared_ptr<UpstreamLink>;

// ---------------------------------------------------------------------------------
// State key and maps (their operations are the State and Command modules').

using StateMap = std::map<std::string, std::string>;

struct StateMaps {
  StateMap request, session, character, ascension, day;  // in this order
};

// (character name, ascension number, day of the run, session identifier). Fields come
// from the game API status and may carry their own failure.
struct StateKey {
  Fallible<std::string> charName;
  Fallible<int64_t> ascension;
  Fallible<int64_t> day;
  Fallible<std::string> sessionId;
};

struct SessionState {
  StateKey key;
  StateMaps maps;
};

// ---------------------------------------------------------------------------------
// Records of a request and a session.

struct RefType;
struct ItemDataType;     // parsed item reference data; the scripting host's
struct LuaInstanceCell;  // a cached Lua instance with its lock; the scripting host's

// A session's cached interpreters by (script file, run level).
using LuaInstanceMap = std::map<std::pair<std::string, std::string>, std::shared_ptr<LuaInstanceCell>>;

using LogAction = std::function<void()>;
using LogQueue = std::shared_ptr<BlockingQueue<LogAction>>;
using DbHandle = sqlite3*;
using DbJob = std::function<void(DbHandle)>;
// Queues a job on the state database named from the context's status at the call.
using JobSubmitter = std::function<void(const RefType&, DbJob)>;
// Queues a job on the log database named from the status text given: the status a
// page was loaded with, so its row goes to the log of that run even when the page
// ended it. The text is read before the job is queued; the job may own it.
using LogJobSubmitter = std::function<void(std::string_view status, DbJob)>;

// The locked cell of the cached game API status text (absent: not fetched yet); made,
// renewed and read by SessionStatus.h.
using StatusCell = LockedCell<std::optional<std::string>>;

// A page outcome of `processPageFn`: finished, or failed (`isErrorPage`: the page carries
// a red box with the error; its URI is "/error" after a raised failure, the final URI
// after a script error of process-page.lua).
struct ProcessedPage {
  bool isErrorPage = false;
  std::string text;
  Uri uri;
};

struct LogRefStuff {
  LogQueue logQueue;      // real log queue, or the discarding one for chat-like requests
  LogQueue httpLogQueue;  // always the real log queue
  std::shared_ptr<Cell<std::vector<std::string>>> unusedList;  // made once by the server
};

struct ProcessingRefStuff {
  std::function<Waiter<ProcessedPage>(const RefType&, const Uri&, const std::optional<FormParams>&)> processPageFn;
  std::function<Waiter<PageResult>(const RefType&, const Uri&, const std::optional<FormParams>&)> rawRetrieveFn;
  std::function<Waiter<PageResult>(const RefType&, const Uri&, const std::optional<FormParams>&, bool refresh)>
      pageRequestFn;
  std::function<Waiter<std::string>(const RefType&)> apiStatusFn;
};

struct ConnectionType {
  std::optional<std::string> connCookie;
  std::string connUserAgent;
  Uri connBaseUri;
  UpstreamChannel connChannel;
};

struct SessionDataType {
  std::shared_ptr<Cell<std::shared_ptr<StatusCell>>> apiStatusCache;
  std::shared_ptr<Cell<UtcTime>> lastRequestTime;
  std::shared_ptr<Cell<std::shared_ptr<const ItemDataType>>> itemDataCache;  // null: absent
  LogJobSubmitter logDbJob;
  JobSubmitter stateDbJob;
  std::shared_ptr<Cell<std::optional<SessionState>>> sessionStateRef;
  std::shared_ptr<Cell<LuaInstanceMap>> luaInstances;
};

// At most this many sessions hold their costly parts at once: a running upstream worker
// (its threads and socket; UpstreamWorker.h) and cached interpreters with the item index
// (the session table, QuillmarServer/Connections.h). A session beyond it keeps its record.
constexpr size_t kSessionsInUse = 64;

struct ServerSessionType {
  UpstreamChannel chatConnChannel;
  UpstreamChannel pageConnChannel;
  std::shared_ptr<SessionDataType> serverSessionData;
};

struct OtherRefStuff {
  std::optional<ConnectionType> connection;      // unset only in the server-level context
  std::shared_ptr<SessionDataType> sessionData;  // shared by every request of the session
  std::shared_ptr<std::atomic<int64_t>> timingDepth;
};

struct RefType {
  LogRefStuff logstuff;
  std::optional<ProcessingRefStuff> processingstuff;  // unset until makeRef installs it
  OtherRefStuff otherstuff;
  bool stateValid = false;
};

// Reaching into a context. Unset parts raise InternalError.
const ConnectionType& refConnection(const RefType& ref);
SessionDataType& refSessionData(const RefType& ref);
std::atomic<int64_t>& refTimingDepth(const RefType& ref);
const LogQueue& refLogQueue(const RefType& ref);
const ProcessingRefStuff& refProcessing(const RefType& ref);
Waiter<std::string> refApiStatusFn(const RefType& ref);

// Runs the context's status getter and its waiter; gives the status text.
std::string getCachedApiStatus(const RefType& ref);
// The same, for its effect of filling the cache.
void prefetchApiStatus(const RefType& ref);
// The session's state cell when the state is valid; otherwise a value that raises
// InternalError "Invalid state while trying to read" when used.
Fallible<std::shared_ptr<Cell<std::optional<SessionState>>>> getStateRefChecked(const RefType& ref);
bool canReadState(const RefType& ref);

}  // namespace Qel
