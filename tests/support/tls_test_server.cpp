/*
 * Runs a TLS server on a background thread that takes one connection at a time. The constructor
 * prepares the context, the listening socket and a wake pipe before it starts the thread, which
 * then polls the socket and the pipe together. Each accepted socket is wrapped in a
 * TlsServerStream, and after a successful handshake the handler drives it. The destructor writes
 * to the pipe and joins the thread before it releases what the thread was using.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <utility>

namespace lanternhop::testing {
namespace {

// A safety net so that a test whose client misbehaves fails instead of hanging.
constexpr int kServerSocketTimeoutSeconds = 30;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("TLS test server: " + what);
}

}  // namespace

ssl_ctx_st* make_server_tls_context(const TestPki& pki, TlsTestServerOptions options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr, "SSL_CTX_new");
  // The BIO reads the PEM text in place, so the text must outlive it. The context takes its own
  // reference to the key or certificate, which is why the local one is freed after use.
  auto load = [&](const std::string& pem, bool is_key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (is_key) {
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
      check(key && SSL_CTX_use_PrivateKey(ctx, key) == 1, "private key");
      EVP_PKEY_free(key);
    } else {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      check(cert && SSL_CTX_use_certificate(ctx, cert) == 1, "certificate");
      X509_free(cert);
    }
  };
  // The certificate goes first so that loading the key also checks that the two belong together.
  load(pki.leafCertPem, false);
  load(pki.leafKeyPem, true);
  if (options.maxProtocolVersion != 0) {
    // Old protocol versions are only offered at security level 0.
    SSL_CTX_set_security_level(ctx, 0);
    // Zero means the lowest version the library supports, so a low maximum still leaves a usable
    // range.
    SSL_CTX_set_min_proto_version(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, options.maxProtocolVersion);
  }
  return ctx;
}

int listen_on_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below. Clients can
  // connect once listen succeeds, even before the first accept.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    check(false, "bind/listen");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Takes over both the socket and the SSL object.
TlsServerStream::TlsServerStream(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}

TlsServerStream::~TlsServerStream() {
  // SSL_set_fd does not hand the socket over to the SSL object, so freeing that leaves the socket
  // open and it is closed separately.
  SSL_free(ssl_);
  if (!closed_) ::close(fd_);
}

void TlsServerStream::write_record(const std::string& text) {
  check(!closed_, "write after close");
  check(SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size()), "write");
}

std::string TlsServerStream::server_name() const {
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

std::string TlsServerStream::read_some() {
  // Bytes left over from read_until come first, even after the stream was closed.
  if (!pending_.empty()) return std::exchange(pending_, std::string());
  if (closed_) return "";
  char buffer[16 * 1024];
  int got = SSL_read(ssl_, buffer, sizeof buffer);
  if (got > 0) return std::string(buffer, static_cast<std::size_t>(got));
  // Only a close-notify sets the flag. A bare disconnect, a timeout or another error also gives an
  // empty string but leaves it unset.
  if (SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN) peer_close_notify_ = true;
  // SSL_get_error consults the thread's error queue, so stale entries would distort later results.
  ERR_clear_error();
  return "";
}

std::string TlsServerStream::read_until(const std::string& marker) {
  std::string received = std::exchange(pending_, std::string());
  std::size_t found;
  // The whole text is searched again after each read, so a marker split across records is found.
  // With "GET /\r\n\r\nabc" and the marker "\r\n\r\n", found is 5: nine bytes are returned and
  // "abc" stays pending.
  while ((found = received.find(marker)) == std::string::npos) {
    std::string more = read_some();
    if (more.empty()) return received;
    received += more;
  }
  pending_ = received.substr(found + marker.size());
  received.resize(found + marker.size());
  return received;
}

void TlsServerStream::close_notify() {
  if (closed_) return;
  // Called once, this sends our alert without waiting for the peer's.
  SSL_shutdown(ssl_);
  ERR_clear_error();
  ::close(fd_);
  closed_ = true;
}

void TlsServerStream::close_without_notify() {
  if (closed_) return;
  ::close(fd_);
  closed_ = true;
}

TlsTestServer::TlsTestServer(const TestPki& pki, Handler handler, TlsTestServerOptions options)
    : handler_(std::move(handler)) {
  // The program ignores SIGPIPE at start; a test process must too, or a write to a
  // peer that went away kills it.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = make_server_tls_context(pki, options);
  listen_fd_ = listen_on_loopback(port_);
  check(::pipe2(wake_pipe_, O_CLOEXEC) == 0, "pipe");
  // Started last, since serve() uses the context, the socket and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
  char wake = 'x';
  [[maybe_unused]] ssize_t written = ::write(wake_pipe_[1], &wake, 1);
  // A handler still running is waited for.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  SSL_CTX_free(ctx_);
}

void TlsTestServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so shutdown wins over clients still waiting in the backlog.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Set before the handshake so that a silent client cannot block SSL_accept for good.
    timeval tv{kServerSocketTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    TlsServerStream stream(fd, ssl);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      stream.close_without_notify();
      continue;
    }
    try {
      // An exception leaving the thread function would end the whole process, so it is reported as
      // a test failure instead.
      handler_(stream);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "TLS test server handler: " << error.what();
    }
    stream.close_notify();
  }
}

}  // namespace lanternhop::testing
