// The HTTP/1.0 compatibility connection: a session's game-server queue served by one
// worker that opens a new connection for every item, strictly in queue order.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "game/exchange_limits.h"
#include "game/server_request.h"

namespace lanternhop {

// Makes an empty queue and returns at once; its items are served by the worker
// "HTTPlow:slowconnchan", which the first item starts and which ends after
// `idleLimit` without items, until the next one. The connection key is not used:
// every item finds its route anew (request_route: an https item over TLS,
// LANTERNHOP_USE_PROXY_SERVER read for each item). An item withdrawn by its requester before it is written is skipped.
// Every other item's reply slot is filled: with the ServerReply; with NetworkError
// "slowHTTP error: [" + the ConnError's text + "]" when the exchange fails (a
// server silent for `limits.readTimeout` included); with the exchange's deadline
// error once the whole exchange, from the connect to the last byte of the answer,
// has taken longer than `limits.exchangeLimit`; or with the error raised while
// reaching the server. Its `another` is a connection made the same way.
std::shared_ptr<ServerConnection> make_slow_connection(const std::string& connectionKey, ExchangeLimits limits = {},
                                                       std::chrono::milliseconds idleLimit = kConnectionIdleLimit);

}  // namespace lanternhop
