// The OpenSSL side of the TLS connection: handshake and record I/O over a socket BIO
// of our own, so that writes carry MSG_NOSIGNAL like every other socket write.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "Qel/HttpLowlevel.h"

namespace Qel {

namespace {

// Drains OpenSSL's error queue into one text.
std::string sslErrors() {
  std::string out;
  // Errors come off the calling thread's queue oldest first, joined by "; ". The text is empty
  // when nothing was queued, which the handshake tests for.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// ---- socket BIO with MSG_NOSIGNAL

int bioWrite(BIO* b, const char* data, int len) {
  // The BIO's data pointer is the descriptor number itself, cast, not a pointer to it; nothing is
  // to be dereferenced or freed.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, a write to a connection the peer has closed would raise SIGPIPE and
    // could end the process; with it the call fails with EPIPE.
    n = ::send(fd, data, size_t(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return int(n);
}

int bioRead(BIO* b, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  // The retry flags are cleared and never set, so a receive that times out reaches the session as
  // SSL_ERROR_SYSCALL, not as a request to try again.
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(fd, data, size_t(len), 0);
  } while (n < 0 && errno == EINTR);
  // OpenSSL asks for this flag through BIO_CTRL_EOF to tell a closed socket from a failed receive.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return int(n);
}

int bioPuts(BIO* b, const char* s) { return bioWrite(b, s, int(std::strlen(s))); }

long bioCtrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // There is no buffer here, but the handshake flushes its BIO and takes a result of 0 as
      // failure.
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillmar socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_puts(m, bioPuts);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

class OpenSslSession : public TlsSession {
 public:
  OpenSslSession(SSL_CTX* ctx, SSL* ssl, int fd) : ctx_(ctx), ssl_(ssl), fd_(fd) {}
  // SSL_free also releases the BIO, which has no destroy callback, so the descriptor stays open
  // until it is closed here.
  ~OpenSslSession() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  std::string receive() override {
    // 16 KiB is the largest plaintext of one TLS record, so a full record fits in one call.
    std::string buf(16 * 1024, '\0');
    ERR_clear_error();
    int n = SSL_read(ssl_, buf.data(), int(buf.size()));
    if (n > 0) {
      buf.resize(size_t(n));
      return buf;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0))
      throw EndOfData("SslConn: end of data");
    if (err == SSL_ERROR_SYSCALL) throw SystemError(std::string("SSL_read: ") + std::strerror(errno));
    throw SystemError("SSL_read: " + sslErrors());
  }

  void send(std::string_view bytes) override {
    if (bytes.empty()) return;
    // SSL_get_error also looks at the thread's error queue; an entry left by an earlier operation
    // would distort its answer.
    ERR_clear_error();
    int n = SSL_write(ssl_, bytes.data(), int(bytes.size()));
    if (n <= 0) {
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_SYSCALL) throw SystemError(std::string("SSL_write: ") + std::strerror(errno));
      throw SystemError("SSL_write: " + sslErrors());
    }
  }

  void closeNotify() noexcept override {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
};

}  // namespace

std::shared_ptr<TlsSession> tlsClientHandshake(int fd, const std::string& host) {
  // A context per connection: the trust paths (SSL_CERT_FILE) are read as they are now.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  // Frees what exists at the time of the call, since `ssl` and `ctx` are captured by reference. It
  // always throws; the return type only permits `return fail(...)`.
  auto fail = [&](const std::string& what) -> std::shared_ptr<TlsSession> {
    std::string text = "TLS handshake with " + host + " failed: " + what;
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ::close(fd);
    throw SystemError(text);
  };
  if (!ctx) return fail(sslErrors());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes the socket without a close notification then counts as a normal end, so
  // `receive` raises EndOfData.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail(sslErrors());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  ssl = SSL_new(ctx);
  if (!ssl) return fail(sslErrors());
  BIO* bio = BIO_new(socketMethod());
  if (!bio) return fail(sslErrors());
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
  // The session takes over the BIO; passing it for both directions uses up just one reference.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  if (SSL_set1_host(ssl, host.c_str()) != 1) return fail(sslErrors());
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    // Must be read before `fail` frees `ssl`.
    long verify = SSL_get_verify_result(ssl);
    std::string why = sslErrors();
    if (verify != X509_V_OK) why += std::string(" (certificate: ") + X509_verify_cert_error_string(verify) + ")";
    if (why.empty()) why = std::strerror(errno);
    return fail(why);
  }
  return std::make_shared<OpenSslSession>(ctx, ssl, fd);
}

}  // namespace Qel
