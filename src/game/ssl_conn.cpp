// SslConn over OpenSSL. OpenSSL does its socket I/O through a BIO of our own that
// never waits: when the socket has nothing to give or no room, OpenSSL is told to
// try again, and SslConn waits for the socket itself, outside the session lock,
// within the stream's timeout and deadlines. So a read and a write can wait at the
// same time, a TLS stream never raises SIGPIPE, and socket failures are StreamError.
#include "game/ssl_conn.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "foundation/console_log.h"
#include "foundation/lanternhop_exception.h"
#include "game/stream_error.h"

namespace lanternhop {
namespace {

constexpr std::size_t kReadPiece = 16 * 1024;  // one TLS record's worth of plaintext
// Written a record's worth at a time, so a paced stream counts a large body as it goes.
constexpr std::size_t kWritePiece = 16 * 1024;

// A write that OpenSSL says needs incoming data waits in slices: the reader may be
// the one to take that data off the socket.
constexpr std::chrono::milliseconds kCrossedWaitSlice{50};

using Transport = SslConn::Transport;

// Keeps a socket error for the caller, who raises it after the OpenSSL call: errors
// must not unwind through OpenSSL's C frames.
void keep_failure(Transport& transport, int error_number) {
  try {
    transport.failure = std::make_exception_ptr(StreamError::from_errno("TLS socket", error_number));
  } catch (const std::exception&) {
    transport.failure = std::current_exception();
  }
}

bool would_block(int error_number) {
  return error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR;
}

int transport_read(BIO* bio, char* out, int length) {
  auto* transport = static_cast<Transport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t got = ::recv(transport->socket.fd(), out, static_cast<std::size_t>(length), MSG_DONTWAIT);
  if (got >= 0) return static_cast<int>(got);
  if (would_block(errno)) {
    BIO_set_retry_read(bio);
  } else {
    keep_failure(*transport, errno);
  }
  return -1;
}

int transport_write(BIO* bio, const char* in, int length) {
  auto* transport = static_cast<Transport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t sent = ::send(transport->socket.fd(), in, static_cast<std::size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  if (would_block(errno)) {
    BIO_set_retry_write(bio);
  } else {
    keep_failure(*transport, errno);
  }
  return -1;
}

long transport_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int transport_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once and never freed: OpenSSL keeps using it for every connection.
const BIO_METHOD* transport_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lanternhop socket");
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
  // A renegotiation would make a write wait for data that the reader takes.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  int loaded = options.caFile ? SSL_CTX_load_verify_locations(ctx.get(), options.caFile->c_str(), nullptr)
                              : SSL_CTX_set_default_verify_paths(ctx.get());
  if (loaded != 1)
    throw TlsError("TLS trust store" + (options.caFile ? " " + *options.caFile : std::string()) + ": " +
                   openssl_errors());
  return ctx;
}

// Raises the error that a failed SSL_read, SSL_write or SSL_connect stands for.
[[noreturn]] void raise_ssl_failure(SSL* ssl, Transport& transport, int kind, const std::string& what) {
  if (std::exception_ptr failure = std::exchange(transport.failure, nullptr)) {
    ERR_clear_error();
    std::rethrow_exception(failure);
  }
  std::string queued = openssl_errors();
  if (kind == SSL_ERROR_SYSCALL && queued.empty())
    throw TlsError(what + ": connection closed without a close-notify alert");
  std::string text = what + ": " + (queued.empty() ? "TLS failure " + std::to_string(kind) : queued);
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) throw TlsError(text + " (" + X509_verify_cert_error_string(verify) + ")", true);
  throw TlsError(text);
}

bool wants_io(int kind) { return kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE; }

short events_for(int kind) { return kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT; }

}  // namespace

void SslConn::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

SslConn::SslConn(std::unique_ptr<Transport> transport, std::unique_ptr<ssl_st, SslFree> ssl,
                 std::chrono::milliseconds timeout, std::shared_ptr<PacedDeadline> pace)
    : transport_(std::move(transport)), timeout_(timeout), pace_(std::move(pace)), sslCtx(std::move(ssl)) {}

SslConn::~SslConn() = default;

std::unique_ptr<SslConn> SslConn::handshake(Socket socket, const TlsClientOptions& options) {
  auto transport = std::make_unique<Transport>(Transport{std::move(socket), nullptr});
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

  std::string what = "TLS handshake with " + options.host;
  for (;;) {
    ERR_clear_error();
    int result = SSL_connect(ssl.get());
    if (result == 1) break;
    int kind = SSL_get_error(ssl.get(), result);
    if (!wants_io(kind)) raise_ssl_failure(ssl.get(), *transport, kind, what);
    await_fd(transport->socket.fd(), events_for(kind), options.readTimeout, options.handshakeDeadline, what);
  }
  return std::unique_ptr<SslConn>(new SslConn(std::move(transport), std::move(ssl), options.readTimeout, options.pace));
}

void SslConn::check_open() {
  std::lock_guard lock(session_lock_);
  if (closed_) throw StreamError::closed();
}

void SslConn::set_read_deadline(Deadline deadline) {
  std::lock_guard lock(session_lock_);
  read_deadline_ = deadline;
}

void SslConn::set_write_deadline(Deadline deadline) {
  std::lock_guard lock(session_lock_);
  write_deadline_ = deadline;
}

bool SslConn::receive_more(std::string& into, std::size_t room) {
  std::size_t from = into.size();
  for (;;) {
    int kind;
    Deadline deadline;
    {
      std::lock_guard lock(session_lock_);
      if (closed_) throw StreamError::closed();
      if (ended_) return false;
      ERR_clear_error();
      into.resize(from + room);
      int got = SSL_read(sslCtx.get(), into.data() + from, static_cast<int>(std::min<std::size_t>(room, INT_MAX)));
      into.resize(from + static_cast<std::size_t>(std::max(got, 0)));
      if (got > 0) {
        if (pace_) pace_->moved(static_cast<std::size_t>(got));
        return true;
      }
      kind = SSL_get_error(sslCtx.get(), got);
      if (!wants_io(kind)) {
        ended_ = true;
        if (kind == SSL_ERROR_ZERO_RETURN && !transport_->failure) return false;
        broken_ = true;
        raise_ssl_failure(sslCtx.get(), *transport_, kind, "TLS read");
      }
      deadline = paced(read_deadline_);
    }
    await_fd(transport_->socket.fd(), events_for(kind), timeout_, deadline, "read from server");
  }
}

std::string SslConn::connGetBlock(std::size_t n) {
  std::lock_guard lock(read_lock_);
  check_open();
  std::string block;
  if (n <= sslReadBuffer.size()) {
    block = sslReadBuffer.substr(0, n);
    sslReadBuffer.erase(0, n);
    return block;
  }
  // Received straight into the block, asking for no more than it still needs.
  block = std::exchange(sslReadBuffer, std::string());
  block.reserve(n);
  while (block.size() < n && receive_more(block, std::min(n - block.size(), kReadPiece))) {
  }
  if (block.empty() && n > 0) throw StreamError::end_of_stream();
  return block;
}

std::string SslConn::connGetLine() {
  std::lock_guard lock(read_lock_);
  check_open();
  std::size_t searched = 0;
  std::size_t lf;
  while ((lf = sslReadBuffer.find('\n', searched)) == std::string::npos) {
    searched = sslReadBuffer.size();
    if (searched >= kMaxLineLength) throw StreamError::too_large("a line from the server", kMaxLineLength);
    if (!receive_more(sslReadBuffer, kReadPiece)) break;
  }
  if (lf == std::string::npos) {
    if (sslReadBuffer.empty()) throw StreamError::end_of_stream();
    return std::exchange(sslReadBuffer, std::string()) + "\n";
  }
  if (lf + 1 > kMaxLineLength) throw StreamError::too_large("a line from the server", kMaxLineLength);
  std::string line = sslReadBuffer.substr(0, lf + 1);
  sslReadBuffer.erase(0, lf + 1);
  return line;
}

void SslConn::connPut(const std::string& text) {
  std::lock_guard lock(write_lock_);
  check_open();
  sslPendingChunks.push_back(text);
}

void SslConn::connFlush() {
  std::lock_guard lock(write_lock_);
  check_open();
  std::string data;
  for (const std::string& chunk : sslPendingChunks) data += chunk;
  sslPendingChunks.clear();
  std::size_t sent = 0;
  while (sent < data.size()) {
    int kind;
    Deadline deadline;
    {
      std::lock_guard lock(session_lock_);
      if (closed_) throw StreamError::closed();
      ERR_clear_error();
      // A retried write repeats the same piece, as OpenSSL requires.
      int piece = static_cast<int>(std::min(data.size() - sent, kWritePiece));
      int wrote = SSL_write(sslCtx.get(), data.data() + sent, piece);
      if (wrote > 0) {
        sent += static_cast<std::size_t>(wrote);
        if (pace_) pace_->moved(static_cast<std::size_t>(wrote));
        continue;
      }
      kind = SSL_get_error(sslCtx.get(), wrote);
      if (!wants_io(kind)) {
        broken_ = ended_ = true;
        raise_ssl_failure(sslCtx.get(), *transport_, kind, "TLS write");
      }
      deadline = paced(write_deadline_);
    }
    if (kind == SSL_ERROR_WANT_READ)
      await_fd(transport_->socket.fd(), POLLIN, std::min(timeout_, kCrossedWaitSlice), deadline, "write to server");
    else
      await_fd(transport_->socket.fd(), POLLOUT, timeout_, deadline, "write to server");
  }
}

std::string SslConn::connGetContents(std::size_t limit) {
  std::lock_guard lock(read_lock_);
  check_open();
  try {
    while (sslReadBuffer.size() <= limit && receive_more(sslReadBuffer, kReadPiece)) {
    }
  } catch (const std::exception& error) {
    if (pace_ && pace_->passed()) throw;
    log_error("connGetContents error: " + error_text(error));
  }
  if (sslReadBuffer.size() > limit) throw StreamError::too_large("the data up to the end of the stream", limit);
  return std::exchange(sslReadBuffer, std::string());
}

void SslConn::connClose() {
  std::lock_guard lock(session_lock_);
  if (closed_) return;
  closed_ = true;
  if (!broken_) {
    ERR_clear_error();
    SSL_shutdown(sslCtx.get());  // sends close-notify if the socket takes it; the peer's answer is not awaited
    ERR_clear_error();
    transport_->failure = nullptr;
  }
  ::shutdown(transport_->socket.fd(), SHUT_RDWR);
}

}  // namespace lanternhop
