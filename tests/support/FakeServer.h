// FakeServer: runs fake_game_server.py (beside this file) as a child process and drives
// it: the replies it gives (pages, redirects, cookies, framing, delays, dropped and reset
// connections, the game API status per PHPSESSID), and the record of every request it
// received, read back for assertions. See the top of fake_game_server.py for the
// server's own rules (how a reply is chosen, what the record holds).
//
// The child is killed and reaped by the destructor; it also exits by itself when the
// test process dies or after Options::maxSeconds. Control calls are plain HTTP on the
// server's separate control port, written with raw sockets so that they never depend
// on the code under test.
//
// Thread contract: one FakeServer may be driven from any number of threads at once
// (each control call is its own connection); nothing here takes a lock. Failures of a
// control call throw std::runtime_error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QelTest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One reply the server gives. Bodies and raw bytes may hold any byte, NUL included.
struct FakeReply {
  enum class Framing { Length, Chunked, Close, None };
  enum class Action { Reply, Drop, Reset };  // Drop: close without a reply; Reset: RST
  // What the connection does after the reply; Stall: nothing more, open, until the
  // client closes (at most 30 s).
  enum class After { Keep, Close, Reset, Stall };

  int status = 200;
  std::optional<std::string> reason;  // absent: the standard phrase
  Pairs headers;                      // sent as given, in order
  std::string body;
  // Length adds Content-Length, Chunked adds Transfer-Encoding: chunked, Close ends the
  // body with the connection, None adds nothing. Nothing is added when `headers`
  // already hold Content-Length or Transfer-Encoding.
  Framing framing = Framing::Length;
  size_t chunkSize = 0;             // Chunked: split the body (0: one chunk)
  std::vector<std::string> chunks;  // Chunked: these chunks instead of the body
  std::optional<std::string> raw;   // exactly these bytes instead of a built reply
  int delayMs = 0;                  // before replying; replies stay in order
  std::string waitFor;              // hold the reply until release(waitFor) (at most 30 s)
  int chunkDelayMs = 0;             // between chunks
  Action action = Action::Reply;
  std::optional<size_t> truncateAt;  // send only this many bytes, then end as `after`
  After after = After::Keep;
  // A body that never ends, framed this way (Length announces 2^40 bytes; None is not
  // allowed): `body` (64 KiB of "x" when empty) over and over until the client closes
  // or `endlessMaxMb` MiB have gone, then the connection closes.
  std::optional<Framing> endless;
  int endlessMaxMb = 256;
  bool logsOut = false;  // the session of the request's cookie loses its status (a logout)

  // Bytes nobody asked for, sent after the reply: in the same write when `delayMs` is
  // 0, else that much later; then the connection goes on, ends, or half-closes (sends
  // nothing more and reads on until the client closes).
  struct Unsolicited {
    enum class Then { Keep, Close, HalfClose };
    std::string bytes;
    int delayMs = 0;
    Then then = Then::Keep;
  };
  std::optional<Unsolicited> unsolicited;

  static FakeReply page(std::string body, int status = 200);
  static FakeReply redirect(std::string location, int status = 302);
  static FakeReply rawBytes(std::string bytes);
  FakeReply& header(std::string name, std::string value);
  FakeReply& setCookie(std::string value) { return header("Set-Cookie", std::move(value)); }
};

// One request as it arrived.
struct RecordedRequest {
  int64_t seq = 0;    // arrival order over the whole server
  int64_t conn = 0;   // connection number, from 1 in accept order
  int64_t index = 0;  // position on its connection, from 0
  std::string method, target, version;
  Pairs headers;  // names and values as sent, in order
  std::string body;
  bool replied = false;  // whether its reply was sent (as of the read-back)
  // The replies its connection had begun to send when it had been read: `index` unless it
  // came pipelined behind a request whose reply had not begun.
  int64_t repliesBefore = 0;
  int64_t bodyLength = 0;
  std::string bodyMd5;  // 32 lowercase hex digits

  // The first header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headerNames() const;
};

struct FakeConnection {
  int64_t conn = 0;
  bool open = false;
  int64_t requests = 0, replies = 0;
  std::optional<std::string> tlsError;  // a failed TLS handshake
  bool clientClosed = false;            // the client ended it while the server still read
};

// The game API status of one session; written as {"status": {...}, "inventory": {...}}.
struct FakeStatus {
  std::string name = "testchar";
  int64_t ascensions = 0;
  int64_t daysthisrun = 1;
  int64_t turnsplayed = 0;
  std::string pwd = "0123456789abcdef0123456789abcdef";
  Pairs inventory;                // item id -> count; a count that is not all digits is written as a string
  bool numbersAsStrings = false;  // write the four numbers and the counts as JSON strings
};

class FakeServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    int maxSeconds = 600;
    // TLS mode when both are set. Versions "1.0" ... "1.3".
    std::string tlsCert, tlsKey;
    std::string tlsMin = "1.2", tlsMax = "1.3";
    std::string tlsCiphers;  // OpenSSL cipher list; empty: the default
  };

  FakeServer();
  explicit FakeServer(const Options& options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  int controlPort() const { return controlPort_; }
  // "127.0.0.1:<port>", and "http://127.0.0.1:<port>" followed by `path`.
  std::string authority() const;
  std::string url(std::string_view path = "/") const;

  // The reply for `path` (with a query: that target exactly; without: any query).
  // With `host`, only for requests to that host name.
  void setPage(const std::string& path, const FakeReply& reply, const std::optional<std::string>& host = {});
  // One reply per request in turn; the last one repeats, or with `cycle` they cycle.
  void setPageSequence(const std::string& path, const std::vector<FakeReply>& replies, bool cycle = false,
                       const std::optional<std::string>& host = {});
  void removePage(const std::string& path, const std::optional<std::string>& host = {});
  // For requests that nothing else answers (instead of the 404).
  void setDefault(const FakeReply& reply);

  // The reply for one absolute URL ("http://host[:port]/path[?query]"): setPage of its
  // path (with its query, when it has one) for its host.
  void setUrl(const std::string& url, const FakeReply& reply);
  void setUrlSequence(const std::string& url, const std::vector<FakeReply>& replies, bool cycle = false);
  // Fixture files: a request for host H and path P that no page answers gets status
  // 200 with the bytes of <root>/H/P when that is a file. Absent: no fixture files.
  void serveFiles(const std::optional<std::string>& root);
  // Requests recorded per URL: an absolute-form target as sent, else "http://", the
  // Host header and the target. Emptied with the record.
  std::map<std::string, int64_t> hitCounts();
  int64_t hits(const std::string& url);

  // The API status of the session whose cookie holds PHPSESSID=<sessionValue>.
  void setStatus(const std::string& sessionValue, const FakeStatus& status);
  void setStatusBody(const std::string& sessionValue, const std::string& body);
  void removeStatus(const std::string& sessionValue);
  // The reply to an item request for `id`: this JSON text.
  void setItem(const std::string& id, const std::string& json);
  // The API's reply when the session is unknown (default: 302 to "/login.php").
  void setLoggedOutReply(const FakeReply& reply);

  // The action-bar storage of the session whose cookie holds PHPSESSID=<sessionValue>:
  // "/actionbar.php?action=fetch..." answers this document ("{}" until one is set or
  // stored), a post with action=set stores its "bar" field. A session without a status
  // gets the logged-out reply instead.
  void setActionBar(const std::string& sessionValue, const std::string& document);
  void removeActionBar(const std::string& sessionValue);
  // The session's document as stored now; absent when none was set or stored.
  std::optional<std::string> actionBar(const std::string& sessionValue);

  // The login page at "/login.php" (unless a page is set for that path): without a
  // body the form (`form`, or the server's own form posting "loginname" and an empty
  // "password"), with a body a 302 to `location` that sets
  // "PHPSESSID=<sessionValue><cookieAttributes>". The session's status is set apart.
  void setLogin(const std::string& sessionValue, const std::string& location = "/main.php",
                const std::optional<std::string>& form = {}, const std::string& cookieAttributes = "; path=/");
  void removeLogin();

  // Opens a gate for good: replies held by `waitFor` with that name go out.
  void release(const std::string& gate);

  // Every connection closes (or resets) after that many replies; absent: never.
  void closeAfterReplies(std::optional<int> n);
  void resetAfterReplies(std::optional<int> n);
  // Sends `bytes` on each of the next `connections` game connections as soon as it is
  // accepted, before any request.
  void setGreeting(const std::string& bytes, int connections = 1);

  // The record, waiting up to timeoutMs until it holds at least `atLeast` requests.
  std::vector<RecordedRequest> requests(size_t atLeast = 0, int timeoutMs = 5000);
  // The same without the bodies (`body` stays empty; `bodyLength` and `bodyMd5` tell
  // them): for requests too large to read back.
  std::vector<RecordedRequest> requestsWithoutBodies(size_t atLeast = 0, int timeoutMs = 5000);
  void clearRequests();
  std::vector<FakeConnection> connections();
  // Waits (up to timeoutMs) until the client has closed connection `conn`; false if it
  // has not by then.
  bool waitForClientClose(int64_t conn, int timeoutMs = 5000);
  // Forgets pages, statuses, items, settings and the record.
  void reset();

  // A raw control call: `name` below "/__control/", a JSON object as body; gives the
  // reply's JSON text. Throws on a reply other than 200.
  std::string control(const std::string& name, const std::string& jsonBody = "{}", const char* method = "POST");

 private:
  std::vector<RecordedRequest> readRequests(const std::string& target);

  int pid_ = -1;
  int stdoutFd_ = -1;
  int port_ = 0;
  int controlPort_ = 0;
};

// A throwaway CA and a server certificate signed by it, made with the `openssl`
// command-line tool in a private temporary folder that the destructor removes. The
// server certificate names `hostName` (as a DNS name, or an IP address when it is one)
// and, when given, `altNames`.
class TestCertificates {
 public:
  explicit TestCertificates(const std::string& hostName, const std::vector<std::string>& altNames = {});
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& dir() const { return dir_; }
  std::string caCertFile() const { return dir_ + "/ca.pem"; }
  std::string serverCertFile() const { return dir_ + "/server.pem"; }
  std::string serverKeyFile() const { return dir_ + "/server.key"; }

 private:
  std::string dir_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace QelTest
