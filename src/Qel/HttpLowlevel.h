// Qel/HttpLowlevel: the HTTP message layer and its connections.
//
// `ConnFunctionsBundle` is the one interface the message readers talk to. It has two
// implementations: `TcpStream`, a buffered stream over a connected TCP socket (plain
// HTTP to the game server, the upstream proxy, and the browser's connections to the
// local server), and `SslConnection`, a TLS connection kept as a locked `SslConn`
// (one-shot HTTPS exchanges). Above them sit the upstream side (`makeFormRequest`, the
// request on the wire, `readResponseHead`, `switchResponse`) and the local server side
// (`receiveHTTP`, `respondHTTP`). The two sides end a message head by different rules
// on purpose: upstream only a "\r\n" line ends it, downstream a bare "\n" does too.
//
// Text is bytes: every std::string here passes bytes unchanged between wire and caller.
//
// Thread contract: the message functions keep no state and may run in any thread.
// A `TcpStream` has independent read and write sides, each behind its own mutex: one
// thread may read while another writes; `shutdown` may be called from any thread at
// any time. An `SslConnection` holds its cell for a whole operation, so operations on
// one TLS connection run strictly one after another. No other lock is taken.
//
// Failures: readers return a `ConnError` value for what the peer *said* wrong (parse
// failures); what the connection *did* (end of data, reset, TLS alert) is raised as an
// error and never turned into a value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Qel/Concurrent.h"
#include "Qel/Uri.h"
#include "Qel/UtilTypes.h"

namespace Qel {

// ---------------------------------------------------------------------------------
// Connections.

// Raised by a read that finds the connection already at its end (the peer closed, or
// a TLS close notification). A SystemError, so callers that print errors need nothing
// special.
class EndOfData : public SystemError {
 public:
  using SystemError::SystemError;
};

class ConnFunctionsBundle {
 public:
  virtual ~ConnFunctionsBundle() = default;
  // Exactly n bytes; fewer only when a plain stream ends first. n = 0 reads nothing;
  // a negative n raises SystemError without reading.
  virtual std::string connReadBlock(int64_t n) = 0;
  // One line including its final "\n" (a "\r" before it stays). Raises EndOfData when
  // the connection is already at its end.
  virtual std::string connGetLine() = 0;
  virtual void connWriteBlock(std::string_view bytes) = 0;
  virtual void connFlush() = 0;
  // Everything up to the peer's close.
  virtual std::string connGetContents() = 0;
};

// The plain buffered stream over a connected TCP socket.
class TcpStream : public ConnFunctionsBundle {
 public:
  // Takes ownership of the connected socket `fd`; the destructor closes it.
  explicit TcpStream(int fd);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  std::string connReadBlock(int64_t n) override;
  std::string connGetLine() override;
  // Buffers; bytes leave before the flush once the buffer holds 64 KiB.
  void connWriteBlock(std::string_view bytes) override;
  void connFlush() override;
  std::string connGetContents() override;

  // Shuts both directions down: a reader blocked in another thread wakes with end of
  // data, later writes fail. Safe from any thread, any number of times.
  void shutdown() noexcept;
  // Shuts down, waits for both sides to go idle, then closes the socket. Idempotent.
  void close() noexcept;
  // The socket, or -1 once closed. For socket options only; never read or write it.
  int fd() const;

 private:
  // Reads once into the buffer; false at end of stream. Caller holds readMutex_.
  bool fill();
  void sendAll(std::string_view bytes);  // caller holds writeMutex_

  mutable std::mutex fdMutex_;  // guards fd_ against close() racing shutdown()
  int fd_;                      // owned
  std::mutex readMutex_;
  std::string readBuf_;  // bytes received and not consumed, from readPos_
  size_t readPos_ = 0;
  std::mutex writeMutex_;
  std::string writeBuf_;
};

// The TLS layer under one connection, after the handshake. Implemented with OpenSSL
// (`tlsClientHandshake`); tests may supply their own.
class TlsSession {
 public:
  virtual ~TlsSession() = default;
  // One receive call: the plaintext of what arrived (at least one byte). Raises
  // EndOfData when the peer has closed (close notification or end of the socket),
  // SystemError for any other TLS or socket failure.
  virtual std::string receive() = 0;
  // Sends all bytes in one call of the TLS layer; raises SystemError on failure.
  virtual void send(std::string_view bytes) = 0;
  // Sends the close notification, ignoring failures.
  virtual void closeNotify() noexcept = 0;
};

struct SslConn {
  std::shared_ptr<TlsSession> sslContext;
  std::vector<std::string> sslPendingWrites;  // since the last flush, oldest first
  std::string sslReadBuffer;                  // received, not yet consumed
};

// The TLS implementation: every operation holds the cell for its whole run and is all
// or nothing (a failed operation leaves the SslConn as it was).
class SslConnection : public ConnFunctionsBundle {
 public:
  explicit SslConnection(std::shared_ptr<TlsSession> session);

  std::string connReadBlock(int64_t n) override;
  std::string connGetLine() override;
  void connWriteBlock(std::string_view bytes) override;  // only queues
  void connFlush() override;                             // one send of all queued bytes
  // Always raises SystemError "SslConn:connGetContents should not be called".
  std::string connGetContents() override;

  LockedCell<SslConn>& cell() { return cell_; }

 private:
  LockedCell<SslConn> cell_;
};

// The client handshake over the connected socket `fd` (ownership passes to the
// session, which closes it when destroyed): TLS 1.2 or newer, OpenSSL's default
// cipher suites, SNI with `host`, the chain verified against OpenSSL's default trust
// paths (SSL_CERT_FILE / SSL_CERT_DIR apply) and the certificate checked to name
// `host`. Raises SystemError on failure (the socket is then closed).
std::shared_ptr<TlsSession> tlsClientHandshake(int fd, const std::string& host);

// A new unconnected IPv4 TCP socket with SO_KEEPALIVE on; raises SystemError (leaving
// nothing open) on failure.
int tcpProtocolNumber();
int newKeepAliveSocket(int protocol);
int newTcpSocket();

// A socket from newTcpSocket connected to host:port over IPv4, TCP_NODELAY set (every
// caller is an upstream connection). A dotted IPv4 host is used without a look-up.
// Failures are SystemErrors; look-up failures read
// "<who>: host lookup failure for \"host\"" and
// "<who>: no addresses in host entry for \"host\"" (host in printed form).
// A positive `timeout` bounds the connect and, on the socket, every later receive and
// send that makes no progress for that long: they fail with "connect: ", "recv: " or
// "send: " and the system's text for a timed-out connection.
int connectTcp(const std::string& host, int port, const std::string& who, Duration timeout = Duration{});

// ---------------------------------------------------------------------------------
// Headers.

// The canonical spelling of a standard header name (any letter case in; e.g.
// "content-length" -> "Content-Length"); other names are returned as given.
std::string canonicalHeaderName(std::string_view name);
// Header lines (each with or without its line end) into headers: name, ":", value with
// white space stripped; a line starting with a blank or tab continues the previous
// header; lines that do not parse are skipped.
HeaderList parseHeaderLines(const std::vector<std::string>& lines, size_t first = 0);
// The value of the first header with this name (give the canonical form of a standard
// name; the comparison is exact); absent when none.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name);
// Each header as (printed name, value), in list order.
HeaderPairs headerPairs(const HeaderList& headers);

// ---------------------------------------------------------------------------------
// Upstream messages.

using FormRequest = std::pair<Uri, HttpRequest>;  // (absolute URI, request)

// "User-Agent", "Cookie" (when given); for a POST also "Content-Type" and
// "Content-Length"; then "Host" (the URI's authority) when for-proxy keeps the absolute
// URI. Parameters absent: GET with empty body; present: POST with the form body.
FormRequest makeFormRequest(const std::string& userAgent, const std::optional<std::string>& cookie,
                            const Uri& uri, const std::optional<FormParams>& params, bool forProxy);

// The request on the wire: request line, header lines, blank line (`printRequestHead`),
// and with the body (`printRequest`).
std::string printRequestHead(const HttpRequest& request);
std::string printRequest(const HttpRequest& request);

// The lines of a head, each with its line end, up to and including the first line that
// is exactly "\r\n".
std::vector<std::string> readTillEmpty(ConnFunctionsBundle& conn);

struct ResponseHead {
  std::string code;    // three digits as received
  std::string reason;  // words after the code, joined by single blanks
  HeaderList headers;
};
ReadResult<ResponseHead> parseResponseHead(const std::vector<std::string>& lines);
ReadResult<ResponseHead> readResponseHead(ConnFunctionsBundle& conn);

// Reads the body that belongs to `head`. May write on `conn`: the body again after a
// 100 when `bodySent` is false, the whole request after a 417 when `allowRetry` is
// true (once; a second 417 is read as the reply). A caller that must not write passes
// allowRetry = false and bodySent = true.
ReadResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn, bool allowRetry, bool bodySent,
                                        ReadResult<ResponseHead> head, const HttpRequest& request);

// The printed form of a failure value, e.g. `ErrorParse "switchResponse Unknown
// Transfer-Encoding"`, and of a failed read result: "Left (" that ")".
std::string printedConnError(const ConnError& error);
std::string printedLeft(const ConnError& error);

// ---------------------------------------------------------------------------------
// Local server messages.

struct RequestHead {
  std::string method;
  Uri uri;  // a URI reference
  HeaderList headers;
};

// One browser request. Empty lines before the request line are skipped; the head ends
// at the first empty line ("\r\n" or "\n") or the end of the stream. Raises only for
// errors of the stream other than its end.
ReadResult<HttpRequest> receiveHTTP(ConnFunctionsBundle& stream);
ReadResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines);
// Puts "X-HTTP-Version" in front when the first version word is not "HTTP/1.1".
HeaderList withVersionHeader(const std::vector<std::string>& versionWords, HeaderList headers);
// Writes and flushes head, then body; write failures are ignored. Adds no header.
void respondHTTP(ConnFunctionsBundle& stream, const HttpResponse& response);
void closeConn(TcpStream& stream);

}  // namespace Qel
