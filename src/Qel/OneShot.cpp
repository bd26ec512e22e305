/*
 * Carries out one HTTP exchange on a fresh connection and turns the outcome into a reply or an
 * exception. Each exchange settles its target, prints the head, connects, writes head and body,
 * flushes, then reads the reply head and lets `switchResponse` finish. Failures returned as values
 * become SystemError in one shared step, while thrown errors bypass it.
 */
#include "Qel/OneShot.h"

#include <atomic>

#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace Qel {

namespace {

std::atomic<int64_t> oneShotTimeoutMicros{0};  // 0: kOneShotTimeout

struct HostPort {
  std::string host;
  int port;
};

// Puts a dummy scheme in front so the URI parser can split a bare authority: "cache:3128" gives
// host "cache" and port 3128, "cache" alone gives port 80. An empty host counts as invalid.
std::optional<HostPort> authorityOf(const std::string& authority) {
  auto uri = Uri::parseAbsolute("proxy://" + authority + "/");
  if (!uri || !uri->hasAuthority() || uri->host().empty()) return std::nullopt;
  return HostPort{uri->host(), uri->portOr(80)};
}

// The request's own authority: its Host header, else its URI's.
HostPort requestAuthority(const HttpRequest& request) {
  std::string authority = findHeader(request.headers, "Host").value_or(request.uri.authorityText());
  auto hp = authorityOf(authority);
  if (!hp) throw InternalError("Invalid request authority: " + show(authority));
  return *hp;
}

// The reply carries `request.first`, the URI as the caller gave it, not the address connected to.
UpstreamReply replyOrRaise(const char* who, const FormRequest& request, ReadResult<HttpResponse> result) {
  if (auto* e = std::get_if<ConnError>(&result)) {
    std::string left = printedLeft(*e);
    consoleLine(std::string(who) + ": " + left);
    throw SystemError(std::string(who) + " [" + left + "]");
  }
  auto& rsp = std::get<HttpResponse>(result);
  return UpstreamReply{request.first, std::move(rsp.body), headerPairs(rsp.headers), rsp.code};
}

}  // namespace

Duration oneShotTimeout() {
  int64_t micros = oneShotTimeoutMicros.load();
  // Zero and negative values both select the default.
  return micros > 0 ? Duration{micros} : kOneShotTimeout;
}

void setOneShotTimeoutForTesting(Duration timeout) { oneShotTimeoutMicros.store(timeout.micros); }

ReadResult<HttpResponse> simpleRequestViaProxy(const HttpRequest& request) {
  HostPort target;
  if (auto proxy = getEnvSetting("QUILLMAR_USE_PROXY_SERVER")) {
    auto hp = authorityOf(*proxy);
    if (!hp) throw InternalError("Invalid QUILLMAR_USE_PROXY_SERVER value: " + show(*proxy));
    target = *hp;
  } else {
    target = requestAuthority(request);
  }
  HttpRequest req = request;
  // Works on the copy: an existing "Connection" header goes first, so it cannot contradict the
  // "close" added next.
  std::erase_if(req.headers, [](const Header& h) { return h.name == "Connection"; });
  req.headers.push_back({"Connection", "close"});
  std::string requestHead = printRequestHead(req);  // a broken header fails before connecting

  TcpStream stream(connectTcp(target.host, target.port, "openTCPConnection", oneShotTimeout()));
  stream.connWriteBlock(requestHead);
  stream.connWriteBlock(req.body);
  stream.connFlush();
  // Starts as a failure value, so EndOfData below leaves "closed" in place and the caller gets a
  // value, not an exception.
  ReadResult<ResponseHead> head = ConnError{ConnError::Closed, ""};
  try {
    head = readResponseHead(stream);
  } catch (const EndOfData&) {
    // closed before any reply: the library's "connection closed" value
  }
  // The body has been sent already: a 100 must not make us send it twice.
  return switchResponse(stream, true, true, std::move(head), req);
}

ReadResult<HttpResponse> sendRequestTls(const HttpRequest& request) {
  HostPort target = requestAuthority(request);
  std::string requestHead = printRequestHead(request);  // a broken header fails before connecting
  int fd = connectTcp(target.host, 443, "sendRequestTls", oneShotTimeout());
  SslConnection conn(tlsClientHandshake(fd, target.host));
  // Declared after `conn`, so it is destroyed first: the close notice goes out while the
  // connection still exists, on return and on exceptions alike.
  struct CloseNotify {
    SslConnection& c;
    ~CloseNotify() {
      c.cell().withAtomic([](SslConn& s) { s.sslContext->closeNotify(); });
    }
  } closer{conn};
  conn.connWriteBlock(requestHead);
  conn.connWriteBlock(request.body);
  conn.connFlush();
  auto head = readResponseHead(conn);
  return switchResponse(conn, true, true, std::move(head), request);
}

UpstreamReply doHTTPreq(const FormRequest& request) {
  ReadResult<HttpResponse> result;
  // The proxy setting outranks the scheme: when it is set, even an "https:" URI takes the proxy
  // path.
  if (getEnvSetting("QUILLMAR_USE_PROXY_SERVER")) {
    result = simpleRequestViaProxy(request.second);
  } else if (request.first.scheme() == "https:") {
    result = sendRequestTls(request.second);
  } else {
    result = simpleRequestViaProxy(request.second);
  }
  return replyOrRaise("doHTTPreq", request, std::move(result));
}

UpstreamReply doHTTPSreq(const FormRequest& request) {
  return replyOrRaise("doHTTPSreq", request, sendRequestTls(request.second));
}

}  // namespace Qel
