// A loopback stand-in for the game server (or an upstream proxy): it listens on
// 127.0.0.1 on a free port (and, when asked, on a second one for TLS), records every
// request byte for byte, and answers each with scripted raw bytes or what a handler
// returns. Its threads end when it is destroyed. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_pki.h"

struct ssl_ctx_st;

namespace lanternhop::testing {

// One request as the server received it.
struct RecordedRequest {
  std::size_t order = 0;          // among all requests, from 0
  std::size_t connection = 0;     // index of the accepted connection, from 0
  std::size_t on_connection = 0;  // among the requests of that connection, from 0
  std::string raw;                // every byte of the request (head and body) as received
  std::string method;
  std::string target;   // as written: origin form ("/x") or absolute form ("http://h/x")
  std::string version;  // empty when the request line has none
  std::vector<std::pair<std::string, std::string>> headers;  // names as written, values trimmed
  std::string body;  // the chunks joined when the body was chunked
  bool tls = false;  // arrived on the TLS listener

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(const std::string& name) const;
  // The path of the target, without scheme, authority or query ("/x").
  std::string path() const;
};

// What the server does with one request.
struct FakeReply {
  enum class Kind {
    Answer,              // write `raw`
    CloseWithoutAnswer,  // close the connection at once
    Silence,             // write nothing and hold the connection until the client leaves
    Reset,               // abort the connection: the client sees a reset
    Trickle,             // write `raw` one byte at a time, `trickle_pause` apart
  };
  Kind kind = Kind::Answer;
  std::string raw;
  // After the answer: read the next request on the same connection (true) or close
  // it (false). Unset: the server's keep_alive option.
  std::optional<bool> keep_open;
  std::chrono::milliseconds trickle_pause{0};
  // Whatever the reply does waits until the server's gate of that number opens.
  std::optional<std::size_t> gate;

  static FakeReply bytes(std::string raw);
  // "HTTP/1.1 200 OK" with a Content-Length and the body.
  static FakeReply ok(const std::string& body);
  static FakeReply close_without_answer();
  static FakeReply silence();
  static FakeReply reset();
  static FakeReply trickle(std::string raw, std::chrono::milliseconds pause);
  FakeReply& then_keep_open(bool keep = true) {
    keep_open = keep;
    return *this;
  }
  FakeReply& after_gate(std::size_t number) {
    gate = number;
    return *this;
  }
};

class FakeGameServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;
  struct Options {
    bool keep_alive = false;  // connections stay open after an answer unless it says otherwise
    // Also listen for TLS on tls_port(), serving the same replies with a server
    // certificate made at test time: tls_pki's, or shared_test_pki()'s (for
    // "localhost" and 127.0.0.1). Answers leave in TLS records of at most
    // tls_record_size bytes (0: one record per write), so lines can be split
    // across records. A client that refuses the certificate counts as a connection
    // but records no request.
    bool tls = false;
    std::size_t tls_record_size = 0;
    std::optional<TestPki> tls_pki = std::nullopt;
  };

  FakeGameServer();
  explicit FakeGameServer(Options options);
  ~FakeGameServer();
  FakeGameServer(const FakeGameServer&) = delete;
  FakeGameServer& operator=(const FakeGameServer&) = delete;

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }  // 0 without the tls option
  std::string host_port() const;                        // "127.0.0.1:<port>"
  std::string url(const std::string& path = "/") const;  // "http://127.0.0.1:<port>" + path

  // Replies used in order, one per request across all connections, before the handler.
  void push_reply(FakeReply reply);
  // Decides the reply once no scripted one is left; runs on the connection's thread.
  // The default answers FakeReply::ok("ok").
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  // How many of the requests so far were for `path` (RecordedRequest::path).
  std::size_t requests_to(const std::string& path) const;
  std::size_t connection_count() const;
  // Wait until at least `count` requests (connections) have arrived; false on timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // A closed gate for FakeReply::after_gate; opening it lets the replies waiting for it
  // go on (a reply whose gate is already open does not wait).
  std::size_t new_gate();
  void open_gate(std::size_t number);

  // Every connection is closed after its k-th answer (keep-alive mode included).
  void close_after_replies(std::size_t k);

  // Connection attempts to the plain port are refused (the port stays reserved) until
  // accept_connections(); both return once the change is in effect.
  void refuse_connections();
  void accept_connections();

  // Closes every connection and joins every thread; the destructor calls it.
  void stop();

 private:
  void accept_loop();
  void switch_listening();
  bool wait_for_gate(std::size_t number);
  void serve_connection(int fd, std::size_t connection, bool tls);
  FakeReply next_reply(const RecordedRequest& request);
  std::size_t record(RecordedRequest& request);

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  int tls_listen_fd_ = -1;
  int tls_port_ = 0;
  ssl_ctx_st* tls_ctx_ = nullptr;
  int wake_pipe_[2] = {-1, -1};  // written once by stop(); every wait also watches it
  int control_pipe_[2] = {-1, -1};  // tells the accept loop to stop or start listening
  int reserve_fd_ = -1;  // holds the port, bound but not listening, while refusing

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool want_refusing_ = false;
  bool refusing_ = false;
  std::vector<bool> gates_open_;
  std::optional<std::size_t> close_after_;
  std::deque<FakeReply> scripted_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::vector<std::thread> connection_threads_;
  std::thread accept_thread_;
};

}  // namespace lanternhop::testing
