// A TLS server on 127.0.0.1 (a port of the system's choosing) for tests: it serves
// with a certificate made at test time and hands each handshaken connection to the
// test's handler, which controls exactly which records go out and how it closes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/test_pki.h"

struct ssl_st;
struct ssl_ctx_st;

namespace lanternhop::testing {

// One accepted connection after its handshake. Used by one thread only.
class TlsServerStream {
 public:
  TlsServerStream(int fd, ssl_st* ssl);
  ~TlsServerStream();
  TlsServerStream(const TlsServerStream&) = delete;
  TlsServerStream& operator=(const TlsServerStream&) = delete;

  // Sends the text as one TLS record (texts up to 16 KiB).
  void write_record(const std::string& text);
  // Reads until the bytes received hold `marker`, or the peer ends; returns what
  // was received up to and including the marker and keeps the rest for later.
  std::string read_until(const std::string& marker);
  // What one read yields (the rest of a record, or one record); empty once the peer ended.
  std::string read_some();
  // The server name the client sent (SNI); empty when it sent none.
  std::string server_name() const;
  // True when the peer ended the session with a close-notify alert.
  bool peer_sent_close_notify() const { return peer_close_notify_; }
  // Sends close-notify and closes the socket.
  void close_notify();
  // Closes the socket without an alert, as a careless or truncating server does.
  void close_without_notify();

 private:
  int fd_;
  ssl_st* ssl_;
  std::string pending_;
  bool closed_ = false;
  bool peer_close_notify_ = false;
};

struct TlsTestServerOptions {
  int maxProtocolVersion = 0;  // e.g. TLS1_1_VERSION for a server too old to accept; 0: no cap
};

class TlsTestServer {
 public:
  using Handler = std::function<void(TlsServerStream&)>;
  // Starts listening at once. Connections are served one at a time on the server's
  // thread; a connection whose handshake fails is dropped. After the handler
  // returns, a stream it left open is closed with close-notify.
  TlsTestServer(const TestPki& pki, Handler handler, TlsTestServerOptions options = {});
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }

 private:
  void serve();

  Handler handler_;
  ssl_ctx_st* ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// An SSL_CTX for a server with the PKI's leaf certificate. Caller frees it.
ssl_ctx_st* make_server_tls_context(const TestPki& pki, TlsTestServerOptions options = {});

// Listens on 127.0.0.1 at a port of the system's choosing; returns the socket and sets `port`.
int listen_on_loopback(int& port);

}  // namespace lanternhop::testing
