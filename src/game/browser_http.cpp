#include "game/browser_http.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "foundation/ascii_case.h"
#include "foundation/console_log.h"
#include "foundation/hex_digit.h"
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

bool is_blank_line(std::string_view line) { return line == "\r\n" || line == "\n"; }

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

// The request line with the already parsed header lines that followed it.
ConnResult<RequestHead> parse_request_head(const std::string& request_line, HttpHeaders header_lines) {
  if (request_line.empty()) return ConnError{ConnError::Kind::ErrorClosed, ""};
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
  head.headers = add_http_version_header({words.begin() + 2, words.end()}, std::move(header_lines));
  return head;
}

}  // namespace

// All reading of one browser request; failures leave as ReadFailure. Lines are
// found by one pass over the buffer, and consumed bytes are dropped only when more
// must be received, so reading stays linear in the request's size.
class BrowserRequestReader {
 public:
  explicit BrowserRequestReader(BrowserStream& stream) : s_(stream) {}

  void start_deadline() {
    if (s_.deadline_started_) return;
    s_.deadline_started_ = true;
    s_.deadline_ = s_.now_() + s_.limits_.timeout;
  }

  // One line with its line end, or the rest of the stream (maybe empty) at its end.
  // A result longer than `limit` is a line that goes on beyond it (not read whole).
  // Valid until the next read.
  std::string_view read_line(std::size_t limit) {
    // A request whose bytes all arrived at once must still end by its deadline.
    check_deadline();
    std::size_t searched = 0;
    for (;;) {
      std::size_t window = std::min(available(), limit + 1);
      const char* begin = s_.buffer_.data() + s_.consumed_;
      const void* lf = std::memchr(begin + searched, '\n', window - searched);
      if (lf != nullptr) return take(static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1);
      searched = window;
      if (window > limit || !receive_more()) return take(std::min(available(), limit + 1));
    }
  }

  // Appends n bytes of the body to `out`. A stream that ends first is a body cut
  // short, which must not pass for a whole one.
  void read_block_into(std::string& out, std::size_t n) {
    if (n > s_.limits_.max_request_bytes) fail_too_large();
    // A body then grows without being copied; room not yet written to takes no memory.
    if (out.empty()) out.reserve(n);
    for (std::size_t left = n; left > 0;) {
      if (available() == 0 && !receive_more())
        fail_incomplete("request body ended after " + std::to_string(n - left) + " of its " + std::to_string(n) +
                        " bytes");
      std::size_t part = std::min(left, available());
      out.append(s_.buffer_, s_.consumed_, part);
      s_.consumed_ += part;
      left -= part;
    }
  }

  // The head: blank lines, the request line and the header lines up to and
  // including the blank line that ends it. Returns the request line (empty when the
  // stream ended before one); the headers go to `headers`. A stream that ends inside
  // the head leaves it cut short: a lost Content-Length would turn a POST into a
  // request without its form, and a lost Cookie would play it in another session.
  std::string read_head(HeaderLineParser& headers) {
    SectionBudget budget{"request head", s_.limits_};
    std::string_view line;
    do {
      line = read_section_line(budget);
    } while (is_blank_line(line));
    std::string request_line(line);
    if (!request_line.empty() && !read_header_lines(budget, headers))
      fail_incomplete("request head ended before its blank line");
    return request_line;
  }

  // Chunks up to the last one; returns the body and adds the computed
  // Content-Length and the trailer headers to `trailers`.
  std::string read_chunked_body(HttpHeaders& trailers) {
    std::string body;
    for (;;) {
      std::string_view size_line = read_line(s_.limits_.max_request_bytes);
      if (size_line.empty()) fail_incomplete("chunked request body ended before its last chunk");
      std::size_t size = chunk_size(size_line);
      if (size == 0) break;
      read_block_into(body, size);
      read_line(s_.limits_.max_request_bytes);
    }
    trailers.push_back({"Content-Length", std::to_string(body.size())});
    SectionBudget budget{"chunk trailer", s_.limits_};
    HeaderLineParser parser;
    // With its last chunk in, the body is whole, whether or not the trailer ends.
    read_header_lines(budget, parser);
    for (auto& header : parser.finish()) trailers.push_back(std::move(header));
    return body;
  }

 private:
  // What is left of the line and byte limits of one header section.
  struct SectionBudget {
    const char* name;
    std::size_t lines_left;
    std::size_t bytes_left;
    SectionBudget(const char* section, const BrowserReadLimits& limits)
        : name(section), lines_left(limits.max_head_lines), bytes_left(limits.max_head_bytes) {}
  };

  std::string_view read_section_line(SectionBudget& budget) {
    if (budget.lines_left == 0)
      fail_misc(std::string(budget.name) + " longer than " + std::to_string(s_.limits_.max_head_lines) + " lines");
    --budget.lines_left;
    std::string_view line = read_line(budget.bytes_left);
    if (line.size() > budget.bytes_left)
      fail_misc(std::string(budget.name) + " larger than " + std::to_string(s_.limits_.max_head_bytes) + " bytes");
    budget.bytes_left -= line.size();
    return line;
  }

  // Lines up to and including a blank line or the end of the stream; false at the
  // end of the stream, whose last line may then be cut inside its name or value.
  bool read_header_lines(SectionBudget& budget, HeaderLineParser& headers) {
    for (;;) {
      std::string_view line = read_section_line(budget);
      if (line.empty()) return false;
      headers.add(line);
      if (is_blank_line(line)) return true;
    }
  }

  std::size_t chunk_size(std::string_view line) {
    std::size_t size = 0;
    for (char c : line) {
      int digit = hex_digit_value(c);
      if (digit < 0) break;
      size = size * 16 + static_cast<std::size_t>(digit);
      if (size > s_.limits_.max_request_bytes) fail_too_large();
    }
    return size;
  }

  std::size_t available() const { return s_.buffer_.size() - s_.consumed_; }

  std::string_view take(std::size_t n) {
    std::string_view out(s_.buffer_.data() + s_.consumed_, n);
    s_.consumed_ += n;
    return out;
  }

  // False at the end of the stream. Drops the consumed bytes, which invalidates
  // earlier results.
  bool receive_more() {
    if (s_.closed_ || !s_.socket_.valid()) throw ReadFailure{{ConnError::Kind::ErrorClosed, ""}};
    start_deadline();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(s_.deadline_ - s_.now_());
    if (left.count() <= 0) fail_timed_out();
    s_.buffer_.erase(0, s_.consumed_);
    s_.consumed_ = 0;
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
    if (s_.received_ > s_.limits_.max_request_bytes) fail_too_large();
    s_.buffer_.append(chunk, got);
    return true;
  }

  void check_deadline() {
    start_deadline();
    if (s_.now_() >= s_.deadline_) fail_timed_out();
  }

  [[noreturn]] void fail_misc(const std::string& what) {
    throw ReadFailure{{ConnError::Kind::ErrorMisc, "receiveHTTP: " + what}};
  }
  [[noreturn]] void fail_incomplete(const std::string& what) {
    throw ReadFailure{{ConnError::Kind::ErrorIncomplete, what}};
  }
  [[noreturn]] void fail_too_large() {
    fail_misc("request larger than " + std::to_string(s_.limits_.max_request_bytes) + " bytes");
  }
  [[noreturn]] void fail_timed_out() {
    fail_misc("no complete request from the browser within " + duration_text(s_.limits_.timeout));
  }

  BrowserStream& s_;
};

BrowserStream::BrowserStream(Socket socket, BrowserReadLimits limits, SteadyNow now)
    : socket_(std::move(socket)), limits_(limits), now_(std::move(now)) {}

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
    reader.start_deadline();
    HeaderLineParser header_lines;
    std::string request_line = reader.read_head(header_lines);
    ConnResult<RequestHead> head = parse_request_head(request_line, header_lines.finish());
    if (auto* error = std::get_if<ConnError>(&head)) return *error;
    auto& parsed = std::get<RequestHead>(head);

    HttpRequest request{std::move(parsed.method), std::move(parsed.uri), std::move(parsed.headers), ""};
    if (auto coding = find_header(request.headers, "Transfer-Encoding")) {
      if (ascii_lower(trim_http_space(*coding)) != "chunked") return parse_error("receiveHTTP Unknown Transfer-Encoding");
      HttpHeaders trailers;
      request.body = reader.read_chunked_body(trailers);
      for (auto& header : trailers) request.headers.push_back(std::move(header));
    } else if (auto length_text = find_header(request.headers, "Content-Length")) {
      std::optional<long long> length = leading_decimal(*length_text);
      if (!length || *length < 0) return parse_error("unrecognized Content-Length value " + *length_text);
      reader.read_block_into(request.body, static_cast<std::size_t>(*length));
    }
    return request;
  } catch (const ReadFailure& failure) {
    return failure.error;
  }
}

ConnResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty()) return ConnError{ConnError::Kind::ErrorClosed, ""};
  HeaderLineParser headers;
  for (std::size_t i = 1; i < lines.size(); ++i) headers.add(lines[i]);
  return parse_request_head(lines.front(), headers.finish());
}

HttpHeaders add_http_version_header(const std::vector<std::string>& words, HttpHeaders headers) {
  if (words.empty() || words.front() == "HTTP/1.1") return headers;
  headers.insert(headers.begin(), {kVersionHeader, words.front()});
  return headers;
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

std::chrono::milliseconds reply_write_time(std::size_t bytes, const BrowserReplyLimits& limits) {
  const std::size_t rate = std::max<std::size_t>(limits.minBytesPerSecond, 1);
  return limits.baseTime + std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
}

void respondHTTP(BrowserStream& stream, const HttpResponse& response, const BrowserReplyLimits& limits) {
  if (stream.closed_ || !stream.socket_.valid()) return;
  const std::string head = response_head_text(response);
  const std::string_view pieces[] = {head, response.body};
  const std::size_t size = head.size() + response.body.size();
  const std::chrono::milliseconds allowed = reply_write_time(size, limits);
  const auto deadline = std::chrono::steady_clock::now() + allowed;
  try {
    // Head and body go out together without being joined: the body is the whole page.
    send_all(stream.socket_.fd(), pieces, stream.limits_.timeout, deadline, "respondHTTP");
  } catch (const StreamError& error) {
    // A browser that went away has no one left to tell; one that reads too slowly
    // is let go, and the player may want to know why the page broke off.
    if (error.kind() != StreamError::Kind::TimedOut) return;
    const std::string reply = "its reply (" + size_text(size) + ")";
    if (std::chrono::steady_clock::now() >= deadline)
      log_warning("Browser connection closed: it did not take " + reply + " within " + duration_text(allowed));
    else
      log_warning("Browser connection closed: it took nothing of " + reply + " for " +
                  duration_text(stream.limits_.timeout));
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

bool browser_has_left(const BrowserStream& stream) {
  if (stream.closed_ || !stream.socket_.valid()) return true;
  pollfd entry{stream.socket_.fd(), POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) < 0) return false;
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace lanternhop
