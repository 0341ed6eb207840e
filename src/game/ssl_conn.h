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
#include "game/socket.h"
#include "game/socket_stream.h"

struct ssl_st;

namespace lanternhop {

// A failed handshake, a refused certificate, or a broken TLS session (such as a
// peer that closes the connection without a close-notify alert).
class TlsError : public std::runtime_error {
 public:
  explicit TlsError(const std::string& what) : std::runtime_error(what) {}
};

struct TlsClientOptions {
  std::string host;                   // sent as SNI (for a name) and required in the certificate
  std::optional<std::string> caFile;  // PEM certificates trusted instead of the system's store
  std::chrono::milliseconds readTimeout = kGameServerReadTimeout;  // bounds every wait on the peer
};

// Every operation holds the stream lock for its whole duration, waits for the
// network included, so one SslConn may be shared between threads. Socket failures
// raise StreamError (TimedOut, Reset, Io), TLS failures TlsError.
class SslConn final : public ConnFunctionsBundle {
 public:
  // Handshakes on the connected socket, which it owns from then on (a failed
  // handshake closes it). Raises TlsError when the handshake or the verification
  // fails.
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
  std::string connGetContents() override;
  // Sends the close-notify alert (when the session is still sound) and closes the
  // socket. Idempotent; any other operation afterwards raises StreamError Closed.
  void connClose() override;

  // The socket under the session and what its reads and writes wait for; shared
  // with OpenSSL's I/O callbacks.
  struct Transport {
    Socket socket;
    std::chrono::milliseconds timeout;
    std::exception_ptr failure;  // the socket error behind the last failed OpenSSL call
  };

 private:
  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };

  SslConn(std::unique_ptr<Transport> transport, std::unique_ptr<ssl_st, SslFree> ssl);
  // Appends the next piece of application data to sslReadBuffer; false once the
  // session has ended. Raises for a broken session (and marks it ended).
  bool receive_more();
  void check_open() const;

  std::mutex stream_lock_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<ssl_st, SslFree> sslCtx;
  std::vector<std::string> sslPendingChunks;
  std::string sslReadBuffer;
  bool ended_ = false;   // no more application data can arrive
  bool broken_ = false;  // a fatal TLS or socket error: no close-notify may be sent
  bool closed_ = false;
};

}  // namespace lanternhop
