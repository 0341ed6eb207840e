// A TLS client stream over OpenSSL: the TLS implementation of ConnFunctionsBundle.
// TLS 1.2 or newer with OpenSSL's default ciphers, SNI, and verification of the
// server's chain and host name; a failed verification fails the handshake.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "game/conn_functions_bundle.h"
#include "game/paced_deadline.h"
#include "game/socket.h"
#include "game/socket_stream.h"

struct ssl_st;

namespace lanternhop {

// A failed handshake, a refused certificate, or a broken TLS session (such as a
// peer that closes the connection without a close-notify alert).
class TlsError : public std::runtime_error {
 public:
  explicit TlsError(const std::string& what, bool certificateRefused = false)
      : std::runtime_error(what), certificateRefused_(certificateRefused) {}
  // The server was reached, but its certificate chain or name did not verify.
  bool certificateRefused() const { return certificateRefused_; }

 private:
  bool certificateRefused_;
};

struct TlsClientOptions {
  std::string host;                   // sent as SNI (for a name) and required in the certificate
  std::optional<std::string> caFile;  // PEM certificates trusted instead of the system's store
  std::chrono::milliseconds readTimeout = kGameServerReadTimeout;  // bounds every wait on the peer
  Deadline handshakeDeadline = std::nullopt;  // the whole handshake ends by then
  // When set, every later wait also ends at its deadline, and the application data
  // sent and received is counted in it.
  std::shared_ptr<PacedDeadline> pace = nullptr;
};

// One reader and one writer may work at the same time, as on a socket stream (the
// keep-alive connection reads answers while it writes later requests): the reading
// operations are serialised among themselves, and so are the writing ones. The TLS
// session itself is touched by one OpenSSL call at a time, under a lock never held
// while waiting for the network. Socket failures raise StreamError (TimedOut,
// Reset, Io), TLS failures TlsError.
class SslConn final : public ConnFunctionsBundle {
 public:
  // Handshakes on the connected socket, which it owns from then on (a failed
  // handshake closes it). Raises TlsError when the handshake or the verification
  // fails, StreamError TimedOut when the server is too slow about it.
  static std::unique_ptr<SslConn> handshake(Socket socket, const TlsClientOptions& options);
  ~SslConn() override;
  SslConn(const SslConn&) = delete;
  SslConn& operator=(const SslConn&) = delete;

  // n bytes; fewer when the session ends first; StreamError EndOfStream when it
  // has ended and nothing is left. Bytes received beyond n stay for the next read.
  std::string connGetBlock(std::size_t n) override;
  // Up to the next LF, returned with the LF as "\n" (a CR before it stays). A last
  // line without LF gets one; EndOfStream when the session has ended and nothing is left.
  std::string connGetLine() override;
  // Queues the text; nothing is sent before connFlush.
  void connPut(const std::string& text) override;
  // Sends everything queued, joined in order, as one write.
  void connFlush() override;
  // Everything up to the end of the session. Never raises for a broken session:
  // it prints "connGetContents error: …" at ERROR level and returns what it got.
  // More than `limit` bytes raise StreamError TooLarge; a pace whose deadline has
  // passed raises its StreamError TimedOut, since what came is then no answer.
  std::string connGetContents(std::size_t limit) override;
  // Sends the close-notify alert (when the session is still sound and the socket
  // takes it at once) and shuts the socket down, waking a read or write waiting in
  // another thread. Idempotent; any other operation afterwards raises StreamError
  // Closed. The descriptor is released when the stream is destroyed.
  void connClose() override;
  void set_read_deadline(Deadline deadline) override;
  void set_write_deadline(Deadline deadline) override;

  // The socket under the session; shared with OpenSSL's I/O callbacks, which never
  // wait: a socket with nothing to give or no room asks OpenSSL to try again.
  struct Transport {
    Socket socket;
    std::exception_ptr failure;  // the socket error behind the last failed OpenSSL call
  };

 private:
  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };

  SslConn(std::unique_ptr<Transport> transport, std::unique_ptr<ssl_st, SslFree> ssl,
          std::chrono::milliseconds timeout, std::shared_ptr<PacedDeadline> pace);
  // A wait's deadline: the fixed one, cut short by the pace's.
  Deadline paced(const Deadline& fixed) const { return pace_ ? pace_->within(fixed) : fixed; }
  // Appends the next piece of application data to `into`, at most `room` bytes;
  // false once the session has ended. Raises for a broken session (and marks it ended).
  bool receive_more(std::string& into, std::size_t room);
  void check_open();

  const std::unique_ptr<Transport> transport_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<PacedDeadline> pace_;
  std::mutex session_lock_;  // held only during one OpenSSL call or a look at the fields below
  std::unique_ptr<ssl_st, SslFree> sslCtx;  // guarded by session_lock_
  bool ended_ = false;       // no more application data can arrive; guarded by session_lock_
  bool broken_ = false;      // a fatal TLS or socket error: no close-notify may be sent; guarded
  bool closed_ = false;      // guarded by session_lock_
  Deadline read_deadline_;   // guarded by session_lock_
  Deadline write_deadline_;  // guarded by session_lock_
  std::mutex read_lock_;
  std::string sslReadBuffer;  // guarded by read_lock_
  std::mutex write_lock_;
  std::vector<std::string> sslPendingChunks;  // guarded by write_lock_
};

}  // namespace lanternhop
