/*
 * Serves queued items over a fresh server connection per item: the worker set up by
 * make_slow_connection opens a route, exchanges one request and response, and lets the stream go.
 * One deadline, fixed when serving starts, covers connecting, writing and reading. The outcome
 * reaches the requester through the item's reply slot, as a reply or an error. An item is claimed
 * between connecting and writing, so it can still be withdrawn while the connection is being made.
 */
#include "game/slow_connection.h"

#include <optional>

#include "foundation/lanternhop_exception.h"
#include "game/http_exchange.h"
#include "game/http_headers.h"
#include "game/request_building.h"
#include "game/response_reader.h"
#include "game/server_route.h"

namespace lanternhop {
namespace {

using Clock = std::chrono::steady_clock;

void serve_item(const ServerRequest& item, const ExchangeLimits& limits) {
  if (is_withdrawn(item)) return;
  Clock::time_point deadline = Clock::now() + limits.exchangeLimit;
  try {
    HttpRequest request = normalize_request(item.request, true, true);
    std::string userAgent = find_header(request.headers, "User-Agent").value_or("");
    std::unique_ptr<ConnFunctionsBundle> stream =
        open_route(request_route(request.uri), StreamOpening{userAgent, limits.readTimeout, deadline});
    // The deadline given to open_route bounds the opening only; this one bounds the exchange.
    stream->set_deadline(deadline);
    // When the claim fails, withdraw has already put the requester's error in the slot, so nothing
    // is filled here.
    if (!claim_for_writing(item)) {
      stream->connClose();
      return;
    }
    ConnResult<HttpResponse> result = exchange_once(*stream, request);
    if (auto* error = std::get_if<ConnError>(&result)) {
      // A stream error at or after the deadline is reported as the expired deadline. Both throws
      // end in the catch below.
      if (Clock::now() >= deadline) throw exchange_deadline_error(item, limits.exchangeLimit);
      throw LanternhopException::Network("slowHTTP error: [" + conn_error_text(*error) + "]");
    }
    auto& response = std::get<HttpResponse>(result);
    ServerReply reply{item.requestUri, std::move(response.body), header_pairs(response.headers),
                      response_status_code(response), {}};
    // A moved-from string has unspecified content, and replyResponse must carry an empty body.
    response.body.clear();
    reply.replyResponse = std::move(response);
    item.replySlot.fill(std::move(reply));
  } catch (const std::exception&) {
    // The requester waits on the slot: an error on the way to the server ends there.
    if (Clock::now() >= deadline)
      item.replySlot.fail(std::make_exception_ptr(exchange_deadline_error(item, limits.exchangeLimit)));
    else
      item.replySlot.fail(std::current_exception());
  }
}

}  // namespace

std::shared_ptr<ServerConnection> make_slow_connection(const std::string& connectionKey, ExchangeLimits limits,
                                                       std::chrono::milliseconds idleLimit) {
  auto connection = std::make_shared<ServerConnection>();
  // Each item connects once anyway.
  connection->another = [connectionKey, limits, idleLimit] {
    // The lambda captures copies of the settings, not the connection, which would otherwise keep
    // itself alive.
    return make_slow_connection(connectionKey, limits, idleLimit);
  };
  // Nothing outlives an item, so the worker may end whenever the queue is idle.
  connection->requests.serve_with(
      {"HTTPlow:slowconnchan", [limits](const ServerRequest& item) { serve_item(item, limits); }, {}, {}, idleLimit, {}});
  return connection;
}

}  // namespace lanternhop
