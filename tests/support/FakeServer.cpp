/*
 * Runs a Python HTTP server as a child process and scripts it from C++ tests. The constructor
 * starts the child and reads two lines from its output, first the page port and then the control
 * port; the destructor kills it. The methods that script or inspect the server build a request,
 * mostly JSON, and pass it to control(), which makes one blocking HTTP exchange on a new
 * connection. The scripted pages and the recorded requests therefore live in the child, and each
 * query fetches them afresh. Bodies that may hold arbitrary bytes cross as base64. Two scoped
 * helpers at the end make throwaway TLS certificates and change environment variables.
 */
#include "FakeServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Qel/Json.h"

namespace QelTest {

using Qel::JsonValue;

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters of six bits each. A rest of one or two bytes is filled up
// with zero bits and "=": "Ma" is 0x4D 0x61, giving the indexes 19, 22 and 4, so "TWE=".
std::string base64Encode(std::string_view in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes above 0x7f from being sign-extended and spilling ones over
    // their neighbours.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | (i + 1 < in.size() ? uint8_t(in[i + 1]) << 8 : 0);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Collects six bits per character and emits a byte whenever eight are waiting. For "TWE=" the
// count goes 6, 12 (emits "M", 4 left), 10 (emits "a", 2 left); the "=" is skipped and the last
// two bits are dropped. Old bits shifted out of the top of acc are no longer needed.
std::string base64Decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // strchr also matches the terminating NUL, so a zero byte in the input would otherwise pass as
    // index 64.
    const char* p = c ? std::strchr(kB64, c) : nullptr;
    if (!p) continue;  // "=" and anything else
    acc = acc << 6 | uint32_t(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

JsonValue str(std::string s) { return JsonValue::string(std::move(s)); }

// A list of pairs and not an object, so that the order of headers and repeated names such as
// Set-Cookie survive.
JsonValue pairsJson(const Pairs& pairs) {
  JsonValue a = JsonValue::array();
  for (const auto& [n, v] : pairs) a.push(JsonValue::array({str(n), str(v)}));
  return a;
}

// Indexed by the framing enum's number, for the endless framing too, so the order here must follow
// the enumerators. The other name tables in replyJson have the same tie to their enums.
const char* const kFraming[] = {"length", "chunked", "close", "none"};

// A raw reply carries only its bytes; status, headers, body and framing are then ignored. Delays,
// the action and what happens afterwards apply to both kinds. Fields left at zero or empty are
// omitted from the object.
JsonValue replyJson(const FakeReply& r) {
  JsonValue o = JsonValue::object();
  if (r.raw) {
    o.add("raw_b64", str(base64Encode(*r.raw)));
  } else {
    o.add("status", JsonValue::integer(r.status));
    if (r.reason) o.add("reason", str(*r.reason));
    o.add("headers", pairsJson(r.headers));
    o.add("body_b64", str(base64Encode(r.body)));
    o.add("framing", str(kFraming[int(r.framing)]));
    if (r.chunkSize) o.add("chunk_size", JsonValue::integer(int64_t(r.chunkSize)));
    if (!r.chunks.empty()) {
      JsonValue c = JsonValue::array();
      for (const auto& chunk : r.chunks) c.push(str(chunk));
      o.add("chunks", std::move(c));
    }
  }
  if (r.delayMs) o.add("delay_ms", JsonValue::integer(r.delayMs));
  if (!r.waitFor.empty()) o.add("wait_for", str(r.waitFor));
  if (r.chunkDelayMs) o.add("chunk_delay_ms", JsonValue::integer(r.chunkDelayMs));
  static const char* const kAction[] = {"reply", "drop", "reset"};
  o.add("action", str(kAction[int(r.action)]));
  // Optional and not tested against zero, so a cut at byte 0 is still sent.
  if (r.truncateAt) o.add("truncate_at", JsonValue::integer(int64_t(*r.truncateAt)));
  static const char* const kAfter[] = {"keep", "close", "reset", "stall"};
  o.add("after", str(kAfter[int(r.after)]));
  if (r.endless) {
    o.add("endless", str(kFraming[int(*r.endless)]));
    o.add("endless_max_mb", JsonValue::integer(r.endlessMaxMb));
  }
  if (r.logsOut) o.add("logs_out", JsonValue::boolean(true));
  if (r.unsolicited) {
    static const char* const kThen[] = {"keep", "close", "half_close"};
    o.add("unsolicited", JsonValue::object({{"raw_b64", str(base64Encode(r.unsolicited->bytes))},
                                            {"delay_ms", JsonValue::integer(r.unsolicited->delayMs)},
                                            {"after", str(kThen[int(r.unsolicited->then)])}}));
  }
  return o;
}

// These three readers never fail: a missing member or one of another type gives an empty string, 0
// or false, so callers cannot tell those from real values of the same kind.
std::string text(const JsonValue& o, std::string_view name) {
  const JsonValue* v = o.find(name);
  return v && v->isString() ? v->asString() : std::string();
}
int64_t number(const JsonValue& o, std::string_view name) {
  const JsonValue* v = o.find(name);
  return v && v->isNumber() ? v->asInt64().value_or(0) : 0;
}
bool flag(const JsonValue& o, std::string_view name) {
  const JsonValue* v = o.find(name);
  return v && v->isBool() && v->asBool();
}

// Only an object is accepted, since the callers look up members by name; the whole reply goes into
// the error text.
JsonValue parseOrThrow(const std::string& json) {
  auto v = Qel::parseJson(json);
  if (!v || !v->isObject()) throw std::runtime_error("fake server: unreadable control reply: " + json);
  return *v;
}

// Signs, points and the empty string do not count, so "-1" stays text in setStatus.
bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Reads one line from the child's stdout, waiting at most until `deadline`.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    // Worked out again on each pass, so a child that sends its line slowly cannot stretch the wait
    // past the deadline. Less than a millisecond left rounds down to 0 and counts as late.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("fake server: no port line in time");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A timeout or a poll error goes back to the deadline check, which ends the loop.
    if (r <= 0) continue;
    char c;
    // One byte at a time, because nothing is kept between calls: a larger read could swallow the
    // start of the control line that the constructor reads next.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file appears only because the parent has closed its own copy of the write end; with
    // that still open, a dead child would look like a slow one.
    if (n <= 0) throw std::runtime_error("fake server: exited before printing its port");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------

FakeReply FakeReply::page(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::redirect(std::string location, int status) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Setting raw, even to an empty string, makes replyJson ignore the status, headers and body.
FakeReply FakeReply::rawBytes(std::string bytes) {
  FakeReply r;
  r.raw = std::move(bytes);
  return r;
}

FakeReply& FakeReply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Gives the first header of that name, whatever its letter case. The sizes are compared first
// because strncasecmp stops after n characters and would accept a mere prefix.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

// Names in recorded order, repeats included, so tests can check the order in which headers were
// sent.
std::vector<std::string> RecordedRequest::headerNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// ---------------------------------------------------------------------------------

FakeServer::FakeServer() : FakeServer(Options()) {}

// If this constructor throws, the destructor does not run, so each failure path below releases the
// pipe and the child itself.
FakeServer::FakeServer(const Options& options) {
  // -S: no site packages, only the standard library (and a faster start).
  std::vector<std::string> args = {"python3",
                                   "-S",
                                   QUILLMAR_TEST_DIR "/support/fake_game_server.py",
                                   "--host",
                                   options.host,
                                   "--port",
                                   std::to_string(options.port),
                                   "--max-seconds",
                                   std::to_string(options.maxSeconds)};
  // The key and the version limits are passed only together with a certificate; without one the
  // child gets no TLS arguments at all.
  if (!options.tlsCert.empty()) {
    args.insert(args.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey, "--tls-min",
                             options.tlsMin, "--tls-max", options.tlsMax});
    if (!options.tlsCiphers.empty()) args.insert(args.end(), {"--tls-ciphers", options.tlsCiphers});
  }
  // The pointers lead into the strings of args, which must not change from here on. The list is
  // built before the fork because the child may not allocate memory safely.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC keeps both ends out of other programs the tests start. The dup2 in the child makes a
  // copy without that flag, so its standard output survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("fake server: pipe failed");
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (devNull >= 0) ::close(devNull);
    throw std::runtime_error("fake server: fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(fds[1], 1);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::execvp("python3", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (devNull >= 0) ::close(devNull);
  pid_ = pid;
  stdoutFd_ = fds[0];
  try {
    // One limit of 30 seconds covers both lines together.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // stoi throws on text that is not a number, which leads to the same cleanup as a timeout.
    port_ = std::stoi(readLine(stdoutFd_, deadline));
    std::string control = readLine(stdoutFd_, deadline);
    // rfind with position 0 tests for a prefix. Its 8 characters are then cut off, so "control
    // 41234" gives port 41234.
    if (control.rfind("control ", 0) != 0) throw std::runtime_error("fake server: bad control line " + control);
    controlPort_ = std::stoi(control.substr(8));
  } catch (...) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(stdoutFd_);
    throw;
  }
}

// SIGKILL cannot be caught or ignored, so the wait that follows is sure to end even if the server
// hangs. The wait also reaps the child, which would otherwise stay as a zombie until the test
// program exits.
FakeServer::~FakeServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

std::string FakeServer::authority() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeServer::url(std::string_view path) const { return "http://" + authority() + std::string(path); }

// Sends one request and returns the body of a 200 reply; anything else throws. The name goes into
// the request target as it stands, so it may carry a query, as in "requests?min=1". Since the
// request asks for "Connection: close", the end of the stream marks the end of the reply and no
// length is parsed.
std::string FakeServer::control(const std::string& name, const std::string& jsonBody, const char* method) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake server: socket failed");
  // Long enough for the record's own wait; a hung server still fails the test.
  timeval tv{40, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(controlPort_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("fake server: cannot connect to the control port");
  }
  std::string request = std::string(method) + " /__control/" + name + " HTTP/1.1\r\nHost: control\r\n" +
                        "Connection: close\r\nContent-Length: " + std::to_string(jsonBody.size()) + "\r\n\r\n" +
                        jsonBody;
  for (size_t off = 0; off < request.size();) {
    // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed
    // connection into an error here, where SIGPIPE would end the whole test program.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("fake server: control write failed");
    }
    off += size_t(n);
  }
  std::string reply;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive that runs into the 40 second limit also ends up here, as a failed read.
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("fake server: control read failed for " + name);
    }
    if (n == 0) break;
    reply.append(buf, size_t(n));
  }
  ::close(fd);
  size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string::npos) throw std::runtime_error("fake server: no control reply for " + name);
  std::string body = reply.substr(headEnd + 4);
  // Compares the 13 characters of the status line up to the space after the code. The body of a
  // failed call is put into the exception, so the server's explanation reaches the test output.
  if (reply.compare(0, 13, "HTTP/1.1 200 ") != 0) {
    throw std::runtime_error("fake server: control " + name + " failed: " + body);
  }
  return body;
}

namespace {
// The host is left out when none is given, which is different from sending an empty one.
JsonValue pageArgs(const std::string& path, const std::optional<std::string>& host) {
  JsonValue o = JsonValue::object();
  o.add("path", str(path));
  if (host) o.add("host", str(*host));
  return o;
}
}  // namespace

void FakeServer::setPage(const std::string& path, const FakeReply& reply, const std::optional<std::string>& host) {
  JsonValue o = pageArgs(path, host);
  o.add("reply", replyJson(reply));
  control("page", Qel::writeJson(o));
}

// The replies travel as one list in a single call, so the server never sees a half-built sequence.
void FakeServer::setPageSequence(const std::string& path, const std::vector<FakeReply>& replies, bool cycle,
                                 const std::optional<std::string>& host) {
  JsonValue o = pageArgs(path, host);
  JsonValue seq = JsonValue::array();
  for (const auto& r : replies) seq.push(replyJson(r));
  o.add("sequence", std::move(seq));
  o.add("cycle", JsonValue::boolean(cycle));
  control("page", Qel::writeJson(o));
}

void FakeServer::removePage(const std::string& path, const std::optional<std::string>& host) {
  JsonValue o = pageArgs(path, host);
  o.add("remove", JsonValue::boolean(true));
  control("page", Qel::writeJson(o));
}

void FakeServer::setDefault(const FakeReply& reply) {
  control("default", Qel::writeJson(JsonValue::object({{"reply", replyJson(reply)}})));
}

namespace {
// (host, path with query) of an absolute URL; the host without port, in small letters
// (as the server compares it).
std::pair<std::string, std::string> splitUrl(const std::string& url) {
  // With authority Game.Test:80 and path /a?b=1 the result is "game.test" and "/a?b=1".
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) throw std::runtime_error("fake server: not an absolute URL: " + url);
  size_t hostStart = scheme + 3;
  // Without a slash after the host, the rest of the URL is the authority and the path becomes "/".
  size_t pathStart = url.find('/', hostStart);
  std::string authority =
      url.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
  std::string host = authority.substr(0, authority.find(':'));
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  return {host, pathStart == std::string::npos ? "/" : url.substr(pathStart)};
}
}  // namespace

void FakeServer::setUrl(const std::string& url, const FakeReply& reply) {
  auto [host, path] = splitUrl(url);
  setPage(path, reply, host);
}

void FakeServer::setUrlSequence(const std::string& url, const std::vector<FakeReply>& replies, bool cycle) {
  auto [host, path] = splitUrl(url);
  setPageSequence(path, replies, cycle, host);
}

// No root is sent as an explicit null, so the member is present in either case.
void FakeServer::serveFiles(const std::optional<std::string>& root) {
  control("files", Qel::writeJson(JsonValue::object({{"root", root ? str(*root) : JsonValue::null()}})));
}

std::map<std::string, int64_t> FakeServer::hitCounts() {
  JsonValue o = parseOrThrow(control("hits", "", "GET"));
  std::map<std::string, int64_t> out;
  if (const JsonValue* hits = o.find("hits")) {
    for (const auto& [url, n] : hits->members()) out[url] = n.asInt64().value_or(0);
  }
  return out;
}

// Fetches the whole table for one number; a test that checks several URLs can call hitCounts once.
// A URL that is not in the table counts as 0.
int64_t FakeServer::hits(const std::string& url) {
  auto counts = hitCounts();
  auto it = counts.find(url);
  return it == counts.end() ? 0 : it->second;
}

void FakeServer::setStatus(const std::string& sessionValue, const FakeStatus& s) {
  // Switches every number in the status between the forms 12 and "12".
  auto num = [&](int64_t n) { return s.numbersAsStrings ? str(std::to_string(n)) : JsonValue::integer(n); };
  JsonValue status = JsonValue::object({{"name", str(s.name)},
                                        {"ascensions", num(s.ascensions)},
                                        {"daysthisrun", num(s.daysthisrun)},
                                        {"turnsplayed", num(s.turnsplayed)},
                                        {"pwd", str(s.pwd)}});
  JsonValue inventory = JsonValue::object();
  for (const auto& [id, count] : s.inventory) {
    // The largest int64_t has 19 digits, so 18 digits always fit, while stoll could throw on 19.
    // Longer counts and anything that is not all digits go as strings.
    bool asNumber = !s.numbersAsStrings && allDigits(count) && count.size() < 19;
    inventory.add(id, asNumber ? JsonValue::integer(std::stoll(count)) : str(count));
  }
  control("status", Qel::writeJson(JsonValue::object(
                        {{"session", str(sessionValue)}, {"status", status}, {"inventory", inventory}})));
}

// Base64 lets a test plant a status that is broken or not JSON at all.
void FakeServer::setStatusBody(const std::string& sessionValue, const std::string& body) {
  control(
      "status",
      Qel::writeJson(JsonValue::object({{"session", str(sessionValue)}, {"body_b64", str(base64Encode(body))}})));
}

void FakeServer::removeStatus(const std::string& sessionValue) {
  control(
      "status",
      Qel::writeJson(JsonValue::object({{"session", str(sessionValue)}, {"remove", JsonValue::boolean(true)}})));
}

void FakeServer::setItem(const std::string& id, const std::string& json) {
  control("item", Qel::writeJson(JsonValue::object({{"id", str(id)}, {"body_b64", str(base64Encode(json))}})));
}

void FakeServer::setLoggedOutReply(const FakeReply& reply) {
  control("settings", Qel::writeJson(JsonValue::object({{"logged_out", replyJson(reply)}})));
}

void FakeServer::setActionBar(const std::string& sessionValue, const std::string& document) {
  control("actionbar", Qel::writeJson(JsonValue::object(
                           {{"session", str(sessionValue)}, {"body_b64", str(base64Encode(document))}})));
}

void FakeServer::removeActionBar(const std::string& sessionValue) {
  control(
      "actionbar",
      Qel::writeJson(JsonValue::object({{"session", str(sessionValue)}, {"remove", JsonValue::boolean(true)}})));
}

// Nothing set gives nullopt, while an empty document gives an empty string.
std::optional<std::string> FakeServer::actionBar(const std::string& sessionValue) {
  JsonValue o = parseOrThrow(control("actionbar?session=" + sessionValue, "", "GET"));
  const JsonValue* body = o.find("body_b64");
  if (!body || !body->isString()) return std::nullopt;
  return base64Decode(body->asString());
}

void FakeServer::setLogin(const std::string& sessionValue, const std::string& location,
                          const std::optional<std::string>& form, const std::string& cookieAttributes) {
  JsonValue o = JsonValue::object(
      {{"session", str(sessionValue)}, {"location", str(location)}, {"cookie_attributes", str(cookieAttributes)}});
  // Omitted and empty are different here too: the form is sent only if the caller gave one.
  if (form) o.add("form", str(*form));
  control("login", Qel::writeJson(o));
}

void FakeServer::removeLogin() { control("login", R"({"remove":true})"); }

void FakeServer::release(const std::string& gate) {
  control("release", Qel::writeJson(JsonValue::object({{"name", str(gate)}})));
}

// Sends only its own key to the settings command, with null standing for no number. The next
// method does the same with its key.
void FakeServer::closeAfterReplies(std::optional<int> n) {
  control("settings", Qel::writeJson(JsonValue::object(
                          {{"close_after_replies", n ? JsonValue::integer(*n) : JsonValue::null()}})));
}

void FakeServer::resetAfterReplies(std::optional<int> n) {
  control("settings", Qel::writeJson(JsonValue::object(
                          {{"reset_after_replies", n ? JsonValue::integer(*n) : JsonValue::null()}})));
}

// The waiting is left to the server, which gets both numbers in the query. Keep timeoutMs below
// the 40 second receive limit in control(), or a silent wait ends in an exception and not in a
// short list.
std::vector<RecordedRequest> FakeServer::requests(size_t atLeast, int timeoutMs) {
  return readRequests("requests?min=" + std::to_string(atLeast) + "&timeout_ms=" + std::to_string(timeoutMs));
}

// Length and MD5 are still read from each record, so large bodies can be checked without carrying
// them over.
std::vector<RecordedRequest> FakeServer::requestsWithoutBodies(size_t atLeast, int timeoutMs) {
  return readRequests("requests?min=" + std::to_string(atLeast) + "&timeout_ms=" + std::to_string(timeoutMs) +
                      "&bodies=0");
}

// Members missing from a record leave 0, false or empty text in the struct, and a reply without a
// list gives no requests.
std::vector<RecordedRequest> FakeServer::readRequests(const std::string& target) {
  JsonValue o = parseOrThrow(control(target, "", "GET"));
  std::vector<RecordedRequest> out;
  const JsonValue* list = o.find("requests");
  if (!list) return out;
  for (const JsonValue& r : list->items()) {
    RecordedRequest q;
    q.seq = number(r, "seq");
    q.conn = number(r, "conn");
    q.index = number(r, "index");
    q.method = text(r, "method");
    q.target = text(r, "target");
    q.version = text(r, "version");
    if (const JsonValue* hs = r.find("headers")) {
      for (const JsonValue& h : hs->items()) {
        // Entries that are not a name and value pair are passed over, which keeps the two index
        // accesses in range.
        if (h.items().size() == 2) q.headers.emplace_back(h.items()[0].asString(), h.items()[1].asString());
      }
    }
    q.body = base64Decode(text(r, "body_b64"));
    q.replied = flag(r, "replied");
    q.repliesBefore = number(r, "replies_before");
    q.bodyLength = number(r, "body_length");
    q.bodyMd5 = text(r, "body_md5");
    out.push_back(std::move(q));
  }
  return out;
}

void FakeServer::clearRequests() { control("clear_requests"); }

std::vector<FakeConnection> FakeServer::connections() {
  JsonValue o = parseOrThrow(control("connections", "", "GET"));
  std::vector<FakeConnection> out;
  if (const JsonValue* list = o.find("connections")) {
    for (const JsonValue& c : list->items()) {
      FakeConnection f;
      f.conn = number(c, "conn");
      f.open = flag(c, "open");
      f.requests = number(c, "requests");
      f.replies = number(c, "replies");
      // Set only from a string, so a null or missing member leaves the error unset.
      if (const JsonValue* e = c.find("tls_error"); e && e->isString()) f.tlsError = e->asString();
      f.clientClosed = flag(c, "client_closed");
      out.push_back(std::move(f));
    }
  }
  return out;
}

// Asks first and checks the clock afterwards, so even a timeout of 0 gets one look. An unknown
// connection number is not an error; it simply runs into the timeout and gives false.
bool FakeServer::waitForClientClose(int64_t conn, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (const auto& c : connections())
      if (c.conn == conn && c.clientClosed) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(2000);
  }
}

void FakeServer::setGreeting(const std::string& bytes, int connections) {
  control("settings", Qel::writeJson(JsonValue::object(
                          {{"greeting", JsonValue::object({{"raw_b64", str(base64Encode(bytes))},
                                                           {"count", JsonValue::integer(connections)}})}})));
}

void FakeServer::reset() { control("reset"); }

// ---------------------------------------------------------------------------------

namespace {
// Decides between the IP and DNS forms of a certificate's alternative names; inet_pton accepts
// only complete addresses, so a host name fails both tests.
bool isIpAddress(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The cd lets commands use plain file names and puts the log into the same folder. The folder
// stands in single quotes and so may not contain one. The log is appended to, so the exception
// also shows the output of the steps before the failed one.
void run(const std::string& dir, const std::string& command) {
  std::string full = "cd '" + dir + "' && " + command + " >>openssl.log 2>&1";
  if (std::system(full.c_str()) != 0) {
    std::ifstream log(dir + "/openssl.log");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    throw std::runtime_error("openssl failed: " + command + "\n" + all);
  }
}
}  // namespace

// The order is fixed: the CA must exist before it can sign, and the server's key and request must
// exist before the last command turns them into server.pem.
TestCertificates::TestCertificates(const std::string& hostName, const std::vector<std::string>& altNames) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-certs-XXXXXX").string();
  // Replaces the X's in tmpl in place, so the string holds the real folder name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::string sans;
  std::vector<std::string> names = {hostName};
  names.insert(names.end(), altNames.begin(), altNames.end());
  // The host name comes first in the list, so it is covered along with the others: "localhost" and
  // "::1" give "DNS:localhost,IP:::1".
  for (const auto& n : names) sans += (sans.empty() ? "" : ",") + std::string(isIpAddress(n) ? "IP:" : "DNS:") + n;
  {
    // The inner block closes the stream, and so flushes the file, before openssl reads it.
    std::ofstream ext(dir_ + "/server.ext");
    ext << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage=serverAuth\nsubjectAltName=" << sans << "\n";
  }
  try {
    // EC keys: made in milliseconds, unlike RSA.
    run(dir_,
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj '/CN=Quillmar Test CA' "
        "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    run(dir_,
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj '/CN=" +
            hostName + "'");
    run(dir_,
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 2 -extfile server.ext");
  } catch (...) {
    // The form with an error code does not throw, so a failed removal cannot replace the openssl
    // error being passed on. The destructor uses it because it must not throw either.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

TestCertificates::~TestCertificates() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Remembers the old value, with unset kept apart from empty. The text is copied before the change
// because setenv may invalidate what getenv returned. The environment belongs to the whole
// process, so no other thread should be using it meanwhile, and children started during the scope
// inherit the new value.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Nested scopes for the same name must end in reverse order, as local variables do; otherwise an
// inner value would be put back last.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace QelTest
