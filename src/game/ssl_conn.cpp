// SslConn over OpenSSL on a blocking socket whose reads and writes carry a timeout.
#include "game/ssl_conn.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "foundation/console_log.h"
#include "foundation/lanternhop_exception.h"

namespace lanternhop {
namespace {

constexpr int kReadPiece = 16 * 1024;  // one TLS record's worth of plaintext

// The OpenSSL errors of this thread, oldest first, joined by "; "; empties the queue.
std::string openssl_errors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

void set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    throw std::system_error(errno, std::generic_category(), "setsockopt");
}

bool is_ip_literal(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

std::unique_ptr<SSL_CTX, CtxFree> make_client_context(const TlsClientOptions& options) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw TlsError("TLS context: " + openssl_errors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  int loaded = options.caFile ? SSL_CTX_load_verify_locations(ctx.get(), options.caFile->c_str(), nullptr)
                              : SSL_CTX_set_default_verify_paths(ctx.get());
  if (loaded != 1)
    throw TlsError("TLS trust store" + (options.caFile ? " " + *options.caFile : std::string()) + ": " +
                   openssl_errors());
  return ctx;
}

// Raises the error that a failed SSL_read/SSL_write/SSL_connect stands for.
[[noreturn]] void raise_ssl_failure(SSL* ssl, int result, const std::string& what) {
  int saved_errno = errno;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A blocking socket only wants more when its timeout ran out.
      throw std::system_error(std::make_error_code(std::errc::timed_out), what);
    case SSL_ERROR_SYSCALL: {
      std::string queued = openssl_errors();
      if (!queued.empty()) throw TlsError(what + ": " + queued);
      if (saved_errno == 0) throw TlsError(what + ": connection closed without a close-notify alert");
      if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)
        throw std::system_error(std::make_error_code(std::errc::timed_out), what);
      throw std::system_error(saved_errno, std::generic_category(), what);
    }
    default: {
      std::string text = what + ": " + openssl_errors();
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      throw TlsError(text);
    }
  }
}

}  // namespace

void SslConn::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

SslConn::SslConn(int fd, std::unique_ptr<ssl_st, SslFree> ssl) : fd_(fd), sslCtx(std::move(ssl)) {}

SslConn::~SslConn() {
  sslCtx.reset();
  if (!closed_) ::close(fd_);
}

std::unique_ptr<SslConn> SslConn::handshake(int fd, const TlsClientOptions& options) {
  struct FdGuard {
    int fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};

  set_socket_timeouts(fd, options.readTimeout);
  ERR_clear_error();
  auto ctx = make_client_context(options);
  std::unique_ptr<ssl_st, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) throw TlsError("TLS session: " + openssl_errors());

  // SNI carries names only; an address literal is checked against the iPAddress entries.
  bool name_set = is_ip_literal(options.host)
                      ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), options.host.c_str()) == 1
                      : SSL_set_tlsext_host_name(ssl.get(), options.host.c_str()) == 1 &&
                            SSL_set1_host(ssl.get(), options.host.c_str()) == 1;
  if (!name_set) throw TlsError("TLS host name " + options.host + ": " + openssl_errors());
  SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

  errno = 0;
  int result = SSL_connect(ssl.get());
  if (result != 1) raise_ssl_failure(ssl.get(), result, "TLS handshake with " + options.host);

  guard.fd = -1;
  return std::unique_ptr<SslConn>(new SslConn(fd, std::move(ssl)));
}

void SslConn::check_open() const {
  if (closed_) throw std::logic_error("SslConn used after connClose");
}

bool SslConn::receive_more() {
  if (ended_) return false;
  char piece[kReadPiece];
  ERR_clear_error();
  errno = 0;
  int got = SSL_read(sslCtx.get(), piece, kReadPiece);
  if (got > 0) {
    sslReadBuffer.append(piece, static_cast<std::size_t>(got));
    return true;
  }
  ended_ = true;
  if (SSL_get_error(sslCtx.get(), got) == SSL_ERROR_ZERO_RETURN) return false;
  broken_ = true;
  raise_ssl_failure(sslCtx.get(), got, "TLS read");
}

std::string SslConn::connGetBlock(std::size_t n) {
  std::lock_guard lock(stream_lock_);
  check_open();
  std::string block;
  while (block.size() < n) {
    if (sslReadBuffer.empty() && !receive_more()) break;
    std::size_t take = std::min(n - block.size(), sslReadBuffer.size());
    if (block.empty() && take == sslReadBuffer.size()) {
      block.swap(sslReadBuffer);
    } else {
      block.append(sslReadBuffer, 0, take);
      sslReadBuffer.erase(0, take);
    }
  }
  if (block.empty() && n > 0) throw EndOfStream("TLS stream ended");
  return block;
}

std::string SslConn::connGetLine() {
  std::lock_guard lock(stream_lock_);
  check_open();
  std::size_t searched = 0;
  std::size_t lf;
  while ((lf = sslReadBuffer.find('\n', searched)) == std::string::npos) {
    searched = sslReadBuffer.size();
    if (!receive_more()) break;
  }
  if (lf == std::string::npos) {
    if (sslReadBuffer.empty()) throw EndOfStream("TLS stream ended");
    std::string line = std::move(sslReadBuffer);
    sslReadBuffer.clear();
    return line + "\n";
  }
  std::string line = sslReadBuffer.substr(0, lf + 1);
  sslReadBuffer.erase(0, lf + 1);
  return line;
}

void SslConn::connPut(const std::string& text) {
  std::lock_guard lock(stream_lock_);
  check_open();
  sslPendingChunks.push_back(text);
}

void SslConn::connFlush() {
  std::lock_guard lock(stream_lock_);
  check_open();
  std::string data;
  for (const std::string& chunk : sslPendingChunks) data += chunk;
  sslPendingChunks.clear();
  std::size_t sent = 0;
  while (sent < data.size()) {
    ERR_clear_error();
    errno = 0;
    int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 1u << 30));
    int wrote = SSL_write(sslCtx.get(), data.data() + sent, chunk);
    if (wrote <= 0) {
      broken_ = ended_ = true;
      raise_ssl_failure(sslCtx.get(), wrote, "TLS write");
    }
    sent += static_cast<std::size_t>(wrote);
  }
}

std::string SslConn::connGetContents() {
  std::lock_guard lock(stream_lock_);
  check_open();
  try {
    while (receive_more()) {
    }
  } catch (const std::exception& error) {
    log_error("connGetContents error: " + error_text(error));
  }
  std::string contents = std::move(sslReadBuffer);
  sslReadBuffer.clear();
  return contents;
}

void SslConn::connClose() {
  std::lock_guard lock(stream_lock_);
  if (closed_) return;
  closed_ = true;
  if (!broken_) {
    ERR_clear_error();
    SSL_shutdown(sslCtx.get());  // sends close-notify; the peer's answer is not awaited
    ERR_clear_error();
  }
  ::close(fd_);
}

}  // namespace lanternhop
