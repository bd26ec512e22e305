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
// failures, a head beyond its limits); what the connection *did* (end of data, reset,
// TLS alert) is raised as an error and never turned into a value, except where
// `receiveHTTP` says otherwise.
//
// Limits: no reader holds more of a message head than `kMaxHeaderLine` per line and
// `kMaxHead` in all, nor more of a body than `bodyLimit()` (`kMaxBody`), whatever the
// peer sends; a head or body beyond them ends the read with a failure value naming the
// limit. Bodies are read as their bytes arrive, never allocated from a length the peer
// announced: a length beyond the limit fails before anything of the body is read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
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

// The longest line of a message head (status or request line, header line, chunk-size
// line, trailer line), its line end included, and the longest head, all its lines
// together (empty lines before a request line count too).
constexpr size_t kMaxHeaderLine = 64 * 1024;
constexpr size_t kMaxHead = 1024 * 1024;

// Raised by `connGetLine` for a line that goes on past its limit. The message readers
// turn it into their failure value; it never leaves them.
class LineTooLong : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest body, request or reply, of any framing.
constexpr size_t kMaxBody = 64 * 1024 * 1024;
// The body limit every reader applies: kMaxBody unless a test has set another.
size_t bodyLimit();
// Test hook: another body limit for every later read; 0 restores kMaxBody.
void setBodyLimitForTesting(size_t limit);

// Raised by `connGetContents` for contents that go on past its limit; the message
// readers turn it into their failure value, like LineTooLong.
class BodyTooLong : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by a receive, send or connect that ran into the timeout `connectTcp` put on
// its socket. Its text is the system's ("recv: Connection timed out"); callers that
// know the limit may name it instead.
class TimedOut : public SystemError {
 public:
  using SystemError::SystemError;
};

class ConnFunctionsBundle {
 public:
  virtual ~ConnFunctionsBundle() = default;
  // Exactly n bytes; fewer only when a plain stream ends first. n = 0 reads nothing;
  // a negative n raises SystemError without reading.
  virtual std::string connReadBlock(int64_t n) = 0;
  // One line including its final "\n" (a "\r" before it stays), at most `limit` bytes
  // with its line end. Raises LineTooLong once `limit` bytes have come without a line
  // end (having held no more than those; the stream is then of no more use for
  // messages), EndOfData when the connection is already at its end.
  virtual std::string connGetLine(size_t limit) = 0;
  virtual void connWriteBlock(std::string_view bytes) = 0;
  virtual void connFlush() = 0;
  // Writes `head` then `body` after what is buffered, and flushes. By default two
  // writes and a flush; a TcpStream sends them in one gathered write, with no buffer
  // holding a copy of the body.
  virtual void connWriteFlushed(std::string_view head, std::string_view body) {
    connWriteBlock(head);
    connWriteBlock(body);
    connFlush();
  }
  // Everything up to the peer's close. Raises BodyTooLong once more than `limit` bytes
  // have come (having held no more than `limit` + 1 of them).
  virtual std::string connGetContents(size_t limit) = 0;
};

// The plain buffered stream over a connected TCP socket.
class TcpStream : public ConnFunctionsBundle {
 public:
  // Takes ownership of the connected socket `fd`; the destructor closes it.
  explicit TcpStream(int fd);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // A large block goes from the socket straight into the result, which grows only as
  // bytes arrive.
  std::string connReadBlock(int64_t n) override;
  std::string connGetLine(size_t limit) override;
  // Buffers; bytes leave before the flush once the buffer holds 64 KiB. A block of 64
  // KiB or more is sent at once, behind what is buffered, without being copied.
  void connWriteBlock(std::string_view bytes) override;
  void connFlush() override;
  // The buffered bytes, `head` and `body` in one gathered write (more only when the
  // socket takes part of them).
  void connWriteFlushed(std::string_view head, std::string_view body) override;
  std::string connGetContents(size_t limit) override;

  // Waits until bytes can be read, at most `limit`: Data with bytes received and not
  // yet consumed (at once when some are), End at the end of the stream (the peer's
  // close, or the read side shut), TimedOut when `limit` passed first. Without a limit
  // it waits as a receive does (no system call beyond it; a socket timeout raises
  // TimedOut). Raises SystemError for a failed receive.
  enum class Wait { Data, End, TimedOut };
  Wait waitForData(std::optional<Duration> limit = std::nullopt);
  // How many bytes have been received and not yet consumed. Never waits for the socket.
  size_t buffered();

  // Shuts both directions down: a reader blocked in another thread wakes with end of
  // data, later writes fail. Safe from any thread, any number of times.
  void shutdown() noexcept;
  // Shuts the read side only: a reader blocked in another thread wakes with end of
  // data; writes go on. Safe from any thread.
  void shutdownRead() noexcept;
  // Shuts down, waits for both sides to go idle, then closes the socket. Idempotent.
  void close() noexcept;
  // The socket, or -1 once closed. Others use it for socket options only, never to read
  // or write it.
  int fd() const;

 private:
  // Receives once into the empty buffer; false at end of stream. Caller holds
  // readMutex_ and has consumed every buffered byte.
  bool fill();
  // Waits until a receive would not block, at most `limit`; false when it passed.
  bool readable(Duration limit);
  // A result filled from its front. It grows no faster than it fills (at most twice
  // what it holds, or one buffer's room), and each byte of its room is cleared once.
  struct Filling {
    std::string text;
    size_t used = 0;  // text[0, used) is the result so far
    char* room(size_t want) {
      if (text.size() < used + want) text.resize(used + want);
      return text.data() + used;
    }
    std::string done() {
      text.resize(used);
      return std::move(text);
    }
  };
  // One receive of at most `n` bytes into `to`: the count, 0 at end of stream.
  size_t receive(char* to, size_t n);
  // One receive of up to `n` bytes onto the end of `out`; 0 at end of stream.
  size_t receiveInto(Filling& out, uint64_t n);
  // Sends every part (at most three), in order, gathered; caller holds writeMutex_.
  void sendAllGathered(std::string_view* parts, size_t count);
  // Sends the buffered bytes, then `more` and `last`, gathered, and leaves the buffer
  // empty; nothing at all when all three are empty. Caller holds writeMutex_.
  void sendBuffered(std::string_view more = {}, std::string_view last = {});

  mutable std::mutex fdMutex_;  // guards fd_ against close() racing shutdown()
  int fd_;                      // owned
  std::mutex readMutex_;
  std::unique_ptr<char[]> readBuf_;  // one receive's room, made at the first fill
  size_t readBegin_ = 0;             // readBuf_[readBegin_, readEnd_): received, not consumed
  size_t readEnd_ = 0;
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
  std::string connGetLine(size_t limit) override;
  void connWriteBlock(std::string_view bytes) override;  // only queues
  void connFlush() override;                             // one send of all queued bytes
  // Always raises SystemError "SslConn:connGetContents should not be called".
  std::string connGetContents(size_t limit) override;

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
// nothing open) on failure, with the system's text for the call that failed (e.g.
// "socket: Too many open files"). The protocol is TCP's own number: no look-up in the
// system's protocol database, which fails too when no descriptor is left to open it.
int newTcpSocket();

// A socket from newTcpSocket connected to host:port over IPv4, TCP_NODELAY set (every
// caller is an upstream connection). A dotted IPv4 host is used without a look-up; the
// socket is made first, so a lack of descriptors reads "socket: Too many open files"
// whatever the host. Failures are SystemErrors; look-up failures read
// "<who>: host lookup failure for \"host\"" and
// "<who>: no addresses in host entry for \"host\"" (host in printed form).
// A positive `timeout` bounds the connect and, on the socket, every later receive and
// send that makes no progress for that long: they raise TimedOut with "connect: ",
// "recv: " or "send: " and the system's text for a timed-out connection.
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
FormRequest makeFormRequest(const std::string& userAgent, const std::optional<std::string>& cookie, const Uri& uri,
                            const std::optional<FormParams>& params, bool forProxy);

// The request on the wire: request line, header lines, blank line (`printRequestHead`),
// and with the body (`printRequest`). The target never carries the URI's fragment. A
// header name or value holding CR or LF is never written: InternalError
// "Line break in header <printed name>; request not sent".
std::string printRequestHead(const HttpRequest& request);
std::string printRequest(const HttpRequest& request);

// The lines of a head, each with its line end, up to and including the first line that
// is exactly "\r\n"; or, beyond the head limits, the parse failure
// "readResponseHead Header line longer than 65536 bytes" / "readResponseHead Head
// longer than 1048576 bytes". The end of the stream inside the head raises EndOfData.
ReadResult<std::vector<std::string>> readTillEmpty(ConnFunctionsBundle& conn);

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
// allowRetry = false and bodySent = true. Chunk lines and trailer lines are bounded
// like head lines: "switchResponse Chunk line longer than 65536 bytes", and the
// trailer's "switchResponse Header line ..." / "switchResponse Head ..." failures; a
// body of any framing beyond the body limit is the failure "switchResponse Body
// longer than 67108864 bytes". A close of the connection before a body's end raises
// EndOfData: "switchResponse: connection closed inside the body (<got> of <length>
// bytes)", "... inside the chunked body" or "... inside the trailer".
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
// at the first empty line ("\r\n" or "\n") or the end of the stream. What the browser
// sent wrong is a failure value: beyond the head limits ("receiveHTTP Header line longer
// than 65536 bytes", "receiveHTTP Head longer than 1048576 bytes") or the body limit
// ("receiveHTTP Body longer than 67108864 bytes", a Content-Length beyond it failing
// before the body is read), a Content-Length that is no whole number or is negative,
// a stream that ends inside a chunked body ("receiveHTTP Stream ended inside the
// chunked body") or its trailer ("... inside the trailer"). Raises only for errors of
// the stream other than its end.
ReadResult<HttpRequest> receiveHTTP(ConnFunctionsBundle& stream);
ReadResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines);
// Puts "X-HTTP-Version" in front when the first version word is not "HTTP/1.1".
HeaderList withVersionHeader(const std::vector<std::string>& versionWords, HeaderList headers);
// Writes head and body, flushed (one gathered write on a TcpStream); write failures are
// ignored. Adds no header.
void respondHTTP(ConnFunctionsBundle& stream, const HttpResponse& response);
void closeConn(TcpStream& stream);

}  // namespace Qel
