#include "game/browser_http.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "foundation/labelled_thread.h"
#include "game/http_headers.h"
#include "game/stream_error.h"

namespace lanternhop {

namespace {

// Ends the reading of one request with a connection failure value.
struct ReadFailure {
  ConnError error;
};

ConnError parse_error(const std::string& message) { return {ConnError::Kind::ErrorParse, message}; }

bool is_blank_line(const std::string& line) { return line == "\r\n" || line == "\n"; }

// A decimal integer at the start of the text (white space and a sign allowed before
// it, anything after it ignored). Values too large for 64 bits saturate.
std::optional<long long> leading_decimal(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && is_http_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::size_t digits_start = i;
  long long value = 0;
  constexpr long long kSaturated = 1LL << 62;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    value = value > (kSaturated - 9) / 10 ? kSaturated : value * 10 + (text[i] - '0');
  if (i == digits_start) return std::nullopt;
  return negative ? -value : value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// All reading of one browser request; failures leave as ReadFailure.
class BrowserRequestReader {
 public:
  explicit BrowserRequestReader(BrowserStream& stream) : s_(stream) {}

  // One line with its line end; the rest of the stream (maybe empty) at its end.
  std::string read_line() {
    std::size_t searched = 0;
    for (;;) {
      std::size_t lf = s_.buffer_.find('\n', searched);
      if (lf != std::string::npos) return take(lf + 1);
      searched = s_.buffer_.size();
      if (!receive_more()) return take(s_.buffer_.size());
    }
  }

  // n bytes; fewer when the stream ends first.
  std::string read_block(std::size_t n) {
    if (n > s_.max_request_bytes_) fail_too_large();
    while (s_.buffer_.size() < n && receive_more()) {
    }
    return take(std::min(n, s_.buffer_.size()));
  }

  // Lines up to and including a blank line or the end of the stream.
  std::vector<std::string> read_lines_to_blank() {
    std::vector<std::string> lines;
    for (;;) {
      lines.push_back(read_line());
      if (lines.back().empty() || is_blank_line(lines.back())) return lines;
    }
  }

  // Chunks up to the last one; returns the body and adds the computed
  // Content-Length and the trailer headers to `trailers`.
  std::string read_chunked_body(HttpHeaders& trailers) {
    std::string body;
    for (;;) {
      std::size_t size = chunk_size(read_line());
      if (size == 0) break;
      body += read_block(size);
      read_line();
    }
    trailers.push_back({"Content-Length", std::to_string(body.size())});
    for (auto& header : parse_header_lines(read_lines_to_blank())) trailers.push_back(std::move(header));
    return body;
  }

  [[noreturn]] void fail_too_large() {
    throw ReadFailure{{ConnError::Kind::ErrorMisc,
                       "receiveHTTP: request larger than " + std::to_string(s_.max_request_bytes_) + " bytes"}};
  }

 private:
  std::size_t chunk_size(const std::string& line) {
    std::size_t size = 0;
    for (char c : line) {
      int digit = hex_digit(c);
      if (digit < 0) break;
      size = size * 16 + static_cast<std::size_t>(digit);
      if (size > s_.max_request_bytes_) fail_too_large();
    }
    return size;
  }

  std::string take(std::size_t n) {
    std::string out = s_.buffer_.substr(0, n);
    s_.buffer_.erase(0, n);
    return out;
  }

  // False at the end of the stream.
  bool receive_more() {
    using Clock = std::chrono::steady_clock;
    if (s_.closed_ || !s_.socket_.valid()) throw ReadFailure{{ConnError::Kind::ErrorClosed, ""}};
    if (!s_.deadline_started_) {
      s_.deadline_started_ = true;
      s_.deadline_ = Clock::now() + s_.timeout_;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(s_.deadline_ - Clock::now());
    if (left.count() <= 0) fail_timed_out();
    char chunk[65536];
    std::size_t got = 0;
    try {
      got = receive_some(s_.socket_.fd(), chunk, sizeof chunk, left, "receiveHTTP");
    } catch (const StreamError& e) {
      if (e.kind() == StreamError::Kind::TimedOut) fail_timed_out();
      if (e.kind() == StreamError::Kind::Reset) throw ReadFailure{{ConnError::Kind::ErrorReset, ""}};
      throw;
    }
    if (got == 0) return false;
    s_.received_ += got;
    if (s_.received_ > s_.max_request_bytes_) fail_too_large();
    s_.buffer_.append(chunk, got);
    return true;
  }

  [[noreturn]] void fail_timed_out() {
    throw ReadFailure{{ConnError::Kind::ErrorMisc,
                       "receiveHTTP: no complete request from the browser within " + duration_text(s_.timeout_)}};
  }

  BrowserStream& s_;
};

BrowserStream::BrowserStream(Socket socket, std::chrono::milliseconds timeout, std::size_t max_request_bytes)
    : socket_(std::move(socket)), timeout_(timeout), max_request_bytes_(max_request_bytes) {}

namespace {

// The address to bind: the first IPv4 result of the lookup for the port.
sockaddr_in listen_address(bool listen_public, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG | (listen_public ? AI_PASSIVE : 0);
  std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  int rc = getaddrinfo(nullptr, service.c_str(), &hints, &found);
  // A machine whose only IPv4 address is the loopback still serves its own browser.
  if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY || rc == EAI_NODATA || rc == EAI_FAMILY) {
    hints.ai_flags &= ~AI_ADDRCONFIG;
    rc = getaddrinfo(nullptr, service.c_str(), &hints, &found);
  }
  if (rc != 0) throw std::runtime_error(std::string("getaddrinfo: ") + gai_strerror(rc));
  if (found == nullptr) throw std::runtime_error("getaddrinfo: no address");
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  return address;
}

void set_flag_option(int fd, int option, const char* label) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, option, &on, sizeof on) != 0) raise_system_error(label);
}

}  // namespace

Socket mklistensocket(bool listenPublic, int port) {
  return log_and_rethrow("mklistensocket", [&] {
    sockaddr_in address = listen_address(listenPublic, port);
    Socket socket = log_and_rethrow("socket create", [] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) raise_system_error("socket");
      return Socket(fd);
    });
    set_flag_option(socket.fd(), SO_KEEPALIVE, "setsockopt SO_KEEPALIVE");
    set_flag_option(socket.fd(), SO_REUSEADDR, "setsockopt SO_REUSEADDR");
    log_and_rethrow("socket bind", [&] {
      if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        raise_system_error("bind");
    });
    log_and_rethrow("socket listen", [&] {
      if (::listen(socket.fd(), 128) != 0) raise_system_error("listen");
    });
    return socket;
  });
}

int socket_port(const Socket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    raise_system_error("getsockname");
  return ntohs(address.sin_port);
}

Socket accept_connection(const Socket& listener) {
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    if (errno != EINTR && errno != ECONNABORTED) raise_system_error("accept");
  }
}

ConnResult<HttpRequest> receiveHTTP(BrowserStream& stream) {
  BrowserRequestReader reader(stream);
  try {
    std::vector<std::string> lines;
    std::string line = reader.read_line();
    while (is_blank_line(line)) line = reader.read_line();
    lines.push_back(line);
    if (!line.empty())
      for (auto& more : reader.read_lines_to_blank()) lines.push_back(std::move(more));

    ConnResult<RequestHead> head = parseRequestHead(lines);
    if (auto* error = std::get_if<ConnError>(&head)) return *error;
    auto& parsed = std::get<RequestHead>(head);

    HttpRequest request{std::move(parsed.method), std::move(parsed.uri), std::move(parsed.headers), ""};
    if (auto coding = find_header(request.headers, "Transfer-Encoding")) {
      std::string lowered = trim_http_space(*coding);
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lowered != "chunked") return parse_error("receiveHTTP Unknown Transfer-Encoding");
      HttpHeaders trailers;
      request.body = reader.read_chunked_body(trailers);
      for (auto& header : trailers) request.headers.push_back(std::move(header));
    } else if (auto length_text = find_header(request.headers, "Content-Length")) {
      std::optional<long long> length = leading_decimal(*length_text);
      if (!length || *length < 0) return parse_error("unrecognized Content-Length value " + *length_text);
      request.body = reader.read_block(static_cast<std::size_t>(*length));
    }
    return request;
  } catch (const ReadFailure& failure) {
    return failure.error;
  }
}

ConnResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty() || lines.front().empty()) return ConnError{ConnError::Kind::ErrorClosed, ""};
  const std::string& request_line = lines.front();
  auto failure = [&] {
    return parse_error("parseRequestHead Request command line parse failure: " + request_line);
  };
  std::vector<std::string> words = split_words(request_line);
  if (words.size() < 2) return failure();

  std::string target;
  for (char c : words[1]) {
    if (c == '[')
      target += "%5B";
    else if (c == ']')
      target += "%5D";
    else
      target += c;
  }
  RequestHead head;
  try {
    head.uri = parse_uri_ref(target);
  } catch (const UriParseError&) {
    return failure();
  }
  head.method = words[0];
  std::vector<std::string> header_lines(lines.begin() + 1, lines.end());
  head.headers = add_http_version_header({words.begin() + 2, words.end()}, parse_header_lines(header_lines));
  return head;
}

HttpHeaders add_http_version_header(const std::vector<std::string>& words, const HttpHeaders& headers) {
  if (words.empty() || words.front() == "HTTP/1.1") return headers;
  HttpHeaders out{{kVersionHeader, words.front()}};
  out.insert(out.end(), headers.begin(), headers.end());
  return out;
}

std::string response_head_text(const HttpResponse& response) {
  std::string version = find_header(response.headers, kVersionHeader).value_or("HTTP/1.1");
  std::string text = version + " ";
  for (int digit : response.code) text += static_cast<char>('0' + digit);
  text += " " + response.reason + "\r\n";
  for (const auto& header : response.headers) {
    if (header.name == kVersionHeader) continue;
    text += canonical_header_name(header.name) + ": " + header.value + "\r\n";
  }
  return text + "\r\n";
}

void respondHTTP(BrowserStream& stream, const HttpResponse& response) {
  if (stream.closed_ || !stream.socket_.valid()) return;
  try {
    send_all(stream.socket_.fd(), response_head_text(response) + response.body, stream.timeout_, "respondHTTP");
  } catch (const StreamError&) {
    // The browser went away or stopped reading; there is no one left to tell.
  }
}

void closeHTTP(BrowserStream& stream) {
  if (stream.closed_ || !stream.socket_.valid()) return;
  stream.closed_ = true;
  int fd = stream.socket_.fd();
  ::shutdown(fd, SHUT_WR);
  // Unread request bytes at close would make the kernel reset the connection and
  // could cut off the response; take what has already arrived first.
  char discard[4096];
  for (std::size_t drained = 0; drained < kMaxBrowserRequestBytes;) {
    ssize_t got = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
  stream.socket_.close();
}

}  // namespace lanternhop
