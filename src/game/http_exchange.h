// One request and its answer on a new plain TCP connection, closed afterwards: the
// exchange of the HTTP/1.0 compatibility connection and the one-shot requests.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "foundation/uri.h"
#include "game/conn_functions_bundle.h"
#include "game/http_message.h"
#include "game/paced_deadline.h"
#include "game/socket_stream.h"

namespace lanternhop {

// The host and port to connect to for a request URI: the URI's own, or with
// LANTERNHOP_USE_PROXY_SERVER set to v, those of "proxy://" + v + "/"; port 80 when
// none is named. The variable is read anew on every call. Raises InternalError when
// there is no authority to connect to.
struct TcpTarget {
  std::string host;
  int port = 80;
  bool operator==(const TcpTarget&) const = default;
};
TcpTarget request_target(const Uri& uri);

// Writes the request as it stands (head and body in one flush) on a stream open to
// its server, reads the whole answer and closes the stream. Failures of the
// exchange come back as ConnError values (the stream ending early is ErrorClosed,
// any other StreamError ErrorMisc with its text); a TlsError is raised.
ConnResult<HttpResponse> exchange_once(ConnFunctionsBundle& stream, const HttpRequest& request);

// Sends the request (normalised with "Connection: close" first and a Host header,
// keeping the absolute URI) and reads the whole answer. Failures of the exchange
// come back as ConnError values (the stream ending early is ErrorClosed, a silent
// server ErrorMisc after `read_timeout`, and ErrorMisc once a pace's deadline has
// passed); failures to find or reach the target (within the pace's deadline) are
// raised. Runs in the caller's thread.
ConnResult<HttpResponse> http_request(const HttpRequest& request,
                                      std::chrono::milliseconds read_timeout = kGameServerReadTimeout,
                                      std::shared_ptr<PacedDeadline> pace = nullptr);

}  // namespace lanternhop
