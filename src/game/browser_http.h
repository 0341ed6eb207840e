// The browser side of the proxy: the listening socket, and one request read from and
// one response written to each accepted connection, which is then closed. Reads of a
// request are bounded in time and size so that no browser can hold the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "game/http_message.h"
#include "game/socket.h"

namespace lanternhop {

// Time allowed for reading one whole request, from its first read on.
inline constexpr std::chrono::milliseconds kBrowserReadTimeout{30000};
// Largest request (head and body as received) that is read.
inline constexpr std::size_t kMaxBrowserRequestBytes = 64u * 1024u * 1024u;
// Most lines and bytes of a request head, and of a chunked body's trailer. Browsers
// send a few dozen lines and a few kilobytes; these are far beyond that.
inline constexpr std::size_t kMaxBrowserHeadLines = 1000;
inline constexpr std::size_t kMaxBrowserHeadBytes = 1024u * 1024u;

// A reply must be taken by the browser within this time plus its size at the
// lowest rate below, from its first byte on, besides each wait for room being
// bounded by the read timeout: a browser that reads slowly or not at all then holds
// only its own connection, and not for ever.
inline constexpr std::chrono::milliseconds kBrowserReplyBaseTime{30000};
inline constexpr std::size_t kBrowserReplyMinBytesPerSecond = 64u * 1024u;

struct BrowserReplyLimits {
  std::chrono::milliseconds baseTime = kBrowserReplyBaseTime;
  std::size_t minBytesPerSecond = kBrowserReplyMinBytesPerSecond;
};

// The whole time allowed for writing a reply of `bytes` bytes.
std::chrono::milliseconds reply_write_time(std::size_t bytes, const BrowserReplyLimits& limits = {});

// What reading one request may take; tests and the fuzzer choose smaller ones.
struct BrowserReadLimits {
  std::chrono::milliseconds timeout = kBrowserReadTimeout;
  std::size_t max_request_bytes = kMaxBrowserRequestBytes;
  std::size_t max_head_lines = kMaxBrowserHeadLines;
  std::size_t max_head_bytes = kMaxBrowserHeadBytes;
};

// Where the read deadline takes the time from.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// One accepted browser connection: read once, written once, closed. Text is one
// byte per character. Used by one thread at a time.
class BrowserStream {
 public:
  // `limits.timeout` bounds reading the request, and each wait to write the response.
  explicit BrowserStream(Socket socket, BrowserReadLimits limits = {},
                         SteadyNow now = [] { return std::chrono::steady_clock::now(); });
  BrowserStream(BrowserStream&&) = default;
  BrowserStream& operator=(BrowserStream&&) = default;

 private:
  friend class BrowserRequestReader;
  friend void respondHTTP(BrowserStream& stream, const HttpResponse& response, const BrowserReplyLimits& limits);
  friend void closeHTTP(BrowserStream& stream);
  friend bool browser_has_left(const BrowserStream& stream);

  Socket socket_;
  BrowserReadLimits limits_;
  SteadyNow now_;
  std::string buffer_;        // received; bytes before `consumed_` are read already
  std::size_t consumed_ = 0;
  std::size_t received_ = 0;  // bytes received for this request
  bool deadline_started_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  bool closed_ = false;
};

// An IPv4 TCP listening socket with keep-alive and address reuse, bound to 127.0.0.1,
// or to every interface when `listenPublic`; port 0 picks a free port. Raises (after
// a DEBUG line under "mklistensocket") when any step fails.
Socket mklistensocket(bool listenPublic, int port);

// The port a bound socket listens on.
int socket_port(const Socket& socket);

// Waits for the next connection on a listening socket. Raises std::system_error.
Socket accept_connection(const Socket& listener);

// Reads one request, head and body. Connection failures come back as values: a
// close before the request line is ErrorClosed, a reset ErrorReset, a stream that
// ends once the request line has begun but before the head's blank line, the
// body's Content-Length or its last chunk ErrorIncomplete, and ErrorMisc for a
// request that is not read whole within the timeout (checked while waiting and
// while reading what has arrived), is larger than its cap, or has a head or
// trailer beyond the head limits. Memory stays within the limits: the head is kept
// once, as its parsed headers. Other system errors are raised.
ConnResult<HttpRequest> receiveHTTP(BrowserStream& stream);

struct RequestHead {
  std::string method;
  Uri uri;
  HttpHeaders headers;
};

// Parses the head lines, request line first, each with its line end.
ConnResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines);

// The headers with an X-HTTP-Version header in front when the first of `words` (the
// request line after its target) is a version other than exactly "HTTP/1.1".
HttpHeaders add_http_version_header(const std::vector<std::string>& words, HttpHeaders headers);

// Writes the status line, the headers and the body, adding nothing, within
// reply_write_time of its size. A browser that does not take it in time, or takes
// nothing of it for the stream's timeout, is given up with a WARNING line that
// begins "Browser connection closed: "; other write failures (the browser went
// away) are dropped. The caller closes the stream either way.
void respondHTTP(BrowserStream& stream, const HttpResponse& response, const BrowserReplyLimits& limits = {});

// The status line and headers of a response as respondHTTP writes them.
std::string response_head_text(const HttpResponse& response);

// Ends the connection so that the browser sees the end of the body.
void closeHTTP(BrowserStream& stream);

// True once the browser has ended its side of the connection (closed it or shut it
// down for writing) or the connection has failed or been closed here: no one may
// be left to take a reply. Bytes that follow the request do not count. Waits for
// nothing; may be called by another thread while the stream's owner, having read
// the request, waits for its reply.
bool browser_has_left(const BrowserStream& stream);

}  // namespace lanternhop
