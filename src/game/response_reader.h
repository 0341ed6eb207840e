// Reading a server's answer through the stream interface, so that one reader serves
// plain sockets and TLS alike: the head lines, their parse, the body by whatever
// framing the status and headers call for, and two small converters.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/fetched_page.h"
#include "game/conn_functions_bundle.h"
#include "game/http_message.h"

namespace lanternhop {

// The most a game server may send as one answer's head and as its body: far beyond
// any game page (a head is a few KiB, the largest pages a few MiB), small enough
// that a hostile server cannot exhaust memory.
inline constexpr std::size_t kMaxResponseHead = 256 * 1024;
inline constexpr std::size_t kMaxResponseBody = 64 * 1024 * 1024;

// Lines read with connGetLine up to and including the first line that is exactly
// "\r\n" (a bare "\n" does not end the head). Stream errors pass through; a head
// longer than kMaxResponseHead raises StreamError TooLarge.
std::vector<std::string> read_response_head(ConnFunctionsBundle& stream);

// The status digits, reason (each word after the code followed by one space) and
// headers; a version other than "HTTP/1.1" becomes an X-HTTP-Version header in
// front. The body is empty. No lines or an empty status line: ErrorClosed.
ConnResult<HttpResponse> parse_response_head(const std::vector<std::string>& lines);

struct ResponseReading {
  // Print "No content-length header!" before reading a body up to the end of the
  // stream (the keep-alive and TLS readers do; the one-exchange connections, where
  // such bodies are normal, do not).
  bool warnWithoutLength = true;
  // A body longer than this raises StreamError TooLarge, before it is read when its
  // length is announced.
  std::size_t maxBody = kMaxResponseBody;
};

// Completes the response whose parsed head is given, after the caller has written
// the whole request: interim 1xx heads are skipped (nothing is ever written again),
// 101, 204, 205, 304, 305 and any answer to HEAD have no body, and other bodies are
// read by chunked coding, Content-Length, or up to the end of the stream, and held
// once. A failed parse is returned as it came. Stream errors pass through. The
// stream is left open.
ConnResult<HttpResponse> switchResponse(ConnFunctionsBundle& stream, ConnResult<HttpResponse> head,
                                        const HttpRequest& request, ResponseReading options = {});

// read_response_head, parse_response_head and switchResponse in one.
ConnResult<HttpResponse> read_response(ConnFunctionsBundle& stream, const HttpRequest& request,
                                       ResponseReading options = {});

// 100·a + 10·b + c of the status digits.
int response_status_code(const HttpResponse& response);

// The headers as (name, value) texts in order, standard names canonical.
HeaderPairs header_pairs(const HttpHeaders& headers);

}  // namespace lanternhop
