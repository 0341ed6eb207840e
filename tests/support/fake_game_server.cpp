/*
 * Answers HTTP requests on a loopback port, and on request over TLS on a second port, while
 * recording what clients send. One accept thread polls the listeners and two pipes and starts a
 * thread for each accepted connection; that thread reads bytes, cuts one request off its buffer,
 * records it, picks a reply and sends it, then starts over if the connection stays open. Queued
 * replies go first, then the handler, then a plain "ok". The mutex guards the state shared between
 * these threads and the test, and one condition variable serves all waiters, so they recheck their
 * own condition on each wakeup. The byte that stop() writes to the wake pipe is not read here, so
 * it ends present and later waits alike.
 */
#include "support/fake_game_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "support/tls_test_server.h"

namespace lanternhop::testing {
namespace {

// The cast matters: std::tolower is undefined for negative values, which a plain char above 127
// can be.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Text of blanks only gives an empty string. Carriage returns count as blanks, so " 12\r" becomes
// "12".
std::string trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// One accepted connection's byte transport, plain or TLS. Every wait also watches
// the server's wake pipe, so stop() ends it.
class Transport {
 public:
  // Takes over fd, which the destructor closes, but only borrows wake_fd, which all connections
  // share.
  Transport(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~Transport() {
    // SSL_set_fd does not hand the descriptor to OpenSSL, so freeing the SSL object leaves the
    // socket open and it still has to be closed separately.
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }

  // Turns this into a TLS transport by the server's handshake; false when it fails.
  // The socket becomes non-blocking so that every wait goes through wait().
  bool start_tls(SSL_CTX* ctx, std::size_t record_size) {
    record_size_ = record_size;
    ssl_ = SSL_new(ctx);
    int flags = fcntl(fd_, F_GETFL);
    // On failure ssl_ may already be set; it needs no cleanup here because the destructor frees
    // it.
    if (!ssl_ || flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0 || SSL_set_fd(ssl_, fd_) != 1)
      return false;
    for (;;) {
      // On a non-blocking socket the handshake takes several calls: each one goes as far as it
      // can, and wait_for_tls() waits for the direction it lacks.
      int result = SSL_accept(ssl_);
      if (result == 1) return true;
      if (!wait_for_tls(result)) return false;
    }
  }

  // Appends what arrives next; false at the end of the stream or when stopping.
  bool read_more(std::string& buffer) {
    if (ssl_) return tls_read_more(buffer);
    if (!wait(POLLIN, -1)) return false;
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is the client's orderly end and a negative value an error; the callers treat both as
    // the end of the connection.
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  bool write_all(const std::string& data) {
    if (ssl_) return tls_write_all(data);
    std::size_t done = 0;
    while (done < data.size()) {
      if (!wait(POLLOUT, -1)) return false;
      // The plain socket itself stays blocking, so MSG_DONTWAIT keeps a large send from blocking
      // where the wake pipe is not watched. MSG_NOSIGNAL turns a departed client into an error
      // return instead of a SIGPIPE.
      ssize_t sent = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (sent <= 0) return false;
      // A send may take only part of the data; the next round continues after it.
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }

  // Ends our side, then lets the client read everything before the socket goes:
  // closing with unread input would reset the connection under the client's feet.
  void close_after_answer() {
    if (ssl_) {
      int result;
      // Only a negative result is retried. Zero means that our closing alert is sent and the
      // client's has not come yet, which is enough here.
      while ((result = SSL_shutdown(ssl_)) < 0 && wait_for_tls(result)) {
      }
    }
    ::shutdown(fd_, SHUT_WR);
    // Input is dropped piece by piece. On a plain connection the 5000 ms count afresh for each
    // piece, so a client that keeps sending is still drained while a silent one is let go.
    std::string discard;
    while (wait(POLLIN, 5000) && read_more(discard)) discard.clear();
  }

  // Aborts the connection: closing with a zero linger time sends a reset.
  void abort() {
    // This only arms the reset. It goes out when the destructor closes the socket, so the caller
    // has to return right after.
    linger off{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }

  // Waits `pause` unless the server stops first (false then).
  bool pause(std::chrono::milliseconds pause) {
    // Only a timeout makes poll return 0. The socket is not watched, so a client that leaves
    // during the pause is noticed at the next write.
    pollfd entry{wake_fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(pause.count())) == 0;
  }

  // Holds the connection without a word until the client leaves or the server stops.
  void hold_silently() {
    std::string discard;
    while (read_more(discard)) discard.clear();
  }

 private:
  // False when stopping, on timeout, or on error.
  bool wait(short events, int timeout_ms) {
    for (;;) {
      pollfd entries[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
      int ready = ::poll(entries, 2, timeout_ms);
      // A signal restarts the wait with the full timeout.
      if (ready < 0 && errno == EINTR) continue;
      // Stopping wins even if the socket is ready too. A hang-up or error on the socket counts as
      // ready, and the following read or write then reports it.
      if (ready <= 0 || entries[1].revents != 0) return false;
      return true;
    }
  }

  // After an SSL call returned `result`: waits for what it wants; false when it
  // failed for good, or on stop.
  bool wait_for_tls(int result) {
    // The direction comes from OpenSSL and not from the caller, since a read may need to write
    // first and the other way round.
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ:
        return wait(POLLIN, -1);
      case SSL_ERROR_WANT_WRITE:
        return wait(POLLOUT, -1);
      default:
        // The error queue belongs to the thread; an entry left in it could make a later
        // SSL_get_error misjudge another call.
        ERR_clear_error();
        return false;
    }
  }

  bool tls_read_more(std::string& buffer) {
    char chunk[16 * 1024];
    for (;;) {
      // Reads before waiting, because OpenSSL may already hold decrypted bytes that poll on the
      // socket would not show.
      int got = SSL_read(ssl_, chunk, sizeof chunk);
      if (got > 0) {
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (!wait_for_tls(got)) return false;
    }
  }

  bool tls_write_all(const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      std::size_t piece = data.size() - done;
      // Each SSL_write makes at least one record of its own, so the limit splits the answer: 10
      // bytes with a limit of 4 go out as 4, 4 and 2.
      if (record_size_ != 0) piece = std::min(piece, record_size_);
      // After a wait the call must be repeated with the same data and length. That holds because
      // `done` has not moved, so the same piece is computed again.
      int wrote = SSL_write(ssl_, data.data() + done, static_cast<int>(piece));
      if (wrote > 0)
        done += static_cast<std::size_t>(wrote);
      else if (!wait_for_tls(wrote))
        return false;
    }
    return true;
  }

  int fd_;
  int wake_fd_;
  SSL* ssl_ = nullptr;
  // Largest piece given to one SSL_write; 0 sets no limit.
  std::size_t record_size_ = 0;
};

// NeedMore leaves both the buffer and the request untouched, so the caller can append bytes and
// parse again from the start.
enum class Parse { Complete, NeedMore };

// Takes one whole request off the front of `buffer` into `request`.
Parse take_request(std::string& buffer, RecordedRequest& request) {
  // The head ends at the first empty line; searching past it would rescan a large
  // body on every read.
  std::size_t crlf = buffer.find("\r\n\r\n");
  // Keeps the first line break of the blank line and leaves out the body, so that "\n\n" inside a
  // body is not taken for the end of the head.
  std::string_view head_part = std::string_view(buffer).substr(0, crlf == std::string::npos ? buffer.size() : crlf + 2);
  std::size_t lf = head_part.find("\n\n");
  std::size_t head_end = std::string::npos;
  if (crlf != std::string::npos) head_end = crlf + 4;
  // Bare line feeds are accepted as well, and the earlier end wins. For "GET / HTTP/1.1\n\n" lf is
  // 14 and head_end 16; with "\r\n" line ends crlf is 14 and head_end 18.
  if (lf != std::string::npos && (head_end == std::string::npos || lf + 2 < head_end)) head_end = lf + 2;
  if (head_end == std::string::npos) return Parse::NeedMore;

  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < head_end;) {
    // Always finds a line feed, as head_end lies just past one. The last line stored is the empty
    // one, which the header loop skips for want of a colon.
    std::size_t end = buffer.find('\n', pos);
    std::string line = buffer.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = end + 1;
  }
  RecordedRequest parsed;
  std::string request_line = lines.empty() ? "" : lines[0];
  std::vector<std::string> words;
  for (std::size_t pos = 0; pos < request_line.size();) {
    std::size_t end = request_line.find(' ', pos);
    if (end == std::string::npos) end = request_line.size();
    // Runs of spaces give no empty words. A request line with fewer than three words leaves the
    // remaining fields at their defaults.
    if (end > pos) words.push_back(request_line.substr(pos, end - pos));
    pos = end + 1;
  }
  if (words.size() > 0) parsed.method = words[0];
  if (words.size() > 1) parsed.target = words[1];
  if (words.size() > 2) parsed.version = words[2];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    parsed.headers.emplace_back(lines[i].substr(0, colon), trim(lines[i].substr(colon + 1)));
  }

  std::size_t end = head_end;
  auto coding = parsed.header("Transfer-Encoding");
  // Checked before Content-Length, so chunked framing decides when a request carries both.
  if (coding && lower(*coding).find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t line_end = buffer.find('\n', end);
      if (line_end == std::string::npos) return Parse::NeedMore;
      // The conversion stops at the first character that is not a hex digit, so the carriage
      // return or an extension does no harm: "5;x\r" gives 5.
      std::size_t size = std::strtoul(buffer.substr(end, line_end - end).c_str(), nullptr, 16);
      end = line_end + 1;
      if (size == 0) {
        for (;;) {  // trailer lines up to the empty one
          std::size_t trailer_end = buffer.find('\n', end);
          if (trailer_end == std::string::npos) return Parse::NeedMore;
          // Trailer lines are skipped and do not become headers, but they remain part of `raw`.
          bool empty = trailer_end == end || (trailer_end == end + 1 && buffer[end] == '\r');
          end = trailer_end + 1;
          if (empty) break;
        }
        break;
      }
      if (buffer.size() < end + size) return Parse::NeedMore;
      parsed.body += buffer.substr(end, size);
      // Skips the line break after the chunk data. In "5\r\nhello\r\n0\r\n\r\n" the data starts at
      // 3, the search starts at 8 and finds 9, and the next size line starts at 10.
      std::size_t data_end = buffer.find('\n', end + size);
      if (data_end == std::string::npos) return Parse::NeedMore;
      end = data_end + 1;
    }
  } else if (auto length = parsed.header("Content-Length")) {
    std::size_t n = std::strtoul(length->c_str(), nullptr, 10);
    if (buffer.size() < head_end + n) return Parse::NeedMore;
    parsed.body = buffer.substr(head_end, n);
    end = head_end + n;
  }
  // Without either framing header the request ends with its head. Bytes past `end` stay in the
  // buffer as the start of the next request on this connection.
  parsed.raw = buffer.substr(0, end);
  buffer.erase(0, end);
  // Overwrites the whole request, so the caller fills in the connection fields afterwards.
  request = std::move(parsed);
  return Parse::Complete;
}

}  // namespace

// Names compare without regard to case, and the first of several equal headers wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (lower(key) == lower(name)) return value;
  return std::nullopt;
}

std::string RecordedRequest::path() const {
  std::size_t start = 0;
  if (std::size_t scheme = target.find("://"); scheme != std::string::npos && target[0] != '/')
    start = std::min(target.find('/', scheme + 3), target.size());
  // Without a query, find returns npos, the length becomes huge and substr takes the rest.
  std::string path = target.substr(start, target.find('?', start) - start);
  return path.empty() ? "/" : path;
}

// The text goes out unchanged, so the caller supplies the status line, headers and any framing.
FakeReply FakeReply::bytes(std::string raw) {
  FakeReply reply;
  reply.raw = std::move(raw);
  return reply;
}

FakeReply FakeReply::ok(const std::string& body) {
  // The Content-Length tells the client where the answer ends when the connection stays open.
  return bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

FakeReply FakeReply::close_without_answer() {
  FakeReply reply;
  reply.kind = Kind::CloseWithoutAnswer;
  return reply;
}

FakeReply FakeReply::silence() {
  FakeReply reply;
  reply.kind = Kind::Silence;
  return reply;
}

FakeReply FakeReply::reset() {
  FakeReply reply;
  reply.kind = Kind::Reset;
  return reply;
}

FakeReply FakeReply::trickle(std::string raw, std::chrono::milliseconds pause) {
  FakeReply reply = bytes(std::move(raw));
  reply.kind = Kind::Trickle;
  reply.trickle_pause = pause;
  return reply;
}

FakeGameServer::FakeGameServer() : FakeGameServer(Options{}) {}

FakeGameServer::FakeGameServer(Options options) : options_(options) {
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0 || ::pipe2(control_pipe_, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Port reuse lets a second socket hold the port while connections are refused.
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads it back for url() and for
  // taking the same port again later.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::system_error(errno, std::generic_category(), "fake game server listen");
  port_ = ntohs(address.sin_port);
  if (options_.tls) {
    // OpenSSL writes with write(): a client that went away must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    tls_ctx_ = make_server_tls_context(options_.tls_pki ? *options_.tls_pki : shared_test_pki());
    tls_listen_fd_ = listen_on_loopback(tls_port_);
  }
  // Started last, since the loop uses the descriptors and the TLS context set up above. Clients
  // can connect even before it runs, because the socket is already listening.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeGameServer::~FakeGameServer() { stop(); }

// A second call returns at once, even if the first is still at work. Descriptors are closed only
// after all threads are joined, as those threads poll them until the end. It must not run on a
// connection thread, for instance from a handler, because that thread would join itself.
void FakeGameServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();  // replies waiting for a gate give up
  char wake = 'x';
  (void)!::write(wake_pipe_[1], &wake, 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  // No new connection thread starts once the accept loop has ended.
  for (auto& thread : connection_threads_) thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
  if (tls_listen_fd_ >= 0) ::close(tls_listen_fd_);
  SSL_CTX_free(tls_ctx_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  ::close(control_pipe_[0]);
  ::close(control_pipe_[1]);
  changed_.notify_all();
}

std::string FakeGameServer::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeGameServer::url(const std::string& path) const { return "http://" + host_port() + path; }

void FakeGameServer::push_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}

void FakeGameServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeGameServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Compares paths without their queries, so "/a.php" also counts requests for "/a.php?x=1".
std::size_t FakeGameServer::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) { return r.path() == path; }));
}

std::size_t FakeGameServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// `count` is a total since the start, not a number of new requests: with 3 recorded, waiting for
// one more takes 4. Gives false on timeout.
bool FakeGameServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeGameServer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

// Numbers start at 0 and stay valid, since gates are not removed.
std::size_t FakeGameServer::new_gate() {
  std::lock_guard lock(mutex_);
  gates_open_.push_back(false);
  return gates_open_.size() - 1;
}

void FakeGameServer::open_gate(std::size_t number) {
  {
    std::lock_guard lock(mutex_);
    // An unknown number throws std::out_of_range. A gate stays open, so replies that reach it
    // later pass without waiting.
    gates_open_.at(number) = true;
  }
  changed_.notify_all();
}

bool FakeGameServer::wait_for_gate(std::size_t number) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || gates_open_.at(number); });
  // False when stopping, even if the gate is open too; the caller then drops the connection
  // unanswered.
  return !stopping_;
}

void FakeGameServer::close_after_replies(std::size_t k) {
  std::lock_guard lock(mutex_);
  close_after_ = k;
}

// Returns once the accept thread has made the switch, so a connect attempted afterwards is
// refused. The wait releases the mutex, which switch_listening() needs. Connections already
// accepted go on, and so does the TLS listener.
void FakeGameServer::refuse_connections() {
  std::unique_lock lock(mutex_);
  want_refusing_ = true;
  char poke = 'r';
  (void)!::write(control_pipe_[1], &poke, 1);
  changed_.wait(lock, [&] { return stopping_ || refusing_; });
}

void FakeGameServer::accept_connections() {
  std::unique_lock lock(mutex_);
  // The flag carries the wish; the byte in the pipe only wakes the accept thread, and its value is
  // not looked at.
  want_refusing_ = false;
  char poke = 'a';
  (void)!::write(control_pipe_[1], &poke, 1);
  changed_.wait(lock, [&] { return stopping_ || !refusing_; });
}

// Runs on the accept thread, which alone touches the listening descriptors. A socket
// bound to the port but not listening makes the system refuse connections to it.
void FakeGameServer::switch_listening() {
  // One read may take several pokes together. That loses nothing, because the flag's current value
  // decides and a switch already made is not repeated.
  char pokes[16];
  (void)!::read(control_pipe_[0], pokes, sizeof pokes);
  std::lock_guard lock(mutex_);
  if (want_refusing_ && listen_fd_ >= 0) {
    reserve_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(reserve_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(reserve_fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    // The reserve socket is bound before the listener closes, so the port is held throughout and
    // no other program can get it in between.
    if (::bind(reserve_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::system_error(errno, std::generic_category(), "fake game server reserve port");
    ::close(listen_fd_);
    // The value -1 makes poll skip the entry and marks the refusing state for the next switch.
    listen_fd_ = -1;
    refusing_ = true;
  } else if (!want_refusing_ && listen_fd_ < 0) {
    if (::listen(reserve_fd_, 64) != 0)
      throw std::system_error(errno, std::generic_category(), "fake game server listen again");
    // The socket that held the port becomes the listener, so port_ stays the same.
    listen_fd_ = reserve_fd_;
    reserve_fd_ = -1;
    refusing_ = false;
  }
  changed_.notify_all();
}

void FakeGameServer::accept_loop() {
  // The entries are built anew each round because switch_listening() changes listen_fd_.
  for (;;) {
    // A negative descriptor (no TLS listener, or refusing) is ignored by poll.
    pollfd entries[4] = {{wake_pipe_[0], POLLIN, 0},
                         {listen_fd_, POLLIN, 0},
                         {tls_listen_fd_, POLLIN, 0},
                         {control_pipe_[0], POLLIN, 0}};
    int ready = ::poll(entries, 4, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || entries[0].revents != 0) return;
    if (entries[3].revents != 0) {
      switch_listening();
      // The entries may now name a descriptor that was just closed, so poll runs again before
      // anything is accepted.
      continue;
    }
    // These are positions in `entries`: 1 is the plain listener, 2 the TLS one.
    for (int listener : {1, 2}) {
      if (entries[listener].revents == 0) continue;
      bool tls = listener == 2;
      int fd = ::accept4(entries[listener].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      // Connections are numbered from 0 across both listeners, and the counter does not go down
      // when one closes.
      std::size_t index = connections_++;
      connection_threads_.emplace_back([this, fd, index, tls] { serve_connection(fd, index, tls); });
      changed_.notify_all();
    }
  }
}

std::size_t FakeGameServer::record(RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // The order equals the request's index in the recorded list. It is also written into the
  // caller's request, so the handler sees it.
  request.order = requests_.size();
  requests_.push_back(request);
  changed_.notify_all();
  return request.order;
}

FakeReply FakeGameServer::next_reply(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!scripted_.empty()) {
      FakeReply reply = std::move(scripted_.front());
      scripted_.pop_front();
      return reply;
    }
    // The handler is copied under the lock but called without it, so it may use this server's
    // methods or block without stalling other connections. For the same reason it can run on
    // several threads at once.
    handler = handler_;
  }
  return handler ? handler(request) : FakeReply::ok("ok");
}

void FakeGameServer::serve_connection(int fd, std::size_t connection, bool tls) {
  // Owns the socket from here, so each return below closes it.
  Transport transport(fd, wake_pipe_[0]);
  if (tls && !transport.start_tls(tls_ctx_, options_.tls_record_size)) return;
  // Lives as long as the connection, since one read can bring the beginning of the next request as
  // well.
  std::string buffer;
  for (std::size_t on_connection = 0;; ++on_connection) {
    RecordedRequest request;
    while (take_request(buffer, request) == Parse::NeedMore)
      if (!transport.read_more(buffer)) return;
    request.connection = connection;
    request.on_connection = on_connection;
    request.tls = tls;
    // Recorded before the reply is chosen, so wait_for_requests() can return while the answer is
    // still held at a gate.
    record(request);

    FakeReply reply = next_reply(request);
    if (reply.gate && !wait_for_gate(*reply.gate)) return;
    switch (reply.kind) {
      case FakeReply::Kind::CloseWithoutAnswer:
        return;
      case FakeReply::Kind::Silence:
        transport.hold_silently();
        return;
      case FakeReply::Kind::Reset:
        transport.abort();
        return;
      case FakeReply::Kind::Trickle:
        // The pause follows each byte, the last one included, and the connection closes afterwards
        // whatever the keep-alive settings say.
        for (char c : reply.raw)
          if (!transport.write_all(std::string(1, c)) || !transport.pause(reply.trickle_pause)) return;
        transport.close_after_answer();
        return;
      case FakeReply::Kind::Answer: {
        if (!transport.write_all(reply.raw)) return;
        std::optional<std::size_t> close_after;
        {
          std::lock_guard lock(mutex_);
          close_after = close_after_;
        }
        // Counts answers on this connection: with a limit of 2, the second request has
        // on_connection 1, and 1 + 1 >= 2 closes it. The limit is read after each answer, so a
        // change also reaches connections that are already open.
        bool last = close_after && on_connection + 1 >= *close_after;
        // The limit comes first, then the reply's own keep_open, and the server's option only when
        // the reply leaves it unset.
        if (last || !reply.keep_open.value_or(options_.keep_alive)) {
          transport.close_after_answer();
          return;
        }
      }
    }
  }
}

}  // namespace lanternhop::testing
