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

// The reply thread's work for one reply of the worker.
PageResult takeReply(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                     bool refresh, int redirects, const std::string& page, const Uri& absoluteUri,
                     UtcTime start, ReplyCell<UpstreamReply>& replyCell) {
  UpstreamReply reply;
  try {
    reply = replyCell.consume();  // this call is the cell's one reader: the body moves out
  } catch (const std::exception&) {
    throw HttpRequestException(absoluteUri, std::current_exception());
  }
  const ConnectionType& conn = refConnection(ref);

  UtcTime end = nowUtc();
  auto& lastCell = *refSessionData(ref).lastRequestTime;
  UtcTime last = lastCell.read();
  lastCell.write(end);
  std::string text = show(uri);
  if (params) text += " " + show(maskPassword(*params));
  Logging::log_http_timing(ref, text, std::max(start, last), end);

  std::optional<std::string> redirectCookie = conn.connCookie;
  if (auto setCookie = firstHeader(reply.headers, "Set-Cookie")) {
    redirectCookie = setCookie->substr(0, setCookie->find(';'));
    consoleLine("set-cookie_pipe: " + redirectCookie->substr(0, redirectCookie->find('=')));
  }

  if (reply.statusCode.empty() || reply.statusCode[0] != '3')
    return PageResult{std::move(reply.body), std::move(reply.absoluteUri), std::move(reply.headers)};

  auto location = firstHeader(reply.headers, "Location");
  if (!location) throw InternalError("Error parsing redirect: No location header");
  if (redirects >= kMaxRedirects)
    throw InternalError("Too many redirects (limit " + std::to_string(kMaxRedirects) + ") while loading " +
                        page);
  HeaderPairs kept;
  for (const auto& h : reply.headers)
    if (h.first == "Location" || h.first == "Set-Cookie") kept.push_back(h);

  if (auto absolute = Uri::parseAbsolute(*location)) {
    // The one-shot chain sends this cookie to the game server's host only.
    OneShotContext context{redirectCookie, conn.connUserAgent, conn.connBaseUri};
    return requestFollowingRedirects(*absolute, std::nullopt, context, kMaxRedirects - redirects - 1);
  }
  Uri next = parseRelativeLocation(*location);
  PageResult result = request(ref, next, std::nullopt, refresh, redirects + 1, page).take();
  kept.insert(kept.end(), result.headers.begin(), result.headers.end());
  result.headers = std::move(kept);
  return result;
}

// The reply work of one call of httpreq, done exactly once, as soon as the worker's
// reply is in: by the caller when it is already waiting in the waiter (which spares a
// thread switch per page), else by a reply thread of its own that the worker's fill
// hook starts, whether or not anyone ever runs the waiter.
struct PageCall {
  RefType ref;
  Uri uri;
  std::optional<FormParams> params;
  bool refresh = false;
  int redirects = 0;
  std::string page;
  Uri absoluteUri;
  UtcTime start;
  std::shared_ptr<ReplyCell<UpstreamReply>> replyCell;
};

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
    PageCall& c = call;
    try {
      result.put(takeReply(c.ref, c.uri, c.params, c.refresh, c.redirects, c.page, c.absoluteUri, c.start,
                           *c.replyCell));
    } catch (const std::exception&) {
      result.failCurrent();
    }
  }
};

// The pages whose replies are still awaited, by their reply cell.
class PendingPages {
 public:
  void add(const ReplyCell<UpstreamReply>* cell, std::shared_ptr<PendingPage> page) {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_.emplace(cell, std::move(page));
  }
  std::shared_ptr<PendingPage> take(const ReplyCell<UpstreamReply>* cell) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pages_.find(cell);
    if (it == pages_.end()) return nullptr;
    auto page = std::move(it->second);
    pages_.erase(it);
    return page;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const ReplyCell<UpstreamReply>*, std::shared_ptr<PendingPage>> pages_;
};

PendingPages& pendingPages() {
  static PendingPages* pages = new PendingPages;  // never destroyed: workers outlive main
  return *pages;
}

// The worker's fill hook: a reply no caller is waiting for goes to a reply thread of its
// own (pooled, Concurrent.h: none waits for another, as a redirected page's thread waits
// for its follow-up's).
void onReplyFilled(const ReplyCell<UpstreamReply>* cell) {
  auto page = pendingPages().take(cell);
  if (page && page->claim(PendingPage::kReplyThread)) startThread("httpreq reply", [page] { page->work(); });
}

Waiter<PageResult> request(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                           bool refresh, int redirects, const std::string& page) {
  const ConnectionType& conn = refConnection(ref);
  if (refresh)
    refSessionData(ref).apiStatusCache->write(std::make_shared<StatusCell>(std::optional<std::string>()));
  UtcTime start = nowUtc();
  Uri absoluteUri = uri.resolvedAgainst(conn.connBaseUri);
  auto [requestUri, httpRequest] =
      makeFormRequest(conn.connUserAgent, conn.connCookie, absoluteUri, params, /*forProxy=*/true);
  auto replyCell = std::make_shared<ReplyCell<UpstreamReply>>();
  static const bool hooked = (setReplyFilledHook(&onReplyFilled), true);
  (void)hooked;
  auto pending = std::make_shared<PendingPage>();
  pending->call = PageCall{ref, uri, params, refresh, redirects, page, requestUri, start, replyCell};
  pendingPages().add(replyCell.get(), pending);
  conn.connChannel->push(UpstreamRequest{requestUri, std::move(httpRequest), replyCell});

  if (refresh) {
    // Queued after the page above, so the status describes the game after the page.
    startThread("status prefetch", [ref] {
      try {
        prefetchApiStatus(ref);
      } catch (const ConnectionException& e) {
        consoleLine("status retrieval connection error: " + e.printed());
      }
    });
  }

  // The waiter reads the page's result cell; its last copy moves the page out.
  return waiterFor(std::shared_ptr<ReplyCell<PageResult>>(pending, &pending->result), [pending] {
    if (pending->claim(PendingPage::kCaller)) {
      // The entry goes now, in this thread: the worker's fill hook then only looks.
      pendingPages().take(pending->call.replyCell.get());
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
  if (loggedOutTest && (finalPath == "/login.php" || finalPath == "/maint.php"))
    throw NotLoggedInException();
  consoleLine("got uri: " + show(finalUri) + word + url);
  throw UrlMismatchException(url, finalUri);
}

constexpr const char* kRawGetting = " when raw-getting ";

}  // namespace

Waiter<PageResult> httpreq(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                           bool refresh) {
  return request(ref, uri, params, refresh, 0, show(uri));
}

ProcessedPage getPageViaProcessing(const std::string& url, const RefType& ref) {
  return refProcessing(ref).processPageFn(ref, mkuri(url), std::nullopt).take();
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
  return mapWaiter(refProcessing(ref).pageRequestFn(ref, mkuri(url), std::nullopt, false),
                   [url](PageResult r) { return checkPath(url, std::move(r.body), r.finalUri, true, kRawGetting); });
}

}  // namespace Qel
