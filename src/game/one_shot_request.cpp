/*
 * Sends one request on its own connection and turns the outcome into a OneShotReply or an
 * exception. Each entry point hands paced_exchange a sender; paced_exchange creates the deadline,
 * shares it with the sender, and after a failure asks that same deadline whether the time ran out,
 * which decides between the too-slow error and the failure itself. What is left goes through
 * reply_of, where a ConnError is logged and raised.
 */
#include "game/one_shot_request.h"

#include <memory>

#include "foundation/console_log.h"
#include "foundation/lanternhop_exception.h"
#include "game/http_exchange.h"
#include "game/https_request.h"
#include "game/paced_deadline.h"
#include "game/response_reader.h"
#include "game/server_route.h"
#include "game/stream_error.h"

namespace lanternhop {
namespace {

OneShotReply reply_of(const Uri& uri, ConnResult<HttpResponse> result, const std::string& label) {
  if (const ConnError* error = std::get_if<ConnError>(&result)) {
    std::string text = conn_error_text(*error);
    log_warning(label + ": " + text);
    throw LanternhopException::Internal(label + "[" + text + "]");
  }
  // The body is moved out of the local result, while the status and headers are still read from
  // the same response; neither depends on the body.
  HttpResponse& response = std::get<HttpResponse>(result);
  return OneShotReply{uri, std::move(response.body), header_pairs(response.headers), response_status_code(response)};
}

// The host and path only: a query may carry the session's pwd.
LanternhopException too_slow(const HttpRequest& request, const PacedDeadline& pace, const std::string& label) {
  std::string host = request.uri.authority ? request.uri.authority->host + request.uri.authority->port : "?";
  std::string text = label + ": no complete answer from " + host + " to " + request.method + " " +
                     request.uri.path + " in time (" + duration_text(pace.allowance()) + ", then at least " +
                     size_text(pace.min_bytes_per_second()) + " a second)";
  log_warning(text);
  return LanternhopException::Network(text);
}

template <class Send>
OneShotReply paced_exchange(const std::pair<Uri, HttpRequest>& request, const OneShotLimits& limits,
                            const std::string& label, Send send) {
  // Shared, because the sender takes its own reference while this function still needs the
  // deadline after the send has returned or thrown.
  auto pace = std::make_shared<PacedDeadline>(limits.allowance, limits.minBytesPerSecond);
  ConnResult<HttpResponse> result = ConnError{};
  try {
    result = send(pace);
  } catch (const StreamError&) {
    if (pace->passed()) throw too_slow(request.second, *pace, label);
    throw;
  }
  // Only a ConnError is checked against the deadline: a complete response is kept even when the
  // time ran out just after its last byte.
  if (std::holds_alternative<ConnError>(result) && pace->passed()) throw too_slow(request.second, *pace, label);
  return reply_of(request.first, std::move(result), label);
}

}  // namespace

OneShotReply doHTTPreq(const std::pair<Uri, HttpRequest>& request) { return doHTTPreq(request, OneShotLimits{}); }

OneShotReply doHTTPreq(const std::pair<Uri, HttpRequest>& request, const OneShotLimits& limits) {
  const HttpRequest& http = request.second;
  return paced_exchange(request, limits, "doHTTPreq", [&](std::shared_ptr<PacedDeadline> pace) {
    if (is_https_uri(http.uri)) return https_request(http, limits.readTimeout, std::move(pace));
    return http_request(http, limits.readTimeout, std::move(pace));
  });
}

OneShotReply doHTTPSreq(const std::pair<Uri, HttpRequest>& request) { return doHTTPSreq(request, OneShotLimits{}); }

OneShotReply doHTTPSreq(const std::pair<Uri, HttpRequest>& request, const OneShotLimits& limits) {
  return paced_exchange(request, limits, "doHTTPSreq", [&](std::shared_ptr<PacedDeadline> pace) {
    return https_request(request.second, limits.readTimeout, std::move(pace));
  });
}

}  // namespace lanternhop
