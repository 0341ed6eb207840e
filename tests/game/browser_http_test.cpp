/*
 * Exercises the server side of a browser connection over real loopback sockets. TestBrowser plays
 * the client with raw bytes, and a BrowserStream accepted from the fixture's listener reads the
 * request with receiveHTTP, which gives either an HttpRequest or a ConnError. Reply tests go on
 * with respondHTTP and then closeHTTP, whose close marks the end of the reply for the client.
 * Small messages fit in the socket buffers, so one thread can play both sides; the large ones need
 * a second thread for the browser.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "game/browser_http.h"
#include "game/http_headers.h"
#include "support/console_capture.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;

// A browser on the other end of one connection to `port`.
class TestBrowser {
 public:
  // The system completes the connection while it waits in the listener's queue, so one thread can
  // construct the browser first and accept afterwards. A failure is thrown because the fatal
  // ASSERT macros cannot be used in a constructor.
  explicit TestBrowser(int port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
  }
  // A failed ASSERT leaves this helper but not the calling test.
  void send(const std::string& bytes) { ASSERT_EQ(::send(socket_.fd(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  // Sends until done or until the server stops taking bytes and closes.
  void send_until_refused(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      // Writing to a connection that the server has closed would raise SIGPIPE and end the test
      // process. With MSG_NOSIGNAL the call returns an error instead, and the loop stops.
      ssize_t n = ::send(socket_.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Closes the sending direction alone: the server sees the end of the request, while this side
  // can still read a reply.
  void finish_request() { ::shutdown(socket_.fd(), SHUT_WR); }
  // Reads `chunk` bytes at a time with a pause after each, up to the server's close;
  // the number of bytes read.
  std::size_t read_slowly_to_end(std::size_t chunk, std::chrono::milliseconds pause) {
    std::vector<char> buffer(chunk);
    std::size_t total = 0;
    for (;;) {
      pollfd entry{socket_.fd(), POLLIN, 0};
      // Ten seconds of silence end the count just as a close does, so the caller sees the bytes so
      // far in both cases.
      if (::poll(&entry, 1, 10000) <= 0) return total;
      ssize_t got = ::recv(socket_.fd(), buffer.data(), chunk, 0);
      if (got <= 0) return total;
      total += static_cast<std::size_t>(got);
      std::this_thread::sleep_for(pause);
    }
  }
  // Everything up to the server's close (10 s safety net).
  std::string read_to_end() {
    std::string out;
    char chunk[4096];
    for (;;) {
      pollfd entry{socket_.fd(), POLLIN, 0};
      // The marker makes a comparison with the expected bytes fail if the server never closes,
      // instead of leaving the test hanging.
      if (::poll(&entry, 1, 10000) <= 0) return out + "<no close>";
      ssize_t got = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
      if (got <= 0) return out;
      out.append(chunk, got);
    }
  }

 private:
  Socket socket_;
};

class BrowserHttpTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, and socket_port reads back which one it was, so
  // runs side by side do not collide.
  BrowserHttpTest() : listener_(mklistensocket(false, 0)), port_(socket_port(listener_)) {}

  // Accepts the browser's connection as a browser stream.
  BrowserStream accept(std::chrono::milliseconds timeout = 10s, std::size_t cap = kMaxBrowserRequestBytes) {
    // The limits on the head keep their defaults here; tests that change them call accept_with.
    BrowserReadLimits limits;
    limits.timeout = timeout;
    limits.max_request_bytes = cap;
    return accept_with(limits);
  }
  // The clock is a parameter so that a test can let time pass without waiting for it.
  BrowserStream accept_with(BrowserReadLimits limits, SteadyNow now = [] { return std::chrono::steady_clock::now(); }) {
    return BrowserStream(accept_connection(listener_), limits, std::move(now));
  }

  // The bytes are sent and the sending side is closed before the stream is accepted, so the reader
  // meets the end of input right after the last byte. The cut-off cases depend on that.
  ConnResult<HttpRequest> receive(const std::string& bytes) {
    TestBrowser browser(port_);
    browser.send(bytes);
    browser.finish_request();
    BrowserStream stream = accept();
    return receiveHTTP(stream);
  }

  // Has to stay declared before port_, because members are initialised in declaration order and
  // port_ is read from this socket.
  Socket listener_;
  int port_;
};

ConnError parse_failure(const std::string& message) { return {ConnError::Kind::ErrorParse, message}; }
// Separates a request whose bytes stopped too early from one whose text is malformed.
ConnError cut_short(const std::string& message) { return {ConnError::Kind::ErrorIncomplete, message}; }

TEST_F(BrowserHttpTest, ReceivesRequests) {
  // In the lenient row "5abc" counts as 5, so "abcde" is taken from six bytes, and the header
  // keeps its value while its name becomes "Content-Length". In the continuation row the CR, LF
  // and tab between "one" and "two" come out as three blanks. HTTP/1.1 and a missing version leave
  // no version header; HTTP/1.0 is recorded in front of the others.
  struct Case {
    std::string bytes;
    std::string method, uri;
    HttpHeaders headers;
    std::string body;
    const char* why;
  } cases[] = {
      {"GET /inventory.php?which=2&list[]=4 HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
       "/inventory.php?which=2&list%5B%5D=4", {{"Host", "x"}}, "", "brackets escaped, no version header"},
      {"GET / HTTP/1.0\r\nHost: x\r\n\r\n", "GET", "/", {{"X-HTTP-Version", "HTTP/1.0"}, {"Host", "x"}}, "",
       "other version in front"},
      {"GET /x\r\n\r\n", "GET", "/x", {}, "", "no version at all"},
      {"FOO /x HTTP/1.1\r\n\r\n", "FOO", "/x", {}, "", "custom method"},
      {"get /x HTTP/1.1\r\n\r\n", "get", "/x", {}, "", "methods are case-sensitive"},
      {"\r\n\n\r\nGET /x HTTP/1.1\r\n\r\n", "GET", "/x", {}, "", "blank lines before the request skipped"},
      {"GET http://h:1/p HTTP/1.1\r\n\r\n", "GET", "http://h:1/p", {}, "", "absolute target"},
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\na=b&cEXTRA", "POST", "/p", {{"Content-Length", "5"}},
       "a=b&c", "body by Content-Length"},
      {"POST /p HTTP/1.1\r\ncontent-length: 5abc\r\n\r\nabcdef", "POST", "/p", {{"Content-Length", "5abc"}},
       "abcde", "lenient length, standard name in any case"},
      {"GET /p HTTP/1.1\r\nX-A: one\r\n\ttwo\r\nNo colon here\r\nX-Custom-Name:  v \r\n\r\n", "GET", "/p",
       {{"X-A", "one   two"}, {"X-Custom-Name", "v"}}, "", "continuation joined, colon-less line skipped"},
      {"GET /p HTTP/1.1\nHost: bare-lf\n\n", "GET", "/p", {{"Host", "bare-lf"}}, "", "bare line feeds"},
  };
  for (const auto& c : cases) {
    ConnResult<HttpRequest> result = receive(c.bytes);
    // The assertion has to stop the test, since std::get on the wrong alternative throws. The
    // std::get in the message is evaluated only when the assertion has failed, when the error is
    // really there.
    ASSERT_TRUE(std::holds_alternative<HttpRequest>(result)) << c.why << ": " << conn_error_text(std::get<ConnError>(result));
    const auto& request = std::get<HttpRequest>(result);
    EXPECT_EQ(request.method, c.method) << c.why;
    EXPECT_EQ(uri_to_string(request.uri), c.uri) << c.why;
    EXPECT_EQ(request.headers, c.headers) << c.why;
    EXPECT_EQ(request.body, c.body) << c.why;
  }
}

TEST_F(BrowserHttpTest, ReportsBadRequests) {
  // An end of input before any request line is a plain close, but once a request has begun it is
  // an incomplete one. The head needs its blank line even if the last header line is whole. In a
  // chunked body, an end inside a chunk reports that chunk's count, such as 2 of 5, and an end
  // between chunks reports the missing last chunk.
  struct Case {
    std::string bytes;
    ConnError error;
    const char* why;
  } cases[] = {
      {"", {ConnError::Kind::ErrorClosed, ""}, "closed before any line"},
      {"\r\n\r\n", {ConnError::Kind::ErrorClosed, ""}, "closed after blank lines"},
      {"GET\r\n\r\n", parse_failure("parseRequestHead Request command line parse failure: GET\r\n"), "one word"},
      {"GET %zz HTTP/1.1\r\n\r\n",
       parse_failure("parseRequestHead Request command line parse failure: GET %zz HTTP/1.1\r\n"), "bad target"},
      {"POST /p HTTP/1.1\r\nContent-Length: abc\r\n\r\n", parse_failure("unrecognized Content-Length value abc"),
       "unreadable length"},
      {"POST /p HTTP/1.1\r\nContent-Length: -3\r\n\r\n", parse_failure("unrecognized Content-Length value -3"),
       "negative length"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", parse_failure("receiveHTTP Unknown Transfer-Encoding"),
       "unknown coding"},
      {"POST /p HTTP/1.1", cut_short("request head ended before its blank line"), "ends inside the request line"},
      {"POST /p HTTP/1.1\r\nContent-Length: 9\r\n", cut_short("request head ended before its blank line"),
       "ends after a header line: its body would be lost"},
      {"POST /p HTTP/1.1\r\nContent-Length: 9\r\nCook", cut_short("request head ended before its blank line"),
       "ends inside a header name"},
      {"POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", cut_short("request body ended after 3 of its 9 bytes"),
       "stream ends before the length"},
      {"POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\n", cut_short("request body ended after 0 of its 9 bytes"),
       "no body at all"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       cut_short("chunked request body ended before its last chunk"), "no last chunk"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       cut_short("request body ended after 2 of its 5 bytes"), "stream ends inside a chunk"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       cut_short("chunked request body ended before its last chunk"), "no chunk at all"},
  };
  for (const auto& c : cases) {
    ConnResult<HttpRequest> result = receive(c.bytes);
    ASSERT_TRUE(std::holds_alternative<ConnError>(result)) << c.why;
    EXPECT_EQ(std::get<ConnError>(result), c.error) << c.why << ": " << conn_error_text(std::get<ConnError>(result));
  }
}

// Chunks of 3 and 2 bytes give "abcde", and the sum 5 becomes a Content-Length placed after the
// head's own headers and before the trailer. The text after the semicolon in a chunk size line is
// ignored, and "Chunked" is recognised whatever its case or surrounding blanks.
TEST_F(BrowserHttpTest, ChunkedRequestGainsContentLengthAndTrailers) {
  ConnResult<HttpRequest> result = receive(
      "POST /submit HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n"
      "3\r\nabc\r\n2;name=value\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n");
  ASSERT_TRUE(std::holds_alternative<HttpRequest>(result));
  const auto& request = std::get<HttpRequest>(result);
  EXPECT_EQ(request.body, "abcde");
  HttpHeaders expected = {{"Transfer-Encoding", "Chunked"}, {"Content-Length", "5"}, {"X-Trailer", "t"}};
  EXPECT_EQ(request.headers, expected);
}

TEST_F(BrowserHttpTest, SilentBrowserIsTimedOut) {
  // The browser neither sends nor closes, so the time limit is what has to end the read.
  TestBrowser browser(port_);
  BrowserStream stream = accept(100ms);
  ConnResult<HttpRequest> result = receiveHTTP(stream);
  ASSERT_TRUE(std::holds_alternative<ConnError>(result));
  EXPECT_EQ(std::get<ConnError>(result),
            (ConnError{ConnError::Kind::ErrorMisc,
                       "receiveHTTP: no complete request from the browser within 100 ms"}));
}

TEST_F(BrowserHttpTest, BrowserStallingInsideTheBodyIsTimedOut) {
  TestBrowser browser(port_);
  // Three of ten bytes arrive and the connection stays open. The time limit covers the body too,
  // and the result is a timeout rather than an incomplete request.
  browser.send("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  BrowserStream stream = accept(100ms);
  ConnResult<HttpRequest> result = receiveHTTP(stream);
  ASSERT_TRUE(std::holds_alternative<ConnError>(result));
  EXPECT_EQ(std::get<ConnError>(result).kind, ConnError::Kind::ErrorMisc);
}

TEST_F(BrowserHttpTest, OversizedRequestsAreRefused) {
  const ConnError too_large{ConnError::Kind::ErrorMisc, "receiveHTTP: request larger than 1024 bytes"};
  struct Case {
    // The first and last rows announce a size without sending the data. Because the sending side
    // is closed, a reader that tried to fetch the body first would report an incomplete request;
    // the expected error shows that the announced size is checked beforehand. The first length
    // does not fit in 64 bits and must not wrap to a small number.
    std::string bytes;
    const char* why;
  } cases[] = {
      {"POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "length beyond the cap, not read"},
      {"POST /p HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x'), "body beyond the cap"},
      {"GET /p HTTP/1.1\r\nX: " + std::string(2000, 'x'), "endless head line"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n", "chunk beyond the cap"},
  };
  for (const auto& c : cases) {
    TestBrowser browser(port_);
    browser.send(c.bytes);
    browser.finish_request();
    BrowserStream stream = accept(10s, 1024);
    ConnResult<HttpRequest> result = receiveHTTP(stream);
    ASSERT_TRUE(std::holds_alternative<ConnError>(result)) << c.why;
    EXPECT_EQ(std::get<ConnError>(result), too_large) << c.why;
  }
}

// "GET / HTTP/1.1" and one header line, `size` bytes in all with the blank line.
std::string head_of_size(std::size_t size) {
  // The request line with its line end takes 16 bytes, "X: " takes 3, and the two final line ends
  // take 2 each, so size 100 leaves 77 filler bytes. A size below 23 would wrap around in the
  // unsigned subtraction.
  return "GET / HTTP/1.1\r\nX: " + std::string(size - 16 - 3 - 2 - 2, 'x') + "\r\n\r\n";
}

TEST_F(BrowserHttpTest, HeadAndTrailerStayWithinTheirLimits) {
  BrowserReadLimits limits;
  limits.max_head_lines = 5;
  limits.max_head_bytes = 100;
  const ConnError too_many{ConnError::Kind::ErrorMisc, "receiveHTTP: request head longer than 5 lines"};
  const ConnError too_big{ConnError::Kind::ErrorMisc, "receiveHTTP: request head larger than 100 bytes"};
  // The zero-size chunk ends the body, so what a row appends is read as the trailer. This head has
  // 3 lines with its blank line, and the accepted trailer has 5; a shared count would reach 8 and
  // exceed the limit.
  const std::string chunked = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n";
  struct Case {
    std::string bytes;
    std::optional<ConnError> error;  // none: the request is read
    const char* why;
  } cases[] = {
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", std::nullopt, "five lines, blank line included"},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", too_many, "a sixth line"},
      {"\r\n\r\nGET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", too_many, "blank lines before the request count"},
      {"GET / HTTP/1.1\r\nA: 1\r\n x\r\n y\r\n z\r\n\r\n", too_many, "continuation lines count"},
      {head_of_size(100), std::nullopt, "exactly the byte limit"},
      {head_of_size(101), too_big, "one byte more"},
      {"GET / HTTP/1.1\r\nX: " + std::string(200, 'x'), too_big, "a line without end is cut off at the limit"},
      {chunked + "T1: 1\r\nT2: 2\r\nT3: 3\r\nT4: 4\r\n\r\n", std::nullopt, "the trailer has limits of its own"},
      {chunked + "T1: 1\r\nT2: 2\r\nT3: 3\r\nT4: 4\r\nT5: 5\r\n\r\n",
       ConnError{ConnError::Kind::ErrorMisc, "receiveHTTP: chunk trailer longer than 5 lines"}, "trailer lines"},
      {chunked + "T: " + std::string(100, 't') + "\r\n\r\n",
       ConnError{ConnError::Kind::ErrorMisc, "receiveHTTP: chunk trailer larger than 100 bytes"}, "trailer bytes"},
  };
  for (const auto& c : cases) {
    TestBrowser browser(port_);
    browser.send(c.bytes);
    BrowserStream stream = accept_with(limits);
    // The connection stays open: a refusal must come from the limit, not the end of the stream.
    ConnResult<HttpRequest> result = receiveHTTP(stream);
    if (!c.error) {
      EXPECT_TRUE(std::holds_alternative<HttpRequest>(result)) << c.why << ": " << conn_error_text(std::get<ConnError>(result));
    } else {
      ASSERT_TRUE(std::holds_alternative<ConnError>(result)) << c.why;
      EXPECT_EQ(std::get<ConnError>(result), *c.error) << c.why << ": " << conn_error_text(std::get<ConnError>(result));
    }
  }
}

// The flood is far larger than the limits; an error at the limit shows that the
// reader stopped there instead of keeping every line.
TEST_F(BrowserHttpTest, HeaderFloodsAreRefusedAtTheDefaultLimits) {
  // At 5 bytes a line this is about 1,000,000 bytes, just under the byte limit of 1,048,576, so
  // the line limit is the one that must stop it.
  std::string short_lines = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 200000; ++i) short_lines += "a:b\r\n";
  std::string long_lines = "GET / HTTP/1.1\r\n";
  // Each line is 2058 bytes, so 600 of them make 1,234,800: over the byte limit with fewer than
  // 1000 lines.
  for (int i = 0; i < 600; ++i) long_lines += "X-Long: " + std::string(2048, 'x') + "\r\n";
  std::string browser_like = "GET /main.php HTTP/1.1\r\nCookie: PHPSESSID=" + std::string(16000, 'c') + "\r\n";
  for (int i = 0; i < 60; ++i) browser_like += "X-Header-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  struct Case {
    std::string head;
    std::optional<std::string> error;
    const char* why;
  } cases[] = {
      {short_lines + "\r\n", "receiveHTTP: request head longer than 1000 lines", "two hundred thousand short lines"},
      {long_lines + "\r\n", "receiveHTTP: request head larger than 1048576 bytes", "long lines, fewer than the line limit"},
      {browser_like + "\r\n", std::nullopt, "a large head that a browser could send"},
  };
  for (const auto& c : cases) {
    TestBrowser browser(port_);
    // The flood may exceed what the socket buffers hold, so sending it on this thread before
    // reading could block for good.
    std::thread sender([&] { browser.send_until_refused(c.head); });
    BrowserStream stream = accept();
    ConnResult<HttpRequest> result = receiveHTTP(stream);
    // Closing comes before the join: the reader may have stopped at a limit, and the close is what
    // releases a sender still blocked on full buffers.
    closeHTTP(stream);
    // The join precedes the assertions because an ASSERT that returned early would destroy a
    // running thread object, which ends the process.
    sender.join();
    if (!c.error) {
      EXPECT_TRUE(std::holds_alternative<HttpRequest>(result)) << c.why;
    } else {
      ASSERT_TRUE(std::holds_alternative<ConnError>(result))
          << c.why << ": " << std::get<HttpRequest>(result).headers.size() << " headers kept";
      EXPECT_EQ(std::get<ConnError>(result), (ConnError{ConnError::Kind::ErrorMisc, *c.error})) << c.why;
    }
  }
}

// Every reading of the time moves this clock on by a second: work on bytes that
// have all arrived is seen to take time.
SteadyNow ticking_clock() {
  // The count is shared through a pointer so that copies of the returned function continue one
  // clock instead of each starting at zero.
  auto ticks = std::make_shared<int>(0);
  return [ticks] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(++*ticks); };
}

// The bytes are sent and the stream is ended before reading starts, so there is no need to wait
// for the socket. A deadline checked only while waiting would miss the second row; it has to be
// checked as lines are read.
TEST_F(BrowserHttpTest, DeadlineHoldsWhileArrivedBytesAreRead) {
  BrowserReadLimits limits;
  limits.timeout = 30s;
  std::string many_lines = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 40; ++i) many_lines += "A: b\r\n";
  struct Case {
    std::string bytes;
    bool read;
    const char* why;
  } cases[] = {
      {"GET / HTTP/1.1\r\nA: b\r\n\r\n", true, "a short request is read in a few ticks"},
      {many_lines + "\r\n", false, "forty lines in one arrival take more than thirty ticks"},
  };
  for (const auto& c : cases) {
    TestBrowser browser(port_);
    browser.send(c.bytes);
    browser.finish_request();
    BrowserStream stream = accept_with(limits, ticking_clock());
    ConnResult<HttpRequest> result = receiveHTTP(stream);
    if (c.read) {
      EXPECT_TRUE(std::holds_alternative<HttpRequest>(result)) << c.why;
    } else {
      ASSERT_TRUE(std::holds_alternative<ConnError>(result)) << c.why;
      EXPECT_EQ(std::get<ConnError>(result),
                (ConnError{ConnError::Kind::ErrorMisc, "receiveHTTP: no complete request from the browser within 30 s"}))
          << c.why;
    }
  }
}

// The replies carry no added length or connection header, so the expected bytes are the complete
// output. In the last row X-HTTP-Version moves into the status line and is not sent as a header.
TEST_F(BrowserHttpTest, RespondWritesExactlyTheResponseThenCloses) {
  struct Case {
    HttpResponse response;
    std::string bytes;
    const char* why;
  } cases[] = {
      {{{2, 0, 0}, "OK", {{"Content-Type", "text/html"}, {"Cache-Control", "no-cache"}}, "hi"},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n\r\nhi", "nothing added"},
      {{{3, 0, 2}, "Found", {}, ""}, "HTTP/1.1 302 Found\r\n\r\n", "no headers"},
      {{{2, 0, 0}, "OK", {{"X-HTTP-Version", "HTTP/1.0"}, {"set-cookie", "a=1"}}, "\xff\x01"},
       "HTTP/1.0 200 OK\r\nSet-Cookie: a=1\r\n\r\n\xff\x01", "version header sets the version, names canonical"},
  };
  for (const auto& c : cases) {
    TestBrowser browser(port_);
    browser.send("GET / HTTP/1.1\r\n\r\n");
    BrowserStream stream = accept();
    // The request is read before replying, since closing a socket with unread input can reset the
    // connection and lose the reply.
    ASSERT_TRUE(std::holds_alternative<HttpRequest>(receiveHTTP(stream)));
    respondHTTP(stream, c.response);
    closeHTTP(stream);
    EXPECT_EQ(browser.read_to_end(), c.bytes) << c.why;
  }
}

// The head and a body far larger than the socket's buffers leave in pieces that
// end anywhere; the browser still gets every byte once, in order.
TEST_F(BrowserHttpTest, AReplyLargerThanTheSocketBuffersArrivesWhole) {
  std::string body(6u << 20, '\0');
  // The pattern repeats every 251 bytes, which is not a divisor of usual buffer sizes. A lost or
  // doubled block of 4096 bytes would shift it by 80 and show up in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  const HttpResponse response{{2, 0, 0}, "OK", {{"Content-Type", "text/html"}}, body};
  TestBrowser browser(port_);
  browser.send("GET / HTTP/1.1\r\n\r\n");
  BrowserStream stream = accept();
  ASSERT_TRUE(std::holds_alternative<HttpRequest>(receiveHTTP(stream)));
  std::string received;
  // The reader has to run while the reply is written, or the writer would stall once the buffers
  // are full. Its result is looked at only after the join.
  std::thread reader([&] { received = browser.read_to_end(); });
  respondHTTP(stream, response);
  closeHTTP(stream);
  reader.join();
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of body.
  EXPECT_TRUE(received == response_head_text(response) + body) << received.size() << " bytes received";
}

// The default rate is 64 KiB a second: 40 MiB adds 640 s to the fixed 30 s. With limits of 1 s and
// 1000 bytes a second, 100 bytes add 100 ms, so fractions of a second count.
TEST(BrowserReplyTimeTest, ThirtySecondsPlusTheSizeAtTheLowestRate) {
  EXPECT_EQ(reply_write_time(0), 30s);
  EXPECT_EQ(reply_write_time(64 * 1024), 31s);
  EXPECT_EQ(reply_write_time(40u << 20), 670s);
  EXPECT_EQ(reply_write_time(100, BrowserReplyLimits{1s, 1000}), 1100ms);
}

// A browser that keeps reading, but too slowly, never lets a single wait run out; the
// reply as a whole has a time of its own, after which the browser is let go.
TEST_F(BrowserHttpTest, AReplyTakenTooSlowlyIsCutOffWithALine) {
  const std::string body(8u << 20, 'x');
  TestBrowser browser(port_);
  browser.send("GET / HTTP/1.1\r\n\r\n");
  BrowserStream stream = accept();
  ASSERT_TRUE(std::holds_alternative<HttpRequest>(receiveHTTP(stream)));
  std::size_t received = 0;
  // 8 MiB in pieces of at most 64 KiB takes at least 128 reads, or about 2.5 s with a 20 ms pause
  // after each.
  std::thread reader([&] { received = browser.read_slowly_to_end(64 * 1024, 20ms); });

  testing::ConsoleCapture console;
  // At 2^30 bytes a second the size adds about 8 ms, so the whole reply gets roughly 208 ms, far
  // less than the reader needs.
  respondHTTP(stream, {{2, 0, 0}, "OK", {}, body}, BrowserReplyLimits{200ms, 1u << 30});
  closeHTTP(stream);
  reader.join();
  EXPECT_LT(received, body.size());
  std::vector<std::string> lines = console.lines();
  // Stops the test on another count, because the next line reads the first element.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARNING: Browser connection closed: it did not take its reply (", 0), 0u) << lines[0];
}

TEST_F(BrowserHttpTest, WritingToAClosedStreamIsDropped) {
  TestBrowser browser(port_);
  BrowserStream stream = accept();
  closeHTTP(stream);
  // Neither this write nor the second close may throw or reach the browser.
  respondHTTP(stream, {{2, 0, 0}, "OK", {}, "late"});
  closeHTTP(stream);
  // An empty result means that the connection was closed without a byte; if it were still open,
  // the marker from read_to_end would appear.
  EXPECT_EQ(browser.read_to_end(), "");
  ConnResult<HttpRequest> result = receiveHTTP(stream);
  EXPECT_EQ(std::get<ConnError>(result).kind, ConnError::Kind::ErrorClosed);
}

TEST(ListenSocketTest, LoopbackUnlessPublic) {
  for (bool listen_public : {false, true}) {
    Socket socket = mklistensocket(listen_public, 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Asks the system for the address really bound. Port 0 was requested, so a port above 0 shows
    // that one was assigned.
    ASSERT_EQ(getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), listen_public ? INADDR_ANY : INADDR_LOOPBACK);
    EXPECT_GT(ntohs(address.sin_port), 0);
  }
}

TEST(ListenSocketTest, BusyPortIsRaised) {
  // Stays in scope so that its port is still taken when the second listener tries to bind it.
  Socket first = mklistensocket(false, 0);
  // Another listener on the same address and port fails to bind.
  EXPECT_THROW(mklistensocket(false, socket_port(first)), std::system_error);
}

}  // namespace
}  // namespace lanternhop
