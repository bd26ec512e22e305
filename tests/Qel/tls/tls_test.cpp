// One-shot requests over TLS against a server in this process on 127.0.0.1:443, with
// a throwaway CA made by the openssl command-line tool. The tests of this area hold a
// CTest resource lock, so only one of them listens on the port at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Qel/OneShot.h"
#include "Qel/Util.h"
#include "support/HeadLimits.h"

using namespace Qel;

namespace {

// Empty means not made yet; the suite's setup tests this, and its teardown empties it again after
// removing the directory.
std::string gDir;  // the CA and certificates, made once per program

// Returns void because ASSERT_EQ leaves the function with a plain return. The command's own output
// is discarded, so a failure shows the command line instead.
void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

void makeCertificates() {
  // A writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/quillmar-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  gDir = tmpl;
  const std::string d = gDir + "/";
  // -nodes leaves the keys unencrypted, so neither openssl nor the server asks for a passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // CA:TRUE and keyCertSign are what lets this self-signed certificate count as the issuer of the
  // others.
  run("openssl req -x509" + ec + " -keyout " + d + "ca.key -out " + d + "ca.pem -days 2 -subj /CN=QuillmarTestCA" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  // "other.example" gets an equally well signed certificate, so a test that serves it to a client
  // asking for localhost fails on the name alone.
  for (std::string host : {"localhost", "other.example"}) {
    std::string base = d + host;
    run("openssl req" + ec + " -keyout " + base + ".key -out " + base + ".csr -subj /CN=" + host);
    {
      FILE* f = std::fopen((base + ".ext").c_str(), "w");
      // The client matches the host against subjectAltName. CA:FALSE makes these plain server
      // certificates, which UntrustedCaFails relies on when it puts localhost.pem in the place of
      // the root.
      std::fprintf(f, "subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n", host.c_str());
      std::fclose(f);
    }
    run("openssl x509 -req -in " + base + ".csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " +
        base + ".pem -days 2 -extfile " + base + ".ext");
  }
}

// Accepts one TLS connection on 127.0.0.1:443, reads one request head and answers.
class TlsServer {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns: the kernel queues the connection until serve() accepts it.
  TlsServer(const std::string& certName, std::string reply, bool tls10Only = false) : reply_(std::move(reply)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (tls10Only) {
      // OpenSSL's higher security levels can rule out TLS 1.0, so the level is lowered before the
      // version is set.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
      // The same version as lower and upper bound leaves the server nothing but TLS 1.0 to offer.
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, TLS1_VERSION);
    }
    std::string base = gDir + "/" + certName;
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, (base + ".pem").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, (base + ".key").c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets the next test's server bind port 443 while closed connections of the previous one are
    // still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(443);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 4) == 0;
    EXPECT_TRUE(bound_) << "cannot listen on 127.0.0.1:443 (the TLS tests need root)";
    // Started last, when every member serve() uses is set. After a failed bind there is no thread,
    // and the joinable() checks below skip the join.
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    // The thread uses both the socket and the context, so it must have ended before either is
    // released. If no client ever connects, the poll in serve() gives up after 5 seconds and the
    // join returns.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string received() {
    // serve() fills received_ without a lock, so the text may be read only after the thread has
    // ended. Call this after the client's request, or it waits for one.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    // Bounds the wait for a client; without it, a test whose request never reaches the port would
    // hang in the join.
    if (::poll(&p, 1, 5000) != 1) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // A client that refuses the certificate or the protocol version makes the handshake fail; then
    // nothing is read or sent and only the cleanup runs.
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      // Stops once the blank line after the head has arrived. Body bytes that came in the same
      // read are kept too, which lets ReplyWithLengthReturnsWhole compare the whole printed
      // request.
      while (received_.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        // Zero or less means the client closed or the read failed; received_ keeps what came
        // before.
        if (n <= 0) break;
        received_.append(buf, size_t(n));
      }
      // Head and body in separate records, so the client's reads cross records.
      size_t split = reply_.find("\r\n\r\n");
      // The cut falls inside the blank line. For "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
      // the search gives 34 and split becomes 36, so the first record ends with the last header's
      // line break and the second is "\r\nok", 4 bytes. A reply with no blank line goes out in one
      // write.
      if (split == std::string::npos)
        split = reply_.size();
      else
        split += 2;
      SSL_write(ssl, reply_.data(), int(split));
      if (split < reply_.size()) SSL_write(ssl, reply_.data() + split, int(reply_.size() - split));
      // Sends the TLS close notice, so the client sees an orderly end of the data and not a cut
      // connection.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
    ERR_clear_error();
  }

  // received_ belongs to the serving thread until that thread is joined.
  std::string reply_, received_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
};

struct TlsTest : ::testing::Test {
  // Runs once before the first test of the suite, as making keys and certificates takes several
  // openssl runs.
  static void SetUpTestSuite() {
    if (gDir.empty()) makeCertificates();
    // The test server writes with plain socket writes: a client that stops reading
    // early (a head over its limit) must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
  }
  static void TearDownTestSuite() {
    if (!gDir.empty()) std::filesystem::remove_all(gDir);
    gDir.clear();
  }
  // Each test starts with the test CA trusted and no proxy. A test that needs other settings
  // changes them in its body, and the next SetUp undoes that.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", (gDir + "/ca.pem").c_str(), 1);
    ::unsetenv("QUILLMAR_USE_PROXY_SERVER");
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  static FormRequest get(const std::string& url) {
    // The URL must be absolute and without a fragment: the parse result is dereferenced without a
    // check.
    return makeFormRequest("ua", std::nullopt, *Uri::parseAbsolute(url), std::nullopt, true);
  }
  // Runs the request expecting an error; gives its text and checks the console.
  static std::string failureText(const FormRequest& req, const std::string& expectStdout) {
    ::testing::internal::CaptureStdout();
    // Stays in place when the request succeeds, so the caller's comparison fails with a readable
    // text.
    std::string what = "(no error)";
    try {
      doHTTPSreq(req);
    } catch (const std::exception& e) {
      what = e.what();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expectStdout);
    return what;
  }
};

}  // namespace

TEST_F(TlsTest, ReplyWithLengthReturnsWhole) {
  TlsServer server("localhost", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nSet-Cookie: s=1\r\n\r\nhello world");
  auto req = makeFormRequest("ua", std::nullopt, *Uri::parseAbsolute("https://localhost/login.php"),
                             FormParams{{"password", "p w"}}, true);
  UpstreamReply reply = doHTTPSreq(req);
  EXPECT_EQ(reply.statusCode, "200");
  EXPECT_EQ(reply.body, "hello world");
  EXPECT_EQ(reply.headers, (HeaderPairs{{"Content-Length", "11"}, {"Set-Cookie", "s=1"}}));
  // The bytes that arrived over TLS equal the request as printRequest writes it, form body
  // included.
  EXPECT_EQ(server.received(), printRequest(req.second));
}

TEST_F(TlsTest, ChunkedReplyAndPortAlways443) {
  // doHTTPreq takes TLS for https: without a proxy; the URI's port is not used.
  TlsServer server("localhost", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n");
  // The server listens on 443 only, so getting the body back shows that 8443 was ignored; the
  // chunk of 5 bytes arrives without its framing.
  EXPECT_EQ(doHTTPreq(get("https://localhost:8443/x")).body, "abcde");
}

TEST_F(TlsTest, ReplyWithoutLengthFails) {
  // With neither a length nor chunks, the body could end only at the close of the connection; the
  // client prints the warning and then raises an error.
  TlsServer server("localhost", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nbody to the close");
  EXPECT_EQ(failureText(get("https://localhost/"), "WARNING! No content-length header!\n"),
            "SslConn:connGetContents should not be called");
}

TEST_F(TlsTest, CertificateForAnotherHostFails) {
  TlsServer server("other.example", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  std::string what = failureText(get("https://localhost/"), "");
  // rfind with position 0 tests for a prefix. The rest of the text has a reason such as the
  // mismatch looked for below, so it is not compared whole.
  EXPECT_EQ(what.rfind("TLS handshake with localhost failed: ", 0), 0u) << what;
  EXPECT_NE(what.find("hostname mismatch"), std::string::npos) << what;
}

TEST_F(TlsTest, UntrustedCaFails) {
  ::setenv("SSL_CERT_FILE", (gDir + "/localhost.pem").c_str(), 1);  // not a root
  // Serves the same certificate that the trust file now holds. As it is no CA and its issuer is
  // not in the file, the chain reaches no trusted root.
  TlsServer server("localhost", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  std::string what = failureText(get("https://localhost/"), "");
  EXPECT_EQ(what.rfind("TLS handshake with localhost failed: ", 0), 0u) << what;
}

TEST_F(TlsTest, Tls10OnlyServerFails) {
  TlsServer server("localhost", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true);
  std::string what = failureText(get("https://localhost/"), "");
  EXPECT_EQ(what.rfind("TLS handshake with localhost failed: ", 0), 0u) << what;
  EXPECT_NE(what.find("protocol version"), std::string::npos) << what;
}

TEST_F(TlsTest, HttpsThroughTheProxyStaysPlainButDoHTTPSreqDoesNot) {
  ::setenv("QUILLMAR_USE_PROXY_SERVER", "127.0.0.1:1", 1);  // nothing listens there
  TlsServer server("localhost", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // This request uses up the one connection the server accepts; the next never gets to it, as it
  // goes to the proxy port, where the connection is refused.
  EXPECT_EQ(doHTTPSreq(get("https://localhost/")).body, "ok");
  EXPECT_THROW(doHTTPreq(get("https://localhost/")), SystemError);  // went to the proxy port
}

TEST_F(TlsTest, ReplyHeadLimits) {
  for (const QelTest::HeadLimitCase& c : QelTest::headLimitCases("HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n")) {
    // One server per case, since each answers a single connection. Its destructor at the end of
    // the iteration frees port 443 for the next.
    TlsServer server("localhost", c.head + "ok");
    // An empty failure marks a head that is still within the limits, so the body must arrive
    // whole.
    if (c.failure.empty()) {
      EXPECT_EQ(doHTTPSreq(get("https://localhost/")).body, "ok") << c.name;
    } else {
      // The same parse error shows up twice: on the console after "doHTTPSreq: " with a newline,
      // and in the exception's text within square brackets.
      std::string left = "Left (ErrorParse \"readResponseHead " + c.failure + "\")";
      EXPECT_EQ(failureText(get("https://localhost/"), "doHTTPSreq: " + left + "\n"), "doHTTPSreq [" + left + "]")
          << c.name;
    }
  }
}
