// SslConn over OpenSSL. OpenSSL does its socket I/O through a BIO of our own that
// calls the timed socket reads and writes of the HTTP layer, so a TLS stream obeys
// the same timeout, never raises SIGPIPE, and reports socket failures as StreamError.
#include "game/ssl_conn.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "foundation/console_log.h"
#include "foundation/lanternhop_exception.h"
#include "game/stream_error.h"

namespace lanternhop {
namespace {

constexpr int kReadPiece = 16 * 1024;  // one TLS record's worth of plaintext

using Transport = SslConn::Transport;

// Errors must not unwind through OpenSSL's C frames: the callbacks keep them in the
// transport and report a failed call; the caller raises them again afterwards.
int transport_read(BIO* bio, char* out, int length) {
  auto* transport = static_cast<Transport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  try {
    return static_cast<int>(receive_some(transport->socket.fd(), out, static_cast<std::size_t>(length),
                                         transport->timeout, "TLS read"));
  } catch (...) {
    transport->failure = std::current_exception();
    return -1;
  }
}

int transport_write(BIO* bio, const char* in, int length) {
  auto* transport = static_cast<Transport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  try {
    send_all(transport->socket.fd(), std::string_view(in, static_cast<std::size_t>(length)), transport->timeout,
             "TLS write");
    return length;
  } catch (...) {
    transport->failure = std::current_exception();
    return -1;
  }
}

long transport_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int transport_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once and never freed: OpenSSL keeps using it for every connection.
const BIO_METHOD* transport_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lanternhop timed socket");
    if (m == nullptr || BIO_meth_set_read(m, transport_read) != 1 || BIO_meth_set_write(m, transport_write) != 1 ||
        BIO_meth_set_ctrl(m, transport_ctrl) != 1 || BIO_meth_set_create(m, transport_create) != 1)
      return static_cast<BIO_METHOD*>(nullptr);
    return m;
  }();
  if (method == nullptr) throw TlsError("TLS: cannot make the socket BIO");
  return method;
}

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

// Raises the error that a failed SSL_read, SSL_write or SSL_connect stands for.
[[noreturn]] void raise_ssl_failure(SSL* ssl, Transport& transport, int result, const std::string& what) {
  if (std::exception_ptr failure = std::exchange(transport.failure, nullptr)) {
    ERR_clear_error();
    std::rethrow_exception(failure);
  }
  int kind = SSL_get_error(ssl, result);
  std::string queued = openssl_errors();
  if (kind == SSL_ERROR_SYSCALL && queued.empty())
    throw TlsError(what + ": connection closed without a close-notify alert");
  std::string text = what + ": " + (queued.empty() ? "TLS failure " + std::to_string(kind) : queued);
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
  throw TlsError(text);
}

}  // namespace

void SslConn::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

SslConn::SslConn(std::unique_ptr<Transport> transport, std::unique_ptr<ssl_st, SslFree> ssl)
    : transport_(std::move(transport)), sslCtx(std::move(ssl)) {}

SslConn::~SslConn() = default;

std::unique_ptr<SslConn> SslConn::handshake(Socket socket, const TlsClientOptions& options) {
  auto transport = std::make_unique<Transport>(Transport{std::move(socket), options.readTimeout, nullptr});
  ERR_clear_error();
  auto ctx = make_client_context(options);
  std::unique_ptr<ssl_st, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) throw TlsError("TLS session: " + openssl_errors());
  BIO* bio = BIO_new(transport_method());
  if (bio == nullptr) throw TlsError("TLS session: " + openssl_errors());
  BIO_set_data(bio, transport.get());
  SSL_set_bio(ssl.get(), bio, bio);

  // SNI carries names only; an address literal is checked against the iPAddress entries.
  bool name_set = is_ip_literal(options.host)
                      ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), options.host.c_str()) == 1
                      : SSL_set_tlsext_host_name(ssl.get(), options.host.c_str()) == 1 &&
                            SSL_set1_host(ssl.get(), options.host.c_str()) == 1;
  if (!name_set) throw TlsError("TLS host name " + options.host + ": " + openssl_errors());
  SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

  int result = SSL_connect(ssl.get());
  if (result != 1) raise_ssl_failure(ssl.get(), *transport, result, "TLS handshake with " + options.host);
  return std::unique_ptr<SslConn>(new SslConn(std::move(transport), std::move(ssl)));
}

void SslConn::check_open() const {
  if (closed_) throw StreamError::closed();
}

bool SslConn::receive_more() {
  if (ended_) return false;
  char piece[kReadPiece];
  ERR_clear_error();
  int got = SSL_read(sslCtx.get(), piece, kReadPiece);
  if (got > 0) {
    sslReadBuffer.append(piece, static_cast<std::size_t>(got));
    return true;
  }
  ended_ = true;
  if (SSL_get_error(sslCtx.get(), got) == SSL_ERROR_ZERO_RETURN && !transport_->failure) return false;
  broken_ = true;
  raise_ssl_failure(sslCtx.get(), *transport_, got, "TLS read");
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
  if (block.empty() && n > 0) throw StreamError::end_of_stream();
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
    if (sslReadBuffer.empty()) throw StreamError::end_of_stream();
    return std::exchange(sslReadBuffer, std::string()) + "\n";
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
    int piece = static_cast<int>(std::min<std::size_t>(data.size() - sent, INT_MAX));
    int wrote = SSL_write(sslCtx.get(), data.data() + sent, piece);
    if (wrote <= 0) {
      broken_ = ended_ = true;
      raise_ssl_failure(sslCtx.get(), *transport_, wrote, "TLS write");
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
  return std::exchange(sslReadBuffer, std::string());
}

void SslConn::connClose() {
  std::lock_guard lock(stream_lock_);
  if (closed_) return;
  closed_ = true;
  if (!broken_) {
    ERR_clear_error();
    SSL_shutdown(sslCtx.get());  // sends close-notify; the peer's answer is not awaited
    ERR_clear_error();
    transport_->failure = nullptr;
  }
  transport_->socket.close();
}

}  // namespace lanternhop
