// How long a session connection gives the game server: each wait for data, and each
// exchange as a whole (the request written and its answer read), so that a server
// trickling its answer a byte at a time cannot hold a connection for ever.
#pragma once

#include <chrono>

#include "foundation/lanternhop_exception.h"
#include "game/server_request.h"
#include "game/socket_stream.h"

namespace lanternhop {

// Far beyond any game page, which comes in seconds; below the requester's own wait
// for the reply, so the requester learns what happened.
inline constexpr std::chrono::milliseconds kExchangeTimeLimit{240000};

struct ExchangeLimits {
  std::chrono::milliseconds readTimeout = kGameServerReadTimeout;  // each wait for data or room
  std::chrono::milliseconds exchangeLimit = kExchangeTimeLimit;     // one whole exchange
};

// NetworkError "no complete answer from the game server to " + method + " " + path +
// " within " + the limit. The path only: a query may carry the session's pwd.
LanternhopException exchange_deadline_error(const ServerRequest& item, std::chrono::milliseconds limit);

}  // namespace lanternhop
