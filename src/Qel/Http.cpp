#include "Qel/Http.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "Logging/Logging.h"
#include "Qel/Concurrent.h"
#include "Qel/HttpLowlevel.h"
#include "Qel/Printed.h"
#include "Qel/Redirects.h"
#include "Qel/SessionStatus.h"
#include "Qel/UpstreamWorker.h"
#include "Qel/Util.h"

namespace Qel {

namespace {

std::optional<std::string> firstHeader(const HeaderPairs& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

// A redirected page: the Location when it is no absolute URI, as a reference. A
// location with blanks is tried once more with "+" for each blank.
Uri parseRelativeLocation(const std::string& location) {
  if (auto ref = Uri::parseReference(location)) return *ref;
  consoleLine("parseuriref fail: " + show(location));
  std::string plussed = location;
  std::replace(plussed.begin(), plussed.end(), ' ', '+');
  if (auto ref = Uri::parseReference(plussed)) return *ref;
  throw InternalError("Error parsing redirect location: " + show(location));
}

Waiter<PageResult> request(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                           bool refresh, int redirects, const std::string& page);

// The status fetch that follows a page with the refresh flag. Its request is made as
// before, right after the page's (by the status prefetch, or by whichever status read
// comes first), but it is held here until the page's reply is in and put on the worker
// then: so it never goes out pipelined behind the page (a server that holds pipelined
// replies would hold the small status reply behind its cork), and it is on the queue
// before anything that follows from the page, whose result is handed out only after
// `settle`.
class StatusPark {
 public:
  explicit StatusPark(UpstreamChannel channel) : channel_(std::move(channel)) {}

  // The status request: held while the page's reply is not in, else put on at once.
  void send(UpstreamRequest request) {
    bool held = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!replied_) {
        held_.emplace(std::move(request));
        held = true;
      }
    }
    if (held)
      settled_.put(true);
    else
      channel_->push(std::move(request));
  }
  // The status prefetch has made its request (held or sent) or given up without one.
  void prefetchPassed() { settled_.put(true); }
  // The page's reply is in: a held status request goes on the worker now. Never waits
  // (the reply cell's `onFilled` action calls it).
  void replied() {
    std::optional<UpstreamRequest> request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replied_ = true;
      request = std::exchange(held_, std::nullopt);
    }
    if (request) channel_->push(std::move(*request));
  }
  // Before the page's result is handed out: waits until the prefetch has made its
  // request (normally long done), then as `replied`.
  void settle() {
    settled_.wait();
    replied();
  }

 private:
  UpstreamChannel channel_;
  std::mutex mutex_;
  bool replied_ = false;  // the page's reply is in; guarded by mutex_, as held_
  std::optional<UpstreamRequest> held_;
  ReplyCell<bool> settled_;  // filled once a status request is held, or the prefetch has passed
};

// The status parks of pages whose replies are not in, by the status cell the page made.
class StatusParks {
 public:
  void add(const StatusCell* status, std::shared_ptr<StatusPark> park) {
    std::lock_guard<std::mutex> lock(mutex_);
    byStatus_[status] = std::move(park);
  }
  std::shared_ptr<StatusPark> forStatus(const StatusCell* status) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byStatus_.find(status);
    return it == byStatus_.end() ? nullptr : it->second;
  }
  // The page's reply is in: its park is not found by its status cell any more.
  void forget(const StatusCell* status) {
    std::lock_guard<std::mutex> lock(mutex_);
    byStatus_.erase(status);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const StatusCell*, std::shared_ptr<StatusPark>> byStatus_;
};

StatusParks& statusParks() {
  static StatusParks* parks = new StatusParks;  // never destroyed: workers outlive main
  return *parks;
}

// The status cell whose fetch this thread is making (StatusFetchFor), and the park of
// the page whose status prefetch this thread runs. Each is used by the thread's next
// request and cleared by it.
thread_local const StatusCell* fetchingStatusFor = nullptr;
thread_local StatusPark* prefetchingFor = nullptr;
// The form parameters lent to this thread's next request (LentParams).
thread_local std::shared_ptr<const std::optional<FormParams>> lentParams;

// What the reply work of one call of httpreq needs, kept from the call.
struct PageCall {
  RefType ref;
  // The http-log line's text: the URI as given and the masked parameters, these printed
  // only when the reply is in when they were lent (`params`).
  std::string logText;
  std::shared_ptr<const std::optional<FormParams>> params;
  bool refresh = false;
  int redirects = 0;
  std::string page;  // the URI the caller asked for, for the redirect limit's message
  Uri absoluteUri;
  UtcTime start;
  std::shared_ptr<ReplyCell<UpstreamReply>> replyCell;
  std::shared_ptr<StatusPark> statusPark;  // with the refresh flag
};

// The reply thread's work for one reply of the worker.
PageResult takeReply(PageCall& c) {
  UpstreamReply reply;
  try {
    reply = c.replyCell->consume();  // this call is the cell's one reader: the body moves out
  } catch (const std::exception&) {
    throw HttpRequestException(c.absoluteUri, std::current_exception());
  }
  const RefType& ref = c.ref;
  const ConnectionType& conn = refConnection(ref);

  UtcTime end = nowUtc();
  auto& lastCell = *refSessionData(ref).lastRequestTime;
  UtcTime last = lastCell.read();
  lastCell.write(end);
  if (c.params) {
    if (*c.params) {
      c.logText += ' ';
      showsMasked(c.logText, **c.params);
    }
    c.params.reset();
  }
  Logging::log_http_timing(ref, std::move(c.logText), std::max(c.start, last), end);

  std::optional<std::string> redirectCookie = conn.connCookie;
  if (auto setCookie = firstHeader(reply.headers, "Set-Cookie")) {
    redirectCookie = setCookie->substr(0, setCookie->find(';'));
    consoleLine("set-cookie_pipe: " + redirectCookie->substr(0, redirectCookie->find('=')));
  }

  if (reply.statusCode.empty() || reply.statusCode[0] != '3')
    return PageResult{std::move(reply.body), std::move(reply.absoluteUri), std::move(reply.headers)};

  auto location = firstHeader(reply.headers, "Location");
  if (!location) throw InternalError("Error parsing redirect: No location header");
  if (c.redirects >= kMaxRedirects)
    throw InternalError("Too many redirects (limit " + std::to_string(kMaxRedirects) + ") while loading " +
                        c.page);
  HeaderPairs kept;
  for (const auto& h : reply.headers)
    if (h.first == "Location" || h.first == "Set-Cookie") kept.push_back(h);

  if (auto absolute = Uri::parseAbsolute(*location)) {
    // The one-shot chain sends this cookie to the game server's host only.
    OneShotContext context{redirectCookie, conn.connUserAgent, conn.connBaseUri};
    return requestFollowingRedirects(*absolute, std::nullopt, context, kMaxRedirects - c.redirects - 1);
  }
  Uri next = parseRelativeLocation(*location);
  PageResult result = request(ref, next, std::nullopt, c.refresh, c.redirects + 1, c.page).take();
  kept.insert(kept.end(), result.headers.begin(), result.headers.end());
  result.headers = std::move(kept);
  return result;
}

// The reply work of one call of httpreq, done exactly once, as soon as the worker's
// reply is in: by the caller when it is already waiting in the waiter (which spares a
// thread switch per page), else by a reply thread of its own that the reply cell's
// `onFilled` action starts, whether or not anyone ever runs the waiter.
struct PendingPage {
  enum : int { kFree, kCaller, kReplyThread };

  PageCall call;
  ReplyCell<PageResult> result;
  std::atomic<int> owner{kFree};

  bool claim(int who) {
    int expected = kFree;
    return owner.compare_exchange_strong(expected, who);
  }
  void work() {
    // The status request goes on the worker before anything can follow from this page.
    if (call.statusPark) call.statusPark->settle();
    try {
      result.put(takeReply(call));
    } catch (const std::exception&) {
      result.failCurrent();
    }
  }
};

Waiter<PageResult> request(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                           bool refresh, int redirects, const std::string& page) {
  const ConnectionType& conn = refConnection(ref);
  UtcTime start = nowUtc();
  Uri absoluteUri = uri.resolvedAgainst(conn.connBaseUri);
  auto [requestUri, httpRequest] =
      makeFormRequest(conn.connUserAgent, conn.connCookie, absoluteUri, params, /*forProxy=*/true);
  auto replyCell = std::make_shared<ReplyCell<UpstreamReply>>();
  auto pending = std::make_shared<PendingPage>();
  PageCall& call = pending->call;
  call.ref = ref;
  call.logText = show(uri);
  std::shared_ptr<const std::optional<FormParams>> lent = std::exchange(lentParams, nullptr);
  if (lent && lent.get() == &params) {
    call.params = std::move(lent);
  } else if (params) {
    call.logText += ' ';
    showsMasked(call.logText, *params);
  }
  call.refresh = refresh;
  call.redirects = redirects;
  call.page = page;
  call.absoluteUri = requestUri;
  call.start = start;
  call.replyCell = replyCell;
  const StatusCell* status = nullptr;  // the page's own, with the refresh flag
  if (refresh) {
    std::shared_ptr<StatusCell> statusCell = renewApiStatusCell(ref);
    status = statusCell.get();
    call.statusPark = std::make_shared<StatusPark>(conn.connChannel);
    statusParks().add(status, call.statusPark);
  }

  // A status fetch this thread makes (StatusFetchFor), or runs as a page's prefetch:
  // its request waits for that page's reply when it is not in yet.
  StatusPark* prefetchOf = std::exchange(prefetchingFor, nullptr);
  std::shared_ptr<StatusPark> behind;
  if (const StatusCell* fetching = std::exchange(fetchingStatusFor, nullptr))
    behind = statusParks().forStatus(fetching);
  UpstreamRequest item{requestUri, std::move(httpRequest), replyCell};
  // Run by the thread that fills the reply cell (a reader, or this one when the push
  // fails at once), right after the fill and with no lock of the worker held: a held
  // status request goes on the worker, and a reply no caller is waiting for goes to a
  // reply thread of its own (pooled, Concurrent.h: none waits for another, as a
  // redirected page's thread waits for its follow-up's). The cell lets go of the action,
  // and so of `pending`, when it runs it.
  std::function<void()> whenIn = [pending, status] {
    if (pending->call.statusPark) {
      statusParks().forget(status);
      pending->call.statusPark->replied();
    }
    if (pending->claim(PendingPage::kReplyThread)) startThread("httpreq reply", [pending] { pending->work(); });
  };
  replyCell->onFilled(whenIn);  // a new cell: neither filled nor given an action yet
  if (behind)
    behind->send(std::move(item));
  else
    conn.connChannel->push(std::move(item));
  if (prefetchOf) prefetchOf->prefetchPassed();

  if (refresh) {
    // Its request is made now, behind the page's, and goes out once the page's reply is in.
    try {
      startThread("status prefetch", [ref, park = call.statusPark] {
        // However the prefetch ends, the page's result is not held for it any longer.
        struct Passing {
          StatusPark& park;
          ~Passing() {
            if (std::exchange(prefetchingFor, nullptr)) park.prefetchPassed();
          }
        } passing{*park};
        prefetchingFor = park.get();
        try {
          prefetchApiStatus(ref);
        } catch (const ConnectionException& e) {
          consoleLine("status retrieval connection error: " + e.printed());
        }
      });
    } catch (const std::exception&) {
      call.statusPark->prefetchPassed();
      throw;
    }
  }

  // The waiter reads the page's result cell; its last copy moves the page out.
  return waiterFor(std::shared_ptr<ReplyCell<PageResult>>(pending, &pending->result), [pending] {
    if (pending->claim(PendingPage::kCaller)) {
      try {
        pending->call.replyCell->wait();
      } catch (const std::exception&) {
        // A failed request: takeReply reads the failure again.
      }
      pending->work();
    }
  });
}

// The path check of the checked page operations: the page text when the fetch ended at
// the path asked for.
std::string checkPath(const std::string& url, std::string text, const Uri& finalUri, bool loggedOutTest,
                      const char* word) {
  const std::string& finalPath = finalUri.path();
  if (mkuri(url).path() == finalPath) return text;
  if (loggedOutTest && (finalPath == "/login.php" || finalPath == "/maint.php")) throw NotLoggedInException();
  consoleLine("got uri: " + show(finalUri) + word + url);
  throw UrlMismatchException(url, finalUri);
}

constexpr const char* kRawGetting = " when raw-getting ";

}  // namespace

StatusFetchFor::StatusFetchFor(const StatusCell* cell) { fetchingStatusFor = cell; }
StatusFetchFor::~StatusFetchFor() { fetchingStatusFor = nullptr; }

LentParams::LentParams(std::shared_ptr<const std::optional<FormParams>> params) { lentParams = std::move(params); }
LentParams::~LentParams() { lentParams = nullptr; }

Waiter<PageResult> httpreq(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                           bool refresh) {
  return request(ref, uri, params, refresh, 0, show(uri));
}

ProcessedPage postPage(const std::string& url, const FormParams& params, const RefType& ref) {
  return refProcessing(ref).processPageFn(ref, mkuri(url), params).take();
}

std::string postPageChecked(const std::string& url, const FormParams& params, const RefType& ref) {
  ProcessedPage page = postPage(url, params, ref);
  return checkPath(url, std::move(page.text), page.uri, false, " when posting ");
}

std::string rawGetPage(const std::string& url, const RefType& ref) {
  PageResult r = refProcessing(ref).rawRetrieveFn(ref, mkuri(url), std::nullopt).take();
  return checkPath(url, std::move(r.body), r.finalUri, true, kRawGetting);
}

std::string rawGetApiPage(const std::string& url, const RefType& ref) {
  return rawGetApiPageAsync(url, ref).take();
}

Waiter<std::string> rawGetApiPageAsync(const std::string& url, const RefType& ref) {
  return mapWaiter(refProcessing(ref).pageRequestFn(ref, mkuri(url), std::nullopt, false), [url](PageResult r) {
    return checkPath(url, std::move(r.body), r.finalUri, true, kRawGetting);
  });
}

}  // namespace Qel
