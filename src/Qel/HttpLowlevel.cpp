/*
 * Speaks HTTP/1.1 over blocking TCP sockets and TLS sessions. The parsers see only a
 * ConnFunctionsBundle: they ask it for lines and blocks, and bytes read ahead stay in the
 * connection's buffer for the next call. Upstream, makeFormRequest builds a request,
 * printRequestHead gives its bytes, readResponseHead reads the reply's head and switchResponse
 * carries on from there to the body. On the browser's side receiveHTTP reads a request and
 * respondHTTP answers it. Malformed messages come back as ConnError values, while a failed or
 * ended stream mostly raises; head and body sizes are held to fixed limits.
 */
#include "Qel/HttpLowlevel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace Qel {

namespace {

// Room of the read buffer, and the least that receiveInto is ready to ask for in one receive.
constexpr size_t kReadChunk = 64 * 1024;
// A block still missing at least this much is received straight into the result.
constexpr size_t kDirectRead = 16 * 1024;
// Written bytes gather up to this size before they go out without a flush; a block this large is
// not copied into the buffer at all.
constexpr size_t kWriteHighWater = 64 * 1024;

// Atomic because it is read without a lock by whichever threads are reading bodies.
std::atomic<size_t> bodyLimitBytes{0};  // 0: kMaxBody

// Takes the error as an argument rather than reading errno, so a caller can save it before a
// close() that may overwrite it. Timeouts get a type of their own, and their text names ETIMEDOUT
// whichever of the three codes came.
[[noreturn]] void raiseErrno(const std::string& what, int err) {
  // Sockets are blocking: "would block" only comes from a timeout (connectTcp).
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS)
    throw TimedOut(what + ": " + std::strerror(ETIMEDOUT));
  throw SystemError(what + ": " + std::strerror(err));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Gives a view into the caller's bytes, so the result must not outlive them; a string of blanks
// alone becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of blanks, so double blanks and the line's own CR LF give no empty words: "GET
// /a HTTP/1.1\r\n" becomes three words.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// ASCII letters only and independent of the locale; bytes above 127 pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The digit's value from 0 to 15, or -1, which chunkSize takes as the end of the number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lax chunk-size reader: the hex digits at the start of the line, 0 when there
// are none. A size beyond int64_t saturates; the block read then takes what comes.
int64_t chunkSize(std::string_view line) {
  int64_t n = 0;
  for (char c : line) {
    int d = hexValue(c);
    if (d < 0) break;
    // Tested before the multiplication, since signed overflow is undefined. In the plain case
    // "1a;x" gives 1, then 1 * 16 + 10 = 26, and stops at the semicolon.
    if (n > (std::numeric_limits<int64_t>::max() - d) / 16) return std::numeric_limits<int64_t>::max();
    n = n * 16 + d;
  }
  return n;
}

// Takes a bare LF too, as the browser's side allows; upstream heads end only at CR LF (isCrlf).
bool isLineTerm(const std::string& line) { return line == "\r\n" || line == "\n"; }

ConnError parseError(const std::string& step, const std::string& description) {
  return ConnError{ConnError::Parse, step + " " + description};
}

std::string bodyTooLongText() { return "Body longer than " + std::to_string(bodyLimit()) + " bytes"; }

}  // namespace

size_t bodyLimit() {
  size_t limit = bodyLimitBytes.load();
  return limit > 0 ? limit : kMaxBody;
}

// Process-wide. A limit of 0 brings back kMaxBody, and a chunked body already being read keeps the
// limit it started with.
void setBodyLimitForTesting(size_t limit) { bodyLimitBytes.store(limit); }

// ---------------------------------------------------------------------------------
// TcpStream

TcpStream::TcpStream(int fd) : fd_(fd) {}

TcpStream::~TcpStream() { close(); }

// Holds the lock only while copying the number, so shutdown() can get in while another thread is
// blocked in a receive or send on it.
int TcpStream::fd() const {
  std::lock_guard<std::mutex> lock(fdMutex_);
  return fd_;
}

// Leaves the descriptor open, so its number stays reserved. A blocked receive on it wakes and
// finds the end, and a send fails.
void TcpStream::shutdown() noexcept {
  std::lock_guard<std::mutex> lock(fdMutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpStream::close() noexcept {
  // Comes before the two side locks: a reader blocked in recv holds readMutex_, and without the
  // wake-up this thread could wait for it forever.
  shutdown();
  // Both sides idle before the descriptor goes, so no thread uses a reused number.
  std::lock_guard<std::mutex> r(readMutex_);
  std::lock_guard<std::mutex> w(writeMutex_);
  std::lock_guard<std::mutex> lock(fdMutex_);
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing. Later receives see -1 and report
  // the end; later sends raise.
  fd_ = -1;
}

void TcpStream::shutdownRead() noexcept {
  std::lock_guard<std::mutex> lock(fdMutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

// Returns 0 for the end of the stream and for a closed connection alike, so callers need only one
// test. Errors and timeouts raise instead.
size_t TcpStream::receive(char* to, size_t n) {
  int fd = this->fd();
  if (fd < 0) return 0;
  ssize_t got;
  do {
    got = ::recv(fd, to, n, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) raiseErrno("recv", errno);
  return size_t(got);
}

// Needs readMutex_ held and the buffer used up. Allocates the buffer on first use, so a stream
// that never reads through it has none.
bool TcpStream::fill() {
  // Callers consume every buffered byte before filling, so a fill always starts empty
  // and never moves bytes; the room is not cleared between fills.
  if (!readBuf_) readBuf_.reset(new char[kReadChunk]);
  readBegin_ = readEnd_ = 0;
  readEnd_ = receive(readBuf_.get(), kReadChunk);
  return readEnd_ > 0;
}

size_t TcpStream::receiveInto(Filling& out, uint64_t n) {
  // Asks for no more than has already arrived, or 64 KiB at first. With full receives a 1 MiB
  // block is asked for as 64, 64, 128, 256 and 512 KiB, so a large announced length takes memory
  // only as its bytes really come.
  size_t want = size_t(std::min<uint64_t>(n, std::max(out.used, kReadChunk)));
  size_t got = receive(out.room(want), want);
  out.used += got;
  return got;
}

bool TcpStream::readable(Duration limit) {
  int fd = this->fd();
  if (fd < 0) return true;  // the receive then finds the end
  // A negative limit counts as 0, which only looks and does not wait. 2500000 microseconds become
  // 2 seconds and 500000000 nanoseconds.
  int64_t micros = std::max<int64_t>(limit.micros, 0);
  timespec ts{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::ppoll(&p, 1, &ts, nullptr);  // an interrupted wait starts again: it only gets longer
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) raiseErrno("poll", errno);
  return rc > 0;
}

// Waits for input without consuming it: what arrives goes into the buffer for the next read.
// Without a limit it blocks in the receive itself, where a socket timeout set by connectTcp still
// applies.
TcpStream::Wait TcpStream::waitForData(std::optional<Duration> limit) {
  std::lock_guard<std::mutex> lock(readMutex_);
  // Buffered bytes must be tested first, because the socket may stay silent while a whole message
  // already lies here.
  if (readBegin_ < readEnd_) return Wait::Data;
  if (limit && !readable(*limit)) return Wait::TimedOut;
  return fill() ? Wait::Data : Wait::End;
}

size_t TcpStream::buffered() {
  std::lock_guard<std::mutex> lock(readMutex_);
  return readEnd_ - readBegin_;
}

// Gives exactly `n` bytes, or fewer when the stream ends first; the end raises nothing here, so
// callers who care compare the size. For 100000 bytes with 1000 buffered, the 1000 are copied, the
// rest is received directly until less than 16 KiB is missing, and the tail comes through a fill
// that may read ahead into the next message.
std::string TcpStream::connReadBlock(int64_t n) {
  if (n < 0) throw SystemError("connReadBlock: negative count " + std::to_string(n));
  std::lock_guard<std::mutex> lock(readMutex_);
  Filling out;
  uint64_t need = uint64_t(n);
  while (need > 0) {
    size_t avail = readEnd_ - readBegin_;
    if (avail > 0) {
      size_t take = size_t(std::min<uint64_t>(need, avail));
      std::memcpy(out.room(take), readBuf_.get() + readBegin_, take);
      out.used += take;
      readBegin_ += take;
      need -= take;
    } else if (need >= kDirectRead) {
      // Straight from the socket into the result: no copy through the buffer.
      size_t got = receiveInto(out, need);
      if (got == 0) break;
      need -= got;
    } else if (!fill()) {
      break;
    }
  }
  return out.done();
}

// The line includes its newline, and `limit` counts it: with a limit of 10, a newline as the tenth
// byte still passes, but ten bytes without one raise LineTooLong. A last line without a newline
// gets one added, so EndOfData means that nothing at all was left.
std::string TcpStream::connGetLine(size_t limit) {
  std::lock_guard<std::mutex> lock(readMutex_);
  std::string out;
  for (;;) {
    size_t avail = readEnd_ - readBegin_;
    // Never looks past the limit, so the subtraction cannot wrap and an overlong line is noticed
    // without being gathered whole. With a limit of 0 nothing is looked at and LineTooLong follows
    // at once.
    size_t look = std::min(avail, limit - out.size());
    const char* from = readBuf_ ? readBuf_.get() + readBegin_ : nullptr;
    if (const void* nl = look ? std::memchr(from, '\n', look) : nullptr) {
      size_t take = size_t(static_cast<const char*>(nl) - from) + 1;
      out.append(from, take);
      readBegin_ += take;
      return out;
    }
    out.append(from ? from : "", look);
    readBegin_ += look;
    if (out.size() >= limit) throw LineTooLong("line longer than " + std::to_string(limit) + " bytes");
    if (!fill()) {
      if (out.empty()) throw EndOfData("connGetLine: end of file");
      out += '\n';
      return out;
    }
  }
}

// Reads until the other side ends the stream, so nothing can follow on this connection. Contents
// of exactly `limit` bytes pass, because the loop still asks for one more byte and gets the end.
std::string TcpStream::connGetContents(size_t limit) {
  std::lock_guard<std::mutex> lock(readMutex_);
  Filling out;
  // At most one byte beyond the limit is ever asked for: enough to know it was passed.
  size_t avail = std::min(readEnd_ - readBegin_, limit + 1);
  if (avail > 0) std::memcpy(out.room(avail), readBuf_.get() + readBegin_, avail);
  out.used = avail;
  readBegin_ += avail;
  while (out.used <= limit) {
    if (receiveInto(out, limit + 1 - out.used) == 0) return out.done();
  }
  throw BodyTooLong("contents longer than " + std::to_string(limit) + " bytes");
}

// Sends the parts in order with as few calls as the socket allows, cutting the views down as bytes
// leave. The caller holds writeMutex_, so no other thread's bytes fall between the parts, and
// keeps the bytes alive until the return.
void TcpStream::sendAllGathered(std::string_view* parts, size_t count) {
  int fd = this->fd();
  if (fd < 0) throw SystemError("send: connection closed");
  constexpr size_t kMaxParts = 3;  // the most any caller gives
  iovec iov[kMaxParts];
  for (;;) {
    size_t n = 0;
    // Rebuilt on each round from what is left. With no part still holding bytes, n stays 0 and the
    // send is complete.
    for (size_t i = 0; i < count && n < kMaxParts; ++i)
      if (!parts[i].empty()) iov[n++] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
    if (n == 0) return;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would end
    // the process by default.
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      raiseErrno("send", errno);
    }
    // What the socket took leaves the front of the parts.
    size_t left = size_t(sent);
    // With parts of 5 and 100 bytes and 30 sent, the first loses 5 and the second 25; the next
    // round sends the remaining 75.
    for (size_t i = 0; i < count && left > 0; ++i) {
      size_t take = std::min(left, parts[i].size());
      parts[i].remove_prefix(take);
      left -= take;
    }
  }
}

void TcpStream::sendBuffered(std::string_view more, std::string_view last) {
  // Taken out before the send, so bytes whose send failed are not sent again by a later flush. The
  // local string keeps them alive for the view in `parts`.
  std::string buffered = std::move(writeBuf_);
  writeBuf_.clear();
  std::string_view parts[] = {buffered, more, last};
  sendAllGathered(parts, 3);
}

void TcpStream::connWriteFlushed(std::string_view head, std::string_view body) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  sendBuffered(head, body);
}

// Small writes may stay in the buffer until connFlush, connWriteFlushed or the high-water mark, so
// a caller about to wait for a reply must flush first.
void TcpStream::connWriteBlock(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (bytes.size() >= kWriteHighWater) {
    // A block that fills the buffer by itself leaves from where it is, after the buffer.
    sendBuffered(bytes);
    return;
  }
  writeBuf_.append(bytes);
  if (writeBuf_.size() >= kWriteHighWater) sendBuffered();
}

void TcpStream::connFlush() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  sendBuffered();
}

// ---------------------------------------------------------------------------------
// SslConnection

SslConnection::SslConnection(std::shared_ptr<TlsSession> session) : cell_(SslConn{std::move(session), {}, {}}) {}

// Only queues a copy of the bytes, whatever their size; nothing reaches the TLS session before
// connFlush.
void SslConnection::connWriteBlock(std::string_view bytes) {
  cell_.withAtomic([&](SslConn& c) { c.sslPendingWrites.emplace_back(bytes); });
}

void SslConnection::connFlush() {
  cell_.withAtomic([&](SslConn& c) {
    if (c.sslPendingWrites.empty()) return;
    std::string all;
    // Joined so that a head and a body written separately go to the session in one send.
    for (const auto& piece : c.sslPendingWrites) all += piece;
    if (!all.empty()) c.sslContext->send(all);
    c.sslPendingWrites.clear();
  });
}

// Same limit rule as on TcpStream, but an end of the stream has to come as an exception out of
// receive(): an empty piece just asks again. What follows the newline goes back to sslReadBuffer
// for the next read.
std::string SslConnection::connGetLine(size_t limit) {
  return cell_.withAtomic([&](SslConn& c) {
    std::string out;
    std::string buf = std::move(c.sslReadBuffer);
    for (;;) {
      if (buf.empty()) {
        buf = c.sslContext->receive();
        continue;
      }
      size_t look = std::min(buf.size(), limit - out.size());
      size_t nl = std::string_view(buf).substr(0, look).find('\n');
      if (nl == std::string::npos) {
        out.append(buf, 0, look);
        buf.erase(0, look);
        if (out.size() >= limit) throw LineTooLong("line longer than " + std::to_string(limit) + " bytes");
        continue;
      }
      out.append(buf, 0, nl + 1);
      c.sslReadBuffer = buf.substr(nl + 1);
      return out;
    }
  });
}

// Returns only with all `n` bytes. Unlike TcpStream's it never gives a short block, as nothing but
// a failure of receive() leaves the loop early.
std::string SslConnection::connReadBlock(int64_t n) {
  if (n < 0) throw SystemError("connReadBlock: negative count " + std::to_string(n));
  return cell_.withAtomic([&](SslConn& c) {
    std::string out;
    uint64_t need = uint64_t(n);
    std::string buf = std::move(c.sslReadBuffer);
    size_t pos = 0;
    while (need > 0) {
      if (pos == buf.size()) {
        buf = c.sslContext->receive();
        pos = 0;
        continue;
      }
      size_t take = size_t(std::min<uint64_t>(need, buf.size() - pos));
      out.append(buf, pos, take);
      pos += take;
      need -= take;
    }
    // The unread rest of the last piece belongs to the next line or block, even when `n` was 0 and
    // nothing was taken.
    c.sslReadBuffer = buf.substr(pos);
    return out;
  });
}

std::string SslConnection::connGetContents(size_t) {
  throw SystemError("SslConn:connGetContents should not be called");
}

// ---------------------------------------------------------------------------------
// Sockets

int newTcpSocket() {
  // SOCK_CLOEXEC keeps the descriptor out of programs that the process starts.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) raiseErrno("socket", errno);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
    int err = errno;
    ::close(fd);
    raiseErrno("setSocketOption", err);
  }
  return fd;
}

namespace {

// The IPv4 address of `host`: a dotted address as it is, else the first of its look-up.
in_addr addressOf(const std::string& host, const std::string& who) {
  // The dotted form is tried first and needs no resolver. The hints restrict a look-up to IPv4,
  // which makes the cast to sockaddr_in below valid.
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) == 1) return addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc == EAI_NODATA || (rc == 0 && res == nullptr)) {
    if (res) ::freeaddrinfo(res);
    throw SystemError(who + ": no addresses in host entry for " + show(host));
  }
  if (rc != 0) throw SystemError(who + ": host lookup failure for " + show(host));
  addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return addr;
}

}  // namespace

// Gives a connected descriptor that the caller must close; the failure paths here close it
// themselves. A `timeout` of zero or less sets no limit. A positive one stays on the socket after
// the connect and bounds each later send and receive, whose expiry raises TimedOut through
// raiseErrno.
int connectTcp(const std::string& host, int port, const std::string& who, Duration timeout) {
  // The socket first: without a descriptor left, that is the failure to name (the
  // look-up would fail too, for want of one, and say the host is unknown).
  int fd = newTcpSocket();
  in_addr addr{};
  try {
    addr = addressOf(host, who);
  } catch (const SystemError&) {
    ::close(fd);
    throw;
  }
  if (timeout.micros > 0) {
    // Linux applies the send timeout to connect too (it then fails with EINPROGRESS).
    timeval tv{static_cast<time_t>(timeout.micros / 1000000), static_cast<suseconds_t>(timeout.micros % 1000000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      int err = errno;
      ::close(fd);
      raiseErrno("setSocketOption", err);
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr = addr;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    raiseErrno("connect", err);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a lost option only costs latency
  return fd;
}

// ---------------------------------------------------------------------------------
// Headers

namespace {

// The standard header names in their canonical spelling. Constant data: connection
// readers may still parse replies while the process exits and static objects go.
// Kept packed (the formatter would give each name a line of its own).
// clang-format off
constexpr std::string_view kStandardHeaderNames[] = {
    "Cache-Control", "Connection", "Date", "Pragma", "Transfer-Encoding", "Upgrade", "Via", "Accept",
    "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "Cookie", "Expect",
    "From", "Host", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since",
    "Max-Forwards", "Proxy-Authorization", "Range", "Referer", "User-Agent", "Age", "Location",
    "Proxy-Authenticate", "Public", "Retry-After", "Server", "Set-Cookie", "TE", "Trailer", "Vary",
    "Warning", "WWW-Authenticate", "Allow", "Content-Base", "Content-Encoding", "Content-Language",
    "Content-Length", "Content-Location", "Content-MD5", "Content-Range", "Content-Type", "ETag",
    "Expires", "Last-Modified", "Content-Transfer-Encoding"};
// clang-format on

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

// Lets findHeader compare exactly: "content-length" is stored as "Content-Length". A name outside
// the table keeps the spelling it came with.
std::string canonicalHeaderName(std::string_view name) {
  for (std::string_view standard : kStandardHeaderNames)
    if (equalIgnoringCase(name, standard)) return std::string(standard);
  return std::string(name);
}

// Lenient: a line without a colon, or with nothing before it, is dropped together with its
// continuation lines, and parsing goes on. `first` skips the request or status line. Repeated
// headers stay separate entries in their order.
HeaderList parseHeaderLines(const std::vector<std::string>& lines, size_t first) {
  HeaderList out;
  bool lastParsed = false;  // a continuation only extends a header that parsed
  for (size_t i = first; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      lastParsed = false;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (lastParsed) {
        std::string_view more = trim(line);
        if (!more.empty()) {
          // "A: 1" followed by "  2" gives the value "1 2"; the folded line's own indentation is
          // not kept.
          std::string& v = out.back().value;
          if (!v.empty()) v += ' ';
          v += more;
        }
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      lastParsed = false;
      continue;
    }
    // Only the first colon splits, so "Host: a:80" keeps the value "a:80".
    out.push_back(Header{canonicalHeaderName(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    lastParsed = true;
  }
  return out;
}

// Compares case exactly, which works for parsed lists because their standard names are canonical;
// `name` must be given in that spelling. The first of several equal headers wins, and a present
// but empty one differs from an absent one.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return h.value;
  return std::nullopt;
}

HeaderPairs headerPairs(const HeaderList& headers) {
  HeaderPairs out;
  out.reserve(headers.size());
  for (const auto& h : headers) out.emplace_back(h.name, h.value);
  return out;
}

// ---------------------------------------------------------------------------------
// Upstream messages

FormRequest makeFormRequest(const std::string& userAgent, const std::optional<std::string>& cookie, const Uri& uri,
                            const std::optional<FormParams>& params, bool forProxy) {
  HttpRequest req;
  req.uri = uri;
  req.headers.push_back({"User-Agent", userAgent});
  if (cookie) req.headers.push_back({"Cookie", *cookie});
  if (params) {
    req.method = "POST";
    req.body = formEncode(*params);
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    // Counts the encoded bytes, not the parameters as given, because those bytes are what follows
    // the head. An empty parameter list is still a POST, with whatever formEncode gives for it.
    req.headers.push_back({"Content-Length", std::to_string(req.body.size())});
  } else {
    req.method = "GET";
  }
  if (forProxy) {
    // A proxy needs the whole URI in the request line to know where to connect, so the URI stays
    // as it is and only Host is added.
    if (uri.isAbsolute() && !findHeader(req.headers, "Host")) req.headers.push_back({"Host", uri.authorityText()});
  } else {
    // Origin form: path and query, Host from the URI.
    if (uri.hasAuthority()) {
      // Removed first so that exactly one Host header goes out.
      std::erase_if(req.headers, [](const Header& h) { return h.name == "Host"; });
      req.headers.push_back({"Host", uri.authorityText()});
    }
    req.uri = Uri().withPath(uri.path()).withQuery(uri.query());
  }
  // The full URI goes along beside the request, whose own URI may have been cut down to path and
  // query.
  return {uri, std::move(req)};
}

// Gives the head up to and including its empty line, or raises InternalError before a single byte
// has been written. A URI without a path asks for "/".
std::string printRequestHead(const HttpRequest& request) {
  const Uri& u = request.uri;
  std::string target =
      (u.path().empty() || u.path()[0] != '/') ? u.withPath("/" + u.path()).printed() : u.printed();
  target.resize(target.size() - u.fragment().size());  // a fragment never goes on the wire
  // A line break inside a name or value would end that header early, and the other side would read
  // the rest as further headers or as a body.
  for (const auto& h : request.headers)
    if (h.name.find_first_of("\r\n") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
      throw InternalError("Line break in header " + show(h.name) + "; request not sent");
  std::string out;
  out.reserve(256);
  out += request.method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  for (const auto& h : request.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string printRequest(const HttpRequest& request) { return printRequestHead(request) + request.body; }

namespace {

// The lines of one head, within the head limits, onto `lines`: first any lines that
// `skip` drops (empty lines before a request line), then lines up to and including
// the one that `isEnd` accepts. With `endsAtEndOfData` the end of the stream ends the
// head too; otherwise EndOfData passes on. Gives the failure text naming the limit
// that was passed, or nothing.
using LineTest = bool (*)(const std::string&);
std::optional<std::string> readHeadLines(ConnFunctionsBundle& conn, LineTest skip, LineTest isEnd,
                                         bool endsAtEndOfData, std::vector<std::string>& lines) {
  size_t total = 0;
  bool skipping = skip != nullptr;
  for (;;) {
    size_t left = total < kMaxHead ? kMaxHead - total : 0;
    // Near the end of the head's allowance the line limit shrinks with it: with 100 bytes left,
    // the next line may have 100. At 0 left, connGetLine raises at once.
    size_t limit = std::min(kMaxHeaderLine, left);  // keeps the whole within kMaxHead
    std::string line;
    try {
      line = conn.connGetLine(limit);
    } catch (const LineTooLong&) {
      // A shrunken limit means the head as a whole ran out; the full limit means this one line was
      // too long.
      if (limit < kMaxHeaderLine) return "Head longer than " + std::to_string(kMaxHead) + " bytes";
      return "Header line longer than " + std::to_string(kMaxHeaderLine) + " bytes";
    } catch (const EndOfData&) {
      if (endsAtEndOfData) return std::nullopt;
      throw;
    }
    // Counted before the skip test, so an endless run of empty lines also meets the head limit.
    total += line.size();
    if (skipping && skip(line)) continue;
    skipping = false;
    lines.push_back(std::move(line));
    if (isEnd(lines.back())) return std::nullopt;
  }
}

bool isCrlf(const std::string& line) { return line == "\r\n"; }

}  // namespace

// The lines keep their endings, and the closing empty line is among them. A stream that ends
// before it raises EndOfData rather than giving a ConnError.
ReadResult<std::vector<std::string>> readTillEmpty(ConnFunctionsBundle& conn) {
  std::vector<std::string> lines;
  if (auto failure = readHeadLines(conn, nullptr, isCrlf, false, lines))
    return parseError("readResponseHead", *failure);
  return lines;
}

// "HTTP/1.1 404 Not  Found" gives code "404" and reason "Not Found". The code stays text here, and
// classify judges it later; a missing reason is accepted and left empty.
ReadResult<ResponseHead> parseResponseHead(const std::vector<std::string>& lines) {
  if (lines.empty()) return ConnError{ConnError::Closed, ""};
  std::vector<std::string> w = words(lines[0]);
  if (w.size() < 2) return parseError("parseResponseHead", "Response status line parse failure: " + lines[0]);
  ResponseHead head;
  head.code = w[1];
  for (size_t i = 2; i < w.size(); ++i) {
    if (i > 2) head.reason += ' ';
    head.reason += w[i];
  }
  head.headers = parseHeaderLines(lines, 1);
  return head;
}

ReadResult<ResponseHead> readResponseHead(ConnFunctionsBundle& conn) {
  auto lines = readTillEmpty(conn);
  if (auto* e = std::get_if<ConnError>(&lines)) return *e;
  return parseResponseHead(std::get<std::vector<std::string>>(lines));
}

namespace {

// What a reply's status asks for: read the next head, finish without a body, send the request
// again, read the body, or give up.
enum class Step { Continue, Done, Retry, Body, Invalid };

// The whole codes are tested before the first digit: 101 would otherwise count as an interim reply
// like 100, and 204 or 304 would wait for a body that never comes. "1000" and "600" are both
// Invalid. A reply to HEAD has no body, whatever its headers announce.
Step classify(const std::string& code, const std::string& method, bool allowRetry) {
  bool digits = code.size() == 3;
  for (char c : code) digits = digits && c >= '0' && c <= '9';
  if (!digits) return Step::Invalid;
  Step ans = method == "HEAD" ? Step::Done : Step::Body;
  if (code == "101" || code == "204" || code == "205" || code == "304" || code == "305") return Step::Done;
  if (code == "417") return allowRetry ? Step::Retry : ans;
  switch (code[0]) {
    case '1':
      return Step::Continue;
    case '2':
    case '3':
    case '4':
    case '5':
      return ans;
    default:
      return Step::Invalid;
  }
}

// Filled in by readChunked and owned by its caller, so that it can still be looked at after an
// exception.
struct ChunkedBody {
  std::string body;
  std::optional<std::string> failure;  // a line, the trailer or the body beyond its limit
  bool inTrailer = false;              // the trailer was being read
};

// Chunk data, then the line after it, until a size of 0; then the trailer through
// `readTrailer`, which gives its failure text or nothing. The total length is counted
// as it comes: a chunk that would take it beyond the body limit is not read. The end
// of the stream inside the body or the trailer raises EndOfData; `out` is the
// caller's, so its `inTrailer` still tells which.
template <class ReadTrailer>
void readChunked(ConnFunctionsBundle& conn, ChunkedBody& out, ReadTrailer readTrailer) {
  const size_t limit = bodyLimit();
  try {
    for (;;) {
      int64_t size = chunkSize(conn.connGetLine(kMaxHeaderLine));
      // A line without hex digits also reads as 0 and ends the body.
      if (size <= 0) {
        out.inTrailer = true;
        out.failure = readTrailer();
        return;
      }
      // Subtracting keeps this free of overflow even for a saturated size, as the body never
      // exceeds the limit. With a limit of 100 and 90 bytes read, a chunk of 10 passes and one of
      // 11 fails.
      if (uint64_t(size) > limit - out.body.size()) {
        out.failure = bodyTooLongText();
        return;
      }
      out.body += conn.connReadBlock(size);  // cut short, it leaves the next line at the end
      // Eats the line break behind the chunk's data; otherwise it would be read as the next size
      // line and taken for 0.
      conn.connGetLine(kMaxHeaderLine);
    }
  } catch (const LineTooLong&) {
    out.failure = "Chunk line longer than " + std::to_string(kMaxHeaderLine) + " bytes";
  }
}

// `what`, then where in a chunked body the stream ended.
std::string endedInside(const ChunkedBody& chunked, const char* what) {
  return std::string(what) + (chunked.inTrailer ? " inside the trailer" : " inside the chunked body");
}

}  // namespace

// Starts from a head already read and loops over interim replies until a final one. `bodySent`
// tells whether the request's body went out with its head; if not, the first interim reply
// releases it. `allowRetry` permits one full resend after a 417.
ReadResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn, bool allowRetry, bool bodySent,
                                        ReadResult<ResponseHead> headResult, const HttpRequest& request) {
  for (;;) {
    if (auto* e = std::get_if<ConnError>(&headResult)) return *e;
    ResponseHead& head = std::get<ResponseHead>(headResult);
    switch (classify(head.code, request.method, allowRetry)) {
      case Step::Continue:
        if (!bodySent) {
          conn.connWriteBlock(request.body);
          conn.connFlush();
          bodySent = true;
        }
        headResult = readResponseHead(conn);
        // Continues the outer loop with the new head, while the `break` under Step::Body only
        // leaves the switch and goes on to the body.
        continue;
      case Step::Retry:
        conn.connWriteBlock(printRequestHead(request));
        conn.connWriteBlock(request.body);
        conn.connFlush();
        allowRetry = false;  // a second 417 is the reply
        headResult = readResponseHead(conn);
        continue;
      case Step::Done:
        return HttpResponse{head.code, head.reason, std::move(head.headers), {}};
      case Step::Invalid:
        return parseError("Invalid response:", "Response code " + head.code + " not recognised");
      case Step::Body:
        break;
    }
    HttpResponse rsp{head.code, head.reason, std::move(head.headers), {}};
    // Tested before Content-Length: when both are present the chunks decide where the body ends.
    if (auto te = findHeader(rsp.headers, "Transfer-Encoding")) {
      std::string kept;
      // Keeps letters and digits only, so "Chunked" with stray blanks still matches, while "gzip,
      // chunked" becomes "gzipchunked" and is refused.
      for (char c : *te)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) kept += lower(c);
      if (kept != "chunked") return parseError("switchResponse", "Unknown Transfer-Encoding");
      std::vector<std::string> trailer;
      ChunkedBody chunked;
      try {
        // The trailer's lines must be read even though the response does not carry them, or the
        // next reply on this connection would start in the middle of them.
        readChunked(conn, chunked, [&] { return readHeadLines(conn, nullptr, isCrlf, false, trailer); });
      } catch (const EndOfData&) {
        throw EndOfData(endedInside(chunked, "switchResponse: connection closed"));
      }
      if (chunked.failure) return parseError("switchResponse", *chunked.failure);
      rsp.body = std::move(chunked.body);
    } else if (auto cl = findHeader(rsp.headers, "Content-Length")) {
      auto n = readMaybeAs<int64_t>(*cl);
      if (!n) return parseError("unrecognized content-length value", *cl);
      // Checked before the read, so a body announced as too long is refused without receiving it.
      if (*n > 0 && uint64_t(*n) > bodyLimit()) return parseError("switchResponse", bodyTooLongText());
      try {
        rsp.body = conn.connReadBlock(*n);
      } catch (const EndOfData&) {
        throw EndOfData("switchResponse: connection closed inside the body");  // a TLS read keeps no part
      }
      // TcpStream gives a short block at the end of the stream, and without this test a cut page
      // would pass for a complete one.
      if (rsp.body.size() < uint64_t(*n))  // a negative length raised in the read
        throw EndOfData("switchResponse: connection closed inside the body (" + std::to_string(rsp.body.size()) +
                        " of " + std::to_string(*n) + " bytes)");
    } else {
      consoleLine("WARNING! No content-length header!");
      try {
        // With neither header, only the end of the stream marks the end of the body. SslConnection
        // does not support this read and raises SystemError.
        rsp.body = conn.connGetContents(bodyLimit());
      } catch (const BodyTooLong&) {
        return parseError("switchResponse", bodyTooLongText());
      }
    }
    return rsp;
  }
}

std::string printedConnError(const ConnError& error) {
  switch (error.kind) {
    case ConnError::Reset:
      return "ErrorReset";
    case ConnError::Closed:
      return "ErrorClosed";
    case ConnError::Parse:
      return "ErrorParse " + show(error.message);
    case ConnError::Other:
      return "ErrorMisc " + show(error.message);
  }
  return "ErrorMisc " + show(error.message);
}

// Kinds that carry a message get parentheses around them: "Left ErrorClosed", but "Left
// (ErrorParse ...)".
std::string printedLeft(const ConnError& error) {
  if (error.kind == ConnError::Reset || error.kind == ConnError::Closed) return "Left " + printedConnError(error);
  return "Left (" + printedConnError(error) + ")";
}

// ---------------------------------------------------------------------------------
// Local server messages

namespace {

// The leading whole number of a Content-Length value; absent when it does not start
// with one (or the number leaves int64_t).
std::optional<int64_t> leadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  // The sign is read so that "-5" gives -5 and the caller can refuse it; "12abc" gives 12, and a
  // lone "-" gives nothing.
  bool neg = i < s.size() && s[i] == '-';
  if (neg) ++i;
  size_t start = i;
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (i == start) return std::nullopt;
  return neg ? -n : n;
}

}  // namespace

// `versionWords` is what follows the target in the request line. "HTTP/1.0" is recorded as a
// leading X-HTTP-Version header; with "HTTP/1.1" or no version at all the headers stay as they
// are.
HeaderList withVersionHeader(const std::vector<std::string>& versionWords, HeaderList headers) {
  if (versionWords.empty() || versionWords[0] == "HTTP/1.1") return headers;
  headers.insert(headers.begin(), Header{"X-HTTP-Version", versionWords[0]});
  return headers;
}

// An empty start means that the browser closed without asking for anything, which is reported as
// Closed and not as a parse failure.
ReadResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty() || isLineTerm(lines[0]) || lines[0].empty()) return ConnError{ConnError::Closed, ""};
  const std::string& line = lines[0];
  std::vector<std::string> w = words(line);
  ConnError fail = parseError("parseRequestHead", "Request command line parse failure: " + line);
  if (w.size() < 2) return fail;
  auto uri = Uri::parseReference(escapeBrackets(w[1]));
  if (!uri) return fail;
  RequestHead head;
  head.method = w[0];  // the eight standard methods and custom ones alike keep the word
  head.uri = std::move(*uri);
  // The size test above makes begin() + 2 valid; for a line of just method and target the range is
  // empty.
  head.headers = withVersionHeader(std::vector<std::string>(w.begin() + 2, w.end()), parseHeaderLines(lines, 1));
  return head;
}

ReadResult<HttpRequest> receiveHTTP(ConnFunctionsBundle& stream) {
  std::vector<std::string> lines;
  // Empty lines before the request line are skipped, and the end of the stream also ends the head.
  // A browser that just hangs up thus leaves no lines, and parseRequestHead gives Closed.
  if (auto failure = readHeadLines(stream, isLineTerm, isLineTerm, true, lines))
    return parseError("receiveHTTP", *failure);
  auto parsed = parseRequestHead(lines);
  if (auto* e = std::get_if<ConnError>(&parsed)) return *e;
  RequestHead& head = std::get<RequestHead>(parsed);
  HttpRequest req{std::move(head.method), std::move(head.uri), std::move(head.headers), {}};
  if (auto te = findHeader(req.headers, "Transfer-Encoding")) {
    // The whole value must be the one word, apart from case and outer blanks; a list of encodings
    // is refused.
    if (lowered(trim(*te)) != "chunked") return parseError("receiveHTTP", "Unknown Transfer-Encoding");
    std::vector<std::string> trailer;
    ChunkedBody chunked;
    try {
      readChunked(stream, chunked, [&] { return readHeadLines(stream, nullptr, isLineTerm, false, trailer); });
    } catch (const EndOfData&) {
      // The browser's stream ended early: what it sent is wrong, the stream is fine.
      return parseError("receiveHTTP", endedInside(chunked, "Stream ended"));
    }
    if (chunked.failure) return parseError("receiveHTTP", *chunked.failure);
    req.body = std::move(chunked.body);
    // Gives the decoded size, so chunks of 5 and 3 bytes are announced as 8. The trailer's headers
    // follow at the end of the list.
    req.headers.push_back({"Content-Length", std::to_string(req.body.size())});
    for (auto& h : parseHeaderLines(trailer)) req.headers.push_back(std::move(h));
  } else if (auto cl = findHeader(req.headers, "Content-Length")) {
    auto n = leadingNumber(*cl);
    // A negative count is turned away here as a parse error, since connReadBlock would raise
    // SystemError for it.
    if (!n || *n < 0) return parseError("unrecognized Content-Length value", *cl);
    if (uint64_t(*n) > bodyLimit()) return parseError("receiveHTTP", bodyTooLongText());
    req.body = stream.connReadBlock(*n);
  }
  return req;
}

// Writes the headers just as given and adds no length, so the caller must supply whatever tells
// the browser where the body ends.
void respondHTTP(ConnFunctionsBundle& stream, const HttpResponse& response) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += response.code;
  head += ' ';
  head += response.reason;
  head += "\r\n";
  for (const auto& h : response.headers) {
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  head += "\r\n";
  try {
    // Head and body leave in one flushed write, after anything still waiting in the buffer.
    stream.connWriteFlushed(head, response.body);
  } catch (const SystemError&) {
    // the browser went away; closing still follows
  }
}

void closeConn(TcpStream& stream) { stream.close(); }

}  // namespace Qel
