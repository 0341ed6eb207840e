/*
 * Runs read_response over real connections to a fake server and checks both what it returns and
 * what it leaves unread. Each networked test queues its replies, connects, sends a request and
 * then reads the answer from the same stream. Outcomes come back in three ways: a response, a
 * ConnError returned as a value for an answer that can't be understood, or a thrown StreamError
 * when the stream ends early, stays silent or brings too large a body.
 */
#include <gtest/gtest.h>

#include "game/http_headers.h"
#include "game/request_building.h"
#include "game/response_reader.h"
#include "game/stream_error.h"
#include "game/tcp_connect.h"
#include "support/console_capture.h"
#include "support/fake_game_server.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeGameServer;
using testing::FakeReply;

// Content-Length is added just for a non-empty body, so a POST without one goes out with Host as
// its sole header.
HttpRequest request_to(const FakeGameServer& server, const std::string& method, const std::string& body = "") {
  HttpRequest request{method, *parse_absolute_uri(server.url("/page.php")), {{"Host", server.host_port()}}, body};
  if (!body.empty()) request.headers.push_back({"Content-Length", std::to_string(body.size())});
  return request;
}

// The flush comes after both puts, so head and body have been handed over before the caller starts
// to read.
void send_request(ConnFunctionsBundle& stream, const HttpRequest& request) {
  stream.connPut(request_head_text(request));
  stream.connPut(request.body);
  stream.connFlush();
}

// Expected errors are compared whole, so the message must match the reader's text exactly,
// including a trailing line break where it quotes the status line.
ConnError parse_failure(const std::string& message) { return {ConnError::Kind::ErrorParse, message}; }

TEST(ResponseReaderTest, Framings) {
  struct Case {
    std::string method;
    std::string raw;  // what the server answers before it closes
    // The alternative held here picks the checks: a ConnError row compares the error alone, an int
    // row compares status, reason, body and warning. What is left in the stream is compared for
    // both.
    std::variant<ConnError, int> status;
    // The reason keeps one space after its last word, so "200 OK" gives "OK " while a bare "200"
    // gives an empty string. left_over is what the reader must not consume: in the chunk row,
    // sizes 3 and 2 yield "abcde", size 0 ends the body, the trailer is swallowed up to its blank
    // line, and "LEFT" remains.
    std::string reason, body, left_over;
    bool warns = false;
    const char* why;
  } cases[] = {
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "OK ", "hello", "EXTRA", false,
       "exactly the Content-Length is read"},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length:   5  \r\n\r\nhello", 200, "OK ", "hello", "", false,
       "spaces around the length"},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, "OK ", "abc", "", false,
       "short body ends at the close"},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nup to\r\nthe end", 200, "OK ",
       "up to\r\nthe end", "", true, "no length: read to the end, with a warning"},
      {"GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:  Chunked \r\n\r\n3;name=value\r\nabc\r\n2\r\nde\r\n0\r\n"
       "X-Trailer: t\r\n\r\nLEFT",
       200, "OK ", "abcde", "LEFT", false, "chunks with extension and trailer"},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n1\r\nx\r\n0\r\n\r\n", 200,
       "OK ", "x", "", false, "chunked wins over Content-Length"},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "OK ", "", "hello", false,
       "HEAD has no body"},
      {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", 204, "No Content ", "", "hello", false,
       "204 has no body"},
      {"POST", "HTTP/1.1 304 Not Modified\r\n\r\nrest", 304, "Not Modified ", "", "rest", false, "304 has no body"},
      {"GET", "HTTP/1.1 101 Switching Protocols\r\n\r\nrest", 101, "Switching Protocols ", "", "rest", false,
       "101 ends the answer"},
      {"POST", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200, "OK ", "ok", "", false, "interim answers skipped"},
      {"POST", "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope", 417, "Expectation Failed ", "nope",
       "", false, "417 is a final answer"},
      {"GET", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", 302, "Found ", "", "", false,
       "redirect read, not followed"},
      {"GET", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, "", "", "", false, "no reason"},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5abc\r\n\r\nhello", parse_failure("unrecognized content-length value 5abc"),
       "", "", "hello", false, "length must be one whole number"},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", parse_failure("unrecognized content-length value -5"),
       "", "", "", false, "negative length"},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       parse_failure("switchResponse Unknown Transfer-Encoding"), "", "", "", false, "reduces to chunkedgzip"},
      {"GET", "HTTP/1.1 600 Odd\r\n\r\n", parse_failure("Invalid response: Response code 600 not recognised"), "", "",
       "", false, "first digit beyond 5"},
      {"GET", "HTTP/1.1 2000 OK\r\n\r\n",
       parse_failure("parseResponseHead Response status line parse failure: HTTP/1.1 2000 OK\r\n"), "", "", "", false,
       "code of four digits"},
      {"GET", "garbage\r\n\r\n", parse_failure("parseResponseHead Response status line parse failure: garbage\r\n"), "",
       "", "", false, "one word"},
      {"GET", "\r\n", ConnError{ConnError::Kind::ErrorClosed, ""}, "", "", "", false, "empty status line"},
  };
  for (const auto& c : cases) {
    // A new server and connection for each row keep the bytes left over from one row out of the
    // next.
    FakeGameServer server;
    server.push_reply(FakeReply::bytes(c.raw));
    auto stream = openTCPConnection(server.url());
    // The reader needs the request as well as the stream, because the same bytes have a body after
    // GET and none after HEAD.
    HttpRequest request = request_to(server, c.method);
    send_request(*stream, request);
    // Capturing starts just before the read, so the warning can come only from read_response.
    ConsoleCapture capture;
    ConnResult<HttpResponse> result = read_response(*stream, request);
    if (auto* expected = std::get_if<ConnError>(&c.status)) {
      // A failed ASSERT leaves the whole test, so the rows after it are not run.
      ASSERT_TRUE(std::holds_alternative<ConnError>(result)) << c.why;
      EXPECT_EQ(std::get<ConnError>(result), *expected) << c.why;
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << c.why << ": " << conn_error_text(std::get<ConnError>(result));
      const auto& response = std::get<HttpResponse>(result);
      EXPECT_EQ(response_status_code(response), std::get<int>(c.status)) << c.why;
      EXPECT_EQ(response.reason, c.reason) << c.why;
      EXPECT_EQ(response.body, c.body) << c.why;
      // Compares for equality, so a warning that appears in a row with a known length fails just
      // as a missing one does.
      EXPECT_EQ(capture.contains("WARNING: No content-length header!"), c.warns) << c.why;
    }
    // Also runs after a parse error: with the length "5abc" the body "hello" must still be there
    // untouched.
    EXPECT_EQ(stream->connGetContents(1000), c.left_over) << c.why;
  }
}

// Names come back in canonical case (set-cookie becomes Set-Cookie), values lose their outer
// spaces, and the HTTP version is put in front as a header of its own. The trailer field X-Trailer
// is read past but not added.
TEST(ResponseReaderTest, HeadersKeepOrderAndVersion) {
  FakeGameServer server;
  server.push_reply(FakeReply::bytes(
      "HTTP/1.0 302 Found\r\nset-cookie: a=1\r\nLocation: /x\r\nX-Odd:  spaced  \r\nTransfer-Encoding: chunked\r\n"
      "\r\n0\r\nX-Trailer: t\r\n\r\n"));
  auto stream = openTCPConnection(server.url());
  HttpRequest request = request_to(server, "GET");
  send_request(*stream, request);
  // std::get throws if the reader returned a ConnError, which fails the test without a separate
  // check.
  auto response = std::get<HttpResponse>(read_response(*stream, request));
  HeaderPairs expected = {{"X-HTTP-Version", "HTTP/1.0"},
                          {"Set-Cookie", "a=1"},
                          {"Location", "/x"},
                          {"X-Odd", "spaced"},
                          {"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(header_pairs(response.headers), expected);
  EXPECT_EQ(response_status_code(response), 302);
}

// These endings are thrown, unlike the empty status line in Framings, which is returned as
// ErrorClosed. A body shorter than its Content-Length is accepted there, but a chunked body cut
// off before its final size line is not.
TEST(ResponseReaderTest, StreamEndingInsideTheHeadIsRaised) {
  struct Case {
    std::string raw;
    const char* why;
  } cases[] = {
      {"", "closed before answering"},
      {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "a bare LF does not end the head"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "inside a chunk, then no size line"},
  };
  for (const auto& c : cases) {
    FakeGameServer server;
    server.push_reply(c.raw.empty() ? FakeReply::close_without_answer() : FakeReply::bytes(c.raw));
    auto stream = openTCPConnection(server.url());
    HttpRequest request = request_to(server, "GET");
    send_request(*stream, request);
    try {
      read_response(*stream, request);
      // Reached only if nothing was thrown; the loop then goes on with the next row.
      ADD_FAILURE() << c.why;
    } catch (const StreamError& error) {
      EXPECT_EQ(error.kind(), StreamError::Kind::EndOfStream) << c.why;
    }
  }
}

// A body exactly at the limit is a body; one byte more is refused, whatever the
// framing, and an announced one before anything of it is read.
TEST(ResponseReaderTest, BodiesBeyondTheLimitAreRefused) {
  struct Case {
    std::string raw;
    // The chunk rows add up sizes: 3 + 2 = 5 is allowed, 3 + 3 = 6 is refused. The refused one
    // sends the second size line and no data, so the decision has to fall on the size alone.
    bool refused;
    const char* why;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345", false, "announced length at the limit"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", true, "announced length beyond it"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false,
       "chunks adding up to the limit"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\n", true,
       "the chunk that would go beyond it"},
      {"HTTP/1.1 200 OK\r\n\r\n12345", false, "up to the end, at the limit"},
      {"HTTP/1.1 200 OK\r\n\r\n123456", true, "up to the end, beyond it"},
  };
  for (const auto& c : cases) {
    FakeGameServer server;
    // Refused rows keep the connection open, so the reader can't mistake a close for the end of
    // the body and must refuse on what has arrived. Accepted rows close, which is what ends the
    // body that has no length.
    server.push_reply(FakeReply::bytes(c.raw).then_keep_open(c.refused));
    auto stream = openTCPConnection(server.url());
    HttpRequest request = request_to(server, "GET");
    send_request(*stream, request);
    // The limit of 5 matches the bodies in the table; changing it means changing the rows and the
    // expected message as well.
    ResponseReading reading{.warnWithoutLength = false, .maxBody = 5};
    try {
      auto result = read_response(*stream, request, reading);
      // Getting here means nothing was thrown, which is wrong for a refused row.
      EXPECT_FALSE(c.refused) << c.why;
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << c.why;
      EXPECT_EQ(std::get<HttpResponse>(result).body.size(), 5u) << c.why;
    } catch (const StreamError& error) {
      EXPECT_TRUE(c.refused) << c.why << ": " << error.what();
      EXPECT_EQ(error.kind(), StreamError::Kind::TooLarge) << c.why;
      // The message names the limit, not the size received, so it reads the same for all three
      // framings.
      EXPECT_STREQ(error.what(), "the server's answer body is longer than 5 bytes") << c.why;
    }
  }
}

TEST(ResponseReaderTest, SilentServerTimesOut) {
  FakeGameServer server;
  server.push_reply(FakeReply::silence());
  // The 100 ms given here is the read timeout that the expected message repeats, so the two must
  // change together.
  auto stream = openTCPConnection(server.url(), 100ms);
  HttpRequest request = request_to(server, "GET");
  send_request(*stream, request);
  try {
    read_response(*stream, request);
    ADD_FAILURE() << "no timeout";
  } catch (const StreamError& error) {
    EXPECT_EQ(error.kind(), StreamError::Kind::TimedOut);
    EXPECT_STREQ(error.what(), "read from server timed out after 100 ms");
  }
}

// The request after an interim or 417 answer shows whether anything was written twice.
TEST(ResponseReaderTest, InterimAndExpectationFailedNeverSendTheRequestAgain) {
  for (std::string first : {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                            "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nno"}) {
    // Both requests travel over one connection, so the server has to keep it open after the first
    // answer.
    FakeGameServer server(FakeGameServer::Options{.keep_alive = true});
    server.push_reply(FakeReply::bytes(first));
    server.push_reply(FakeReply::ok("probe"));
    auto stream = openTCPConnection(server.url());
    HttpRequest post = request_to(server, "POST", "a=b&c=d");
    send_request(*stream, post);
    // The first answer must be read to the end of its body, or the probe's read would begin with
    // the bytes left from it.
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(read_response(*stream, post)));
    HttpRequest probe = request_to(server, "GET");
    send_request(*stream, probe);
    EXPECT_EQ(std::get<HttpResponse>(read_response(*stream, probe)).body, "probe");
    auto requests = server.requests();
    // A POST written twice would show up as an extra request or in the probe's place.
    ASSERT_EQ(requests.size(), 2u) << first;
    // The raw text must be one head and one body, which also rules out a body repeated within the
    // same request.
    EXPECT_EQ(requests[0].raw, request_head_text(post) + "a=b&c=d");
    EXPECT_EQ(requests[1].raw, request_head_text(probe));
  }
}

TEST(ResponseReaderTest, Converters) {
  // The status is held as three digits, so {3, 0, 2} becomes 3 * 100 + 0 * 10 + 2 = 302. This
  // response is built by hand, and its pairs carry no X-HTTP-Version entry: the conversion changes
  // the case of names but adds nothing.
  HttpResponse response{{3, 0, 2}, "Found ", {{"Set-Cookie", "a=1"}, {"location", "/x"}}, ""};
  EXPECT_EQ(response_status_code(response), 302);
  HeaderPairs expected = {{"Set-Cookie", "a=1"}, {"Location", "/x"}};
  EXPECT_EQ(header_pairs(response.headers), expected);
}

}  // namespace
}  // namespace lanternhop
