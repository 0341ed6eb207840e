// The default game-server connection: requests written pipelined as HTTP/1.1 on one
// persistent connection at a time, answered in order by that connection's reader.
// The connection is replaced after 80 requests, after more than 60 s without a
// reply, after a failed write or read, on a reply with "Connection: close", and when
// an item needs another route (plain text or TLS, see keep_alive_route).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "foundation/request_context.h"
#include "game/conn_functions_bundle.h"
#include "game/exchange_limits.h"
#include "game/server_request.h"
#include "game/server_route.h"

namespace lanternhop {

inline constexpr int kRequestsPerTcpConnection = 80;
inline constexpr std::chrono::seconds kMaxReplySilence{60};
inline constexpr std::chrono::microseconds kConnectRetryDelay{500000};

// The time source of a keep-alive connection, so tests can drive the 60 s rule and the
// connect retries without waiting. Both functions must be thread-safe.
struct KeepAliveClock {
  std::function<Time()> now;
  std::function<void(std::chrono::microseconds)> sleep;
};

// The wall clock and a real sleep.
KeepAliveClock system_keep_alive_clock();

struct KeepAliveOptions {
  KeepAliveClock clock = system_keep_alive_clock();
  ExchangeLimits limits;
  // Opens the stream of a new connection along the route; raises when it cannot.
  // Empty means open_route.
  std::function<std::unique_ptr<ConnFunctionsBundle>(const ServerRoute& route, const StreamOpening& opening)>
      open_stream;
  // How long the queue worker waits for the next item before it ends, closing the
  // server connection unless answers are still owed on it.
  std::chrono::milliseconds idleLimit = kConnectionIdleLimit;
  // A connection that fails is not tried again: the item that needed it fails.
  bool connectOnce = false;
};

// Returns the queue at once; its first item starts the queue worker
// "HTTPlow:connchan", which opens the first connection along keep_alive_route of the
// key and the item, and writes each item itself (named "HTTPlow:send" meanwhile).
// Each connection has a reader "HTTPlow:run", so answers are read while a request is
// being written. The worker ends after `idleLimit` without items, and with it the
// connection and its reader once nothing is owed on it; the next item starts them
// again. Every
// queued item's reply slot is filled exactly once: with its reply, or with an error
// (the exchange's deadline error when writing the request and reading the answer
// took longer than `limits.exchangeLimit`), unless its requester withdrew it before
// it was written, which leaves it unwritten. A request already written whose answer
// was lost is written again only when it is a GET or HEAD. The connection's
// `another` makes one with the same key and options that connects only once.
std::shared_ptr<ServerConnection> make_fast_connection(const std::string& connection_key);
std::shared_ptr<ServerConnection> make_fast_connection(const std::string& connection_key,
                                                       KeepAliveOptions options);

}  // namespace lanternhop
